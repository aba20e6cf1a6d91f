/*
 * Serves the key's side of the secure channel from the shared KeyMaterial. readKeyData hands out
 * the channel modulus or the maker's signature. setSessionKey recovers a 16-byte triple-DES key
 * under the channel key. unwrap and wrap then decipher commands and encipher responses with it.
 * The session key is the only state: unwrap and wrap need it set first, and close wipes it.
 */
#include "keysim/key_channel.h"

#include <openssl/crypto.h>

namespace keysim {

// Wipes the key bytes before dropping them, so the key does not stay in released memory.
void KeyChannel::close() {
    if (sessionKey_) {
        OPENSSL_cleanse(sessionKey_->data(), sessionKey_->size());
        sessionKey_.reset();
    }
}

Response KeyChannel::readKeyData(const Apdu& apdu) const {
    if (apdu.p1 != 0x00 || (apdu.p2 != 0x01 && apdu.p2 != 0x02)) {
        return Response::status(sw::kBadP1P2);
    }
    if (!apdu.data.empty()) {
        return Response::status(sw::kWrongLength);
    }
    Response r;
    r.data = apdu.p2 == 0x02 ? material_.channelModulusLsb() : material_.makerSignatureLsb();
    return r;
}

Response KeyChannel::setSessionKey(const Apdu& apdu) {
    if (apdu.p1 != 0x00 || apdu.p2 != 0x00) {
        return Response::status(sw::kBadP1P2);
    }
    if (apdu.data.size() != 128) {
        return Response::status(sw::kWrongLength);
    }
    // The host sends the RSA result least significant byte first.
    auto key = rsaDecryptPkcs1(material_.channelKey(), reversed(apdu.data));
    // On any failure the previous session key stays usable, because close runs only after this
    // check.
    if (!key || key->size() != 16) {
        return Response::status(sw::kWrongData);
    }
    close();
    // The host enciphers with the key bytes in reverse order.
    sessionKey_ = reversed(*key);
    OPENSSL_cleanse(key->data(), key->size());
    return Response::status(sw::kOk);
}

std::optional<std::vector<std::uint8_t>> KeyChannel::unwrap(const Apdu& apdu) const {
    if (!sessionKey_ || apdu.p1 != 0x00 || apdu.p2 != 0x00 || apdu.data.empty() ||
        apdu.data.size() % 8 != 0) {
        return std::nullopt;
    }
    auto plain = tdesEcb(*sessionKey_, apdu.data, false);
    if (!plain) {
        return std::nullopt;
    }
    // The last byte counts the padding (1 to 8), and each padding byte must equal it. A block
    // ending 05 03 03 03 loses three bytes.
    const std::uint8_t pad = plain->back();
    if (pad < 1 || pad > 8) {
        return std::nullopt;
    }
    for (std::size_t i = plain->size() - pad; i < plain->size(); ++i) {
        if ((*plain)[i] != pad) {
            return std::nullopt;
        }
    }
    plain->resize(plain->size() - pad);
    return plain;
}

std::vector<std::uint8_t> KeyChannel::wrap(const Response& plain) const {
    std::vector<std::uint8_t> body = plain.bytes();
    // The pad is always 1 to 8 bytes: a 13-byte body gets 3, and a 16-byte body gets a whole block
    // of eight 08 bytes.
    const std::uint8_t pad = static_cast<std::uint8_t>(8 - body.size() % 8);
    body.insert(body.end(), pad, pad);
    auto enciphered = sessionKey_ ? tdesEcb(*sessionKey_, body, true) : std::nullopt;
    if (!enciphered) {
        return Response::status(sw::kBadSecureData).bytes();
    }
    // 90 00 follows the ciphertext in clear. Without a session key, the bare error status goes out
    // unenciphered instead.
    enciphered->push_back(0x90);
    enciphered->push_back(0x00);
    return *enciphered;
}

}  // namespace keysim
