// Thin RAII wrappers and the few OpenSSL operations the virtual key needs. Failures come back as empty
// results (or false), never as exceptions, so that the key can answer them with a status word.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace keysim {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The identity that SM2 signatures use by default.
inline constexpr char kSm2DefaultId[] = "1234567812345678";

Bytes reversed(std::span<const std::uint8_t> in);
Bytes randomBytes(std::size_t n);

PkeyPtr generateRsa(unsigned bits);
PkeyPtr generateSm2();
PkeyPtr loadPrivateKeyPem(const char* pem);
// A public-key-only copy of a key, through its DER SubjectPublicKeyInfo.
PkeyPtr publicKeyFromDer(std::span<const std::uint8_t> spki);

bool isSm2(EVP_PKEY* key);
std::size_t rsaModulusBytes(EVP_PKEY* key);
Bytes rsaModulus(EVP_PKEY* key);   // big-endian, rsaModulusBytes() long
Bytes sm2PublicXY(EVP_PKEY* key);  // x then y, 32 bytes each

// Raw private-key operation (no padding); `in` is big-endian and must be below the modulus.
std::optional<Bytes> rsaPrivateRaw(EVP_PKEY* key, std::span<const std::uint8_t> in);
// PKCS#1 v1.5 type 02 decryption of a big-endian ciphertext; empty when the block is malformed.
std::optional<Bytes> rsaDecryptPkcs1(EVP_PKEY* key, std::span<const std::uint8_t> in);
// PKCS#1 v1.5 signature (big-endian) over a digest made with `md`.
std::optional<Bytes> rsaSignDigest(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> digest);

// SM2 signature over a precomputed e = SM3(Z || M), as r || s.
std::optional<Bytes> sm2SignDigest(EVP_PKEY* key, std::span<const std::uint8_t> e);
// SM2 signature with SM3 over a message, Z computed over the key's public key and the default identity.
std::optional<Bytes> sm2SignMessage(EVP_PKEY* key, std::span<const std::uint8_t> message);

std::optional<Bytes> digest(const EVP_MD* md, std::span<const std::uint8_t> data);

// Two-key triple DES in ECB mode without padding; `data` must be a multiple of 8 bytes.
std::optional<Bytes> tdesEcb(std::span<const std::uint8_t> key16,
                             std::span<const std::uint8_t> data,
                             bool encrypt);

// A certificate for `subjectKey`, issued by `issuerKey` under `issuerName` (self-signed when the two
// keys are the same). SM2 issuers sign with SM3 and the default identity, RSA issuers with SHA-256.
X509Ptr makeCertificate(EVP_PKEY* subjectKey,
                        const std::string& subjectCn,
                        EVP_PKEY* issuerKey,
                        const std::string& issuerCn,
                        long serial,
                        bool ca,
                        bool exchange);
Bytes certificateDer(X509* cert);

}  // namespace keysim
