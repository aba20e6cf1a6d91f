// The key's end of the secure channel: it hands out its channel modulus and the maker's signature
// (80 71), takes the session key enciphered under its channel key (80 72), then unwraps enciphered
// commands (80 74) and enciphers their responses. Cipher: two-key triple DES, ECB, PKCS#5 padding.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "keysim/apdu.h"
#include "keysim/key_material.h"

namespace keysim {

class KeyChannel {
  public:
    explicit KeyChannel(const KeyMaterial& material) : material_(material) {}
    ~KeyChannel() { close(); }

    bool established() const { return sessionKey_.has_value(); }
    // Forgets the session key (power loss).
    void close();

    // 80 71 00 02 (the channel modulus) and 80 71 00 01 (the maker's signature).
    Response readKeyData(const Apdu& apdu) const;
    // 80 72 00 00 with the 128-byte enciphered session key.
    Response setSessionKey(const Apdu& apdu);

    // The plain command inside 80 74; empty when it cannot be deciphered under the session key.
    std::optional<std::vector<std::uint8_t>> unwrap(const Apdu& apdu) const;
    // The enciphered response (data and status word) followed by 90 00.
    std::vector<std::uint8_t> wrap(const Response& plain) const;

  private:
    const KeyMaterial& material_;
    std::optional<std::vector<std::uint8_t>> sessionKey_;  // the triple-DES key as used
};

}  // namespace keysim
