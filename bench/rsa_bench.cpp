// The RSA public operation with e = 65537: ours side by side with mbed TLS's (and OpenSSL's,
// in rsa_bench_openssl.cpp), on the same moduli and inputs.
#include <benchmark/benchmark.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <vector>

#include "bench/rsa_bench_keys.h"
#include "foundation/rsa.h"

namespace {

using Bytes = std::vector<u8>;

// Takes its argument by value, so the caller's vector stays as it was and only the copy is
// reversed.
Bytes Reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

// The system's entry: byte buffers, least significant byte first.
void BM_Ours_Rsa_PublicRaw(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    // A reference into the moduli cached by BenchModulus, shared with the mbed TLS and OpenSSL
    // benchmarks of the same size, so all three work on one key.
    const Bytes& n = BenchModulus(bits);
    // BenchInput is big-endian like the modulus, while Rsa_PublicRaw wants the least significant
    // byte first, so both are reversed once, outside the timed loop.
    const Bytes in = Reversed(BenchInput(n));
    const Bytes nr = Reversed(n);
    const ByteArray modulus(nr.data(), static_cast<u32>(nr.size()));
    const ByteArray input(in.data(), static_cast<u32>(in.size()));
    // Reused by every iteration; only the call inside the loop is timed.
    ByteArray out;
    for (auto _ : state) {
        if (Rsa_PublicRaw(modulus, input, out) != 0) {
            state.SkipWithError("Rsa_PublicRaw failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Ours_Rsa_PublicRaw)->Arg(1024)->Arg(2048);

// The RSA class on big-endian strings, without the reversals.
void BM_Ours_RSA_Encrypt(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    Bytes n = BenchModulus(bits);
    const Bytes in = BenchInput(n);
    // The exponent 65537 as four big-endian bytes.
    Bytes e = {0x00, 0x01, 0x00, 0x01};
    Bytes out(n.size());
    // The modulus length in bytes, 128 or 256 here, both within u16; it sizes both the input and
    // the output.
    const u16 len = static_cast<u16>(n.size());
    RSA rsa;
    for (auto _ : state) {
        if (rsa.Encrypt(RsaKeyParams{static_cast<u32>(bits), 1}, RsaPublicKey{e.data(), n.data()}, in.data(),
                        len, out.data(), len) != 0) {
            state.SkipWithError("Encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Ours_RSA_Encrypt)->Arg(1024)->Arg(2048);

void BM_MbedTls_Public(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    const Bytes& n = BenchModulus(bits);
    const Bytes in = BenchInput(n);
    // 65537 again, here in three big-endian bytes.
    const unsigned char e[] = {0x01, 0x00, 0x01};
    mbedtls_rsa_context ctx;
    mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0);
    // Only N and E are imported; mbedtls_rsa_complete then finishes the context for public use and
    // fails if they do not make a usable public key.
    if (mbedtls_rsa_import_raw(&ctx, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0, e, sizeof(e)) !=
            0 ||
        mbedtls_rsa_complete(&ctx) != 0) {
        state.SkipWithError("mbed TLS key import failed");
        mbedtls_rsa_free(&ctx);
        return;
    }
    Bytes out(n.size());
    for (auto _ : state) {
        // Reads and writes exactly the modulus length in bytes, big-endian.
        if (mbedtls_rsa_public(&ctx, in.data(), out.data()) != 0) {
            state.SkipWithError("mbedtls_rsa_public failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    mbedtls_rsa_free(&ctx);
}
BENCHMARK(BM_MbedTls_Public)->Arg(1024)->Arg(2048);

}  // namespace
