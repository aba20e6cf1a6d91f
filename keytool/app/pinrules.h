// The local checks of the PIN windows, on the PIN's bytes (one ASCII byte per character).
#pragma once

#include <string_view>

#include "foundation/bytearray.h"

struct PinRuleMessages {
    int empty;
    int length;
    int characters;
    int tooSimple;  // 0: not checked
};

inline std::string_view pinBytes(const ByteArray& pin) {
    return pin.length() == 0 ? std::string_view()
                             : std::string_view(reinterpret_cast<const char*>(pin.data()), pin.length());
}

// The string index of the first rule the PIN breaks (empty, not 8 to 20 characters, a character
// outside digits and ASCII letters, too simple), or 0 when it passes.
int pinRuleBroken(const ByteArray& pin, const PinRuleMessages& messages);

// Exact, case-sensitive equality.
bool samePin(const ByteArray& a, const ByteArray& b);
