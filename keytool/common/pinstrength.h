// The rule that rejects a new PIN as too simple.
#pragma once

#include <cstdint>

class CPinStrength {
  public:
    static constexpr int kTooSimple = 4;
    static constexpr int kAcceptable = 1;

    // Looks at the first `length` bytes of `pin`: kTooSimple for fewer than 8, for a single class
    // of characters (digits, lower case, upper case), for at most two distinct characters, and for
    // the run and doubled-step shapes from the second character on; kAcceptable otherwise.
    static int GetStrength(std::int32_t length, const char* pin);
};
