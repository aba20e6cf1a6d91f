/*
 * Opens the key through the monitor's port functions and runs a secure-messaging channel over it.
 * establishChannel reads the key's modulus and a maker signature over it, and checks that
 * signature against the configured maker modulus. It then derives two 16-byte keys by SHA-1 from
 * the configured prefix, each read value and the monitor's channel key. The first key is sent
 * wrapped under the key's own modulus and kept in the session only as two XOR halves.
 * transmitChained enciphers commands and deciphers replies with two-key triple DES in ECB under
 * that key, and follows 61xx answers with 00 C0 requests. One process-wide session is shared by
 * openDevice, closeDevice and the channel calls.
 */
#include "keyaccess/securechannel.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/crypto.h"
#include "foundation/des.h"
#include "foundation/rsa.h"
#include "keyaccess/portclient.h"
#include "keyaccess/portprotocol.h"
#include "platform/settings.h"

// The maker key of the virtual key (keysim/maker_key.cpp); real deployments set MAKER_MODULUS.
const char* const kMakerModulus =
    "6766691899230c4d31972740aeafbbf852858c196517baa5aae8096c4c950a4a8a735489fdb11527b750f1cb1667825a"
    "89ef30e6ef66c5c5f5127f523aa392999575413ceb77c13b2b1df1a8adae6f26bba7d65860e13b5530dfa536476eb22e"
    "efe6ae68988e0bef3bf74e1fd0be72b588997fa1caa9953240f498d6cf615cc1";
const char* const kEncKeyPrefix = "VOKT_ENC_KEY_PFX";

namespace {

// Success, both as the port's status and as the key's status word.
constexpr int kOk = 0x9000;
constexpr int kFailure = -1;
constexpr u32 kKeyLength = 16;
constexpr u32 kRsaLength = 128;
// The most the port client promises to write.
constexpr u32 kMaxResponse = VK_PCSC_MAX_RESPONSE;
// A key that keeps answering 61xx must not keep the host asking for ever.
constexpr int kMaxGetResponseChain = 16;

constexpr u8 kReadKeyModulus[] = {0x80, 0x71, 0x00, 0x02, 0x80};
constexpr u8 kReadMakerSignature[] = {0x80, 0x71, 0x00, 0x01, 0x80};
constexpr u8 kSetSessionKeyHeader[] = {0x80, 0x72, 0x00, 0x00, 0x80};
constexpr u8 kReadPublicKey[] = {0x80, 0xB1, 0x02, 0x62, 0x00};
constexpr u8 kProbe[] = {0x00, 0x84, 0x00, 0x00, 0x10};
// The public-key reply must be exactly this long; its first 128 bytes are kept as the modulus.
constexpr u32 kPublicKeyResponse = 132;

// Reads the last two bytes as a big-endian word; callers make sure the response holds at least two
// bytes.
int statusWord(const ByteArray& response) {
    const u32 n = response.length();
    return response.data()[n - 2] << 8 | response.data()[n - 1];
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Loads the configuration file again on every call. When it cannot be loaded the result is empty,
// which fails both validators below, so channel set-up stops instead of falling back to the
// built-in values.
std::string setting(const char* name, const char* fallback) {
    platform::Settings settings;
    std::string error;
    if (!settings.load(keyAccessConfPath(), &error)) {
        return {};  // a broken file is not silently replaced by the default
    }
    return settings.get(name, fallback);
}

// The maker's modulus in force, 128 bytes; false when the setting is not 256 hex digits.
bool makerModulus(ByteArray& modulus) {
    const std::string hex = makerModulusSetting();
    // Every character is checked first, so HexToBytes never sees a non-hex character here.
    if (hex.size() != 2 * kRsaLength || !std::all_of(hex.begin(), hex.end(), isHexDigit)) {
        return false;
    }
    u8 bytes[kRsaLength];
    const u32 n = HexToBytes(hex.data(), static_cast<u32>(hex.size()), bytes);
    modulus.clear();
    modulus.append(bytes, n);
    return n == kRsaLength;
}

bool encKeyPrefixValid() {
    const std::string prefix = encKeyPrefixSetting();
    // Requires exactly 16 printable ASCII characters, from space to tilde.
    return prefix.size() == 16 &&
           std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Rebuilds rev(K1) from the session's two halves into key; false without a 16-byte session key.
// The scratch copies are overwritten with random bytes before returning.
bool workingKey(const VOKTDeviceSession& session, ByteArray& key) {
    if (session.maskedSessionKey().length() != kKeyLength ||
        session.sessionKeyMask().length() != kKeyLength) {
        return false;
    }
    u8 masked[kKeyLength];
    u8 mask[kKeyLength];
    u8 plain[kKeyLength];
    std::memcpy(masked, session.maskedSessionKey().data(), kKeyLength);
    std::memcpy(mask, session.sessionKeyMask().data(), kKeyLength);
    // masked holds rev(K1) XOR rev(K2) and mask holds rev(K2), so their XOR gives back rev(K1).
    for (u32 i = 0; i < kKeyLength; ++i) {
        plain[i] = masked[i] ^ mask[i];
    }
    key.clear();
    key.append(plain, kKeyLength);
    VOKTDeviceChannel::randomFill16(masked);
    VOKTDeviceChannel::randomFill16(mask);
    VOKTDeviceChannel::randomFill16(plain);
    return true;
}

// Forgets any channel of the session (flags and key fields), keeping its handle and list entry.
void dropChannel(VOKTDeviceSession& session) {
    const std::string path = session.openPath();
    session.reset(false);
    session.setOpenPath(path);
}

int transmitChained(VOKTDeviceSession* session, const ByteArray& apdu, ByteArray& response, int chain) {
    if (session == nullptr || apdu.length() == 0) {
        return kFailure;
    }
    const bool secure = session->secureMessaging() == 1;
    ByteArray command;
    if (secure) {
        if (session->maskedSessionKey().length() != kKeyLength) {
            return kFailure;
        }
    }
    // Follow-up 00 C0 requests go out unenciphered even on a secure channel; only their replies
    // are deciphered below.
    const bool getResponse = apdu.length() >= 2 && apdu[0] == 0x00 && apdu[1] == 0xC0;
    if (secure && !getResponse) {
        ByteArray key;
        ByteArray padded(apdu);
        ByteArray enciphered;
        const bool keyOk = workingKey(*session, key);
        // SecureMessageEncrypt pads the local copy, so the caller's apdu is left unchanged.
        const int n = keyOk ? SecureMessageEncrypt(padded, enciphered, key) : -1;
        VOKTDeviceChannel::randomizeBuffer(key);
        if (n < 0) {
            return kFailure;
        }
        const u8 header[] = {0x80, 0x74, 0x00, 0x00};
        command.append(header, sizeof header);
        // The enciphered length takes one byte below 256; otherwise it is 00 followed by two
        // bytes, so 264 becomes 00 01 08.
        if (n < 256) {
            command.append(static_cast<u8>(n));
        } else {
            command.append(static_cast<u8>(0));
            command.append(static_cast<u8>(n >> 8));
            command.append(static_cast<u8>(n));
        }
        command.append(enciphered);
    } else {
        command = apdu;
    }

    // 1024 bytes, the most VK_Pcsc_Transmit may write.
    ByteArray received(static_cast<u8>(0), kMaxResponse);
    u32 receivedLength = 0;
    const int status = VK_Pcsc_Transmit(session->deviceHandle(), command.data(), command.length(),
                                        received.data(), &receivedLength);
    if (status != kOk) {
        // A port failure or a monitor status is returned before any status word is read.
        return status;
    }
    ByteArray reply(received.data(), receivedLength);
    received.clear();
    if (reply.length() < 2) {
        return kFailure;
    }
    const int sw = statusWord(reply);
    if (sw == kOk) {
        ByteArray body = reply.left(reply.length() - 2);
        if (!secure) {
            response = body;
            return kOk;
        }
        ByteArray key;
        ByteArray plain;
        // A deciphered body shorter than two bytes has no inner status word and fails. So do a bad
        // padding byte (result 0) and a failed decryption (result -1).
        const int n = workingKey(*session, key) ? SecureMessageDecrypt(body, plain, key) : -1;
        VOKTDeviceChannel::randomizeBuffer(key);
        if (n < 2) {
            return kFailure;
        }
        const int inner = statusWord(plain);
        // The inner status word is returned and stripped from the response; the outer 9000 only
        // means the enciphered reply arrived.
        response = plain.left(plain.length() - 2);
        return inner;
    }
    // The low byte of 61xx becomes the length of the 00 C0 request; after 16 follow-ups in a row
    // the call fails.
    if ((sw >> 8) == 0x61) {
        if (chain >= kMaxGetResponseChain) {
            return kFailure;
        }
        const u8 get[] = {0x00, 0xC0, 0x00, 0x00, static_cast<u8>(sw & 0xFF)};
        return transmitChained(session, ByteArray(get, sizeof get), response, chain + 1);
    }
    // Any other status word is returned as it is, and response is left untouched.
    return sw;
}

}  // namespace

std::string keyAccessConfPath() {
    return platform::rootPath("/etc/ZORV_VOKT_UKEY/keyaccess.conf");
}

std::string makerModulusSetting() {
    return setting(kMakerModulusSetting, kMakerModulus);
}

std::string encKeyPrefixSetting() {
    return setting(kEncKeyPrefixSetting, kEncKeyPrefix);
}

// ---- plain functions -------------------------------------------------------------------------------

u8 HexPairToByte(char high, char low) {
    auto digit = [](char c) -> unsigned {
        if (c >= '0' && c <= '9') {
            return static_cast<unsigned>(c - '0');
        }
        if (c >= 'a' && c <= 'z') {
            return static_cast<unsigned>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'Z') {
            return static_cast<unsigned>(c - 'A' + 10);
        }
        // Any other character counts as 0.
        return 0;
    };
    return static_cast<u8>(16 * digit(high) + digit(low));
}

u32 HexToBytes(const char* text, u32 length, u8* out) {
    if (text == nullptr || out == nullptr) {
        return 0;
    }
    // At most 256 characters are read, so out needs room for 128 bytes.
    length = std::min<u32>(length, 256);
    u32 n = 0;
    u32 i = 0;
    // An odd length takes the first digit alone as a low nibble: "abc" gives 0x0A, 0xBC.
    if (length % 2 == 1) {
        out[n++] = HexPairToByte('0', text[0]);
        i = 1;
    }
    for (; i + 1 < length; i += 2) {
        out[n++] = HexPairToByte(text[i], text[i + 1]);
    }
    return n;
}

void ReverseBytes(u8* bytes, u32 count) {
    if (bytes != nullptr) {
        std::reverse(bytes, bytes + count);
    }
}

bool WrapSessionKey(const ByteArray& key, const ByteArray& modulus, ByteArray& out) {
    // 00 02, at least eight padding bytes and 00 in front of the key.
    if (key.length() == 0 || key.length() + 11 > kRsaLength) {
        return false;
    }
    u8 block[kRsaLength] = {};
    std::memcpy(block, key.data(), key.length());
    Pkcs1Pad(block, static_cast<int>(key.length()), kRsaLength, PKCS1_TYPE2);
    ByteArray input(block, kRsaLength);
    // The padded block is wiped once it has been copied into input.
    explicit_bzero(block, sizeof block);
    ByteArray result;
    // The raw public operation must give exactly 128 bytes.
    if (Rsa_PublicRaw(modulus, input, result) != 0 || result.length() != kRsaLength) {
        return false;
    }
    out = result;
    return true;
}

bool VerifyKeyCertificate(const ByteArray& data, const ByteArray& signature, const ByteArray& modulus) {
    FixedBuffer digest(kSha1Size);
    if (Hash_Sha1(digest, data) != 0 || digest.length() != kSha1Size) {
        return false;
    }
    u8 block[kRsaLength] = {};
    std::memcpy(block, digest.data(), kSha1Size);
    Pkcs1Pad(block, kSha1Size, kRsaLength, PKCS1_TYPE1_SHA1);
    ByteArray recovered;
    // The signature is opened with the raw public operation and must match the locally padded
    // SHA-1 digest in all 128 bytes.
    if (Rsa_PublicRaw(modulus, signature, recovered) != 0 || recovered.length() != kRsaLength) {
        return false;
    }
    return std::memcmp(recovered.data(), block, kRsaLength) == 0;
}

int PadTo8(ByteArray& buffer) {
    // Always adds 1 to 8 bytes, each holding the count added: 13 bytes get three 0x03 to reach 16,
    // and 16 bytes get eight 0x08 to reach 24.
    const u8 pad = static_cast<u8>(8 - buffer.length() % 8);
    for (u8 i = 0; i < pad; ++i) {
        buffer.append(pad);
    }
    return static_cast<int>(buffer.length());
}

int PadRemainder8(ByteArray& buffer) {
    const u32 r = buffer.length() % 8;
    // Adds as many bytes as the remainder, each holding that remainder, or eight when there is
    // none: 13 bytes get five 0x05 to reach 18.
    const u8 pad = static_cast<u8>(r == 0 ? 8 : r);
    for (u8 i = 0; i < pad; ++i) {
        buffer.append(pad);
    }
    return static_cast<int>(buffer.length());
}

namespace {

// Two-key triple DES in ECB mode (SYM_ECB_ENCRYPT or SYM_ECB_DECRYPT) over data already a multiple
// of 8 bytes long; the copies it works on are wiped with their buffers.
bool cryptEcb2(SymCryptMode mode, const ByteArray& in, ByteArray& out, const ByteArray& key) {
    ByteArray data(in);
    ByteArray result(static_cast<u8>(0), in.length());
    // The two 8-byte halves of the 16-byte key are passed as the first and second DES keys; ECB
    // takes no IV.
    if (SYM_CRYPT2(data.data(), result.data(), mode, in.length(), key.data(), key.data() + 8, nullptr) != 0) {
        return false;
    }
    out = result;
    return true;
}

}  // namespace

int SecureMessageEncrypt(ByteArray& buffer, ByteArray& out, const ByteArray& key) {
    if (key.length() != kKeyLength) {
        return -1;
    }
    // buffer is padded in place, so the ciphertext is always a non-zero multiple of 8 bytes.
    PadTo8(buffer);
    if (!cryptEcb2(SYM_ECB_ENCRYPT, buffer, out, key)) {
        return -1;
    }
    return static_cast<int>(out.length());
}

int SecureMessageDecrypt(const ByteArray& input, ByteArray& out, const ByteArray& key) {
    out.clear();
    if (key.length() != kKeyLength || input.length() == 0 || input.length() % 8 != 0) {
        return -1;
    }
    if (!cryptEcb2(SYM_ECB_DECRYPT, input, out, key)) {
        out.clear();
        return -1;
    }
    // Only the last byte is read as the pad length. A value outside 1 to 8 returns 0 with out
    // empty, which callers can tell apart from -1.
    const u8 p = out[out.length() - 1];
    if (p < 1 || p > 8) {
        out.clear();
        return 0;
    }
    // For example, 16 deciphered bytes ending in 0x03 keep 13.
    const u32 plain = out.length() - p;
    ByteArray kept = out.left(plain);
    out.clear();
    out.append(kept);
    kept.clear();
    return static_cast<int>(plain);
}

// ---- VOKTDeviceChannel -----------------------------------------------------------------------------

VOKTDeviceSession* VOKTDeviceChannel::sharedDeviceSession() {
    // Never destroyed: a host may close the key from an exit handler (C_Finalize) after the
    // process's statics are gone. Closing the key wipes its fields.
    static VOKTDeviceSession* const shared = std::make_unique<VOKTDeviceSession>().release();
    return shared;
}

int VOKTDeviceChannel::listDevices(ByteArray& list, int& count) {
    // 1024 bytes, twice the 512 the port client can write.
    u8 area[1024] = {};
    u32 length = 0;
    u32 received = 0;
    const int status = VK_Pcsc_ListReaders(area, &length, &received);
    list.clear();
    count = 0;
    if (status != kOk) {
        return status;
    }
    // Every announced entry must end inside the announced length.
    u32 at = 0;
    // For "ab\0cd\0" with length 6 and a count of 2, the searches end at offsets 2 and 5 and at
    // becomes 6. An announced third entry would find at equal to length and fail.
    for (u32 i = 0; i < received; ++i) {
        const void* nul = at < length ? std::memchr(area + at, 0, length - at) : nullptr;
        if (nul == nullptr) {
            return kFailure;
        }
        at = static_cast<u32>(static_cast<const u8*>(nul) - area) + 1;
    }
    u8 packed[1024];
    int packedLength = 0;
    // The entries are already known to end inside the area, so PackStringList's strlen walk stays
    // within it.
    PackStringList(reinterpret_cast<const char*>(area), static_cast<int>(received), packed, sizeof packed,
                   &packedLength);
    if (packedLength > 0) {
        list.append(packed, static_cast<u32>(packedLength));
    }
    count = static_cast<int>(received);
    return kOk;
}

int VOKTDeviceChannel::openDevice(const ByteArray& entry, VOKTDeviceSession*& session) {
    const char* bytes = reinterpret_cast<const char*>(entry.data());
    // strnlen bounds the read by the entry's length, so the entry need not carry a NUL.
    const std::string text =
        bytes != nullptr ? std::string(bytes, strnlen(bytes, entry.length())) : std::string();
    std::uint64_t handle = kNoDeviceHandle;
    int status = VK_Pcsc_Connect(text.c_str(), &handle);
    if (status != kOk) {
        return status;
    }
    VOKTDeviceSession* shared = sharedDeviceSession();
    if (shared == nullptr) {
        VK_Pcsc_Disconnect(handle);
        return kFailure;
    }
    // When the shared session is established on the same handle the monitor just returned, a
    // working probe keeps that channel and returns kSessionReused without resetting anything.
    if (shared->established() == 1 && shared->deviceHandle() == handle) {
        if (probeSession(shared) == kOk) {
            session = shared;
            return kSessionReused;
        }
        // A failed probe closes the handle and reconnects, so the session starts afresh below.
        VK_Pcsc_Disconnect(handle);
        status = VK_Pcsc_Connect(text.c_str(), &handle);
        if (status != kOk) {
            return status;
        }
    }
    // Every other case wipes the shared session and stores the new handle and the entry text.
    shared->reset(true);
    shared->setDeviceHandle(handle);
    shared->setOpenPath(text);
    session = shared;
    return kOk;
}

int VOKTDeviceChannel::openSecureSession(VOKTDeviceSession* session,
                                         const ByteArray& entry,
                                         const ByteArray& /*options*/) {
    int status = establishChannel(session, entry);
    if (status != kOk) {
        return status;
    }
    ByteArray response;
    status = transmit(session, ByteArray(kReadPublicKey, sizeof kReadPublicKey), response);
    // A key that answers 0x6D00 to the public-key read is opened without a stored modulus.
    if (status == 0x6D00) {
        return kOk;
    }
    if (status != kOk) {
        return status;
    }
    if (response.length() != kPublicKeyResponse) {
        return kFailure;
    }
    session->setPublicKeyModulus(response.left(kRsaLength));
    return kOk;
}

int VOKTDeviceChannel::closeDevice(VOKTDeviceSession* session) {
    VOKTDeviceSession* shared = sharedDeviceSession();
    const std::uint64_t handle = session != nullptr ? session->deviceHandle() : kNoDeviceHandle;
    const int status = VK_Pcsc_Disconnect(handle);
    // Both the given session and the shared one are reset whatever the disconnect returned, and
    // that status is returned.
    if (session != nullptr && session != shared) {
        session->reset(true);
    }
    shared->reset(true);
    return status;
}

int VOKTDeviceChannel::probeSession(VOKTDeviceSession* session) {
    ByteArray challenge;
    // The reply is discarded; only the status counts. Because the probe goes through transmit, it
    // is enciphered when the channel is secure.
    const int status = transmit(session, ByteArray(kProbe, sizeof kProbe), challenge);
    challenge.clear();
    return status;
}

int VOKTDeviceChannel::transmit(VOKTDeviceSession* session, const ByteArray& apdu, ByteArray& response) {
    return transmitChained(session, apdu, response, 0);
}

int VOKTDeviceChannel::transmitChecked(VOKTDeviceSession* session,
                                       const ByteArray& apdu,
                                       ByteArray& response) {
    ByteArray scratch;
    const int status = transmit(session, apdu, scratch);
    if (status == kOk) {
        // response is replaced only on success, so a caller's earlier content survives a failure.
        response = scratch;
    }
    scratch.clear();
    return status;
}

int VOKTDeviceChannel::establishChannel(VOKTDeviceSession* session, const ByteArray& entry) {
    if (session == nullptr) {
        return kFailure;
    }
    // The set-up's own commands travel plain, and a failure must leave no old key behind.
    dropChannel(*session);

    ByteArray a;
    int status = transmitChecked(session, ByteArray(kReadKeyModulus, sizeof kReadKeyModulus), a);
    // A key that answers 0x6D00 to the modulus read gets a plain channel, marked established
    // without secure messaging.
    if (status == 0x6D00) {
        session->setSecureMessaging(0);
        session->setEstablished(1);
        return kOk;
    }
    // Any other failure of the first read gives kChannelSetupFailed, while a failure of the second
    // read returns the key's own status.
    if (status != kOk) {
        return kChannelSetupFailed;
    }
    ByteArray b;
    status = transmitChecked(session, ByteArray(kReadMakerSignature, sizeof kReadMakerSignature), b);
    if (status != kOk) {
        return status;
    }
    if (a.length() != kRsaLength || b.length() != kRsaLength) {
        return kChannelSetupFailed;
    }
    ByteArray maker;
    // Both configured values are checked before use, and the key's 128-byte modulus must carry the
    // maker's SHA-1 signature.
    if (!makerModulus(maker) || !encKeyPrefixValid() || !VerifyKeyCertificate(a, b, maker)) {
        return kChannelSetupFailed;
    }

    u8 fetched[kKeyLength] = {};
    u32 fetchedLength = 0;
    ByteArray channelKey;
    // When the monitor gives no 16-byte channel key, channelKey stays empty and getEncKey hashes
    // without it.
    if (VK_Pcsc_GetData(fetched, &fetchedLength) == kOk && fetchedLength == kKeyLength) {
        channelKey.append(fetched, kKeyLength);
    }
    randomFill16(fetched);

    ByteArray k1;
    ByteArray k2;
    // K1 comes from the modulus a and K2 from the signature b.
    getEncKey(entry, channelKey, a, k1);
    getEncKey(entry, channelKey, b, k2);
    randomizeBuffer(channelKey);

    ByteArray wrapped;
    // K1 is sent to the key wrapped under the key's own modulus a.
    if (!WrapSessionKey(k1, a, wrapped) || wrapped.length() != kRsaLength) {
        randomizeBuffer(k1);
        randomizeBuffer(k2);
        return kChannelSetupFailed;
    }
    ByteArray command(kSetSessionKeyHeader, sizeof kSetSessionKeyHeader);
    command.append(wrapped);
    ByteArray ignored;
    status = transmitChecked(session, command, ignored);
    if (status != kOk) {
        randomizeBuffer(k1);
        randomizeBuffer(k2);
        return status;
    }

    // The channel fields are cleared here only after the key has accepted K1; earlier failure
    // paths leave the session as dropChannel left it.
    session->reset(false);
    u8 r1[kKeyLength];
    u8 r2[kKeyLength];
    u8 masked[kKeyLength];
    std::memcpy(r1, k1.data(), kKeyLength);
    std::memcpy(r2, k2.data(), kKeyLength);
    randomizeBuffer(k1);
    randomizeBuffer(k2);
    ReverseBytes(r1, kKeyLength);
    ReverseBytes(r2, kKeyLength);
    // The session keeps rev(K1) XOR rev(K2) and rev(K2), never rev(K1) itself; workingKey combines
    // them again for each command.
    for (u32 i = 0; i < kKeyLength; ++i) {
        masked[i] = r1[i] ^ r2[i];
    }
    session->setMaskedSessionKey(ByteArray(masked, kKeyLength));
    session->setSessionKeyMask(ByteArray(r2, kKeyLength));
    randomFill16(r1);
    randomFill16(r2);
    randomFill16(masked);
    session->setSecureMessaging(1);
    session->setEstablished(1);
    return kOk;
}

bool VOKTDeviceChannel::getEncKey(const ByteArray& /*path*/,
                                  const ByteArray& channelKey,
                                  const ByteArray& keyData,
                                  ByteArray& encKey) {
    // Hashes the prefix, the key data and the channel key when present with SHA-1 and keeps the
    // first 16 of its 20 bytes. The path argument is ignored and the result is always true.
    ByteArray input(encKeyPrefixSetting().c_str());
    input.append(keyData);
    if (!channelKey.isEmpty()) {
        input.append(channelKey);
    }
    FixedBuffer digest(kSha1Size);
    Hash_Sha1(digest, input);
    randomizeBuffer(input);
    encKey.clear();
    encKey.append(digest.data(), std::min<u32>(digest.length(), kKeyLength));
    digest.clear();
    return true;
}

void VOKTDeviceChannel::randomizeBuffer(ByteArray& buffer) {
    u8 bytes[kKeyLength];
    randomFill16(bytes);
    // The buffer ends up holding 16 random bytes whatever its earlier length, so callers cannot
    // rely on its length afterwards.
    buffer.clear();
    buffer.append(bytes, kKeyLength);
    explicit_bzero(bytes, sizeof bytes);
}

void VOKTDeviceChannel::randomFill16(u8* bytes16) {
    if (bytes16 == nullptr) {
        return;
    }
    FixedBuffer random(kKeyLength);
    // Falls back to Random_Fill when Random_Generate fails or returns the wrong length.
    if (Random_Generate(static_cast<int>(kKeyLength), random) == 0 && random.length() == kKeyLength) {
        std::memcpy(bytes16, random.data(), kKeyLength);
    } else {
        Random_Fill(bytes16, static_cast<int>(kKeyLength));
    }
    random.clear();
}

bool VOKTDeviceChannel::VK_JudgeExistService() {
    u8 key[kChannelKeyLength];
    u32 keyLength = 0;
    // A completed handshake is taken to mean the monitor is there; the derived key is wiped
    // without being used.
    const bool ok = VK_Pcsc_Handshake(key, &keyLength);
    explicit_bzero(key, sizeof key);
    return ok;
}
