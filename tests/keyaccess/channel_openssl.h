// Independent crypto for the channel tests, straight from OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace channel_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes rev(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

inline Bytes sha1(const Bytes& data) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

// Two-key triple DES in ECB mode; with pad, PKCS#5 padding on the way in and checked on the way out.
inline std::optional<Bytes> tdes(const Bytes& key16, const Bytes& in, bool encrypt, bool pad) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 16);
    int n = 0;
    int tail = 0;
    bool ok =
        EVP_CipherInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key16.data(), nullptr, encrypt ? 1 : 0) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// PKCS#1 v1.5 decryption with a private key; big-endian in and out.
inline std::optional<Bytes> rsaDecrypt(EVP_PKEY* key, const Bytes& in) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t n = 0;
    Bytes out;
    bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, nullptr, &n, in.data(), in.size()) == 1;
    if (ok) {
        out.resize(n);
        ok = EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
        out.resize(n);
    }
    EVP_PKEY_CTX_free(ctx);
    return ok ? std::optional<Bytes>(out) : std::nullopt;
}

}  // namespace channel_test
