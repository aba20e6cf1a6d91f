// Help for the key commands that has nothing to do with one command: the enciphered PIN block, and
// cutting data into the 240-byte pieces that fit one command through the secure channel and the
// monitor's 255-byte USB transfer.
#pragma once

#include <vector>

#include "foundation/bytearray.h"

class VOKTDeviceSession;

class VOKTApduHelper {
  public:
    // Data bytes per command; a full block framed, padded and wrapped is 253 bytes.
    static constexpr int kBlockSize = 240;

    // PIN-block modes.
    static constexpr int kModeReset = 0;   // challenge, 11 policy bytes, new PIN length, new PIN
    static constexpr int kModeVerify = 1;  // challenge, PIN length, PIN
    static constexpr int kModeChange = 2;  // challenge, old PIN length, old PIN, new PIN length, new PIN
    static constexpr int kModeBlock = 3;   // as kModeVerify, for the 80 F4 command

    // Longest plain block: 128 bytes less the 11 that a PKCS#1 v1.5 block needs at least.
    static constexpr u32 kMaxPlainBlock = 117;

    // Builds the plain block of the mode, reverses it, wraps it in a PKCS#1 v1.5 type 02 block and
    // enciphers that under the session's 128-byte key modulus (exponent 65537). 0 with the 128-byte
    // block (least significant byte first) in output; -1 with output unchanged for an unknown mode, a
    // plain block over 117 bytes, or a session without a usable modulus. In reset mode a set flag
    // gives the fixed policy 01 01 00 01 00 02 00 00 00 06 06; a clear one p0 02 00 00 p1 01 00 00 00
    // 0A 0A from the first two policy bytes (00 where the buffer is shorter).
    static int encryptPinBlock(const VOKTDeviceSession* session,
                               const ByteArray& pin,
                               const ByteArray& newPin,
                               const ByteArray& challenge,
                               ByteArray& output,
                               int mode,
                               char flag,
                               const ByteArray& policy);

    // The data in order as 240-byte chunks, the last one shorter; none for empty data. Always true.
    static bool chunkData(const ByteArray& data, std::vector<ByteArray>& chunks);

    // Blocks of 240 and the rest, by the rule each caller relies on:
    //   splitLength       |L| < 240 gives (0, L); else (L / 240, L % 240), truncated toward zero
    //   splitWriteLength  |L| < 240 gives (0, 0); else as splitLength
    //   splitBuffer       empty: outputs untouched; else (L / 240, L % 240 when L > 240, else 0)
    // Null output pointers are skipped.
    static void splitLength(const int* length, int* blocks, int* remainder);
    static void splitWriteLength(const int* length, int* blocks, int* remainder);
    static void splitBuffer(const ByteArray& buffer, int* blocks, int* remainder);

    // True when a[i] or b[i] is x for some i below a's length; bytes beyond b's end are not tested.
    static bool containsByte(const ByteArray& a, const ByteArray& b, unsigned char x);
};
