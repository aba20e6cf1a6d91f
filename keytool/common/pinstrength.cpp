/*
 * Grades a proposed PIN as kAcceptable or kTooSimple. It checks the length, the character classes,
 * the count of distinct characters and a set of step shapes. The caller passes the byte count, so
 * the PIN need not end in NUL.
 */
#include "keytool/common/pinstrength.h"

#include <set>

int CPinStrength::GetStrength(std::int32_t length, const char* pin) {
    if (length < 8 || pin == nullptr) {
        return kTooSimple;
    }
    const int n = length;
    // Bytes are read as signed char, so a byte above 0x7F becomes negative and falls in no class.
    auto p = [pin](int i) { return static_cast<int>(static_cast<signed char>(pin[i])); };

    bool digit = false, lower = false, upper = false;
    std::set<int> distinct;
    for (int i = 0; i < n; ++i) {
        const int c = p(i);
        digit = digit || (c >= '0' && c <= '9');
        lower = lower || (c >= 'a' && c <= 'z');
        upper = upper || (c >= 'A' && c <= 'Z');
        distinct.insert(c);
    }
    if (int(digit) + int(lower) + int(upper) < 2) {
        return kTooSimple;
    }

    // The shapes are looked for from the second character on.
    bool upRun = true, downRun = true, upPairs = true, downPairs = true;
    // Each shape flag starts true and is cleared by the first pair that breaks it. For "x1234567",
    // every character after the first is one above the last, so upRun stays true and the result is
    // kTooSimple, even though the PIN holds two classes.
    for (int i = 1; i < n; ++i) {
        if (i + 1 < n) {
            upRun = upRun && p(i + 1) - p(i) == 1;
            downRun = downRun && p(i) - p(i + 1) == 1;
        }
        const bool evenFromTwo = i >= 2 && i % 2 == 0 && i + 2 < n;
        if (evenFromTwo) {
            upPairs = upPairs && p(i + 2) - p(i) == 1;
            downPairs = downPairs && p(i) - p(i + 2) == 1;
        }
        if (i >= 2 && i + 1 < n) {
            upPairs = upPairs && p(i + 1) >= p(i);
        }
        if (i + 1 < n) {
            downPairs = downPairs && p(i) >= p(i + 1);
        }
    }
    const bool shaped = upRun || downRun || upPairs || downPairs;
    return distinct.size() > 2 && !shaped ? kAcceptable : kTooSimple;
}
