// Command APDUs of the key: one builder per command layout. Builders append to the caller's buffer
// and check nothing; the key command layer sends what they build and reads the answers.
//
// Length rule (Lc and Le written "with the length rule"): one byte when n fits in 8 bits, else the
// three bytes 00, high byte, low byte.
#pragma once

#include "foundation/bytearray.h"

inline int HIBYTE_(int x) {
    return (x >> 8) & 0xFF;
}
inline int LOBYTE_(int x) {
    return x & 0xFF;
}

class VOKTApdu {
  public:
    // Appends n with the length rule.
    static void appendLength(int n, ByteArray& apdu);

    // ISO inter-industry commands (class 00).
    static void buildSelectFile(const ByteArray& fid, ByteArray& apdu);
    static void buildReadBinary(int offset, int length, ByteArray& apdu);
    static void buildUpdateBinary(int offset, int length, const ByteArray& data, ByteArray& apdu);
    static void buildGetChallenge(int length, ByteArray& apdu);
    static void buildGenerateKeyPair(unsigned char keyId, unsigned char keyType, ByteArray& apdu);
    // The flag byte is 00 when flag is set, 01 when it is clear.
    static void buildGenerateKeyPair(unsigned char keyId, unsigned char keyType, ByteArray& apdu, bool flag);

    // PIN commands; data is the 128-byte enciphered PIN block. The length argument of
    // buildVerifyPin does not enter the bytes.
    static void buildVerifyPin(unsigned char type, int length, const ByteArray& data, ByteArray& apdu);
    static void buildChangePin(unsigned char type, const ByteArray& data, ByteArray& apdu);
    static void buildPinStatus(unsigned char type, ByteArray& apdu);
    static void buildResetPin(unsigned char type, const ByteArray& data, ByteArray& apdu);
    static void buildPinBlockCommand(const ByteArray& data, ByteArray& apdu);

    // Security environments (80 22) and operations (80 2A).
    static void buildSetEncipherKey(unsigned char keyId, ByteArray& apdu);
    static void buildEncipher(int length, const ByteArray& data, ByteArray& apdu);
    static void buildSetEncipherKeyIv(unsigned char keyId, const ByteArray& iv, ByteArray& apdu);
    static void buildEncipherShort(int length, const ByteArray& data, ByteArray& apdu);
    static void buildSetDecipherKey(unsigned char keyId, ByteArray& apdu);
    static void buildDecipher(int length, const ByteArray& data, ByteArray& apdu);
    static void buildSetSoEncipherKey(unsigned char keyId, ByteArray& apdu);
    static void buildEncipherBuffer(const ByteArray& data, ByteArray& apdu);
    static void buildSetPrivateKey(unsigned char keyId, ByteArray& apdu);
    static void buildDecipherBuffer(const ByteArray& data, ByteArray& apdu);
    static void buildSetSignKey(unsigned char keyId, unsigned char algorithm, ByteArray& apdu);
    static void buildSign(const ByteArray& hash, ByteArray& apdu);
    static void buildSetVerifyKey(unsigned char keyId, ByteArray& apdu);
    // keyId does not enter the bytes.
    static void buildVerify(unsigned char keyId, const ByteArray& data, ByteArray& apdu);
    static void buildSetHashKey(unsigned char keyId, unsigned char algorithm, ByteArray& apdu);
    // p2: 9B while more data follows, 9A for the last (or only) block.
    static void buildHashData(unsigned char p2, const ByteArray& data, ByteArray& apdu);
    static void buildSetSm2VerifyKey(unsigned char keyId, const ByteArray& hash, ByteArray& apdu);
    static void buildSm2Verify(const ByteArray& signature, ByteArray& apdu);
    static ByteArray buildSetCheckKey(unsigned char keyId);
    static ByteArray buildComputeCheck(const ByteArray& data);
    // Empties the target first: the one builder that does.
    static void buildSignFinal(ByteArray& apdu);

    // MANAGE SECURITY ENVIRONMENT for a P1/P2 pair:
    //   (01, AA)          01 AA 01, data
    //   (81, B6)          81 B6 02 b0 b1
    //   (41|81, B8)       P1 B8 01 b0, or with isSym: (IV length + 1) b0 IV
    //   (41, E8)          41 E8 02 b0 b1
    //   (41, AA)          41 B6 02 b0 b1
    //   any other pair    nothing after 80 22
    static void buildSetEnvironment(unsigned char p1,
                                    unsigned char p2,
                                    unsigned char b0,
                                    unsigned char b1,
                                    bool isSym,
                                    const ByteArray& iv,
                                    const ByteArray& data,
                                    ByteArray& apdu);

    // Proprietary queries.
    static void buildGetConfirmState(ByteArray& apdu);
    static void buildSetOptionOne(unsigned char value, ByteArray& apdu);
    static void buildSetOptionZero(unsigned char value, ByteArray& apdu);
    static void buildGetKeyInfo(ByteArray& apdu);
    static void buildGetKeyInfoExtra(ByteArray& apdu);
    static void buildGetContainerAttribute(unsigned char index, ByteArray& apdu);
    static void buildGetPublicKey(unsigned char index, ByteArray& apdu);
    static void buildDeleteFile(unsigned char value, ByteArray& apdu);
};
