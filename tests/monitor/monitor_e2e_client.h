// A bare client of the monitor's port for end-to-end tests: one handshake and one scrambled request
// per exchange, spoken directly on the socket.
#pragma once

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "keyaccess/portprotocol.h"
#include "tests/support/e2e_support.h"

namespace monitor_e2e {

using vokt::e2e::Bytes;

// The virtual key's entry, and the monitor's list replies with it plugged in and with no key.
inline const std::string kEntry = "3VOKT ZORV UKEY 02";
inline const std::string kOneKey = std::string(
                                       "00036864"
                                       "0001"
                                       "0019") +
                                   kEntry + '\0';
inline const std::string kNoKey = "0003686400000000";

// After a plug or unplug the monitor waits 1.0 s and scans up to four times 0.5 s apart; the bound
// leaves room for a loaded machine.
inline constexpr std::chrono::milliseconds kHotplugBound{15000};

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline std::string asText(const std::optional<Bytes>& b) {
    return b ? std::string(b->begin(), b->end()) : std::string("<no reply>");
}

class PortClient {
  public:
    explicit PortClient(std::string path) : path_(std::move(path)) {}

    std::optional<Bytes> send(std::uint32_t msgid, const Bytes& body) {
        return vokt::e2e::portExchange(path_, msgid, body);
    }

    // A handshake with fresh client bytes; the key for the next request on success.
    bool handshake() {
        u8 client[16];
        MakeHandshakeBytes(client);
        auto reply = send(kMsgHandshake, Bytes(client, client + 16));
        if (!reply || reply->size() != 24 || std::memcmp(reply->data(), "00036864", 8) != 0) {
            return false;
        }
        u32 length = 0;
        return DeriveChannelKey(reply->data() + 8, 16, client, 16, key_, &length);
    }

    Bytes scramble(const Bytes& data) const {
        Bytes out(data.size());
        u32 length = 0;
        if (!data.empty()) {
            ChannelEncrypt(data.data(), static_cast<u32>(data.size()), out.data(), &length, key_, 16);
        }
        return out;
    }

    // A request under the key of the last handshake; the reply unscrambled.
    std::optional<Bytes> scrambledRequest(std::uint32_t msgid, const Bytes& plain) {
        auto reply = send(msgid, scramble(plain));
        if (!reply) {
            return std::nullopt;
        }
        return scramble(*reply);
    }

    // Handshake and request: one whole exchange as a client makes it.
    std::optional<Bytes> request(std::uint32_t msgid, const Bytes& plain = {}) {
        if (!handshake()) {
            return std::nullopt;
        }
        return scrambledRequest(msgid, plain);
    }

    std::string list() { return asText(request(kMsgListReaders)); }

    // The handle of a successful connect, else nothing.
    std::optional<std::string> connect(const std::string& entry) {
        auto reply = request(kMsgConnect, text(entry));
        if (!reply || reply->size() != 16 || std::memcmp(reply->data(), "00036864", 8) != 0) {
            return std::nullopt;
        }
        return std::string(reply->begin() + 8, reply->end());
    }

    std::string disconnect(const std::string& handle) {
        return asText(request(kMsgDisconnect, text(handle)));
    }

    // "%08d%04d" of (handle, n), then n command bytes.
    std::optional<Bytes> transmit(const std::string& handle, const Bytes& command) {
        char header[16];
        std::snprintf(header, sizeof header, "%04d", static_cast<int>(command.size()));
        Bytes body = text(handle + header);
        body.insert(body.end(), command.begin(), command.end());
        return request(kMsgTransmit, body);
    }

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    u8 key_[16] = {};
};

}  // namespace monitor_e2e
