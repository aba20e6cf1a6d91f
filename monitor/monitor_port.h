// The monitor's side of the message port: one handshake state shared by every client, the
// unscrambling of each request, the key service behind it, the scrambled reply. Every refusal is
// "no reply"; only a transmit carries a failure status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/bytearray.h"
#include "monitor/key_service.h"
#include "platform/messageport.h"

namespace platform {
class EventLoop;
}

class MonitorPortServer {
  public:
    // `channelKey`: the 16 bytes handed out by the channel-key request; must outlive the server.
    MonitorPortServer(KeyService& service, const std::uint8_t* channelKey);
    ~MonitorPortServer();
    MonitorPortServer(const MonitorPortServer&) = delete;
    MonitorPortServer& operator=(const MonitorPortServer&) = delete;

    // One message; nothing means no reply.
    std::optional<ByteArray> handle(std::uint32_t msgid, const std::uint8_t* body, std::uint32_t length);

    bool handshakeDone() const { return handshakeDone_; }

  private:
    std::optional<ByteArray> handshake(const std::uint8_t* body, std::uint32_t length);
    std::optional<ByteArray> request(std::uint32_t msgid, const ByteArray& plain);
    ByteArray scrambled(const ByteArray& plain) const;

    KeyService& service_;
    const std::uint8_t* channelKey_;
    bool handshakeDone_ = false;
    std::uint8_t sessionKey_[16] = {};
};

// The 16 random bytes made at start and handed to every client until the monitor restarts.
namespace monitor {
extern std::uint8_t _cannelKey[16];
}

// The port "VOKT_ZORV_ZADERUR_KEY" on `loop`, served by the key service to the peers that `check`
// allows, holding at most `limits` connections. False (and no port) when it cannot be made; `error`
// says why.
bool startMonitorPort(platform::EventLoop& loop,
                      platform::PeerCheck check,
                      platform::PeerLimits limits,
                      std::string* error = nullptr);
// The socket's path while the port is up.
std::string monitorPortPath();
// Told each time the port cannot accept for want of descriptors.
void onMonitorPortShortage(std::function<void()> handler);

// Connections the port may hold with `descriptors` as the process's limit: well below it, the rest
// left to the monitor's own use (USB, hot-plug, the app's launch); a quarter of them per user.
platform::PeerLimits portLimitsFor(std::uint64_t descriptors);
void stopMonitorPort();
// The port's handler.
std::optional<std::vector<std::uint8_t>> monitorPortCallback(std::uint32_t msgid,
                                                             std::span<const std::uint8_t> body);
