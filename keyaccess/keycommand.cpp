/*
 * Turns each key operation into APDUs and passes every one through a single send helper, which
 * uses a test-installed transmit function when one is set and the device channel otherwise. Data
 * of 240 bytes or more is cut by the helper's split functions, and each block goes out as its own
 * command at an advancing file offset or as the next cipher or hash piece. PIN commands share one
 * sequence: a fresh 16-byte challenge, the enciphered PIN block over it, then the built command.
 * Commands needing a security environment send it first and send the operation only after 0x9000.
 */
#include "keyaccess/keycommand.h"

#include <utility>
#include <vector>

#include "keyaccess/apdu.h"
#include "keyaccess/apduhelper.h"
#include "keyaccess/securechannel.h"

namespace {

// Block length shared with the helper's split functions, so offsets computed here as kBlock * i
// match the pieces those functions count.
constexpr int kBlock = VOKTApduHelper::kBlockSize;
// Challenge length the PIN blocks are built over; getChallenge also never asks the key for fewer
// bytes than this.
constexpr int kChallengeLength = 16;
// P1 and P2 carry a 16-bit file offset; nothing past it can be addressed.
constexpr long kFileOffsetLimit = 0x10000;

// A function-local static, so the override exists before any command's first use and lives for the
// whole process; while it is empty, send uses the device channel.
KeyTransmitFunction& transmitOverride() {
    static KeyTransmitFunction override;
    return override;
}

int send(VOKTDeviceSession* session, const ByteArray& apdu, ByteArray& response) {
    // A null session gets -1 without reaching either the fake or the channel.
    if (session == nullptr) {
        return -1;
    }
    // The fake receives exactly the arguments the channel would, so tests see the same APDU bytes
    // and fill response the same way.
    const KeyTransmitFunction& fake = transmitOverride();
    return fake ? fake(session, apdu, response) : VOKTDeviceChannel::transmit(session, apdu, response);
}

// Sends and drops the reply.
int send(VOKTDeviceSession* session, const ByteArray& apdu) {
    // The reply buffer is local, so the status word is the only result the caller sees.
    ByteArray reply;
    return send(session, apdu, reply);
}

// The caller's out-buffer, or a scratch one when the caller passed none.
class OutBuffer {
  public:
    // With a null pointer the reply lands in scratch_ and is dropped when the OutBuffer goes out
    // of scope, so commands can pass get() to send without checking the pointer.
    explicit OutBuffer(ByteArray* given) : target_(given != nullptr ? *given : scratch_) {}
    ByteArray& get() { return target_; }

  private:
    ByteArray scratch_;
    ByteArray& target_;
};

bool fileRangeAddressable(int offset, int length) {
    // Widened to long before adding, so a large offset plus length cannot overflow int. Example:
    // offset 0xFF00 with length 0x100 ends at 0x10000 and passes; length 0x101 fails. The length's
    // sign is not checked here, so callers reject negative lengths first.
    return offset >= 0 && static_cast<long>(offset) + length <= kFileOffsetLimit;
}

// The PIN-command pattern: a fresh challenge, the enciphered block, then the command built around it.
template <typename Build>
int pinCommand(VOKTDeviceSession* session,
               int mode,
               const ByteArray& pin,
               const ByteArray& newPin,
               const ByteArray& policy,
               Build build) {
    // The challenge is fetched inside every PIN command, so each block is built over a challenge
    // the key has just given; a failing word is returned unchanged and nothing else is sent.
    ByteArray challenge;
    const int sw = VOKTKeyCommand::getChallenge(session, kChallengeLength, &challenge);
    if (sw != kKeyStatusOk) {
        return sw;
    }
    ByteArray block;
    // Flag 0 selects the reset-mode policy taken from the policy buffer's first two bytes (00
    // where it is shorter). A -1 here means no command goes out.
    if (VOKTApduHelper::encryptPinBlock(session, pin, newPin, challenge, block, mode, 0, policy) != 0) {
        return -1;
    }
    ByteArray apdu;
    // build receives only the enciphered block, so the PIN type and any other command bytes come
    // from what the lambda captured.
    build(block, apdu);
    return send(session, apdu);
}

bool validPinType(unsigned char type) {
    // Only the user (1) and admin (2) PINs pass; the callers that check return 0x301 before
    // sending any command otherwise.
    return type == kUserPin || type == kAdminPin;
}

// An environment command, then on 0x9000 the operation; the operation's reply goes to out.
int environmentThenOperation(VOKTDeviceSession* session,
                             const ByteArray& environment,
                             const ByteArray& operation,
                             ByteArray& out) {
    // The operation is never sent when the environment fails, and that failing word is what the
    // caller gets back.
    const int sw = send(session, environment);
    if (sw != kKeyStatusOk) {
        return sw;
    }
    return send(session, operation, out);
}

// As environmentThenOperation, but out is replaced only when the operation succeeds.
int environmentThenOperationChecked(VOKTDeviceSession* session,
                                    const ByteArray& environment,
                                    const ByteArray& operation,
                                    ByteArray* out) {
    // The reply goes into a local first, so on any word other than 0x9000 the caller's buffer
    // keeps its earlier contents.
    ByteArray reply;
    const int sw = environmentThenOperation(session, environment, operation, reply);
    if (sw == kKeyStatusOk && out != nullptr) {
        *out = reply;
    }
    return sw;
}

// Symmetric or asymmetric encipherment (P1 81) and decipherment (P1 41) with the key's own keys.
int cipherCommand(VOKTDeviceSession* session,
                  bool encipher,
                  unsigned char keyId,
                  bool isSym,
                  const ByteArray& data,
                  const ByteArray& iv,
                  ByteArray* output) {
    // P1 0x81 selects encipherment and 0x41 decipherment; the same p1 goes into every environment
    // this call sends.
    const unsigned char p1 = encipher ? 0x81 : 0x41;
    auto environment = [&](const ByteArray& chainIv) {
        ByteArray apdu;
        VOKTApdu::buildSetEnvironment(p1, 0xB8, keyId, 0, isSym, chainIv, ByteArray(), apdu);
        return send(session, apdu);
    };
    // The builder is given the piece's own length, so the last, shorter piece is announced with
    // its real size.
    auto operation = [&](const ByteArray& piece, ByteArray& reply) {
        ByteArray apdu;
        if (encipher) {
            VOKTApdu::buildEncipher(static_cast<int>(piece.length()), piece, apdu);
        } else {
            VOKTApdu::buildDecipher(static_cast<int>(piece.length()), piece, apdu);
        }
        return send(session, apdu, reply);
    };

    int blocks = 0;
    int remainder = 0;
    // blocks stays 0 for empty data (splitBuffer then leaves the outputs untouched) and for data
    // under 240 bytes, so both go as a single command. Example: 500 bytes give blocks 2, remainder
    // 20; exactly 240 give blocks 1, remainder 0.
    VOKTApduHelper::splitBuffer(data, &blocks, &remainder);
    OutBuffer out(output);
    // In the single-command path the caller's IV is used as given and the reply goes straight into
    // output, as the channel leaves it.
    if (blocks == 0) {
        const int sw = environment(iv);
        return sw != kKeyStatusOk ? sw : operation(data, out.get());
    }

    std::vector<ByteArray> pieces;
    // Piece i starts at byte 240 * i; with 500 bytes the pieces are 0..239 and 240..479, and
    // right(20) then adds 480..499.
    for (int i = 0; i < blocks; ++i) {
        pieces.push_back(data.sub(static_cast<u32>(kBlock * i), kBlock));
    }
    if (remainder > 0) {
        pieces.push_back(data.right(static_cast<u32>(remainder)));
    }

    // One environment for all pieces, unless each symmetric piece needs its chaining IV.
    if (!isSym) {
        // A failing environment returns before any piece is sent.
        const int sw = environment(iv);
        if (sw != kKeyStatusOk) {
            return sw;
        }
    }
    ByteArray joined;
    // chainIv starts as the caller's IV and is replaced after each piece, so the first symmetric
    // environment carries the caller's IV and later ones the preceding cipher text.
    ByteArray chainIv = iv;
    for (const ByteArray& piece : pieces) {
        if (isSym) {
            const int sw = environment(chainIv);
            if (sw != kKeyStatusOk) {
                return sw;
            }
        }
        ByteArray reply;
        const int sw = operation(piece, reply);
        if (sw != kKeyStatusOk) {
            return sw;
        }
        // CBC chaining: the next IV is the last cipher block so far, which is the result when
        // enciphering and the input when deciphering.
        const ByteArray& cipherText = encipher ? reply : piece;
        // Example: with a 16-byte IV, the second environment carries the last 16 bytes of the
        // first piece's cipher text. An empty IV stays empty for every piece.
        chainIv = iv.isEmpty() ? ByteArray() : cipherText.right(iv.length());
        joined.append(reply);
    }
    // output is written only after every piece has returned 0x9000; an earlier failure leaves it
    // untouched, unlike the single-command path.
    out.get() = joined;
    return kKeyStatusOk;
}

}  // namespace

void VOKTKeyCommand::setTransmitFunction(KeyTransmitFunction transmit) {
    // Moved into the static slot that every later send reads; an empty function makes send fall
    // back to the channel.
    transmitOverride() = std::move(transmit);
}

// ---- session-level calls ---------------------------------------------------------------------------

bool VOKTKeyCommand::listKeyNames(ByteArray* names, int* count) {
    // Scratch holders let either out-pointer be null; the results then land there and are
    // discarded.
    ByteArray scratchNames;
    int scratchCount = 0;
    return VOKTDeviceChannel::listDevices(names != nullptr ? *names : scratchNames,
                                          count != nullptr ? *count : scratchCount) == kKeyStatusOk;
}

int VOKTKeyCommand::openSession(const ByteArray& devicePath, VOKTDeviceSession*& session) {
    // kSessionReused means this process already has a live session with the key; it counts as
    // success without a new channel set-up.
    const int sw = VOKTDeviceChannel::openDevice(devicePath, session);
    if (sw == kKeyStatusOk) {
        // The secure channel is set up only for a freshly opened device, with an empty third
        // argument, and its word becomes the result.
        return VOKTDeviceChannel::openSecureSession(session, devicePath, ByteArray());
    }
    if (sw == kSessionReused) {
        return kKeyStatusOk;  // the live channel stays
    }
    return sw;
}

int VOKTKeyCommand::closeKeySession(VOKTDeviceSession* session) {
    return VOKTDeviceChannel::closeDevice(session);
}

int VOKTKeyCommand::c_judgeExistService(const void* /*ignored*/) {
    // Collapses the handshake check to 1 or 0; the pointer argument is never read.
    return VOKTDeviceChannel::VK_JudgeExistService() ? 1 : 0;
}

// ---- device information ----------------------------------------------------------------------------

int VOKTKeyCommand::getKeyType(VOKTDeviceSession* session, int* type) {
    ByteArray apdu;
    VOKTApdu::buildGetKeyInfo(apdu);
    ByteArray reply;
    const int sw = send(session, apdu, reply);
    if (sw != kKeyStatusOk) {
        return sw;
    }
    // A reply under two bytes gives -1 even though the word was 0x9000, and the type is left
    // untouched.
    if (reply.length() < 2) {
        return -1;
    }
    // Type 2 needs at least four bytes with 03 first and 16 fourth: 03 92 01 16 gives 2, while 03
    // 92 01 or 04 00 00 16 gives 1.
    if (type != nullptr) {
        *type = reply.length() >= 4 && reply[0] == 0x03 && reply[3] == 0x16 ? 2 : 1;
    }
    return kKeyStatusOk;
}

int VOKTKeyCommand::getKeyInfo(VOKTDeviceSession* session, KeyInfo* info) {
    ByteArray apdu;
    VOKTApdu::buildGetKeyInfo(apdu);
    ByteArray reply;
    const int sw = send(session, apdu, reply);
    if (sw != kKeyStatusOk) {
        return sw;
    }
    // The reply must start 03 92 01; anything else returns -1 with the record unchanged, so a
    // reply of the wrong shape never fills it.
    if (reply.length() < 3 || reply[0] != 0x03 || reply[1] != 0x92 || reply[2] != 0x01) {
        return -1;
    }
    // A null record still goes through the shape check, so the word tells whether the reply was as
    // expected.
    if (info == nullptr) {
        return kKeyStatusOk;
    }
    // A range beyond the reply's end comes back empty from sub: the field stays empty.
    info->header = reply.sub(0, 8);
    info->infoByte = reply.sub(8, 1);
    info->serialNumber = reply.sub(9, 16);
    info->idHex = reply.sub(25, 16).toHex();
    info->mustChangePin = reply.sub(41, 1);
    // Cleared before appending, so filled is exactly one 01 byte even when the record was filled
    // before.
    info->filled.clear();
    info->filled.append(static_cast<u8>(0x01));
    return kKeyStatusOk;
}

int VOKTKeyCommand::getKeyInfoExtra(VOKTDeviceSession* session, ByteArray* response) {
    ByteArray apdu;
    VOKTApdu::buildGetKeyInfoExtra(apdu);
    OutBuffer out(response);
    return send(session, apdu, out.get());
}

int VOKTKeyCommand::getMustChangePinFlag(VOKTDeviceSession* session, char* flag) {
    ByteArray apdu;
    VOKTApdu::buildGetKeyInfo(apdu);
    ByteArray reply;
    const int sw = send(session, apdu, reply);
    // The length check keeps index 41 inside the reply: a reply of 41 bytes or fewer gives flag 0.
    if (sw == kKeyStatusOk && flag != nullptr) {
        *flag = reply.length() > 41 && reply[41] == 0x01 ? 1 : 0;
    }
    return sw;
}

// ---- files and random bytes ------------------------------------------------------------------------

int VOKTKeyCommand::selectFile(VOKTDeviceSession* session, const ByteArray& fid) {
    ByteArray apdu;
    VOKTApdu::buildSelectFile(fid, apdu);
    return send(session, apdu);
}

int VOKTKeyCommand::readBinary(VOKTDeviceSession* session, int offset, int length, ByteArray* data) {
    // The checks come before out is touched, so a rejected call leaves the caller's buffer as it
    // was.
    if (length < 0 || !fileRangeAddressable(offset, length)) {
        return kKeyBadLength;
    }
    OutBuffer out(data);
    // Emptied before the first read, so the result holds only this call's blocks.
    out.get().clear();
    auto readOne = [&](int at, int n) {
        ByteArray apdu;
        VOKTApdu::buildReadBinary(at, n, apdu);
        ByteArray reply;
        const int sw = send(session, apdu, reply);
        // Only a successful block is appended; the first failure ends the call with the earlier
        // blocks kept.
        if (sw == kKeyStatusOk) {
            out.get().append(reply);
        }
        return sw;
    };
    int blocks = 0;
    int remainder = 0;
    // Under 240 bytes splitLength gives (0, length), so one read covers it, a zero length
    // included. Example: 600 bytes give (2, 120): 240 at offset, 240 at offset+240, then 120 at
    // offset+480.
    VOKTApduHelper::splitLength(&length, &blocks, &remainder);
    if (blocks == 0) {
        return readOne(offset, length);
    }
    for (int i = 0; i < blocks; ++i) {
        const int sw = readOne(offset + kBlock * i, kBlock);
        if (sw != kKeyStatusOk) {
            return sw;
        }
    }
    // Exactly 240 bytes gives (1, 0): one block read and no remainder request.
    return remainder > 0 ? readOne(offset + kBlock * blocks, remainder) : kKeyStatusOk;
}

int VOKTKeyCommand::updateBinary(VOKTDeviceSession* session, int offset, int length, const ByteArray& data) {
    // Data of another size than announced would write bytes the caller did not mean.
    if (length < 0 || data.length() != static_cast<u32>(length) || !fileRangeAddressable(offset, length)) {
        return kKeyBadLength;
    }
    auto writeOne = [&](int at, const ByteArray& piece) {
        ByteArray apdu;
        VOKTApdu::buildUpdateBinary(at, static_cast<int>(piece.length()), piece, apdu);
        return send(session, apdu);
    };
    int blocks = 0;
    int remainder = 0;
    // splitWriteLength gives (0, 0) under 240 bytes, so the whole data goes in one write. Example:
    // 500 bytes give (2, 20): 240 at offset, 240 at offset+240, then the last 20 at offset+480.
    VOKTApduHelper::splitWriteLength(&length, &blocks, &remainder);
    if (blocks == 0) {
        return writeOne(offset, data);
    }
    for (int i = 0; i < blocks; ++i) {
        // The data position and the file offset advance together, so piece i lands at offset + 240
        // * i.
        const int sw = writeOne(offset + kBlock * i, data.sub(static_cast<u32>(kBlock * i), kBlock));
        if (sw != kKeyStatusOk) {
            return sw;
        }
    }
    return remainder > 0 ? writeOne(offset + kBlock * blocks, data.right(static_cast<u32>(remainder)))
                         : kKeyStatusOk;
}

int VOKTKeyCommand::getChallenge(VOKTDeviceSession* session, int count, ByteArray* data) {
    if (count < 0) {
        return kKeyBadArgument;
    }
    OutBuffer out(data);
    int blocks = 0;
    int remainder = 0;
    VOKTApduHelper::splitLength(&count, &blocks, &remainder);
    // Under 240 the whole count is one request whose reply goes straight into out as the channel
    // leaves it; out is not emptied first on this path.
    if (blocks == 0) {
        ByteArray apdu;
        VOKTApdu::buildGetChallenge(count, apdu);
        return send(session, apdu, out.get());
    }
    // In the multi-block path out is emptied and then built up block by block; a failure returns
    // with the blocks fetched so far.
    out.get().clear();
    for (int i = 0; i < blocks; ++i) {
        ByteArray apdu;
        VOKTApdu::buildGetChallenge(kBlock, apdu);
        ByteArray reply;
        const int sw = send(session, apdu, reply);
        if (sw != kKeyStatusOk) {
            return sw;
        }
        out.get().append(reply);
    }
    if (remainder == 0) {
        return kKeyStatusOk;
    }
    // The key gives at least 16 bytes per request.
    ByteArray apdu;
    // Example: count 250 gives one 240-byte block and remainder 10, so 16 bytes are requested and
    // the first 10 kept, for 250 in all.
    VOKTApdu::buildGetChallenge(remainder >= kChallengeLength ? remainder : kChallengeLength, apdu);
    ByteArray reply;
    const int sw = send(session, apdu, reply);
    if (sw == kKeyStatusOk) {
        const u32 keep = static_cast<u32>(remainder);
        // A reply no longer than the remainder is appended whole.
        out.get().append(reply.length() > keep ? reply.left(keep) : reply);
    }
    return sw;
}

// ---- containers, options, raw commands -------------------------------------------------------------

int VOKTKeyCommand::getContainerAttribute(VOKTDeviceSession* session, unsigned char index, ByteArray* data) {
    ByteArray apdu;
    VOKTApdu::buildGetContainerAttribute(index, apdu);
    OutBuffer out(data);
    return send(session, apdu, out.get());
}

int VOKTKeyCommand::getPublicKey(VOKTDeviceSession* session, unsigned char index, ByteArray* data) {
    ByteArray apdu;
    VOKTApdu::buildGetPublicKey(index, apdu);
    OutBuffer out(data);
    return send(session, apdu, out.get());
}

int VOKTKeyCommand::setKeyOptions(VOKTDeviceSession* session, unsigned char first, unsigned char second) {
    // Option one goes before option zero, and a failure there keeps option zero from being sent;
    // with both zero nothing is sent and 0x9000 is returned.
    if (second != 0) {
        ByteArray apdu;
        VOKTApdu::buildSetOptionOne(second, apdu);
        const int sw = send(session, apdu);
        if (sw != kKeyStatusOk) {
            return sw;
        }
    }
    if (first != 0) {
        ByteArray apdu;
        VOKTApdu::buildSetOptionZero(first, apdu);
        return send(session, apdu);
    }
    return kKeyStatusOk;
}

int VOKTKeyCommand::transmitApdu(VOKTDeviceSession* session, const ByteArray& command, ByteArray* response) {
    // The command bytes go out as given, through the same override-or-channel path as every built
    // command.
    OutBuffer out(response);
    return send(session, command, out.get());
}

// ---- PIN commands ----------------------------------------------------------------------------------

int VOKTKeyCommand::verifyPin(VOKTDeviceSession* session, unsigned char type, const UKeyPin& pin) {
    if (!validPinType(type)) {
        return kKeyBadArgument;
    }
    // Verify mode carries only the PIN; the new-PIN and policy arguments are empty.
    return pinCommand(session, VOKTApduHelper::kModeVerify, pin.value, ByteArray(), ByteArray(),
                      [type](const ByteArray& block, ByteArray& apdu) {
                          VOKTApdu::buildVerifyPin(type, static_cast<int>(block.length()), block, apdu);
                      });
}

int VOKTKeyCommand::changePin(VOKTDeviceSession* session,
                              unsigned char type,
                              const UKeyPin& oldPin,
                              const UKeyPin& newPin) {
    if (!validPinType(type)) {
        return kKeyBadArgument;
    }
    // Change mode takes the old PIN as the first PIN and the new one as the second.
    return pinCommand(
        session, VOKTApduHelper::kModeChange, oldPin.value, newPin.value, ByteArray(),
        [type](const ByteArray& block, ByteArray& apdu) { VOKTApdu::buildChangePin(type, block, apdu); });
}

int VOKTKeyCommand::getPinStatus(VOKTDeviceSession* session, unsigned char type) {
    if (!validPinType(type)) {
        return kKeyBadArgument;
    }
    ByteArray apdu;
    VOKTApdu::buildPinStatus(type, apdu);
    return send(session, apdu);
}

int VOKTKeyCommand::resetPin(VOKTDeviceSession* session, unsigned char type, const UKeyPin& pin) {
    if (!validPinType(type)) {
        return kKeyBadArgument;
    }
    // The PIN to set goes in the new-PIN slot, and the empty policy makes both reset-mode policy
    // bytes p0 and p1 00.
    return pinCommand(
        session, VOKTApduHelper::kModeReset, ByteArray(), pin.value, ByteArray(),
        [type](const ByteArray& block, ByteArray& apdu) { VOKTApdu::buildResetPin(type, block, apdu); });
}

int VOKTKeyCommand::resetPin(VOKTDeviceSession* session,
                             unsigned char type,
                             unsigned char option,
                             const ByteArray& pin) {
    // This overload checks no PIN type; type and option become the first two policy bytes, and
    // type is also the command's own type byte.
    const u8 policyBytes[] = {type, option};
    const ByteArray policy(policyBytes, sizeof(policyBytes));
    return pinCommand(
        session, VOKTApduHelper::kModeReset, ByteArray(), pin, policy,
        [type](const ByteArray& block, ByteArray& apdu) { VOKTApdu::buildResetPin(type, block, apdu); });
}

int VOKTKeyCommand::sendPinBlock(VOKTDeviceSession* session, const UKeyPin& pin) {
    // Block mode builds the same block as verify mode; the command takes no PIN type.
    return pinCommand(
        session, VOKTApduHelper::kModeBlock, pin.value, ByteArray(), ByteArray(),
        [](const ByteArray& block, ByteArray& apdu) { VOKTApdu::buildPinBlockCommand(block, apdu); });
}

int VOKTKeyCommand::getConfirmState(VOKTDeviceSession* session, ByteArray* response) {
    ByteArray apdu;
    VOKTApdu::buildGetConfirmState(apdu);
    OutBuffer out(response);
    return send(session, apdu, out.get());
}

// ---- signing on the key ----------------------------------------------------------------------------

int VOKTKeyCommand::signDataOnKey(VOKTDeviceSession* session,
                                  unsigned char keyId,
                                  unsigned char algorithm,
                                  const ByteArray& data) {
    ByteArray environment;
    // The environment fixes key and algorithm before any data; a failing word ends the call with
    // no data sent.
    VOKTApdu::buildSetHashKey(keyId, algorithm, environment);
    const int sw = send(session, environment);
    if (sw != kKeyStatusOk) {
        // Only for the SM2 algorithm does 0x6985 become 0x9201; every other failure passes through
        // unchanged.
        return algorithm == kAlgSm2Sm3 && sw == 0x6985 ? kKeySm2Refused : sw;
    }
    std::vector<ByteArray> chunks;
    // chunkData gives no chunks for empty data, so then only the environment is sent and the call
    // returns 0x9000.
    VOKTApduHelper::chunkData(data, chunks);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const bool last = i + 1 == chunks.size();
        ByteArray apdu;
        // 0x9B marks a piece with more to follow and 0x9A the last: 500 bytes go as 9B 240, 9B
        // 240, 9A 20, and a single piece goes as 9A.
        VOKTApdu::buildHashData(last ? 0x9A : 0x9B, chunks[i], apdu);
        const int chunkSw = send(session, apdu);
        if (chunkSw != kKeyStatusOk) {
            return chunkSw;
        }
    }
    return kKeyStatusOk;
}

// ---- further cryptographic commands ----------------------------------------------------------------

int VOKTKeyCommand::generateKeyPair(VOKTDeviceSession* session, unsigned char keyId, unsigned char keyType) {
    ByteArray apdu;
    VOKTApdu::buildGenerateKeyPair(keyId, keyType, apdu);
    return send(session, apdu);
}

int VOKTKeyCommand::generateKeyPair(VOKTDeviceSession* session,
                                    unsigned char keyId,
                                    unsigned char keyType,
                                    char flag) {
    ByteArray apdu;
    // The char flag is passed on as a bool: any non-zero value sets it.
    VOKTApdu::buildGenerateKeyPair(keyId, keyType, apdu, flag != 0);
    return send(session, apdu);
}

int VOKTKeyCommand::encipher(VOKTDeviceSession* session,
                             unsigned char keyId,
                             char isSym,
                             const ByteArray& data,
                             const ByteArray& iv,
                             ByteArray* output) {
    // isSym is reduced to a bool, so any non-zero char selects the per-piece environment path.
    return cipherCommand(session, true, keyId, isSym != 0, data, iv, output);
}

int VOKTKeyCommand::decipher(VOKTDeviceSession* session,
                             unsigned char keyId,
                             char isSym,
                             const ByteArray& data,
                             const ByteArray& iv,
                             ByteArray* output) {
    return cipherCommand(session, false, keyId, isSym != 0, data, iv, output);
}

int VOKTKeyCommand::encipher(VOKTDeviceSession* session,
                             unsigned char keyId,
                             const ByteArray& data,
                             ByteArray* output) {
    ByteArray environment;
    // This overload sends the data in one operation without splitting, and its reply reaches
    // output as the channel leaves it.
    VOKTApdu::buildSetSoEncipherKey(keyId, environment);
    ByteArray operation;
    VOKTApdu::buildEncipherBuffer(data, operation);
    OutBuffer out(output);
    return environmentThenOperation(session, environment, operation, out.get());
}

int VOKTKeyCommand::privateKeyOperation(VOKTDeviceSession* session,
                                        unsigned char keyId,
                                        const ByteArray& data,
                                        ByteArray* output) {
    ByteArray environment;
    VOKTApdu::buildSetPrivateKey(keyId, environment);
    ByteArray operation;
    // The private-key environment is followed by the decipher-buffer command built over the data.
    VOKTApdu::buildDecipherBuffer(data, operation);
    OutBuffer out(output);
    return environmentThenOperation(session, environment, operation, out.get());
}

int VOKTKeyCommand::signHash(VOKTDeviceSession* session,
                             unsigned char keyId,
                             unsigned char algorithm,
                             const ByteArray& hash,
                             ByteArray* signature) {
    ByteArray environment;
    // The algorithm byte goes only into the environment; the sign command carries just the hash.
    VOKTApdu::buildSetSignKey(keyId, algorithm, environment);
    ByteArray operation;
    VOKTApdu::buildSign(hash, operation);
    OutBuffer out(signature);
    return environmentThenOperation(session, environment, operation, out.get());
}

int VOKTKeyCommand::verifySignature(VOKTDeviceSession* session,
                                    unsigned char keyId,
                                    const ByteArray& data,
                                    ByteArray* result) {
    ByteArray environment;
    VOKTApdu::buildSetVerifyKey(keyId, environment);
    ByteArray operation;
    // keyId goes into both the environment and the verify command.
    VOKTApdu::buildVerify(keyId, data, operation);
    OutBuffer out(result);
    return environmentThenOperation(session, environment, operation, out.get());
}

int VOKTKeyCommand::verifySm2Signature(VOKTDeviceSession* session,
                                       unsigned char keyId,
                                       const ByteArray& hash,
                                       const ByteArray& signature,
                                       ByteArray* result) {
    ByteArray environment;
    // The hash travels in the environment and the signature in the operation; result changes only
    // when the operation returns 0x9000.
    VOKTApdu::buildSetSm2VerifyKey(keyId, hash, environment);
    ByteArray operation;
    VOKTApdu::buildSm2Verify(signature, operation);
    return environmentThenOperationChecked(session, environment, operation, result);
}

int VOKTKeyCommand::computeCheck(VOKTDeviceSession* session,
                                 unsigned char keyId,
                                 const ByteArray& data,
                                 ByteArray* output) {
    // The builders return the APDUs directly here; as with SM2 verification, output is replaced
    // only on success.
    return environmentThenOperationChecked(session, VOKTApdu::buildSetCheckKey(keyId),
                                           VOKTApdu::buildComputeCheck(data), output);
}

int VOKTKeyCommand::noOperation(VOKTDeviceSession* /*session*/, unsigned char /*keyId*/) {
    // Returns 0x9000 without sending anything, so even a null session succeeds.
    return kKeyStatusOk;
}
