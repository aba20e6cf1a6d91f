// One function per key command. Each builds its APDUs (keyaccess/apdu.h), sends them through the
// secure channel of the open key's session, and returns the key's status word unchanged (0x9000 for
// success; SW1 61 has already been followed up with GET RESPONSE). Values from the layers below
// (-1, the monitor's 0 for a failed exchange) pass through unchanged. The commands keep no state;
// callers hold the key lock for a whole key operation. Only the key-device facade turns status words
// into result codes.
//
// Out-arguments handed straight to the channel end as the channel leaves them: the reply data on
// 0x9000, untouched otherwise. A null out-argument is allowed; the reply is then dropped.
#pragma once

#include <functional>

#include "foundation/bytearray.h"
#include "keyaccess/devicesession.h"

// Words of the command layer's own.
inline constexpr int kKeyStatusOk = 0x9000;
inline constexpr int kKeyBadLength = 0x201;    // READ/UPDATE BINARY: negative length or wrong data size
inline constexpr int kKeyBadArgument = 0x301;  // a negative challenge count, a PIN type other than 1, 2
inline constexpr int kKeySm2Refused = 0x9201;  // SM2 on-key signing refused (6985 to its environment)

// PIN types.
inline constexpr unsigned char kUserPin = 1;
inline constexpr unsigned char kAdminPin = 2;

// Algorithm bytes of the signing commands.
inline constexpr unsigned char kAlgMd5 = 0xE0;
inline constexpr unsigned char kAlgSha1 = 0xE1;
inline constexpr unsigned char kAlgSha256 = 0xE2;
inline constexpr unsigned char kAlgSm2Sm3 = 0xE7;

// The device-information record (80 30 00 00 00). Fields stay empty where the reply is too short.
struct KeyInfo {
    ByteArray header;         // reply bytes 0 to 7
    ByteArray infoByte;       // reply byte 8
    ByteArray mustChangePin;  // reply byte 41: 01 when the key asks for its PIN to be changed
    ByteArray serialNumber;   // reply bytes 9 to 24, 16 ASCII characters
    ByteArray idHex;          // reply bytes 25 to 40 as 32 lower-case hex characters
    ByteArray filled;         // 01 once filled from a reply
};

// A PIN as the PIN commands take it; they read only the value (one byte per character).
struct UKeyPin {
    char type = 0;
    ByteArray value;
};

// How the commands reach the key: the channel's transmit unless a test has put a fake in its place.
using KeyTransmitFunction =
    std::function<int(VOKTDeviceSession* session, const ByteArray& apdu, ByteArray& response)>;

class VOKTKeyCommand {
  public:
    // ---- session-level calls (the channel does the work) ----

    // The monitor's key list entries; true when the monitor answered 0x9000.
    static bool listKeyNames(ByteArray* names, int* count);
    // Opens the key of a list entry and sets up its secure channel; 0x9000 also when the process's
    // live session with this key was kept (no new channel then). Any other status as it came.
    static int openSession(const ByteArray& devicePath, VOKTDeviceSession*& session);
    static int closeKeySession(VOKTDeviceSession* session);
    // 1 when the monitor answers its handshake, else 0. The argument is ignored.
    static int c_judgeExistService(const void* ignored = nullptr);

    // ---- device information, files, random bytes, containers, options ----

    // 80 30 00 00 00: *type = 2 for a reply 03 .. .. 16 .., else 1; -1 for a reply under 2 bytes.
    static int getKeyType(VOKTDeviceSession* session, int* type);
    // -1 (record untouched) for a reply under 3 bytes or not starting 03 92 01.
    static int getKeyInfo(VOKTDeviceSession* session, KeyInfo* info);
    static int getKeyInfoExtra(VOKTDeviceSession* session, ByteArray* response);
    // On 0x9000 *flag = 1 when reply byte 41 is 01, else 0; untouched on other words.
    static int getMustChangePinFlag(VOKTDeviceSession* session, char* flag);
    static int selectFile(VOKTDeviceSession* session, const ByteArray& fid);
    // Reads in 240-byte blocks into data (emptied first); stops at the first failing block, keeping
    // what was read. 0x201 for a negative length, nothing sent.
    static int readBinary(VOKTDeviceSession* session, int offset, int length, ByteArray* data);
    // Writes in 240-byte blocks; data must hold exactly length bytes, else 0x201 and nothing sent.
    static int updateBinary(VOKTDeviceSession* session, int offset, int length, const ByteArray& data);
    // count random bytes of the key; 0x301 for a negative count.
    static int getChallenge(VOKTDeviceSession* session, int count, ByteArray* data);
    static int getContainerAttribute(VOKTDeviceSession* session, unsigned char index, ByteArray* data);
    static int getPublicKey(VOKTDeviceSession* session, unsigned char index, ByteArray* data);
    // Option 1 = second when non-zero, then option 0 = first when non-zero.
    static int setKeyOptions(VOKTDeviceSession* session, unsigned char first, unsigned char second);
    static int transmitApdu(VOKTDeviceSession* session, const ByteArray& command, ByteArray* response);

    // ---- PIN commands and the confirmation poll ----
    // Each asks the key for a 16-byte challenge and sends the PIN(s) only inside the enciphered
    // 128-byte block: 0x301 (nothing sent) for a type other than 1 or 2 where the type is checked;
    // the challenge's word when that fails; -1 when the block cannot be made.

    static int verifyPin(VOKTDeviceSession* session, unsigned char type, const UKeyPin& pin);
    static int changePin(VOKTDeviceSession* session,
                         unsigned char type,
                         const UKeyPin& oldPin,
                         const UKeyPin& newPin);
    // 80 20 00 t 00: 63Cx with x tries left, 63C0 or 6983 when blocked.
    static int getPinStatus(VOKTDeviceSession* session, unsigned char type);
    static int resetPin(VOKTDeviceSession* session, unsigned char type, const UKeyPin& pin);
    // The policy bytes are the type and option; the type is sent as given.
    static int resetPin(VOKTDeviceSession* session,
                        unsigned char type,
                        unsigned char option,
                        const ByteArray& pin);
    static int sendPinBlock(VOKTDeviceSession* session, const UKeyPin& pin);
    // 6F00 while the key waits for its button; 0x9000 with the operation's result (a signature) once
    // the user confirmed.
    static int getConfirmState(VOKTDeviceSession* session, ByteArray* response);

    // ---- signing on the key and further cryptographic commands ----

    // The key hashes and signs data sent in 240-byte pieces; the signature comes from
    // getConfirmState. 0x9201 when the key refuses the SM2 environment (E7 answered 6985).
    static int signDataOnKey(VOKTDeviceSession* session,
                             unsigned char keyId,
                             unsigned char algorithm,
                             const ByteArray& data);
    static int generateKeyPair(VOKTDeviceSession* session, unsigned char keyId, unsigned char keyType);
    static int generateKeyPair(VOKTDeviceSession* session,
                               unsigned char keyId,
                               unsigned char keyType,
                               char flag);
    // Data of 240 bytes or more goes in pieces, the results joined in output. With isSym each piece
    // gets its own environment carrying the chaining IV (the last IV-length bytes of the previous
    // cipher text); without it one environment precedes all pieces.
    static int encipher(VOKTDeviceSession* session,
                        unsigned char keyId,
                        char isSym,
                        const ByteArray& data,
                        const ByteArray& iv,
                        ByteArray* output);
    static int decipher(VOKTDeviceSession* session,
                        unsigned char keyId,
                        char isSym,
                        const ByteArray& data,
                        const ByteArray& iv,
                        ByteArray* output);
    static int encipher(VOKTDeviceSession* session,
                        unsigned char keyId,
                        const ByteArray& data,
                        ByteArray* output);
    static int privateKeyOperation(VOKTDeviceSession* session,
                                   unsigned char keyId,
                                   const ByteArray& data,
                                   ByteArray* output);
    static int signHash(VOKTDeviceSession* session,
                        unsigned char keyId,
                        unsigned char algorithm,
                        const ByteArray& hash,
                        ByteArray* signature);
    static int verifySignature(VOKTDeviceSession* session,
                               unsigned char keyId,
                               const ByteArray& data,
                               ByteArray* result);
    static int verifySm2Signature(VOKTDeviceSession* session,
                                  unsigned char keyId,
                                  const ByteArray& hash,
                                  const ByteArray& signature,
                                  ByteArray* result);
    static int computeCheck(VOKTDeviceSession* session,
                            unsigned char keyId,
                            const ByteArray& data,
                            ByteArray* output);
    static int noOperation(VOKTDeviceSession* session, unsigned char keyId);

    // ---- test seam ----
    // Puts a function in the channel's place for every command; an empty function restores the
    // channel. Change it only while no command runs.
    static void setTransmitFunction(KeyTransmitFunction transmit);
};

// Installs a transmit function for its lifetime and restores the channel afterwards (tests).
class ScopedKeyTransmit {
  public:
    explicit ScopedKeyTransmit(KeyTransmitFunction transmit) {
        VOKTKeyCommand::setTransmitFunction(std::move(transmit));
    }
    ~ScopedKeyTransmit() { VOKTKeyCommand::setTransmitFunction({}); }
    ScopedKeyTransmit(const ScopedKeyTransmit&) = delete;
    ScopedKeyTransmit& operator=(const ScopedKeyTransmit&) = delete;
};
