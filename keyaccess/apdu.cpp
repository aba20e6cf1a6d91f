/*
 * Builds the key's command APDUs byte by byte: each builder writes CLA, INS, P1 and P2, then a
 * length and the data. put appends a fixed byte list, byteOf keeps the low eight bits of an int,
 * and appendLength writes the variable Lc or Le that several builders share; the rest write
 * constant Lc values. Builders taking an apdu argument append to whatever it already holds, and
 * only buildSignFinal empties it first; buildSetCheckKey and buildComputeCheck start from a fresh
 * array and return it.
 */
#include "keyaccess/apdu.h"

#include <initializer_list>

namespace {

constexpr u8 kIso = 0x00;
constexpr u8 kProprietary = 0x80;

// Appends the bytes in list order. A brace list rejects narrowing from int, so computed bytes go
// through byteOf before they reach here.
void put(ByteArray& apdu, std::initializer_list<u8> bytes) {
    for (u8 b : bytes) {
        apdu.append(b);
    }
}

u8 byteOf(int x) {
    return static_cast<u8>(LOBYTE_(x));
}

}  // namespace

// Only bits 8 to 15 decide the form: 0xF0 goes out as F0, while 0x0123 goes out as 00 01 23, so
// any length of 256 or more takes three bytes.
void VOKTApdu::appendLength(int n, ByteArray& apdu) {
    if ((n & 0xFF00) == 0) {
        apdu.append(byteOf(n));
        return;
    }
    put(apdu, {0x00, byteOf(n >> 8), byteOf(n)});
}

// ---- ISO inter-industry commands ------------------------------------------------------------------

void VOKTApdu::buildSelectFile(const ByteArray& fid, ByteArray& apdu) {
    // Lc is the constant 02 whatever fid's length is, so the two bytes after it are taken as the
    // whole file id.
    put(apdu, {kIso, 0xA4, 0x00, 0x00, 0x02});
    apdu.append(fid);
}

void VOKTApdu::buildReadBinary(int offset, int length, ByteArray& apdu) {
    // P1 and P2 carry the offset, high byte first: offset 0x0210 with length 0x20 gives 00 B0 02
    // 10 20.
    put(apdu, {kIso, 0xB0, byteOf(HIBYTE_(offset)), byteOf(offset)});
    appendLength(length, apdu);
}

void VOKTApdu::buildUpdateBinary(int offset, int length, const ByteArray& data, ByteArray& apdu) {
    put(apdu, {kIso, 0xD6, byteOf(HIBYTE_(offset)), byteOf(offset)});
    // Lc comes from the length argument and not from data's length, so the two must agree for the
    // command to be well formed.
    appendLength(length, apdu);
    apdu.append(data);
}

void VOKTApdu::buildGetChallenge(int length, ByteArray& apdu) {
    put(apdu, {kIso, 0x84, 0x00, 0x00});
    appendLength(length, apdu);
}

void VOKTApdu::buildGenerateKeyPair(unsigned char keyId, unsigned char keyType, ByteArray& apdu) {
    // Lc 01 covers the single keyType byte; the overload below sends Lc 02 with keyType and then
    // the flag byte.
    put(apdu, {kIso, 0x46, 0x00, keyId, 0x01, keyType});
}

void VOKTApdu::buildGenerateKeyPair(unsigned char keyId, unsigned char keyType, ByteArray& apdu, bool flag) {
    put(apdu, {kIso, 0x46, 0x00, keyId, 0x02, keyType, static_cast<u8>(flag ? 0x00 : 0x01)});
}

// ---- PIN commands ---------------------------------------------------------------------------------

void VOKTApdu::buildVerifyPin(unsigned char type, int /*length*/, const ByteArray& data, ByteArray& apdu) {
    // Lc is the fixed 0x80, 128 bytes; data's own length is never consulted.
    put(apdu, {kProprietary, 0x20, 0x00, type, 0x80});
    apdu.append(data);
}

void VOKTApdu::buildChangePin(unsigned char type, const ByteArray& data, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x24, 0x00, type, 0x80});
    apdu.append(data);
}

void VOKTApdu::buildPinStatus(unsigned char type, ByteArray& apdu) {
    // Same INS and P1 as buildVerifyPin, but Lc 00 and no data body.
    put(apdu, {kProprietary, 0x20, 0x00, type, 0x00});
}

void VOKTApdu::buildResetPin(unsigned char type, const ByteArray& data, ByteArray& apdu) {
    // Differs from buildChangePin only in P1, which is 01 here and 00 there.
    put(apdu, {kProprietary, 0x24, 0x01, type, 0x80});
    apdu.append(data);
}

void VOKTApdu::buildPinBlockCommand(const ByteArray& data, ByteArray& apdu) {
    put(apdu, {kProprietary, 0xF4, 0x00, 0x00});
    appendLength(static_cast<int>(data.length()), apdu);
    apdu.append(data);
}

// ---- security environments and operations ---------------------------------------------------------

void VOKTApdu::buildSetEncipherKey(unsigned char keyId, ByteArray& apdu) {
    // Writes the same bytes as buildSetSoEncipherKey; buildSetDecipherKey and buildSetPrivateKey
    // are likewise identical to each other, with P1 41.
    put(apdu, {kProprietary, 0x22, 0x81, 0xB8, 0x01, keyId});
}

void VOKTApdu::buildEncipher(int length, const ByteArray& data, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x2A, 0x86, 0x80});
    appendLength(length, apdu);
    apdu.append(data);
}

void VOKTApdu::buildSetEncipherKeyIv(unsigned char keyId, const ByteArray& iv, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x22, 0x81, 0xB8, 0x09, keyId});
    apdu.append(iv);
}

void VOKTApdu::buildEncipherShort(int length, const ByteArray& data, ByteArray& apdu) {
    // Lc is only the low byte of length, whereas buildEncipher applies the length rule: 0x105 goes
    // out as 05 here and as 00 01 05 there.
    put(apdu, {kProprietary, 0x2A, 0x86, 0x80, byteOf(length)});
    apdu.append(data);
}

void VOKTApdu::buildSetDecipherKey(unsigned char keyId, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x22, 0x41, 0xB8, 0x01, keyId});
}

void VOKTApdu::buildDecipher(int length, const ByteArray& data, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x2A, 0x80, 0x86});
    appendLength(length, apdu);
    apdu.append(data);
}

void VOKTApdu::buildSetSoEncipherKey(unsigned char keyId, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x22, 0x81, 0xB8, 0x01, keyId});
}

void VOKTApdu::buildEncipherBuffer(const ByteArray& data, ByteArray& apdu) {
    // The length is taken from data itself, so Lc always matches the body.
    buildEncipher(static_cast<int>(data.length()), data, apdu);
}

void VOKTApdu::buildSetPrivateKey(unsigned char keyId, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x22, 0x41, 0xB8, 0x01, keyId});
}

void VOKTApdu::buildDecipherBuffer(const ByteArray& data, ByteArray& apdu) {
    buildDecipher(static_cast<int>(data.length()), data, apdu);
}

void VOKTApdu::buildSetSignKey(unsigned char keyId, unsigned char algorithm, ByteArray& apdu) {
    // Lc 02 covers keyId and then the algorithm byte.
    put(apdu, {kProprietary, 0x22, 0x41, 0xB6, 0x02, keyId, algorithm});
}

void VOKTApdu::buildSign(const ByteArray& hash, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x2A, 0x9E, 0x9A});
    appendLength(static_cast<int>(hash.length()), apdu);
    apdu.append(hash);
}

void VOKTApdu::buildSetVerifyKey(unsigned char keyId, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x22, 0x81, 0xB6, 0x01, keyId});
}

void VOKTApdu::buildVerify(unsigned char /*keyId*/, const ByteArray& data, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x2A, 0x00, 0xA8});
    appendLength(static_cast<int>(data.length()), apdu);
    apdu.append(data);
}

void VOKTApdu::buildSetHashKey(unsigned char keyId, unsigned char algorithm, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x22, 0x41, 0xAA, 0x02, keyId, algorithm});
}

void VOKTApdu::buildHashData(unsigned char p2, const ByteArray& data, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x2A, 0xFF, p2});
    appendLength(static_cast<int>(data.length()), apdu);
    apdu.append(data);
}

void VOKTApdu::buildSetSm2VerifyKey(unsigned char keyId, const ByteArray& hash, ByteArray& apdu) {
    // Lc 0x21 is 33 bytes: keyId plus a 32-byte hash, which the caller must supply at that size.
    put(apdu, {kProprietary, 0x22, 0x81, 0xB6, 0x21, keyId});
    apdu.append(hash);
}

void VOKTApdu::buildSm2Verify(const ByteArray& signature, ByteArray& apdu) {
    // Lc 0x40 means signature must be 64 bytes.
    put(apdu, {kProprietary, 0x2A, 0x00, 0xA8, 0x40});
    apdu.append(signature);
}

ByteArray VOKTApdu::buildSetCheckKey(unsigned char keyId) {
    ByteArray apdu;
    put(apdu, {kProprietary, 0x22, 0x81, 0xBB, 0x01, keyId});
    return apdu;
}

ByteArray VOKTApdu::buildComputeCheck(const ByteArray& data) {
    ByteArray apdu;
    // Lc 0x10 means data must be 16 bytes.
    put(apdu, {kProprietary, 0x2A, 0x9E, 0x8A, 0x10});
    apdu.append(data);
    return apdu;
}

void VOKTApdu::buildSignFinal(ByteArray& apdu) {
    apdu.clear();
    put(apdu, {kProprietary, 0x2A, 0x9E, 0xE8, 0x00});
}

void VOKTApdu::buildSetEnvironment(unsigned char p1,
                                   unsigned char p2,
                                   unsigned char b0,
                                   unsigned char b1,
                                   bool isSym,
                                   const ByteArray& iv,
                                   const ByteArray& data,
                                   ByteArray& apdu) {
    put(apdu, {kProprietary, 0x22});
    if (p1 == 0x01 && p2 == 0xAA) {
        put(apdu, {0x01, 0xAA, 0x01});
        apdu.append(data);
    } else if (p1 == 0x81 && p2 == 0xB6) {
        put(apdu, {0x81, 0xB6, 0x02, b0, b1});
    } else if ((p1 == 0x41 || p1 == 0x81) && p2 == 0xB8) {
        put(apdu, {p1, 0xB8});
        if (isSym) {
            // Lc counts b0 plus the IV, and only its low byte is kept: an 8-byte IV gives P1 B8 09
            // b0 IV, the same layout buildSetEncipherKeyIv writes for P1 81.
            put(apdu, {byteOf(static_cast<int>(iv.length()) + 1), b0});
            apdu.append(iv);
        } else {
            put(apdu, {0x01, b0});
        }
    } else if (p1 == 0x41 && p2 == 0xE8) {
        put(apdu, {0x41, 0xE8, 0x02, b0, b1});
    } else if (p1 == 0x41 && p2 == 0xAA) {
        put(apdu, {0x41, 0xB6, 0x02, b0, b1});
    }
}

// ---- proprietary queries --------------------------------------------------------------------------

void VOKTApdu::buildGetConfirmState(ByteArray& apdu) {
    put(apdu, {kProprietary, 0x32, 0x00, 0x00, 0x00});
}

void VOKTApdu::buildSetOptionOne(unsigned char value, ByteArray& apdu) {
    // Lc 02 covers the selector byte 01 and then value; buildSetOptionZero differs only in its
    // selector, 00.
    put(apdu, {kProprietary, 0x2A, 0x00, 0x10, 0x02, 0x01, value});
}

void VOKTApdu::buildSetOptionZero(unsigned char value, ByteArray& apdu) {
    put(apdu, {kProprietary, 0x2A, 0x00, 0x10, 0x02, 0x00, value});
}

void VOKTApdu::buildGetKeyInfo(ByteArray& apdu) {
    put(apdu, {kProprietary, 0x30, 0x00, 0x00, 0x00});
}

void VOKTApdu::buildGetKeyInfoExtra(ByteArray& apdu) {
    put(apdu, {kProprietary, 0x30, 0x00, 0x01, 0x00});
}

void VOKTApdu::buildGetContainerAttribute(unsigned char index, ByteArray& apdu) {
    // P1 01 here and 02 in buildGetPublicKey tell the two queries apart; in both, P2 carries index
    // and Le is 00.
    put(apdu, {kProprietary, 0xB1, 0x01, index, 0x00});
}

void VOKTApdu::buildGetPublicKey(unsigned char index, ByteArray& apdu) {
    put(apdu, {kProprietary, 0xB1, 0x02, index, 0x00});
}

void VOKTApdu::buildDeleteFile(unsigned char value, ByteArray& apdu) {
    // Lc 01, with value as the only data byte.
    put(apdu, {kProprietary, 0xE4, 0x00, 0x00, 0x01, value});
}
