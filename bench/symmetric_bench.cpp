// Throughput of our SM3, SM4 and triple DES beside OpenSSL's (and mbed TLS's for triple DES),
// on the same buffers in the same run; then our triple DES and mbed TLS's side by side, with the
// ratio of their CPU times ("mbedtls/ours" above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <mbedtls/des.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/side_by_side.h"
#include "foundation/des.h"
#include "foundation/sm3.h"
#include "foundation/sm4.h"

namespace {

// 64 KiB per call, a multiple of the 8-byte DES and 16-byte SM4 blocks, so no call needs padding.
constexpr std::size_t kMessage = 64 * 1024;

// A fixed pattern, the low byte of i * 131 + 7 (7, 138, 13, ...), so every run and every library
// sees the same data; it also supplies the keys and the IV.
std::vector<std::uint8_t> input(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = std::uint8_t(i * 131 + 7);
    }
    return v;
}

// Called after the loop, when iterations() is final, so the report gives bytes per second.
void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kMessage));
}

void Sm3_Ours(benchmark::State& state) {
    const auto data = input(kMessage);
    std::uint8_t out[32];
    for (auto _ : state) {
        // A fresh context on each pass, so every iteration hashes the whole message from the start
        // into a 32-byte digest.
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
        // A one-shot digest: OpenSSL sets up and frees its own context inside each call.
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
    // The key schedule is built once, outside the timed loop.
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
    // Leaves room beyond the input for what EVP_EncryptUpdate may write. With padding off and a
    // block-multiple input, the whole output comes out of the update and no final call is needed.
    std::vector<std::uint8_t> out(kMessage + 32);
    const auto key = input(keyLength);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0;
    // ECB carries no state between blocks, so the same context repeats the same work on every
    // iteration.
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state);
}

void Sm4Ecb_OpenSsl(benchmark::State& state) {
    evpCipher(state, EVP_sm4_ecb(), 16);
}

// Three-key triple DES over one buffer, with the key set up once on each side.
class Tdes3 {
  public:
    // Member initialisers run before the body in declaration order, so iv_ already holds its eight
    // bytes when DES_Init receives it.
    Tdes3(int mode, bool encrypt, std::size_t size) : data_(input(size)), out_(size) {
        const auto key = input(24);
        DES_Init(&ours_, key.data(), 24, iv_.data(), mode, encrypt ? 1 : 0, 0);
        mbedtls_des3_init(&mbed_);
        if (encrypt) {
            mbedtls_des3_set3key_enc(&mbed_, key.data());
        } else {
            mbedtls_des3_set3key_dec(&mbed_, key.data());
        }
        encrypt_ = encrypt;
    }
    ~Tdes3() {
        DES_Destroy(&ours_, false);
        mbedtls_des3_free(&mbed_);
    }
    // The destructor frees both contexts, so copies are ruled out.
    Tdes3(const Tdes3&) = delete;
    Tdes3& operator=(const Tdes3&) = delete;

    bool ours() {
        const auto n = std::uint32_t(data_.size());
        const int rc = encrypt_ ? DES_Encrypt(&ours_, out_.data(), nullptr, n, data_.data(), n)
                                : DES_Decrypt(&ours_, out_.data(), nullptr, n, data_.data(), n);
        benchmark::DoNotOptimize(out_.data());
        return rc == 0;
    }
    bool mbedEcb() {
        // mbed TLS's ECB call takes one 8-byte block at a time; the buffer size is a multiple of
        // 8.
        for (std::size_t i = 0; i < data_.size(); i += 8) {
            mbedtls_des3_crypt_ecb(&mbed_, data_.data() + i, out_.data() + i);
        }
        benchmark::DoNotOptimize(out_.data());
        return true;
    }
    bool mbedCbc() {
        // mbed TLS writes the last ciphertext block back into iv_, so each call continues the
        // chain where the previous one ended.
        const int rc = mbedtls_des3_crypt_cbc(&mbed_, encrypt_ ? MBEDTLS_DES_ENCRYPT : MBEDTLS_DES_DECRYPT,
                                              data_.size(), iv_.data(), data_.data(), out_.data());
        benchmark::DoNotOptimize(out_.data());
        return rc == 0;
    }

  private:
    std::vector<std::uint8_t> data_, out_;
    std::vector<std::uint8_t> iv_ = input(8);
    DES_CTX ours_{};
    mbedtls_des3_context mbed_;
    bool encrypt_ = true;
};

void Tdes3Ecb_Ours(benchmark::State& state) {
    // Only our side runs here; the mbed TLS context is set up but not used.
    Tdes3 tdes(DES_MODE_EDE3_ECB, true, kMessage);
    for (auto _ : state) {
        tdes.ours();
    }
    setBytes(state);
}

void Tdes3Ecb_OpenSsl(benchmark::State& state) {
    evpCipher(state, EVP_des_ede3_ecb(), 24);
}

void Tdes3Ecb_MbedTls(benchmark::State& state) {
    Tdes3 tdes(DES_MODE_EDE3_ECB, true, kMessage);
    for (auto _ : state) {
        tdes.mbedEcb();
    }
    setBytes(state);
}

void Tdes3Ecb_MbedTlsVsOurs(benchmark::State& state) {
    Tdes3 tdes(DES_MODE_EDE3_ECB, true, kMessage);
    // With a batch of 1, each side handles the whole 64 KiB once per iteration, in alternation.
    bench::sideBySide(
        state, "mbedtls", "ours", 1, [&] { return tdes.mbedEcb(); }, [&] { return tdes.ours(); });
}

void Tdes3Cbc_MbedTlsVsOurs(benchmark::State& state) {
    // Arg(1) runs encryption and Arg(0) decryption, labelled as such in the report.
    const bool encrypt = state.range(0) != 0;
    state.SetLabel(encrypt ? "encrypt" : "decrypt");
    Tdes3 tdes(DES_MODE_EDE3_CBC, encrypt, kMessage);
    bench::sideBySide(
        state, "mbedtls", "ours", 1, [&] { return tdes.mbedCbc(); }, [&] { return tdes.ours(); });
}

// What the secure channel does per APDU: a two-key ECB set-up and a few blocks (24 bytes: a short
// command; 248: a full one), in our one-call wrapper and in mbed TLS's calls.
void Tdes2EcbApdu_MbedTlsVsOurs(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    auto data = input(n);
    std::vector<std::uint8_t> out(n + 8);
    const auto key = input(16);
    // Everything inside, the key schedule included, is timed on every call, as a per-APDU set-up
    // would be; the loop stops at the first failing block.
    auto mbed = [&] {
        mbedtls_des3_context ctx;
        mbedtls_des3_init(&ctx);
        int rc = mbedtls_des3_set2key_enc(&ctx, key.data());
        for (std::size_t i = 0; i < n && rc == 0; i += 8) {
            rc = mbedtls_des3_crypt_ecb(&ctx, data.data() + i, out.data() + i);
        }
        mbedtls_des3_free(&ctx);
        benchmark::DoNotOptimize(out.data());
        return rc == 0;
    };
    auto ours = [&] {
        // The 16-byte key is split into its two 8-byte halves.
        const int rc = SYM_CRYPT2(data.data(), out.data(), SYM_ECB_ENCRYPT, std::uint32_t(n), key.data(),
                                  key.data() + 8, nullptr);
        benchmark::DoNotOptimize(out.data());
        return rc == 0;
    };
    // 500 calls per batch, because each call covers only 3 or 31 blocks.
    bench::sideBySide(state, "mbedtls", "ours", 500, mbed, ours);
}

}  // namespace

BENCHMARK(Sm3_Ours);
BENCHMARK(Sm3_OpenSsl);
BENCHMARK(Sm4Ecb_Ours);
BENCHMARK(Sm4Ecb_OpenSsl);
BENCHMARK(Tdes3Ecb_Ours);
BENCHMARK(Tdes3Ecb_OpenSsl);
BENCHMARK(Tdes3Ecb_MbedTls);
BENCHMARK(Tdes3Ecb_MbedTlsVsOurs);
BENCHMARK(Tdes3Cbc_MbedTlsVsOurs)->Arg(1)->Arg(0);
BENCHMARK(Tdes2EcbApdu_MbedTlsVsOurs)->Arg(24)->Arg(248);
