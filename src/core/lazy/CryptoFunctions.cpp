// The libcrypto functions the program calls (private keys, certificates, the client key handed to
// libcurl, the value cipher), opened on first use (see SharedLibrary). libcurl and libzip bring the
// same library when they are opened, so one OpenSSL serves all of them. A function newly called
// from libcrypto needs its line here.
#include "core/lazy/SharedLibrary.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

// Memory buffers.
KELPFORGE_LAZY_FUNCTION(crypto, BIO*, BIO_new, (const BIO_METHOD* method), (method))
KELPFORGE_LAZY_FUNCTION(crypto, BIO*, BIO_new_mem_buf, (const void* data, int size), (data, size))
KELPFORGE_LAZY_FUNCTION(crypto, int, BIO_free, (BIO * bio), (bio))
KELPFORGE_LAZY_FUNCTION(crypto, void, BIO_free_all, (BIO * bio), (bio))
KELPFORGE_LAZY_FUNCTION(crypto, long, BIO_ctrl, (BIO * bio, int command, long number, void* data),
                        (bio, command, number, data))
KELPFORGE_LAZY_FUNCTION(crypto, const BIO_METHOD*, BIO_s_mem, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, const BIO_METHOD*, BIO_s_secmem, (void), ())

// Big numbers.
KELPFORGE_LAZY_FUNCTION(crypto, BN_CTX*, BN_CTX_secure_new, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, void, BN_CTX_free, (BN_CTX * context), (context))
KELPFORGE_LAZY_FUNCTION(crypto, BIGNUM*, BN_secure_new, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, BIGNUM*, BN_bin2bn,
                        (const unsigned char* bytes, int size, BIGNUM* into), (bytes, size, into))
KELPFORGE_LAZY_FUNCTION(crypto, char*, BN_bn2dec, (const BIGNUM* number), (number))
KELPFORGE_LAZY_FUNCTION(crypto, void, BN_free, (BIGNUM * number), (number))
KELPFORGE_LAZY_FUNCTION(crypto, void, BN_clear_free, (BIGNUM * number), (number))
KELPFORGE_LAZY_FUNCTION(crypto, int, BN_cmp, (const BIGNUM* a, const BIGNUM* b), (a, b))
KELPFORGE_LAZY_FUNCTION(crypto, int, BN_is_zero, (const BIGNUM* number), (number))
KELPFORGE_LAZY_FUNCTION(crypto, int, BN_mul,
                        (BIGNUM * result, const BIGNUM* a, const BIGNUM* b, BN_CTX* context),
                        (result, a, b, context))
KELPFORGE_LAZY_FUNCTION(crypto, int, BN_nnmod,
                        (BIGNUM * result, const BIGNUM* a, const BIGNUM* modulus, BN_CTX* context),
                        (result, a, modulus, context))
KELPFORGE_LAZY_FUNCTION(crypto, int, BN_sub, (BIGNUM * result, const BIGNUM* a, const BIGNUM* b),
                        (result, a, b))
KELPFORGE_LAZY_FUNCTION(crypto, void, BN_set_negative, (BIGNUM * number, int negative),
                        (number, negative))
KELPFORGE_LAZY_FUNCTION(crypto, const BIGNUM*, BN_value_one, (void), ())

// Memory and errors.
KELPFORGE_LAZY_FUNCTION(crypto, void, CRYPTO_free, (void* pointer, const char* file, int line),
                        (pointer, file, line))
KELPFORGE_LAZY_FUNCTION(crypto, void, OPENSSL_cleanse, (void* pointer, size_t size),
                        (pointer, size))
KELPFORGE_LAZY_FUNCTION(crypto, void, ERR_clear_error, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, unsigned long, ERR_get_error, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, void, ERR_error_string_n,
                        (unsigned long error, char* buffer, size_t size), (error, buffer, size))

// Keys.
KELPFORGE_LAZY_FUNCTION(crypto, EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name,
                        (OSSL_LIB_CTX * library, const char* name, const char* properties),
                        (library, name, properties))
KELPFORGE_LAZY_FUNCTION(crypto, void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * context), (context))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_PKEY_fromdata_init, (EVP_PKEY_CTX * context), (context))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_PKEY_fromdata,
                        (EVP_PKEY_CTX * context, EVP_PKEY** key, int selection,
                         OSSL_PARAM parameters[]),
                        (context, key, selection, parameters))
KELPFORGE_LAZY_FUNCTION(crypto, void, EVP_PKEY_free, (EVP_PKEY * key), (key))
KELPFORGE_LAZY_FUNCTION(crypto, const char*, EVP_PKEY_get0_type_name, (const EVP_PKEY* key), (key))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_PKEY_get_base_id, (const EVP_PKEY* key), (key))
KELPFORGE_LAZY_FUNCTION(crypto, EVP_PKEY*, EVP_PKCS82PKEY, (const PKCS8_PRIV_KEY_INFO* info),
                        (info))
KELPFORGE_LAZY_FUNCTION(crypto, EVP_PKEY*, d2i_PrivateKey,
                        (int type, EVP_PKEY** key, const unsigned char** bytes, long size),
                        (type, key, bytes, size))
KELPFORGE_LAZY_FUNCTION(crypto, PKCS8_PRIV_KEY_INFO*, d2i_PKCS8_PRIV_KEY_INFO,
                        (PKCS8_PRIV_KEY_INFO * *info, const unsigned char** bytes, long size),
                        (info, bytes, size))
KELPFORGE_LAZY_FUNCTION(crypto, void, PKCS8_PRIV_KEY_INFO_free, (PKCS8_PRIV_KEY_INFO * info),
                        (info))
KELPFORGE_LAZY_FUNCTION(crypto, int, PKCS8_pkey_get0,
                        (const ASN1_OBJECT** algorithm, const unsigned char** key, int* size,
                         const X509_ALGOR** parameters, const PKCS8_PRIV_KEY_INFO* info),
                        (algorithm, key, size, parameters, info))
KELPFORGE_LAZY_FUNCTION(crypto, int, OBJ_obj2nid, (const ASN1_OBJECT* object), (object))
KELPFORGE_LAZY_FUNCTION(crypto, int, PEM_write_bio_PrivateKey,
                        (BIO * bio, const EVP_PKEY* key, const EVP_CIPHER* cipher,
                         const unsigned char* password, int size, pem_password_cb* callback,
                         void* data),
                        (bio, key, cipher, password, size, callback, data))

// Key parameters.
KELPFORGE_LAZY_FUNCTION(crypto, OSSL_PARAM_BLD*, OSSL_PARAM_BLD_new, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, void, OSSL_PARAM_BLD_free, (OSSL_PARAM_BLD * builder), (builder))
KELPFORGE_LAZY_FUNCTION(crypto, int, OSSL_PARAM_BLD_push_BN,
                        (OSSL_PARAM_BLD * builder, const char* key, const BIGNUM* number),
                        (builder, key, number))
KELPFORGE_LAZY_FUNCTION(crypto, OSSL_PARAM*, OSSL_PARAM_BLD_to_param, (OSSL_PARAM_BLD * builder),
                        (builder))
KELPFORGE_LAZY_FUNCTION(crypto, void, OSSL_PARAM_free, (OSSL_PARAM * parameters), (parameters))

// Certificates.
KELPFORGE_LAZY_FUNCTION(crypto, X509*, d2i_X509,
                        (X509 * *certificate, const unsigned char** bytes, long size),
                        (certificate, bytes, size))
KELPFORGE_LAZY_FUNCTION(crypto, void, X509_free, (X509 * certificate), (certificate))
KELPFORGE_LAZY_FUNCTION(crypto, X509*, PEM_read_bio_X509,
                        (BIO * bio, X509** certificate, pem_password_cb* callback, void* data),
                        (bio, certificate, callback, data))
KELPFORGE_LAZY_FUNCTION(crypto, int, PEM_write_bio_X509, (BIO * bio, const X509* certificate),
                        (bio, certificate))
KELPFORGE_LAZY_FUNCTION(crypto, int, X509_check_private_key,
                        (const X509* certificate, const EVP_PKEY* key), (certificate, key))

// The value cipher.
KELPFORGE_LAZY_FUNCTION(crypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * context), (context))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_CipherInit_ex,
                        (EVP_CIPHER_CTX * context, const EVP_CIPHER* cipher, ENGINE* engine,
                         const unsigned char* key, const unsigned char* iv, int encrypt),
                        (context, cipher, engine, key, iv, encrypt))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_CipherUpdate,
                        (EVP_CIPHER_CTX * context, unsigned char* out, int* outSize,
                         const unsigned char* in, int inSize),
                        (context, out, outSize, in, inSize))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_CipherFinal_ex,
                        (EVP_CIPHER_CTX * context, unsigned char* out, int* outSize),
                        (context, out, outSize))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_Digest,
                        (const void* data, size_t size, unsigned char* digest,
                         unsigned int* digestSize, const EVP_MD* type, ENGINE* engine),
                        (data, size, digest, digestSize, type, engine))
KELPFORGE_LAZY_FUNCTION(crypto, EVP_MD*, EVP_MD_fetch,
                        (OSSL_LIB_CTX * context, const char* algorithm, const char* properties),
                        (context, algorithm, properties))
KELPFORGE_LAZY_FUNCTION(crypto, void, EVP_MD_free, (EVP_MD * md), (md))
KELPFORGE_LAZY_FUNCTION(crypto, const EVP_CIPHER*, EVP_aes_128_cbc, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, const EVP_MD*, EVP_sha512, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, const EVP_MD*, EVP_sha256, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, const EVP_MD*, EVP_sha1, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, const EVP_MD*, EVP_md5, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
KELPFORGE_LAZY_FUNCTION(crypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * context), (context))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_DigestInit_ex,
                        (EVP_MD_CTX * context, const EVP_MD* type, ENGINE* engine),
                        (context, type, engine))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_DigestUpdate,
                        (EVP_MD_CTX * context, const void* data, size_t size),
                        (context, data, size))
KELPFORGE_LAZY_FUNCTION(crypto, int, EVP_DigestFinal_ex,
                        (EVP_MD_CTX * context, unsigned char* digest, unsigned int* size),
                        (context, digest, size))
KELPFORGE_LAZY_FUNCTION(crypto, int, RAND_bytes, (unsigned char* bytes, int size), (bytes, size))
KELPFORGE_LAZY_FUNCTION(crypto, void, RAND_add, (const void* bytes, int size, double entropy),
                        (bytes, size, entropy))
