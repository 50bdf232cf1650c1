#pragma once

// Owning handles for OpenSSL objects, one deleter each, so no caller frees by hand; and the two
// helpers every caller needs (the error queue as text, a memory BIO's content).

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kelpforge::core::util::openssl {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* object) const {
        if (object != nullptr) {
            Free(object);
        }
    }
};

// BN_clear_free: a number may be key material, so it is wiped before it is freed.
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BigNumContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Pkcs8Info = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

inline void freeString(char* text) {
    OPENSSL_free(text);
}
// Text that OpenSSL allocated (BN_bn2dec and the like).
using String = std::unique_ptr<char, Deleter<freeString>>;

// Drains this thread's error queue into one text ("no detail" when it is empty).
inline std::string errors() {
    std::string text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += text.empty() ? "" : "; ";
        text += buffer;
    }
    return text.empty() ? "no detail" : text;
}

// What a memory BIO holds.
inline std::string text(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

} // namespace kelpforge::core::util::openssl
