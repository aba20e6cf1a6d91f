// Named message ports between processes, one request and at most one reply per exchange.
//
// A local port named N is a SOCK_SEQPACKET socket at <VOKT_RUNTIME_DIR>/N (mode 0666; the server
// may check each peer and limit how many connections it holds). One exchange is one connection:
// the client sends one packet (message id as 4 bytes big-endian, then the body) and reads one
// packet, the reply. The server closing without a packet means "no reply";
// the send still succeeds then, with no reply data. An empty reply is the same as no reply.
//
// The server answers one request at a time. Its peer users take turns, one request each, so that
// however many requests one user sends the others' wait for at most one of its; a user's own
// requests are answered in the order they arrived.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/eventloop.h"

namespace platform {

namespace detail {
struct UnixAddress;
}

using Bytes = std::vector<std::uint8_t>;

// Largest packet either side accepts (message id included); a larger one is refused.
constexpr std::size_t kMaxPacket = 64 * 1024;

// The peer of an accepted connection: the process, user and group it had when it connected, and
// the connection itself for further questions (its supplementary groups).
struct Peer {
    int fd = -1;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
// Whether a peer may be served; a refused connection is closed unanswered.
using PeerCheck = std::function<bool(const Peer& peer)>;

// How many connections a server holds at once, per peer user and in all; 0 is no limit.
// With a reserve, the limits also follow the descriptors that the process really has left (its
// limit less those open): the connections never take the last `reserve` of them, which the rest of
// the process needs, as long as at least two connections (one from each of two users) and a spare
// descriptor for the next accept remain; below that the server waits for descriptors to come back.
struct PeerLimits {
    std::size_t perUser = 0;
    std::size_t total = 0;
    std::size_t reserve = 0;
};

// The socket path of a port name: <VOKT_RUNTIME_DIR>/name.
std::string portPath(const std::string& name);

// The server side: a source on an event loop.
class LocalPort {
  public:
    // Returns the reply, or nothing for "no reply"; peerUid and peerPid are the user and the process
    // that sent the request.
    using Handler = std::function<std::optional<
        Bytes>(uid_t peerUid, pid_t peerPid, std::uint32_t msgid, std::span<const std::uint8_t> body)>;

    // A connection that has not delivered its request by then is dropped.
    static constexpr std::chrono::milliseconds kDefaultStallTimeout{2000};

    // Creates the socket (and the runtime directory when missing), removing a stale socket file
    // left by a server that is gone. The socket has its mode from the start. Fails when another
    // server serves the name, the path is taken by something that is not a socket, or the runtime
    // directory is not safe for it (writable by others, sticky or not, or owned by a user other
    // than root and this process's). On failure returns nullptr and sets *error.
    static std::unique_ptr<LocalPort> create(EventLoop& loop,
                                             const std::string& name,
                                             Handler handler,
                                             std::string* error = nullptr);
    // Removes the socket file (when it is still ours) and drops pending connections.
    ~LocalPort();
    LocalPort(const LocalPort&) = delete;
    LocalPort& operator=(const LocalPort&) = delete;

    const std::string& path() const;
    void setStallTimeout(std::chrono::milliseconds timeout);
    // Checked for every connection before anything is read from it.
    void setPeerCheck(PeerCheck check);
    // Connections held at once (waiting for their packet, their turn or their reply).
    void setLimits(PeerLimits limits);
    // The limits as the descriptors left allow them now; with a reserve, a total of 0 while they
    // allow no connection at all.
    PeerLimits limits();
    // Told each time the port cannot accept for want of descriptors.
    void setOnShortage(std::function<void()> handler);

    struct Impl;

  private:
    explicit LocalPort(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The client side, as CFMessagePortSendRequest reports it.
enum class SendStatus {
    Success = 0,
    SendTimeout = -1,
    ReceiveTimeout = -2,
    IsInvalid = -3,
    TransportError = -4,
};

struct SendResult {
    SendStatus status = SendStatus::TransportError;
    std::optional<Bytes> reply;  // empty: no reply data
};

// A connection to a named server, made when the port is created; good for one request.
// Stateless and usable from any thread.
class RemotePort {
  public:
    // nullptr when no server serves the name (missing socket, nobody listening): fails at once.
    // The same, and nothing is sent, when the runtime directory is not safe (as for a server; once
    // found safe, a thread does not look again) or the server listens as a user other than root
    // and this process's (its SO_PEERCRED).
    static std::unique_ptr<RemotePort> create(const std::string& name);
    ~RemotePort();
    RemotePort(const RemotePort&) = delete;
    RemotePort& operator=(const RemotePort&) = delete;

    // True until the request has been sent (a port serves one exchange).
    bool isValid() const;

    SendResult sendRequest(std::uint32_t msgid,
                           std::span<const std::uint8_t> body,
                           std::chrono::milliseconds sendTimeout,
                           std::chrono::milliseconds receiveTimeout);

  private:
    explicit RemotePort(int fd);
    int fd_;
    std::unique_ptr<detail::UnixAddress> pending_;  // set while the server's queue was full
};

// create + sendRequest in one call; IsInvalid when no server serves the name, or none to trust.
SendResult sendRequest(const std::string& name,
                       std::uint32_t msgid,
                       std::span<const std::uint8_t> body,
                       std::chrono::milliseconds sendTimeout,
                       std::chrono::milliseconds receiveTimeout);

}  // namespace platform
