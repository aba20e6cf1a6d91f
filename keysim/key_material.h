// The key pairs and certificates of the virtual key. They are made once per process (RSA generation is
// the slow part of start-up) and shared, read-only, by every key made in that process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "keysim/openssl_util.h"

namespace keysim {

// Container-key state bytes of the attribute reply.
inline constexpr std::uint8_t kStateRsa1024 = 0xD1;
inline constexpr std::uint8_t kStateRsa2048 = 0xD2;
inline constexpr std::uint8_t kStateSm2 = 0xD3;

// The key number under which the key's own channel key is read (80 B1 02 62 00).
inline constexpr std::uint8_t kChannelKeyNumber = 0x62;

struct ContainerKey {
    std::uint8_t number = 0;  // key number (container index) of the commands
    std::uint8_t state = 0;   // kStateRsa1024, kStateRsa2048 or kStateSm2
    bool exchange = false;    // exchange key (else signing key)
    PkeyPtr key;
    Bytes certificate;  // DER
};

class KeyMaterial {
  public:
    static const KeyMaterial& instance();

    EVP_PKEY* maker() const { return maker_.get(); }
    EVP_PKEY* channelKey() const { return channel_.get(); }
    // The channel modulus as the key sends it (least significant byte first) and the maker's signature
    // over exactly those bytes (PKCS#1 v1.5 with SHA-1), also least significant byte first.
    const Bytes& channelModulusLsb() const { return channelModulusLsb_; }
    const Bytes& makerSignatureLsb() const { return makerSignatureLsb_; }

    // nullptr when the number names no key.
    const ContainerKey* key(std::uint8_t number) const;
    const std::vector<ContainerKey>& keys() const { return keys_; }

    // Self-signed test CA certificates (DER) that issued the RSA and the SM2 certificates.
    const Bytes& rsaCaCertificate() const { return rsaCa_; }
    const Bytes& sm2CaCertificate() const { return sm2Ca_; }

  private:
    KeyMaterial();

    PkeyPtr maker_;
    PkeyPtr channel_;
    Bytes channelModulusLsb_;
    Bytes makerSignatureLsb_;
    std::vector<ContainerKey> keys_;
    Bytes rsaCa_;
    Bytes sm2Ca_;
};

}  // namespace keysim
