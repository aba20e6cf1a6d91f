/*
 * Encodes and decodes standard Base64 between ByteArray buffers. base64Encode reads up to three
 * bytes at a time into a 24-bit value and writes four alphabet characters, filling with '=' where
 * bytes are missing. base64Decode reverses this four characters at a time and rejects any text
 * that is not canonical padded Base64.
 */
#include "keytool/common/base64.h"

namespace vokt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup of kAlphabet; -1 marks any character outside it.
int valueOf(u8 c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

void base64Encode(const ByteArray& data, ByteArray& out) {
    out.clear();
    const u8* p = data.data();
    const u32 n = data.length();
    // Example: the two bytes 0x4D 0x61 give v = 0x4D6100 and the quad "TWE=". Missing bytes read
    // as zero, and their sextets become '='.
    for (u32 i = 0; i < n; i += 3) {
        const u32 rest = n - i;
        const u32 v =
            (u32(p[i]) << 16) | (rest > 1 ? u32(p[i + 1]) << 8 : 0) | (rest > 2 ? u32(p[i + 2]) : 0);
        u8 quad[4] = {static_cast<u8>(kAlphabet[(v >> 18) & 63]), static_cast<u8>(kAlphabet[(v >> 12) & 63]),
                      static_cast<u8>(rest > 1 ? kAlphabet[(v >> 6) & 63] : '='),
                      static_cast<u8>(rest > 2 ? kAlphabet[v & 63] : '=')};
        out.append(quad, 4);
    }
}

bool base64Decode(const ByteArray& text, ByteArray& out) {
    out.clear();
    const u32 n = text.length();
    if (n == 0 || n % 4 != 0) {
        return false;
    }
    const u8* t = text.data();
    for (u32 i = 0; i < n; i += 4) {
        // Only the final quantum may carry padding.
        const bool last = i + 4 == n;
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const u8 c = t[i + k];
            if (c == '=') {
                // Padding only in the last two places of the last quantum.
                if (!last || k < 2) {
                    out.clear();
                    return false;
                }
                ++pad;
                v[k] = 0;
                continue;
            }
            // pad > 0 rejects a data character after '=', so "AB=C" fails.
            if (pad > 0 || (v[k] = valueOf(c)) < 0) {
                out.clear();
                return false;
            }
        }
        const u32 bits = (u32(v[0]) << 18) | (u32(v[1]) << 12) | (u32(v[2]) << 6) | u32(v[3]);
        // Bits below the last whole byte must be zero (one encoding per byte string).
        if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) {
            out.clear();
            return false;
        }
        // Each '=' drops one trailing byte: no '=' gives three bytes, one '=' gives two, and two
        // give one.
        out.append(static_cast<u8>(bits >> 16));
        if (pad < 2) {
            out.append(static_cast<u8>(bits >> 8));
        }
        if (pad < 1) {
            out.append(static_cast<u8>(bits));
        }
    }
    return true;
}

}  // namespace vokt
