// Internal: one-packet exchanges over SOCK_SEQPACKET Unix sockets, shared by the message port and
// the app-control socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

// Room for one packet of up to kMaxPacket bytes, kept between reads and never zero-filled: a read
// touches only the bytes that arrive, and wipes them once they are copied out.
class PacketBuffer {
  public:
    PacketBuffer();
    ~PacketBuffer();
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    // Reads one packet from fd into `packet` (sized to it); Oversized for a packet above
    // kMaxPacket, whose bytes are discarded.
    ReadOutcome read(int fd, Bytes& packet);

  private:
    std::unique_ptr<std::uint8_t[]> room_;
};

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

// Who is at the other end of an accepted connection, as the kernel recorded it at connect time.
ucred peerOf(int fd);

// Tells, per peer user and in all, how many accepted connections are open; shared by a server and
// the connections it hands out, so that a connection closed after its server is gone is fine.
struct ConnectionTally;

// An accepted connection whose packet has arrived, counted against its peer's place until it is
// closed (on destruction). Used on its server's loop thread.
class Connection {
  public:
    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    // Takes the descriptor out of the count; the caller closes it.
    int release();

  private:
    friend class PacketServer;
    Connection(int fd, uid_t uid, std::shared_ptr<ConnectionTally> tally);
    void close();

    int fd_ = -1;
    uid_t uid_ = 0;
    std::shared_ptr<ConnectionTally> tally_;
};

// Accepts connections on a listening socket and reads one packet from each, without blocking the
// loop. A connection whose peer the check refuses is closed at once. A connection that delivers
// nothing within the stall time-out, closes first, or sends an oversized or empty packet is
// dropped. Under limits, a peer user at its limit (or the server at its total) makes room by
// dropping the oldest connection still waiting for its packet, of that user first; with none
// waiting the new connection is closed. A complete packet goes to onPacket with its connection.
class PacketServer {
  public:
    using OnPacket = std::function<void(Connection connection, Bytes packet)>;

    PacketServer(EventLoop& loop, int listenFd, PeerCheck peerCheck, OnPacket onPacket);
    ~PacketServer();
    PacketServer(const PacketServer&) = delete;
    PacketServer& operator=(const PacketServer&) = delete;

    void setStallTimeout(std::chrono::milliseconds timeout) { stall_ = timeout; }
    void setPeerCheck(PeerCheck check) { peerCheck_ = std::move(check); }
    void setLimits(PeerLimits limits) { limits_ = limits; }
    // What the server's reports call it (its socket's path).
    void setName(std::string name) { name_ = std::move(name); }
    // Told each time accepting has to pause because descriptors ran out.
    void setOnShortage(std::function<void()> handler) { onShortage_ = std::move(handler); }

  private:
    struct Waiting {
        int fd;
        uid_t uid;
        Clock::time_point since;
        EventLoop::Id source;
    };
    using WaitingList = std::list<Waiting>;

    void acceptOne();
    void pauseAccepting(int err);
    void refuse(int fd);
    // Takes the packet when it is there, else waits for it.
    void serve(int fd, uid_t uid);
    void onReadable(int fd);
    bool makeRoom(uid_t uid);
    // Stops watching a waiting connection; its peer's uid, nothing when it was not waiting.
    std::optional<uid_t> forget(int fd);
    void drop(int fd);
    void dropStalled();
    void armStallTimer();

    EventLoop& loop_;
    int listenFd_;
    EventLoop::Id listenSource_;
    EventLoop::Id retryTimer_ = 0;
    EventLoop::Id stallTimer_ = 0;
    PeerCheck peerCheck_;
    OnPacket onPacket_;
    PeerLimits limits_;
    std::string name_;
    std::function<void()> onShortage_;
    // Reported once until it clears: users and the server at a limit; descriptors running out,
    // once a minute at most.
    std::optional<Clock::time_point> shortageReported_;
    std::unordered_set<uid_t> limitedUsers_;
    bool totalLimited_ = false;
    std::chrono::milliseconds stall_{2000};
    std::shared_ptr<ConnectionTally> tally_;
    WaitingList waiting_;  // oldest first
    std::unordered_map<int, WaitingList::iterator> waitingByFd_;
    PacketBuffer buffer_;
};

}  // namespace platform::detail
