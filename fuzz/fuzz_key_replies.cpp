// The key commands and the key-device facade over a key whose every reply (status word and data)
// comes from the input: device information, key type, container attributes and names, certificates
// read whole from their DER header, public keys, the "P2" records and label, PIN states and the
// confirmation poll, host-hashed and on-key signing.
//
// Checked besides memory safety: every command fits the secure channel's wrapped form; results are
// always one of the system's result codes; what a method hands out on success has the shape its
// callers rely on (a 16-character serial number, a certificate no longer than a file can be read, a
// public-key length of 64, 128 or 256, device-information fields of their fixed sizes).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/bytearray.h"
#include "fuzz/fuzz_input.h"
#include "keyaccess/devicesession.h"
#include "keyaccess/keycommand.h"
#include "keyaccess/keydevice.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vokt::fuzz::Input;
using vokt::fuzz::require;

Input* input = nullptr;

// The channel carries at most 247 bytes of APDU in a secure session (padded, wrapped: 255).
constexpr u32 kLongestApdu = 247;

// One reply: a status word (mostly 9000, so that the parsers are reached) and its data.
int fakeTransmit(VOKTDeviceSession* session, const ByteArray& apdu, ByteArray& response) {
    require(session != nullptr);
    require(apdu.length() >= 4 && apdu.length() <= kLongestApdu);
    Input& in = *input;
    if (in.empty()) {
        return -1;  // the monitor is gone
    }
    const std::uint8_t selector = in.byte();
    int sw = 0x9000;
    switch (selector % 8) {
        case 4:
            sw = 0x6F00;
            break;
        case 5:
            sw = -1;
            break;
        case 6:
            sw = 0;
            break;
        case 7:
            sw = in.byte() << 8 | in.byte();
            break;
        default:
            break;
    }
    // Lengths below 0xF0 in one byte, longer ones (to 4 KiB) in two.
    std::size_t n = in.byte();
    if (n >= 0xF0) {
        n = (n - 0xF0) << 8 | in.byte();
    }
    const Bytes data = in.take(n);
    if (sw == 0x9000) {
        response.clear();
        if (!data.empty()) {
            response.append(data.data(), static_cast<u32>(data.size()));
        }
    }
    return sw;
}

const std::set<KeyErrorCode>& resultCodes() {
    static const std::set<KeyErrorCode> codes = [] {
        std::set<KeyErrorCode> c = {RESULT_OK,
                                    RESULT_NOT_OPEN,
                                    RESULT_TRANSPORT_FAILED,
                                    0x1003,
                                    RESULT_TIMEOUT,
                                    RESULT_CANCELLED,
                                    RESULT_PIN_NOT_SET,
                                    RESULT_PIN_LOCKED,
                                    RESULT_WAIT_CONFIRM,
                                    RESULT_CERT_READ_FAILED,
                                    RESULT_CERT_PARSE_FAILED,
                                    RESULT_BAD_OPERATION,
                                    RESULT_BAD_MECHANISM,
                                    RESULT_NOT_ALLOWED,
                                    0x6001,
                                    RESULT_SM2_REFUSED,
                                    RESULT_FAILED};
        for (int n = 1; n <= 9; ++n) {
            c.insert(RESULT_PIN_WRONG + n);
        }
        return c;
    }();
    return codes;
}

void requireCode(KeyErrorCode code) {
    require(resultCodes().count(code) == 1);
}

// A key session as the channel leaves it: a handle and the key's 128-byte modulus for PIN blocks.
void prepare(VOKTDeviceSession& session) {
    session.setDeviceHandle(7);
    session.setEstablished(1);
    u8 modulus[128];
    for (int i = 0; i < 128; ++i) {
        modulus[i] = static_cast<u8>(0x9D ^ (i * 37));
    }
    modulus[0] |= 1;      // odd
    modulus[127] = 0xC5;  // full length (least significant byte first)
    session.setPublicKeyModulus(ByteArray(modulus, 128));
}

void checkKeyInfo(int sw, const KeyInfo& info) {
    if (sw != 0x9000) {
        require(info.filled.isEmpty() && info.header.isEmpty());
        return;
    }
    require(info.filled.length() == 1 && info.filled[0] == 1);
    require(info.header.length() == 0 || info.header.length() == 8);
    require(info.infoByte.length() <= 1);
    require(info.serialNumber.length() == 0 || info.serialNumber.length() == 16);
    require(info.idHex.length() == 0 || info.idHex.length() == 32);
    require(info.mustChangePin.length() <= 1);
}

void runOne(VOKTKeyDevice& device, VOKTDeviceSession& session, Input& in) {
    const std::uint8_t op = in.byte();
    const int index = in.byte() % 10;  // 8 and 9: beyond the records
    switch (op % 26) {
        case 0: {
            int type = -5;
            const KeyErrorCode r = device.getKeyType(type);
            requireCode(r);
            require(r != RESULT_OK || type == 1 || type == 2);
            break;
        }
        case 1: {
            std::string serial;
            const KeyErrorCode r = device.getSerialNumber(serial);
            requireCode(r);
            require(r != RESULT_OK || serial.size() == 16);
            break;
        }
        case 2:
            requireCode(device.checkMustChangePin());
            break;
        case 3: {
            u8 flag = 7;
            const KeyErrorCode r = device.getKeyFlag(flag);
            requireCode(r);
            require(r != RESULT_OK || flag <= 1);
            break;
        }
        case 4: {
            ByteArray random;
            requireCode(device.getRandom(random));
            break;
        }
        case 5: {
            int count = -5;
            const KeyErrorCode r = device.getPinRetries(count);
            requireCode(r);
            require(r != RESULT_OK || count == -5 || (count >= 1 && count <= 10));
            break;
        }
        case 6:
            requireCode(device.checkPinUsable());
            break;
        case 7:
            requireCode(device.verifyPin("a1b2c3d4"));
            break;
        case 8:
            requireCode(device.changePin("a1b2c3d4", "e5f6g7h8i9"));
            break;
        case 9: {
            ByteArray data;
            requireCode(device.getConfirmState(data));
            break;
        }
        case 10: {
            ATTR_FILE attribute;
            const std::int32_t r = device.getContainerAttribute(index, attribute);
            requireCode(r);
            require(r != RESULT_OK || attribute.fid1.length() == 0 || attribute.fid1.length() == 2);
            require(attribute.fid1.length() == attribute.fid2.length());
            break;
        }
        case 11: {
            std::int32_t state = -1;
            const KeyErrorCode r = device.getContainerState(index, state);
            requireCode(r);
            require(r != RESULT_OK || (state >= 0 && state <= 0xFF));
            break;
        }
        case 12: {
            std::string label;
            std::string name;
            const KeyErrorCode r = device.getContainerName(index, label, name);
            requireCode(r);
            require(r != RESULT_OK || (label == "ZORV_" + name && name.rfind("VOKT_", 0) == 0));
            break;
        }
        case 13: {
            ByteArray certificate;
            const KeyErrorCode r = device.getCertificate(index, certificate);
            requireCode(r);
            // As long as the header read first announced (30 81 00 gives the shortest); whether the
            // bytes then hold a certificate is the certificate parser's business.
            require(r != RESULT_OK || (certificate.length() >= 3 && certificate.length() <= 0x10000));
            break;
        }
        case 14: {
            ByteArray key;
            requireCode(device.getPublicKey(index, key));
            break;
        }
        case 15: {
            int length = -1;
            const KeyErrorCode r = device.getPublicKeyLength(index, length);
            requireCode(r);
            require(r != RESULT_OK || length == 64 || length == 128 || length == 256);
            break;
        }
        case 16: {
            ByteArray record;
            const KeyErrorCode r = device.readKeyRecord(index, record);
            requireCode(r);
            if (r == RESULT_OK) {
                const auto parsed = KeyContainerRecord::parse(record);
                require(parsed.has_value() == (record.length() == kKeyRecordLength));
                require(!parsed || parsed->name.size() <= kKeyRecordLength - 3);
            }
            break;
        }
        case 17: {
            std::string label;
            const KeyErrorCode r = device.readKeyLabel(label);
            requireCode(r);
            require(r != RESULT_OK || label.size() <= kKeyLabelLength);
            break;
        }
        case 18:
        case 19: {
            static const std::int64_t kHashes[] = {kHashRaw, kHashSha1, kHashMd5, kHashSm3, kHashSha256};
            const std::int64_t hash = kHashes[in.byte() % 5];
            const Bytes message = in.take(in.byte());
            ByteArray data;
            if (hash == kHashRaw) {
                data = ByteArray(0x42, 128);
            } else if (!message.empty()) {
                data.append(message.data(), static_cast<u32>(message.size()));
            }
            ByteArray signature;
            requireCode(device.signData(data, kKeyKindRsa1024, index, hash, "", signature));
            break;
        }
        case 20: {
            static const std::int64_t kHashes[] = {kHashSha1, kHashSm3, kHashSha256, kHashMd5};
            // Up to about 1 KiB: several 240-byte pieces.
            ByteArray data(0x37, static_cast<u32>(in.byte()) * 4);
            requireCode(device.signOnKey(data, index, kHashes[in.byte() % 4]));
            break;
        }
        case 21: {
            KeyInfo info;
            checkKeyInfo(VOKTKeyCommand::getKeyInfo(&session, &info), info);
            break;
        }
        case 22: {
            // Any offset and length, including past the 16-bit file offsets and negative ones.
            const int offset = static_cast<std::int16_t>(in.byte() << 8 | in.byte()) * 2;
            const int length = static_cast<std::int16_t>(in.byte() << 8 | in.byte());
            ByteArray data("before");
            const int sw = VOKTKeyCommand::readBinary(&session, offset, length, &data);
            require(length >= 0 || (sw == kKeyBadLength && data == ByteArray("before")));
            break;
        }
        case 23: {
            const int count = static_cast<int>(in.byte()) * 3 - 16;
            ByteArray data;
            const int sw = VOKTKeyCommand::getChallenge(&session, count, &data);
            require(count >= 0 || sw == kKeyBadArgument);
            break;
        }
        case 24: {
            std::array<std::optional<ByteArray>, kKeyRecordCount> records;
            const KeyErrorCode r = device.readKeyRecords(records);
            requireCode(r);
            // A record read on its own is as long as the key's reply; none comes without success.
            for (const auto& record : records) {
                require(!record || r == RESULT_OK);
            }
            break;
        }
        default: {
            const Bytes header = in.take(in.byte() % 8);
            ByteArray h;
            if (!header.empty()) {
                h.append(header.data(), static_cast<u32>(header.size()));
            }
            const std::int32_t n = VOKTKeyDevice::derLength(h);
            require(n == 0 || (n >= 3 && n <= 0xFFFFFF + 5));
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScopedKeyTransmit fake(fakeTransmit);
    Input in{data, size};
    input = &in;
    VOKTDeviceSession session;
    prepare(session);
    VOKTKeyDevice device;
    device.setCell(&session);
    // Confirmation polls without the pause, and only a few.
    device.setConfirmPolling([](std::chrono::milliseconds) {}, 4);
    for (int round = 0; round < 6 && !in.empty(); ++round) {
        runOne(device, session, in);
    }
    input = nullptr;
    return 0;
}
