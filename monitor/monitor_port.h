// The monitor's side of the message port: a handshake state per client user, the unscrambling of
// each request, the key service behind it, the scrambled reply. Every refusal is "no reply"; only a
// transmit carries a failure status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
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

    // One message of the user `client`; nothing means no reply. A handshake is that user's alone:
    // only the same user's next request takes it, so that no one else's handshakes can spoil it.
    std::optional<ByteArray> handle(uid_t client,
                                    std::uint32_t msgid,
                                    const std::uint8_t* body,
                                    std::uint32_t length);

    bool handshakeDone(uid_t client) const;

    // Users whose handshakes are kept in force at once; a new one beyond them ends the oldest.
    static constexpr std::size_t kMaxHandshakes = 64;

  private:
    struct Handshake {
        uid_t client;
        std::uint8_t key[16];
    };

    std::optional<ByteArray> handshake(uid_t client, const std::uint8_t* body, std::uint32_t length);
    std::optional<ByteArray> request(std::uint32_t msgid, const ByteArray& plain, const std::uint8_t* key);
    ByteArray scrambled(const ByteArray& plain, const std::uint8_t* key) const;
    // Ends the user's handshake; true when one was in force, its key then in `key`.
    bool take(uid_t client, std::uint8_t* key);

    KeyService& service_;
    const std::uint8_t* channelKey_;
    std::deque<Handshake> handshakes_;  // in force, oldest first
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

// Connections the port may hold: at most 256, a quarter of them per user, and never the last few
// descriptors below the process's limit, which the monitor's own work needs (USB, hot-plug, the
// app's launch): the connections follow the descriptors really left, whatever the limit.
platform::PeerLimits portLimits();
// The port's limits as the descriptors left allow them now.
platform::PeerLimits monitorPortLimits();
void stopMonitorPort();
// The port's handler: a message of the user `client`.
std::optional<std::vector<std::uint8_t>> monitorPortCallback(uid_t client,
                                                             std::uint32_t msgid,
                                                             std::span<const std::uint8_t> body);
