// The key's PINs (the user PIN, reference 1, and the administrator PIN, reference 2), their retry
// counters, the verified state, and the enciphered PIN blocks that carry them: RSA under the channel
// key, each holding the challenge of the GET CHALLENGE just before it, which a block uses up.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keysim {

class PinState {
  public:
    PinState(std::string userPin, std::string adminPin, int userTries, int maxTries);

    // What a PIN block carried after its challenge, or the status word that refuses it.
    struct Opened {
        std::vector<std::uint8_t> body;
        std::uint16_t refusal = 0;  // non-zero: refused
        ~Opened() { OPENSSL_cleanse(body.data(), body.size()); }
    };

    // The challenge the next PIN block must carry; an empty one means none.
    void setChallenge(const std::vector<std::uint8_t>& challenge16) {
        if (challenge16.empty()) {
            challenge_.reset();
        } else {
            challenge_ = challenge16;
        }
    }
    // Deciphers a 128-byte block (least significant byte first), checks and uses up the challenge.
    Opened open(EVP_PKEY* channelKey, const std::vector<std::uint8_t>& block);

    // Present a PIN of reference 1 or 2: 9000, 63Cx on a wrong PIN (x tries left), 6983 when blocked.
    std::uint16_t present(int reference, const std::string& pin);
    // 63Cx for the tries left (63C0 when blocked).
    std::uint16_t status(int reference) const;
    bool verified(int reference) const;
    void forgetVerified();
    void setPin(int reference, const std::string& pin);
    bool blocked(int reference) const;
    int triesLeft(int reference) const;

    // Parsers of the block bodies; empty when the lengths do not add up.
    static std::optional<std::string> parseOne(const std::vector<std::uint8_t>& body, std::size_t at = 0);
    static std::optional<std::pair<std::string, std::string>> parseTwo(const std::vector<std::uint8_t>& body);

  private:
    struct Slot {
        std::string value;
        int tries = 0;
        int max = 0;
        bool verified = false;
    };
    Slot& slot(int reference) { return reference == 2 ? admin_ : user_; }
    const Slot& slot(int reference) const { return reference == 2 ? admin_ : user_; }

    Slot user_;
    Slot admin_;
    std::optional<std::vector<std::uint8_t>> challenge_;
};

}  // namespace keysim
