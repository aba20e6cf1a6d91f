// Throughput of our SM3, SM4 and triple DES beside OpenSSL's (and mbed TLS's for triple DES),
// on the same buffers in the same run.
#include <benchmark/benchmark.h>
#include <mbedtls/des.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/des.h"
#include "foundation/sm3.h"
#include "foundation/sm4.h"

namespace {

constexpr std::size_t kMessage = 64 * 1024;

std::vector<std::uint8_t> input(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = std::uint8_t(i * 131 + 7);
    }
    return v;
}

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kMessage));
}

void Sm3_Ours(benchmark::State& state) {
    const auto data = input(kMessage);
    std::uint8_t out[32];
    for (auto _ : state) {
        SM3_CTX ctx;
        SM3_Init(&ctx);
        SM3_Update(&ctx, data.data(), std::uint32_t(data.size()));
        SM3_Final(out, &ctx);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state);
}

void Sm3_OpenSsl(benchmark::State& state) {
    const auto data = input(kMessage);
    std::uint8_t out[32];
    unsigned n = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &n, EVP_sm3(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state);
}

void Sm4Ecb_Ours(benchmark::State& state) {
    const auto data = input(kMessage);
    std::vector<std::uint8_t> out(kMessage);
    const auto key = input(16);
    SM4_CTX ctx;
    SM4_SetKeyEnc(&ctx, key.data());
    for (auto _ : state) {
        SM4_CryptEcb(&ctx, 1, int(data.size()), data.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state);
}

// An EVP cipher context set up once, without padding, fed the whole buffer per iteration.
void evpCipher(benchmark::State& state, const EVP_CIPHER* cipher, std::size_t keyLength) {
    const auto data = input(kMessage);
    std::vector<std::uint8_t> out(kMessage + 32);
    const auto key = input(keyLength);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state);
}

void Sm4Ecb_OpenSsl(benchmark::State& state) {
    evpCipher(state, EVP_sm4_ecb(), 16);
}

void Tdes3Ecb_Ours(benchmark::State& state) {
    const auto data = input(kMessage);
    std::vector<std::uint8_t> out(kMessage);
    const auto key = input(24);
    DES_CTX ctx;
    DES_Init(&ctx, key.data(), 24, nullptr, DES_MODE_EDE3_ECB, 1, 0);
    for (auto _ : state) {
        DES_Encrypt(&ctx, out.data(), nullptr, std::uint32_t(out.size()), data.data(),
                    std::uint32_t(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    DES_Destroy(&ctx, false);
    setBytes(state);
}

void Tdes3Ecb_OpenSsl(benchmark::State& state) {
    evpCipher(state, EVP_des_ede3_ecb(), 24);
}

void Tdes3Ecb_MbedTls(benchmark::State& state) {
    const auto data = input(kMessage);
    std::vector<std::uint8_t> out(kMessage);
    const auto key = input(24);
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    mbedtls_des3_set3key_enc(&ctx, key.data());
    for (auto _ : state) {
        for (std::size_t i = 0; i < data.size(); i += 8) {
            mbedtls_des3_crypt_ecb(&ctx, data.data() + i, out.data() + i);
        }
        benchmark::DoNotOptimize(out.data());
    }
    mbedtls_des3_free(&ctx);
    setBytes(state);
}

}  // namespace

BENCHMARK(Sm3_Ours);
BENCHMARK(Sm3_OpenSsl);
BENCHMARK(Sm4Ecb_Ours);
BENCHMARK(Sm4Ecb_OpenSsl);
BENCHMARK(Tdes3Ecb_Ours);
BENCHMARK(Tdes3Ecb_OpenSsl);
BENCHMARK(Tdes3Ecb_MbedTls);
