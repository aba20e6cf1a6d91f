/*
 * Prepares PIN data for the key and slices lengths and buffers. encryptPinBlock lays out a mode's
 * plain block, reverses it, PKCS#1 type-2 pads it inside a 128-byte area and enciphers that with
 * the session's public-key modulus. The other helpers cut data or a length into kBlockSize pieces,
 * as chunks or as a block count and remainder, and search two arrays for a byte.
 */
#include "keyaccess/apduhelper.h"

#include <cstring>

#include "foundation/rsa.h"
#include "keyaccess/securechannel.h"

namespace {

constexpr u32 kRsaBlock = 128;

// Writes a one-byte length, the low eight bits of pin's length, then the PIN itself: a 4-byte PIN
// adds 04 followed by its four bytes.
void appendWithLength(ByteArray& block, const ByteArray& pin) {
    block.append(static_cast<u8>(pin.length() & 0xFF));
    block.append(pin);
}

// Both branches add 11 bytes, so the reset block's layout does not shift. A set flag ignores
// policy entirely, and a policy shorter than two bytes has its missing bytes written as 00.
void appendPolicy(ByteArray& block, char flag, const ByteArray& policy) {
    if (flag != 0) {
        static const u8 kFixed[] = {0x01, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x06};
        block.append(kFixed, sizeof(kFixed));
        return;
    }
    const u8 p0 = policy.length() > 0 ? policy[0] : 0x00;
    const u8 p1 = policy.length() > 1 ? policy[1] : 0x00;
    const u8 bytes[] = {p0, 0x02, 0x00, 0x00, p1, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x0A};
    block.append(bytes, sizeof(bytes));
}

// The plain block of a mode; false for an unknown mode.
bool plainBlock(int mode,
                const ByteArray& pin,
                const ByteArray& newPin,
                const ByteArray& challenge,
                char flag,
                const ByteArray& policy,
                ByteArray& block) {
    // Every mode starts with the challenge. For example, an 8-byte challenge and a 4-byte PIN in
    // verify mode give 8 + 1 + 4 = 13 bytes.
    switch (mode) {
        case VOKTApduHelper::kModeVerify:
        case VOKTApduHelper::kModeBlock:
            block.append(challenge);
            appendWithLength(block, pin);
            return true;
        case VOKTApduHelper::kModeChange:
            block.append(challenge);
            appendWithLength(block, pin);
            appendWithLength(block, newPin);
            return true;
        case VOKTApduHelper::kModeReset:
            block.append(challenge);
            appendPolicy(block, flag, policy);
            appendWithLength(block, newPin);
            return true;
        default:
            return false;
    }
}

void split(int length, int* blocks, int* remainder, bool shortGivesRemainder) {
    const int kBlock = VOKTApduHelper::kBlockSize;
    int b = 0;
    int r = 0;
    // A length strictly between -kBlockSize and kBlockSize gives no blocks, and
    // shortGivesRemainder decides whether it counts as the remainder or becomes 0. Otherwise
    // integer division applies: 2*kBlockSize+5 gives 2 and 5, and exactly kBlockSize gives 1 and
    // 0.
    if (length > -kBlock && length < kBlock) {
        r = shortGivesRemainder ? length : 0;
    } else {
        b = length / kBlock;
        r = length - kBlock * b;
    }
    if (blocks != nullptr) {
        *blocks = b;
    }
    if (remainder != nullptr) {
        *remainder = r;
    }
}

}  // namespace

int VOKTApduHelper::encryptPinBlock(const VOKTDeviceSession* session,
                                    const ByteArray& pin,
                                    const ByteArray& newPin,
                                    const ByteArray& challenge,
                                    ByteArray& output,
                                    int mode,
                                    char flag,
                                    const ByteArray& policy) {
    ByteArray block;  // wiped when it goes
    if (!plainBlock(mode, pin, newPin, challenge, flag, policy, block)) {
        return -1;
    }
    // Both checks come after the block is built, so an unknown mode and an overlong block each
    // return -1 before any enciphering.
    if (block.length() > kMaxPlainBlock || session == nullptr) {
        return -1;
    }
    // The block is reversed before padding, so its last byte comes first in the area. The area
    // starts zeroed, and Pkcs1Pad is given the block's length within the 128 bytes.
    block.reverse();
    ByteArray area(static_cast<u8>(0), kRsaBlock);
    std::memcpy(area.data(), block.data(), block.length());
    Pkcs1Pad(area.data(), static_cast<int>(block.length()), kRsaBlock, PKCS1_TYPE2);
    const ByteArray modulus = session->publicKeyModulus();
    // Any nonzero result from the RSA call becomes -1.
    return Rsa_PublicRaw(modulus, area, output) == 0 ? 0 : -1;
}

bool VOKTApduHelper::chunkData(const ByteArray& data, std::vector<ByteArray>& chunks) {
    chunks.clear();
    const u32 total = data.length();
    // Pieces are kBlockSize long, with a shorter last one: 2*kBlockSize+3 bytes give three chunks,
    // the last holding 3 bytes. Empty data leaves chunks empty, and true is returned in every
    // case.
    for (u32 offset = 0; offset < total;) {
        const u32 n = total - offset < static_cast<u32>(kBlockSize) ? total - offset : kBlockSize;
        chunks.push_back(data.sub(offset, n));
        offset += n;
    }
    return true;
}

void VOKTApduHelper::splitLength(const int* length, int* blocks, int* remainder) {
    // A null length leaves blocks and remainder unwritten.
    if (length != nullptr) {
        split(*length, blocks, remainder, true);
    }
}

void VOKTApduHelper::splitWriteLength(const int* length, int* blocks, int* remainder) {
    if (length != nullptr) {
        split(*length, blocks, remainder, false);
    }
}

void VOKTApduHelper::splitBuffer(const ByteArray& buffer, int* blocks, int* remainder) {
    if (buffer.isEmpty()) {
        return;
    }
    const int length = static_cast<int>(buffer.length());
    const int b = length / kBlockSize;
    // Unlike split, a buffer shorter than kBlockSize gives remainder 0, as does an exact multiple;
    // kBlockSize+7 gives 1 and 7. An empty buffer writes neither output.
    const int r = length >= kBlockSize && length % kBlockSize != 0 ? length - kBlockSize * b : 0;
    if (blocks != nullptr) {
        *blocks = b;
    }
    if (remainder != nullptr) {
        *remainder = r;
    }
}

bool VOKTApduHelper::containsByte(const ByteArray& a, const ByteArray& b, unsigned char x) {
    const u32 n = a.length();
    const u32 bn = b.length();
    for (u32 i = 0; i < n; ++i) {
        // b is checked only at positions a also has, so its bytes beyond a's length are never
        // examined, and an empty a returns false.
        if (a[i] == x || (i < bn && b[i] == x)) {
            return true;
        }
    }
    return false;
}
