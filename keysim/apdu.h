// Command and response APDUs as the key sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace keysim {

namespace sw {
inline constexpr std::uint16_t kOk = 0x9000;
inline constexpr std::uint16_t kWaitConfirm = 0x6F00;
inline constexpr std::uint16_t kWrongLength = 0x6700;
inline constexpr std::uint16_t kSecurityNotSatisfied = 0x6982;
inline constexpr std::uint16_t kPinBlocked = 0x6983;
inline constexpr std::uint16_t kConditionsNotSatisfied = 0x6985;
inline constexpr std::uint16_t kNoCurrentFile = 0x6986;
inline constexpr std::uint16_t kTimedOut = 0x6987;
inline constexpr std::uint16_t kBadSecureData = 0x6988;
inline constexpr std::uint16_t kWrongData = 0x6A80;
inline constexpr std::uint16_t kFileNotFound = 0x6A82;
inline constexpr std::uint16_t kNoSpace = 0x6A84;
inline constexpr std::uint16_t kBadP1P2 = 0x6A86;
inline constexpr std::uint16_t kCancelled = 0x6A87;
inline constexpr std::uint16_t kNotFound = 0x6A88;
inline constexpr std::uint16_t kWrongOffset = 0x6B00;
inline constexpr std::uint16_t kUnknownInstruction = 0x6D00;
inline constexpr std::uint16_t kUnknownClass = 0x6E00;
inline constexpr std::uint16_t kWrongPin = 0x63C0;  // plus the tries left
}  // namespace sw

struct Apdu {
    std::uint8_t cla = 0;
    std::uint8_t ins = 0;
    std::uint8_t p1 = 0;
    std::uint8_t p2 = 0;
    std::vector<std::uint8_t> data;
    // Le as sent (0 stands for 256); empty when the command carries none. A 5-byte command carries its
    // fifth byte here.
    std::optional<unsigned> le;

    // Short and extended forms; empty when the length fields do not match the bytes.
    static std::optional<Apdu> parse(std::span<const std::uint8_t> bytes) {
        if (bytes.size() < 4) {
            return std::nullopt;
        }
        Apdu a;
        a.cla = bytes[0];
        a.ins = bytes[1];
        a.p1 = bytes[2];
        a.p2 = bytes[3];
        const auto body = bytes.subspan(4);
        if (body.empty()) {
            return a;
        }
        if (body.size() == 1) {
            a.le = body[0];
            return a;
        }
        std::size_t lc = body[0];
        std::size_t at = 1;
        if (lc == 0 && body.size() >= 3) {
            lc = static_cast<std::size_t>(body[1]) << 8 | body[2];
            at = 3;
            if (body.size() == 3) {  // extended Le only
                a.le = static_cast<unsigned>(lc);
                return a;
            }
        }
        if (body.size() < at + lc) {
            return std::nullopt;
        }
        a.data.assign(body.begin() + static_cast<std::ptrdiff_t>(at),
                      body.begin() + static_cast<std::ptrdiff_t>(at + lc));
        const std::size_t rest = body.size() - at - lc;
        if (rest == 1) {
            a.le = body.back();
        } else if (rest != 0) {
            return std::nullopt;
        }
        return a;
    }
};

struct Response {
    std::vector<std::uint8_t> data;
    std::uint16_t sw = sw::kOk;

    static Response status(std::uint16_t word) { return Response{{}, word}; }
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out = data;
        out.push_back(static_cast<std::uint8_t>(sw >> 8));
        out.push_back(static_cast<std::uint8_t>(sw & 0xFF));
        return out;
    }
};

}  // namespace keysim
