/*
 * Checks one PIN against the window rules in a fixed order and returns the caller's message index
 * for the first rule broken.
 */
#include "keytool/app/pinrules.h"

#include "keytool/common/pinformatter.h"
#include "keytool/common/pinstrength.h"

namespace {

constexpr std::size_t kMinPin = 8;
constexpr std::size_t kMaxPin = 20;

}  // namespace

int pinRuleBroken(const ByteArray& pin, const PinRuleMessages& messages) {
    std::string_view text = pinBytes(pin);
    if (text.empty()) {
        return messages.empty;
    }
    // The bounds are inclusive: 8 and 20 characters pass, while 7 and 21 give the length message.
    // Empty is tested first so that it gets its own message.
    if (text.size() < kMinPin || text.size() > kMaxPin) {
        return messages.length;
    }
    if (text.find_first_not_of(kPinCharacters) != std::string_view::npos) {
        return messages.characters;
    }
    if (messages.tooSimple != 0 && CPinStrength::GetStrength(static_cast<std::int32_t>(text.size()),
                                                             text.data()) == CPinStrength::kTooSimple) {
        return messages.tooSimple;
    }
    return 0;
}

bool samePin(const ByteArray& a, const ByteArray& b) {
    return pinBytes(a) == pinBytes(b);
}
