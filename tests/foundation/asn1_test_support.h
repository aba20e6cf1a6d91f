// Hex helpers and a tiny independent DER writer for the DER and certificate tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/bytearray.h"

namespace asn1test {

// Pairs hex digits into bytes, skipping whitespace anywhere, so 'A B' and 'AB' both give 0xAB; an
// odd digit left at the end is dropped.
inline std::vector<std::uint8_t> bytes(const std::string& hexText) {
    std::vector<std::uint8_t> out;
    int pending = -1;
    for (char c : hexText) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        // Letters are upper-cased first, so 'c' and 'C' both map to 12.
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

// Returns a default ByteArray for empty input rather than passing the data pointer of an empty
// vector to the constructor.
inline ByteArray ba(const std::vector<std::uint8_t>& v) {
    return v.empty() ? ByteArray() : ByteArray(v.data(), static_cast<u32>(v.size()));
}

inline ByteArray hex(const std::string& hexText) {
    return ba(bytes(hexText));
}

inline ByteArray text(const std::string& s) {
    return ba(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// The same empty-case guard in the other direction: the data of an empty ByteArray is never read.
inline std::vector<std::uint8_t> vec(const ByteArray& b) {
    if (b.length() == 0) {
        return {};
    }
    return std::vector<std::uint8_t>(b.data(), b.data() + b.length());
}

// Upper-case hex with a space between bytes, for readable comparisons.
inline std::string show(const std::vector<std::uint8_t>& v) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::uint8_t b : v) {
        if (!s.empty()) {
            s += ' ';
        }
        // High nibble first, so 0x5A prints as '5A'.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline std::string show(const ByteArray& b) {
    return show(vec(b));
}

// Hex text is normalised through bytes, so expectations written with any spacing or letter case
// compare equal to show of a ByteArray.
inline std::string show(const std::string& hexText) {
    return show(bytes(hexText));
}

inline std::string show(const char* hexText) {
    return show(bytes(hexText));
}

// DER TLV with a one-octet identifier, written independently of the code under test.
inline std::vector<std::uint8_t> tlv(std::uint8_t identifier, const std::vector<std::uint8_t>& content) {
    std::vector<std::uint8_t> out{identifier};
    const std::size_t n = content.size();
    // Short form for lengths under 128. Otherwise the long form is 0x80 plus the count of
    // big-endian length octets, built by peeling low bytes off n: 300 gives 82 01 2C.
    if (n < 128) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        std::vector<std::uint8_t> len;
        for (std::size_t v = n; v > 0; v >>= 8) {
            len.insert(len.begin(), static_cast<std::uint8_t>(v));
        }
        out.push_back(static_cast<std::uint8_t>(0x80 + len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins encoded parts in order, for building a constructed value's content from tlv results.
inline std::vector<std::uint8_t> concat(const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace asn1test
