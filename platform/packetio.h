// Internal: one-packet exchanges over SOCK_SEQPACKET Unix sockets, shared by the message port and
// the app-control socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/eventloop.h"
#include "platform/messageport.h"

namespace platform::detail {

// An address from a filesystem path, or from an abstract name when abstract is set. Nothing
// when the name does not fit.
struct UnixAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
};
std::optional<UnixAddress> makeAddress(const std::string& name, bool abstract);

// A non-blocking, close-on-exec SOCK_SEQPACKET socket, or -1.
int seqpacketSocket();

// Starts a connection on a non-blocking socket. 0 when connected, else the errno (EAGAIN: the
// server's queue is full, try again).
int startConnect(int fd, const UnixAddress& address);

enum class ReadOutcome { Packet, Closed, WouldBlock, Oversized, Failed };
// Reads one packet into buffer (which it sizes); Oversized for a packet above kMaxPacket,
// whose bytes are discarded.
ReadOutcome readPacket(int fd, Bytes& buffer);

// Sends one packet (given as two parts) and reads one reply packet within the time-outs.
// pendingAddress: when set, the socket still has to connect (its queue was full at first).
SendStatus exchange(int fd,
                    const UnixAddress* pendingAddress,
                    std::span<const std::uint8_t> head,
                    std::span<const std::uint8_t> body,
                    std::chrono::milliseconds sendTimeout,
                    std::chrono::milliseconds receiveTimeout,
                    std::optional<Bytes>& reply);

// Wipes and releases a buffer that carried message bytes.
void wipe(Bytes& buffer);

// Accepts connections on a listening socket and reads one packet from each, without blocking the
// loop. A connection that delivers nothing within the stall time-out, closes first, or sends an
// oversized or empty packet is dropped. A complete packet goes to onPacket together with the
// connection, which the callback then owns.
class PacketServer {
  public:
    using PeerCheck = std::function<bool(int fd)>;
    using OnPacket = std::function<void(int fd, Bytes packet)>;

    PacketServer(EventLoop& loop, int listenFd, PeerCheck peerCheck, OnPacket onPacket);
    ~PacketServer();
    PacketServer(const PacketServer&) = delete;
    PacketServer& operator=(const PacketServer&) = delete;

    void setStallTimeout(std::chrono::milliseconds timeout) { stall_ = timeout; }

  private:
    struct Pending {
        EventLoop::Id source;
        EventLoop::Id timer;
    };
    void acceptAll();
    void onReadable(int fd);
    // Stops watching a connection still waiting for its packet (its source and its timer); false
    // when it was not waiting.
    bool forget(int fd);
    void drop(int fd);

    EventLoop& loop_;
    int listenFd_;
    EventLoop::Id listenSource_;
    EventLoop::Id retryTimer_ = 0;
    PeerCheck peerCheck_;
    OnPacket onPacket_;
    std::chrono::milliseconds stall_{2000};
    std::map<int, Pending> pending_;
    Bytes buffer_;
};

}  // namespace platform::detail
