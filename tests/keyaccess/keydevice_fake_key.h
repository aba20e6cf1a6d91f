// A scripted key behind the key commands' transmit seam, for the facade's unit tests: it records every
// APDU and answers by the command's first four bytes, or serves small transparent files for SELECT
// and READ BINARY / UPDATE BINARY the way the key does (short reads at the end of a file).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "foundation/bytearray.h"
#include "keyaccess/devicesession.h"
#include "keyaccess/keycommand.h"

namespace keydevice_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes bytes(const ByteArray& b) {
    return Bytes(b.data(), b.data() + b.length());
}

inline ByteArray array(const Bytes& b) {
    return ByteArray(b.data(), static_cast<std::uint32_t>(b.size()));
}

struct Reply {
    Bytes data;
    int sw = 0x9000;
};

class FakeKey {
  public:
    using Header = std::array<std::uint8_t, 4>;

    FakeKey()
        : seam_([this](VOKTDeviceSession*, const ByteArray& apdu, ByteArray& response) {
              return transmit(apdu, response);
          }) {
        // A PIN block needs a 128-byte key modulus in the session; any odd one serves here.
        session.setPublicKeyModulus(ByteArray(u8{0xFF}, 128));
    }

    // Answers for a command header, one per call; the last one is repeated.
    void script(const std::string& header, std::vector<Reply> replies) {
        const Bytes h = hex(header);
        auto& queue = scripts_[Header{h[0], h[1], h[2], h[3]}];
        queue.assign(replies.begin(), replies.end());
    }
    void file(std::uint16_t fid, Bytes content) { files_[fid] = std::move(content); }
    const Bytes& fileContent(std::uint16_t fid) { return files_[fid]; }

    // Every APDU sent, in order.
    std::vector<Bytes> sent;
    // The APDUs sent whose first bytes are `prefix` (hex).
    std::vector<Bytes> sentWith(const std::string& prefix) const {
        const Bytes p = hex(prefix);
        std::vector<Bytes> out;
        for (const Bytes& a : sent) {
            if (a.size() >= p.size() && std::equal(p.begin(), p.end(), a.begin())) {
                out.push_back(a);
            }
        }
        return out;
    }

    VOKTDeviceSession session;

  private:
    int transmit(const ByteArray& apdu, ByteArray& response) {
        const Bytes a = bytes(apdu);
        sent.push_back(a);
        if (a.size() < 4) {
            return 0x6700;
        }
        Reply r = answer(a);
        if (r.sw == 0x9000) {
            response = array(r.data);
        }
        return r.sw;
    }

    Reply answer(const Bytes& a) {
        auto it = scripts_.find(Header{a[0], a[1], a[2], a[3]});
        if (it != scripts_.end() && !it->second.empty()) {
            Reply r = it->second.front();
            if (it->second.size() > 1) {
                it->second.pop_front();
            }
            return r;
        }
        if (a[0] == 0x00 && a[1] == 0xA4 && a.size() == 7) {
            const auto fid = static_cast<std::uint16_t>(a[5] << 8 | a[6]);
            if (files_.count(fid) == 0) {
                return {{}, 0x6A82};
            }
            selected_ = fid;
            return {};
        }
        if (a[0] == 0x00 && (a[1] == 0xB0 || a[1] == 0xD6)) {
            if (files_.count(selected_) == 0) {
                return {{}, 0x6986};
            }
            Bytes& f = files_[selected_];
            const std::size_t offset = static_cast<std::size_t>(a[2]) << 8 | a[3];
            if (offset >= f.size()) {
                return {{}, 0x6B00};
            }
            if (a[1] == 0xD6) {
                const Bytes data(a.begin() + 5, a.end());
                if (offset + data.size() > f.size()) {
                    return {{}, 0x6B00};
                }
                std::copy(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(offset));
                return {};
            }
            std::size_t le = a.size() > 4 ? a[4] : 0;
            if (a.size() == 7 && a[4] == 0) {
                le = static_cast<std::size_t>(a[5]) << 8 | a[6];
            }
            const std::size_t n = std::min(le == 0 ? 256 : le, f.size() - offset);
            return {Bytes(f.begin() + static_cast<std::ptrdiff_t>(offset),
                          f.begin() + static_cast<std::ptrdiff_t>(offset + n))};
        }
        return {{}, 0x6D00};
    }

    std::map<Header, std::deque<Reply>> scripts_;
    std::map<std::uint16_t, Bytes> files_;
    std::uint16_t selected_ = 0;
    ScopedKeyTransmit seam_;
};

}  // namespace keydevice_test
