// Internal: the server's side of one-packet exchanges: admitting connections under per-user and
// total limits, making room, and reading each connection's one packet without blocking the loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/descriptorbudget.h"
#include "platform/eventloop.h"
#include "platform/messageport.h"
#include "platform/packetio.h"

namespace platform::detail {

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
    uid_t uid() const { return uid_; }
    // The process that connected, as the kernel recorded it then.
    pid_t pid() const { return pid_; }
    // Takes the descriptor out of the count; the caller closes it.
    int release();

  private:
    friend class PacketServer;
    Connection(int fd, uid_t uid, pid_t pid, std::shared_ptr<ConnectionTally> tally);
    void close();

    int fd_ = -1;
    uid_t uid_ = 0;
    pid_t pid_ = 0;
    std::shared_ptr<ConnectionTally> tally_;
};

// Accepts connections on a listening socket and reads one packet from each, without blocking the
// loop. A connection whose peer the check refuses is closed at once. A connection that delivers
// nothing within the stall time-out, closes first, or sends an oversized or empty packet is
// dropped. Under limits, a peer user at its limit (or the server at its total) makes room by
// dropping the oldest connection still waiting for its packet, of that user first (of that user
// only, while it keeps running into its own limit); with none waiting the new connection is closed.
// At the descriptor limit (the descriptors left set the total, or none is left for the next accept)
// room comes from the silent connections of the user that holds the most instead. Making room never
// closes a connection whose packet has come: the packet is taken.
// A complete packet goes to onPacket with its connection.
// A wake-up takes one connection at once; the rest of what has queued up (a bounded number) is
// taken by a timer due at once, after the timers due before it: a request that came alone is
// answered without waiting for a look at an empty queue, and every user's connections are in hand
// before the turn after it is taken.
class PacketServer {
  public:
    using OnPacket = std::function<void(Connection connection, Bytes packet)>;

    PacketServer(EventLoop& loop, int listenFd, PeerCheck peerCheck, OnPacket onPacket);
    ~PacketServer();
    PacketServer(const PacketServer&) = delete;
    PacketServer& operator=(const PacketServer&) = delete;

    void setStallTimeout(std::chrono::milliseconds timeout) { stall_ = timeout; }
    void setPeerCheck(PeerCheck check) { peerCheck_ = std::move(check); }
    void setLimits(PeerLimits limits) { budget_.setLimits(limits); }
    // The limits as the descriptors left allow them now (see PeerLimits); with a reserve, a total
    // of 0 while they allow no connection at all.
    PeerLimits limits();
    // What the server's reports call it (its socket's path).
    void setName(std::string name) { name_ = std::move(name); }
    // Told each time accepting has to pause because descriptors ran out.
    void setOnShortage(std::function<void()> handler) { onShortage_ = std::move(handler); }

  private:
    struct Waiting {
        int fd;
        uid_t uid;
        pid_t pid;
        Clock::time_point since;
        EventLoop::Id source;
    };
    using WaitingList = std::list<Waiting>;

    void acceptSome();
    // The rest of a wake-up's queue.
    void acceptMore();
    // False when there was nothing more to accept, or no room for it.
    bool acceptOne();
    void pauseAccepting(int err);
    // Accepting rests while the descriptors left cannot take a connection.
    void waitForDescriptors(std::size_t left);
    void restAccepting();
    void refuse(int fd);
    // Takes the packet when it is there, else waits for it.
    void serve(int fd, uid_t uid, pid_t pid);
    void onReadable(int fd);
    bool makeRoom(uid_t uid, const PeerLimits& limits);
    // Closes the oldest silent connection of the user that holds the most connections; false when
    // no connection is silent.
    bool dropSilentOfTheMost();
    // Closes the oldest waiting connection that `pick` accepts and that is still silent; false
    // when there is none.
    bool dropOldestSilent(const std::function<bool(const Waiting&)>& pick);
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
    EventLoop::Id moreTimer_ = 0;
    PeerCheck peerCheck_;
    OnPacket onPacket_;
    DescriptorBudget budget_;
    std::string name_;
    std::function<void()> onShortage_;
    // Reported once a minute at most: users and the server at a limit, descriptors running out.
    std::optional<Clock::time_point> shortageReported_;
    std::optional<Clock::time_point> budgetReported_;
    std::unordered_map<uid_t, Clock::time_point> limitedUsers_;
    // When each user last ran into its own limit.
    std::unordered_map<uid_t, Clock::time_point> atLimit_;
    std::optional<Clock::time_point> totalReported_;
    std::chrono::milliseconds stall_{2000};
    std::shared_ptr<ConnectionTally> tally_;
    WaitingList waiting_;  // oldest first
    std::unordered_map<int, WaitingList::iterator> waitingByFd_;
    PacketBuffer buffer_;
};

}  // namespace platform::detail
