// OpenSSL's RSA as an independent reference for the tests. Kept apart from foundation/rsa.h:
// OpenSSL's own RSA type and the RSA class cannot meet in one translation unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ref {

using Bytes = std::vector<std::uint8_t>;

// Key components, big-endian: n and d of bits / 8 bytes, e of 4, the rest of bits / 16.
struct KeyParts {
    unsigned bits = 0;
    Bytes n, e, d, p, q, dP, dQ, qInv;
};

enum class Digest { kNone, kMd5, kSha1, kSha256, kSha384, kSha512 };

class Key {
  public:
    static Key Generate(unsigned bits);
    // Null key (valid() false) when OpenSSL does not accept the parts.
    static Key FromParts(const KeyParts& parts);

    Key(Key&&) noexcept;
    Key& operator=(Key&&) noexcept;
    ~Key();

    bool valid() const;
    // OpenSSL's full key check: primes, n = p q, d, the CRT values.
    bool check() const;
    int bits() const;
    KeyParts parts() const;

    // Raw operations on big-endian strings of the modulus length.
    Bytes publicRaw(const Bytes& in) const;
    Bytes privateRaw(const Bytes& in) const;
    // PKCS#1 v1.5 encryption (type 02) and signatures (type 01); empty on failure.
    Bytes encrypt(const Bytes& message) const;
    Bytes decrypt(const Bytes& cipher) const;
    Bytes sign(const Bytes& digest, Digest md) const;
    bool verify(const Bytes& signature, const Bytes& digest, Digest md) const;

  private:
    struct Impl;
    explicit Key(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// base^exp mod mod, a * b mod m and a^-1 mod m, big-endian in len bytes.
Bytes ModMul(const Bytes& a, const Bytes& b, const Bytes& m, std::size_t len);
Bytes ModExp(const Bytes& base, const Bytes& exp, const Bytes& mod, std::size_t len);
Bytes ModInverse(const Bytes& a, const Bytes& m, std::size_t len);
bool IsPrime(const Bytes& bigEndian);

}  // namespace ref
