// Reading a kubeconfig client key: our PEM/DER path for PKCS#1 and PKCS#8 RSA keys and SEC1 EC
// keys, against OpenSSL's own PEM reader as the baseline.
#include "core/kube/Pem.hpp"

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

namespace {

// The traditional form is PKCS#1 for an RSA key and SEC1 for an EC key; the other call writes
// PKCS#8. No cipher is passed, so the text is unencrypted.
std::string pem(EVP_PKEY* key, bool traditional) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (traditional) {
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory the BIO owns, so the text is copied before BIO_free.
    std::string text(data, static_cast<size_t>(size));
    BIO_free(bio);
    return text;
}

struct Keys {
    std::string rsaPkcs1;
    std::string rsaPkcs8;
    std::string ecSec1;
    Keys() {
        EVP_PKEY* rsa = EVP_RSA_gen(2048);
        EVP_PKEY* ec = EVP_EC_gen("P-256");
        rsaPkcs1 = pem(rsa, true);
        rsaPkcs8 = pem(rsa, false);
        ecSec1 = pem(ec, true);
        EVP_PKEY_free(rsa);
        EVP_PKEY_free(ec);
    }
};

// Keys are generated once, on first use. Benchmarks call this before their loop, so the slow RSA
// generation is never timed, and both readers parse the very same PKCS#1 text.
const Keys& keys() {
    static const Keys generated;
    return generated;
}

void readWithOurReader(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // The key goes out of scope in each iteration, so releasing it is part of the time, as
        // EVP_PKEY_free is in the baseline.
        auto key = kelpforge::core::kube::PEM::readPrivateKey(text, "");
        benchmark::DoNotOptimize(key.get());
    }
}

void BM_RsaPkcs1(benchmark::State& state) {
    readWithOurReader(state, keys().rsaPkcs1);
}
void BM_RsaPkcs8(benchmark::State& state) {
    readWithOurReader(state, keys().rsaPkcs8);
}
void BM_EcSec1(benchmark::State& state) {
    readWithOurReader(state, keys().ecSec1);
}

void BM_OpenSslRsaPkcs1(benchmark::State& state) {
    const std::string& text = keys().rsaPkcs1;
    for (auto _ : state) {
        // Reads straight from the string without copying it. Reading uses up the BIO, so each
        // iteration needs a new one.
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(key);
        EVP_PKEY_free(key);
        BIO_free(bio);
    }
}

BENCHMARK(BM_RsaPkcs1);
BENCHMARK(BM_RsaPkcs8);
BENCHMARK(BM_EcSec1);
BENCHMARK(BM_OpenSslRsaPkcs1);

} // namespace

BENCHMARK_MAIN();
