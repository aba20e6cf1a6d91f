// The monitor's side of the message port: a handshake state per client program, the unscrambling
// of each request, the key service behind it, the scrambled reply. Every refusal is "no reply"; only
// a transmit carries a failure status.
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

// A client program as the port knows it: the user and the process that connected.
struct PortClient {
    uid_t uid = 0;
    pid_t pid = 0;
};

class MonitorPortServer {
  public:
    // `channelKey`: the 16 bytes handed out by the channel-key request; must outlive the server.
    MonitorPortServer(KeyService& service, const std::uint8_t* channelKey);
    ~MonitorPortServer();
    MonitorPortServer(const MonitorPortServer&) = delete;
    MonitorPortServer& operator=(const MonitorPortServer&) = delete;

    // One message of the program `client`; nothing means no reply. A handshake is that program's
    // alone: only the same program's next request takes it, so that no other program's handshakes,
    // those of the same user included, can spoil it. The process id stands without its start time:
    // a program hands in its own handshake before each of its requests, which replaces whatever a
    // process that had the id before left, so a reused id takes over nothing.
    std::optional<ByteArray> handle(const PortClient& client,
                                    std::uint32_t msgid,
                                    const std::uint8_t* body,
                                    std::uint32_t length);

    bool handshakeDone(const PortClient& client) const;

    // Handshakes kept in force at once, per user and in all: as many as the port holds connections
    // (a program waits for its request's turn with a handshake in force). A user at its share ends
    // its own oldest; at the total, the user that holds the most ends its oldest.
    static constexpr std::size_t kMaxHandshakesPerUser = 64;
    static constexpr std::size_t kMaxHandshakes = 256;

  private:
    struct Handshake {
        PortClient client;
        std::uint8_t key[16];
    };

    std::optional<ByteArray> handshake(const PortClient& client,
                                       const std::uint8_t* body,
                                       std::uint32_t length);
    std::optional<ByteArray> request(std::uint32_t msgid, const ByteArray& plain, const std::uint8_t* key);
    ByteArray scrambled(const ByteArray& plain, const std::uint8_t* key) const;
    // Ends the program's handshake; true when one was in force, its key then in `key`.
    bool take(const PortClient& client, std::uint8_t* key);
    // Room for one more handshake of `uid`, within its share and the total.
    void makeRoom(uid_t uid);
    // Ends the oldest handshake of `uid`.
    void endOldest(uid_t uid);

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
// The port's handler: a message of the process `pid` of the user `uid`.
std::optional<std::vector<std::uint8_t>> monitorPortCallback(uid_t uid,
                                                             pid_t pid,
                                                             std::uint32_t msgid,
                                                             std::span<const std::uint8_t> body);
