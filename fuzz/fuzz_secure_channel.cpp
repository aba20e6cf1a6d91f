// The secure channel's response path: decipherment, unpadding, the inner status word and the
// GET RESPONSE chain, over a session with a fixed session key so that the input reaches past the
// cipher. The monitor's port client is replaced at link time by the VK_Pcsc_* functions below, which
// answer each transmit with the input's next reply: a monitor failure, raw bytes, or a plaintext that
// is enciphered here (independently, with mbed TLS) under the session key, padded or not.
//
// Checked besides memory safety: every wrapped command deciphers to the padded APDU; GET RESPONSE
// goes out plain as exactly five bytes; a correctly padded reply comes back as its plaintext minus
// the status word, which is returned; a result of 0x9000 never comes with more than the monitor sent.
// Also the key list as the monitor hands it over, and a plain key's public-key reply.
#include <mbedtls/des.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/bytearray.h"
#include "fuzz/fuzz_input.h"
#include "keyaccess/devicesession.h"
#include "keyaccess/portclient.h"
#include "keyaccess/securechannel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vokt::fuzz::Input;
using vokt::fuzz::require;

// The working key (the session key as the cipher takes it) and the mask it is kept under.
const std::uint8_t kWorkingKey[16] = {0x3C, 0x91, 0x07, 0xA4, 0x5E, 0x2B, 0xD8, 0x66,
                                      0x10, 0xF3, 0x8A, 0x4D, 0xC2, 0x79, 0x05, 0xEE};
const std::uint8_t kMask[16] = {0xA5, 0x5A, 0x0F, 0xF0, 0x33, 0xCC, 0x96, 0x69,
                                0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF1};

// Two-key triple DES in ECB mode over whole blocks.
Bytes des3(const Bytes& in, bool encipher) {
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    if (encipher) {
        mbedtls_des3_set2key_enc(&ctx, kWorkingKey);
    } else {
        mbedtls_des3_set2key_dec(&ctx, kWorkingKey);
    }
    Bytes out(in.size());
    for (std::size_t i = 0; i + 8 <= in.size(); i += 8) {
        mbedtls_des3_crypt_ecb(&ctx, in.data() + i, out.data() + i);
    }
    mbedtls_des3_free(&ctx);
    return out;
}

Bytes pkcs5(Bytes b) {
    const std::uint8_t pad = static_cast<std::uint8_t>(8 - b.size() % 8);
    b.insert(b.end(), pad, pad);
    return b;
}

Bytes toBytes(const ByteArray& b) {
    return b.length() == 0 ? Bytes() : Bytes(b.data(), b.data() + b.length());
}

// What the next reply was, so the harness can check what the channel made of it.
struct Reply {
    int32_t monitorStatus = 0x9000;
    bool padded = false;  // a well-padded plaintext enciphered under the session key
    Bytes plain;
    std::uint32_t sent = 0;  // bytes handed to the channel
};

struct Fuzz {
    Input* input = nullptr;
    bool secure = false;
    bool checkCommands = true;
    Bytes expectedApdu;  // the APDU the channel should send in the current transmit
    std::vector<Reply> replies;
    bool sawGetResponse = false;
};

Fuzz fuzz;

void checkCommand(const std::uint8_t* apdu, std::uint32_t length) {
    if (!fuzz.checkCommands) {
        return;
    }
    const Bytes command(apdu, apdu + length);
    const bool getResponse = length >= 2 && apdu[0] == 0x00 && apdu[1] == 0xC0;
    if (getResponse) {
        // The caller's own GET RESPONSE goes as it is; one the chain sends is plain and five bytes.
        require(command == fuzz.expectedApdu || (length == 5 && apdu[2] == 0 && apdu[3] == 0));
        return;
    }
    if (!fuzz.secure) {
        require(command == fuzz.expectedApdu);
        return;
    }
    require(length >= 5 && apdu[0] == 0x80 && apdu[1] == 0x74 && apdu[2] == 0 && apdu[3] == 0);
    std::size_t body = 5;
    std::size_t lc = apdu[4];
    if (lc == 0) {
        require(length >= 7);
        lc = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
        body = 7;
    }
    require(length == body + lc && lc % 8 == 0);
    const Bytes cipher(apdu + body, apdu + length);
    require(des3(cipher, false) == pkcs5(fuzz.expectedApdu));
}

}  // namespace

// ---- the monitor's port client, replaced ----

extern "C" {

bool VK_Pcsc_Handshake(uint8_t*, uint32_t*) {
    return false;
}
// As the client hands it over: at most 4 entries in at most 512 bytes, which need not be well formed.
int32_t VK_Pcsc_ListReaders(uint8_t* list, uint32_t* listLength, uint32_t* count) {
    Input& in = *fuzz.input;
    if (in.empty()) {
        return -1;
    }
    *count = in.byte() % 5;
    const Bytes bytes = in.take(in.byte() * 2u);
    if (!bytes.empty()) {
        std::memcpy(list, bytes.data(), bytes.size());
    }
    *listLength = static_cast<uint32_t>(bytes.size());
    return 0x9000;
}
int32_t VK_Pcsc_Connect(const char*, uint64_t*) {
    return -1;
}
int32_t VK_Pcsc_Disconnect(uint64_t) {
    return -1;
}
int32_t VK_Pcsc_GetData(uint8_t*, uint32_t*) {
    return -1;
}

int32_t VK_Pcsc_Transmit(uint64_t handle,
                         const uint8_t* apdu,
                         uint32_t apduLength,
                         uint8_t* response,
                         uint32_t* responseLength) {
    require(handle == 7 && apdu != nullptr && response != nullptr && responseLength != nullptr);
    checkCommand(apdu, apduLength);
    Input& in = *fuzz.input;
    if (in.empty()) {
        return -1;
    }
    const std::uint8_t kind = in.byte();
    const std::size_t n = (static_cast<std::size_t>(in.byte()) << 8 | in.byte()) % 1100;
    Reply reply;
    Bytes bytes;
    switch (kind % 6) {
        case 0: {
            static const int32_t kStatuses[] = {-1, 0, 0x6A82, 0x9001};
            reply.monitorStatus = kStatuses[in.byte() % 4];
            fuzz.replies.push_back(reply);
            return reply.monitorStatus;
        }
        case 1:
            bytes = in.take(n);
            break;
        case 2:
        case 3: {
            // A plaintext whose last byte the input chooses, zero-filled to whole blocks.
            Bytes plain = in.take(n);
            plain.resize((plain.size() + 7) / 8 * 8, 0);
            bytes = des3(plain, true);
            bytes.push_back(0x90);
            bytes.push_back(0x00);
            break;
        }
        default: {
            reply.padded = true;
            reply.plain = in.take(n);
            bytes = des3(pkcs5(reply.plain), true);
            bytes.push_back(0x90);
            bytes.push_back(0x00);
            break;
        }
    }
    // The client never hands over more than its 1024-byte area.
    if (bytes.size() > VK_PCSC_MAX_RESPONSE) {
        bytes.resize(VK_PCSC_MAX_RESPONSE);
        reply.padded = false;
    }
    if (!bytes.empty()) {
        std::memcpy(response, bytes.data(), bytes.size());
    }
    *responseLength = static_cast<std::uint32_t>(bytes.size());
    reply.sent = *responseLength;
    fuzz.replies.push_back(reply);
    return 0x9000;
}

}  // extern "C"

namespace {

Bytes apduFor(std::uint8_t choice, Input& in) {
    switch (choice % 5) {
        case 0:
            return {0x80, 0x30, 0x00, 0x00, 0x00};
        case 1:
            return {0x00, 0xC0, 0x00, 0x00, in.byte()};
        case 2:
            return Bytes(16, 0x5A);  // pads to a full extra block
        case 3:
            return Bytes(247, 0x11);  // the longest that still fits the transport wrapped
        default: {
            Bytes b = in.take(in.byte() % 64 + 1);
            if (b.empty()) {
                b.push_back(0x00);
            }
            return b;
        }
    }
}

// The session as the channel set-up leaves it: a masked session key, or a plain channel.
void prepare(VOKTDeviceSession& session, bool secure) {
    session.reset(true);
    session.setDeviceHandle(7);
    session.setEstablished(1);
    if (secure) {
        std::uint8_t masked[16];
        for (int i = 0; i < 16; ++i) {
            masked[i] = kWorkingKey[i] ^ kMask[i];
        }
        session.setMaskedSessionKey(ByteArray(masked, 16));
        session.setSessionKeyMask(ByteArray(kMask, 16));
        session.setSecureMessaging(1);
    }
}

// SecureMessageDecrypt on its own: its result agrees with the plaintext's last byte.
void decryptAlone(Input& in) {
    const Bytes cipher = in.take(in.size);
    ByteArray input;
    if (!cipher.empty()) {
        input.append(cipher.data(), static_cast<u32>(cipher.size()));
    }
    ByteArray out;
    const int n = SecureMessageDecrypt(input, out, ByteArray(kWorkingKey, 16));
    if (cipher.empty() || cipher.size() % 8 != 0) {
        require(n == -1 && out.length() == 0);
        return;
    }
    const Bytes plain = des3(cipher, false);
    const std::uint8_t p = plain.back();
    if (p < 1 || p > 8) {
        require(n == 0 && out.length() == 0);
        return;
    }
    require(n == static_cast<int>(plain.size() - p));
    require(toBytes(out) == Bytes(plain.begin(), plain.end() - p));
}

// The key list: every entry handed on ends with its NUL inside what the monitor sent.
void listAlone(Input& in) {
    fuzz = Fuzz{};
    fuzz.input = &in;
    ByteArray list("stale");
    int count = -1;
    const int status = VOKTDeviceChannel::listDevices(list, count);
    if (status != 0x9000) {
        require(count == 0 && list.length() == 0);
        return;
    }
    u32 nuls = 0;
    for (u32 i = 0; i < list.length(); ++i) {
        nuls += list[i] == 0 ? 1 : 0;
    }
    require(count >= 0 && count <= 4 && nuls == static_cast<u32>(count));
    require(list.length() == 0 || list[list.length() - 1] == 0);
}

// A key without the channel (6D00 to its first command), then its public-key reply.
void openPlainKey(Input& in) {
    VOKTDeviceSession session;
    prepare(session, false);
    fuzz = Fuzz{};
    fuzz.input = &in;
    fuzz.checkCommands = false;
    const int status =
        VOKTDeviceChannel::openSecureSession(&session, ByteArray("3VOKT ZORV UKEY 02"), ByteArray());
    const u32 modulus = session.publicKeyModulus().length();
    require(modulus == 0 || (status == 0x9000 && modulus == 128));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    const std::uint8_t mode = in.byte() % 6;
    if (mode == 3) {
        decryptAlone(in);
        return 0;
    }
    if (mode == 4) {
        listAlone(in);
        return 0;
    }
    if (mode == 5) {
        openPlainKey(in);
        fuzz = Fuzz{};
        return 0;
    }
    VOKTDeviceSession session;
    fuzz = Fuzz{};
    fuzz.input = &in;
    fuzz.secure = mode != 2;
    prepare(session, fuzz.secure);

    for (int round = 0; round < 8 && !in.empty(); ++round) {
        fuzz.expectedApdu = apduFor(in.byte(), in);
        fuzz.replies.clear();
        const ByteArray apdu(fuzz.expectedApdu.data(), static_cast<u32>(fuzz.expectedApdu.size()));
        const ByteArray before("untouched");
        ByteArray response(before);
        const bool checked = in.byte() & 1;
        const int status = checked ? VOKTDeviceChannel::transmitChecked(&session, apdu, response)
                                   : VOKTDeviceChannel::transmit(&session, apdu, response);

        if (fuzz.replies.empty() || fuzz.replies.back().monitorStatus != 0x9000) {
            // The monitor failed the exchange: its status passes through, the response untouched.
            require(toBytes(response) == toBytes(before));
            require(fuzz.replies.empty() ? status == -1 : status == fuzz.replies.back().monitorStatus);
            continue;
        }
        const Reply& last = fuzz.replies.back();
        if (status == 0x9000) {
            require(response.length() + 2 <= last.sent);
        } else if (checked) {
            require(toBytes(response) == toBytes(before));
        }
        if (fuzz.secure && last.padded) {
            if (last.plain.size() < 2) {
                require(status == -1);
            } else {
                const std::size_t m = last.plain.size();
                require(status == (last.plain[m - 2] << 8 | last.plain[m - 1]));
                if (!checked || status == 0x9000) {
                    require(toBytes(response) == Bytes(last.plain.begin(), last.plain.end() - 2));
                }
            }
        }
    }
    fuzz = Fuzz{};
    return 0;
}
