#include "keysim/pin_state.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "keysim/apdu.h"
#include "keysim/openssl_util.h"

namespace keysim {

PinState::PinState(std::string userPin, std::string adminPin, int userTries, int maxTries) {
    const int max = std::clamp(maxTries, 1, 15);  // the tries left travel in one hex digit
    user_ = Slot{std::move(userPin), std::clamp(userTries, 0, max), max, false};
    admin_ = Slot{std::move(adminPin), max, max, false};
}

PinState::Opened PinState::open(EVP_PKEY* channelKey, const std::vector<std::uint8_t>& block) {
    // Every PIN command uses up the challenge, whatever it carries.
    std::optional<std::vector<std::uint8_t>> challenge = std::move(challenge_);
    challenge_.reset();
    if (block.size() != 128) {
        return {{}, sw::kWrongLength};
    }
    if (!challenge) {
        return {{}, sw::kBadSecureData};
    }
    auto message = rsaDecryptPkcs1(channelKey, reversed(block));
    if (!message) {
        return {{}, sw::kBadSecureData};
    }
    // The block carries the plain PIN data in reverse order.
    std::vector<std::uint8_t> plain = reversed(*message);
    OPENSSL_cleanse(message->data(), message->size());
    if (plain.size() < 16 || !std::equal(challenge->begin(), challenge->end(), plain.begin())) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return {{}, sw::kBadSecureData};
    }
    Opened opened;
    opened.body.assign(plain.begin() + 16, plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());
    return opened;
}

std::uint16_t PinState::present(int reference, const std::string& pin) {
    Slot& s = slot(reference);
    if (s.tries == 0) {
        return sw::kPinBlocked;
    }
    if (CRYPTO_memcmp(pin.data(), s.value.data(), std::min(pin.size(), s.value.size())) == 0 &&
        pin.size() == s.value.size()) {
        s.tries = s.max;
        s.verified = true;
        return sw::kOk;
    }
    --s.tries;
    s.verified = false;
    return static_cast<std::uint16_t>(sw::kWrongPin + s.tries);
}

std::uint16_t PinState::status(int reference) const {
    return static_cast<std::uint16_t>(sw::kWrongPin + slot(reference).tries);
}

bool PinState::verified(int reference) const {
    return slot(reference).verified;
}

void PinState::forgetVerified() {
    user_.verified = false;
    admin_.verified = false;
}

void PinState::setPin(int reference, const std::string& pin) {
    Slot& s = slot(reference);
    s.value = pin;
    s.tries = s.max;
}

bool PinState::blocked(int reference) const {
    return slot(reference).tries == 0;
}

int PinState::triesLeft(int reference) const {
    return slot(reference).tries;
}

std::optional<std::string> PinState::parseOne(const std::vector<std::uint8_t>& body, std::size_t at) {
    if (at >= body.size() || body.size() - at - 1 != body[at]) {
        return std::nullopt;
    }
    return std::string(body.begin() + static_cast<std::ptrdiff_t>(at + 1), body.end());
}

std::optional<std::pair<std::string, std::string>> PinState::parseTwo(const std::vector<std::uint8_t>& body) {
    if (body.empty() || body.size() < 1u + body[0] + 1u) {
        return std::nullopt;
    }
    const std::size_t second = 1u + body[0];
    auto newPin = parseOne(body, second);
    if (!newPin) {
        return std::nullopt;
    }
    return std::make_pair(std::string(body.begin() + 1, body.begin() + static_cast<std::ptrdiff_t>(second)),
                          *newPin);
}

}  // namespace keysim
