// Test helpers for the command layer: hex spelling of byte strings, and a scripted key that stands in
// for the secure channel, records every APDU the commands send and plays back the replies it is given.
#pragma once

#include <cctype>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "foundation/bytearray.h"
#include "keyaccess/keycommand.h"

namespace keycommand_test {

// "80 2A FF 9A" -> bytes; spaces are ignored.
inline ByteArray bytes(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    ByteArray out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.append(static_cast<u8>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Upper-case hex with a space between bytes, for readable failures.
inline std::string hexOf(const ByteArray& b) {
    std::string out;
    char buf[4];
    for (u32 i = 0; i < b.length(); ++i) {
        std::snprintf(buf, sizeof(buf), i == 0 ? "%02X" : " %02X", b[i]);
        out += buf;
    }
    return out;
}

// n bytes counting up from `first` (wrapping), so that pieces are told apart by content.
inline ByteArray pattern(u32 n, u8 first = 0) {
    ByteArray out;
    for (u32 i = 0; i < n; ++i) {
        out.append(static_cast<u8>(first + i));
    }
    return out;
}

// Stands in for the channel. Replies are taken in order from the script; when the script is empty,
// `respond` answers (if set), else 0x9000 without data. Like the channel, the response buffer is
// replaced only on 0x9000.
class ScriptedKey {
  public:
    struct Reply {
        int status = 0x9000;
        ByteArray data;
    };

    ScriptedKey()
        : seam_([this](VOKTDeviceSession*, const ByteArray& apdu, ByteArray& response) {
              return transmit(apdu, response);
          }) {}

    void reply(int status, const ByteArray& data = ByteArray()) { script_.push_back({status, data}); }
    void ok(const ByteArray& data = ByteArray()) { reply(0x9000, data); }
    std::function<Reply(const ByteArray& apdu)> respond;

    const std::vector<ByteArray>& sent() const { return sent_; }
    std::vector<std::string> sentHex() const {
        std::vector<std::string> out;
        for (const ByteArray& a : sent_) {
            out.push_back(hexOf(a));
        }
        return out;
    }

  private:
    int transmit(const ByteArray& apdu, ByteArray& response) {
        sent_.push_back(apdu);
        Reply r;
        if (!script_.empty()) {
            r = script_.front();
            script_.pop_front();
        } else if (respond) {
            r = respond(apdu);
        }
        if (r.status == 0x9000) {
            response = r.data;
        }
        return r.status;
    }

    std::deque<Reply> script_;
    std::vector<ByteArray> sent_;
    ScopedKeyTransmit seam_;
};

}  // namespace keycommand_test
