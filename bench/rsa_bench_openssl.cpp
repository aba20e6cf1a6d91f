// OpenSSL's public operation, and the keys that all RSA benchmarks share.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>

#include "bench/rsa_bench_keys.h"

namespace {

// Deleters so that unique_ptr releases OpenSSL objects with their own free functions.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Keys are generated once per size and kept in this static map for the life of the process. Later
// calls with the same size return the same key, so BenchModulus and BM_OpenSsl_Public share it.
EVP_PKEY* BenchKey(int bits) {
    static std::map<int, std::unique_ptr<EVP_PKEY, PkeyFree>> keys;
    auto& key = keys[bits];
    if (!key) {
        key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    }
    return key.get();
}

void BM_OpenSsl_Public(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    EVP_PKEY* key = BenchKey(bits);
    const std::vector<std::uint8_t> in = BenchInput(BenchModulus(bits));
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    // Raw RSA with no padding: the input must be exactly the modulus length, which BenchInput
    // gives.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    std::vector<std::uint8_t> out(in.size());
    for (auto _ : state) {
        // Reset on each pass because EVP_PKEY_encrypt writes the output length back into len.
        std::size_t len = out.size();
        if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()) != 1) {
            state.SkipWithError("EVP_PKEY_encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_OpenSsl_Public)->Arg(1024)->Arg(2048);

}  // namespace

// Cached like the keys; std::map keeps references to its elements valid as others are inserted, so
// the returned reference stays good.
const std::vector<std::uint8_t>& BenchModulus(int bits) {
    static std::map<int, std::vector<std::uint8_t>> moduli;
    auto& n = moduli[bits];
    if (n.empty()) {
        BIGNUM* b = nullptr;
        EVP_PKEY_get_bn_param(BenchKey(bits), OSSL_PKEY_PARAM_RSA_N, &b);
        // bits / 8 bytes, 128 or 256 here; BN_bn2binpad pads with leading zeros so the length is
        // fixed.
        n.resize(static_cast<std::size_t>(bits / 8));
        BN_bn2binpad(b, n.data(), static_cast<int>(n.size()));
        BN_free(b);
    }
    return n;
}

std::vector<std::uint8_t> BenchInput(const std::vector<std::uint8_t>& modulus) {
    // A full-size value: the modulus with its top byte halved, the rest scrambled.
    std::vector<std::uint8_t> in(modulus.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<std::uint8_t>(modulus[i] * 31 + i);
    }
    // Halving the top byte puts the input below the modulus whatever the rest holds; a top byte
    // 0xC3 becomes 0x61.
    in[0] = static_cast<std::uint8_t>(modulus[0] / 2);
    return in;
}
