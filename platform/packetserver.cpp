#include "platform/packetserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/descriptorbudget.h"
#include "platform/log.h"

namespace platform::detail {

struct ConnectionTally {
    std::unordered_map<uid_t, std::size_t> perUser;
    std::size_t total = 0;

    void add(uid_t uid) {
        ++perUser[uid];
        ++total;
    }
    void remove(uid_t uid) {
        auto it = perUser.find(uid);
        if (it != perUser.end() && --it->second == 0) {
            perUser.erase(it);
        }
        --total;
    }
    std::size_t of(uid_t uid) const {
        auto it = perUser.find(uid);
        return it == perUser.end() ? 0 : it->second;
    }
};

Connection::Connection(int fd, uid_t uid, std::shared_ptr<ConnectionTally> tally)
    : fd_(fd), uid_(uid), tally_(std::move(tally)) {}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), uid_(other.uid_), tally_(std::move(other.tally_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        uid_ = other.uid_;
        tally_ = std::move(other.tally_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

int Connection::release() {
    if (fd_ >= 0 && tally_) {
        tally_->remove(uid_);
    }
    tally_.reset();
    return std::exchange(fd_, -1);
}

void Connection::close() {
    int fd = release();
    if (fd >= 0) {
        ::close(fd);
    }
}

PacketServer::PacketServer(EventLoop& loop, int listenFd, PeerCheck peerCheck, OnPacket onPacket)
    : loop_(loop),
      listenFd_(listenFd),
      peerCheck_(std::move(peerCheck)),
      onPacket_(std::move(onPacket)),
      tally_(std::make_shared<ConnectionTally>()) {
    listenSource_ = loop_.addFd(listenFd_, POLLIN, [this](short) { acceptSome(); });
}

PacketServer::~PacketServer() {
    loop_.removeFd(listenSource_);
    for (EventLoop::Id timer : {retryTimer_, stallTimer_}) {
        if (timer) {
            loop_.cancelTimer(timer);
        }
    }
    for (const Waiting& waiting : waiting_) {
        loop_.removeFd(waiting.source);
        close(waiting.fd);
        tally_->remove(waiting.uid);
    }
}

namespace {

// Connections accepted per wake-up: enough to have every waiting user's in hand, few enough that
// requests are answered between batches however fast connections come.
constexpr int kAcceptBatch = 32;
// How long a count of the process's descriptors is taken as it stands.
constexpr std::chrono::milliseconds kMeasureAge{100};
constexpr std::chrono::milliseconds kAcceptRest{100};
// A user at its limit, or the server at its total, is reported once a minute at most: under a flood
// at a low limit that happens with nearly every connection.
constexpr std::chrono::minutes kLimitReports{1};
// How long a user that ran into its own limit counts as flooding.
constexpr std::chrono::seconds kFloodMemory{2};

}  // namespace

std::optional<PeerLimits> PacketServer::budget() {
    if (limits_.reserve == 0) {
        return limits_;
    }
    const auto now = Clock::now();
    if (!measured_ || now - measured_->at >= kMeasureAge) {
        measured_ = Measure{now, descriptorsLeft() + tally_->total};
    }
    return limitsWithin(limits_, measured_->room);
}

PeerLimits PacketServer::limits() {
    return budget().value_or(PeerLimits{0, 0, limits_.reserve});
}

void PacketServer::acceptSome() {
    for (int n = 0; n < kAcceptBatch && acceptOne(); ++n) {
    }
}

bool PacketServer::acceptOne() {
    std::optional<PeerLimits> fit = budget();
    std::size_t left = measured_ && measured_->room > tally_->total ? measured_->room - tally_->total : 0;
    if (fit && limits_.reserve > 0 && left <= limits_.reserve + 1) {
        // What the rest of the process took since the last count would come out of the spare for
        // this accept: counted afresh when it is that tight.
        measured_.reset();
        fit = budget();
        left = measured_->room > tally_->total ? measured_->room - tally_->total : 0;
    }
    if (fit && limits_.reserve > 0 && left == 0 && !waiting_.empty()) {
        drop(waiting_.front().fd);  // the spare, from the oldest silent connection
        left = 1;
    }
    if (!fit || (limits_.reserve > 0 && left == 0)) {
        waitForDescriptors(left);
        return false;
    }
    int fd;
    for (;;) {
        fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            break;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
            continue;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            measured_.reset();
            pauseAccepting(errno);
        }
        return false;
    }
    ucred peer = peerOf(fd);
    if ((peerCheck_ && !peerCheck_(Peer{fd, peer.pid, peer.uid, peer.gid})) || !makeRoom(peer.uid, *fit)) {
        refuse(fd);
        return true;
    }
    log::detail("connection from uid %u (pid %d)", static_cast<unsigned>(peer.uid),
                static_cast<int>(peer.pid));
    tally_->add(peer.uid);
    serve(fd, peer.uid);
    if (limits_.reserve > 0 && measured_ && measured_->room <= tally_->total + limits_.reserve &&
        onShortage_) {
        onShortage_();  // the connections live on the rest of the process's reserve
    }
    return true;
}

void PacketServer::refuse(int fd) {
    // A packet left unread would make the close a reset; read away, it is an ordinary "no reply".
    [[maybe_unused]] ssize_t n = recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC);
    close(fd);
}

void PacketServer::pauseAccepting(int err) {
    // Reported once a minute at most: a shortage comes and goes with every connection closed.
    auto now = Clock::now();
    if (!shortageReported_ || now - *shortageReported_ >= std::chrono::minutes(1)) {
        shortageReported_ = now;
        log::info("cannot accept connections on %s: %s; trying again every 0.1 s",
                  log::printable(name_, 200).c_str(), std::strerror(err));
    }
    restAccepting();
}

void PacketServer::waitForDescriptors(std::size_t left) {
    auto now = Clock::now();
    if (!budgetReported_ || now - *budgetReported_ >= std::chrono::minutes(1)) {
        budgetReported_ = now;
        log::info("descriptors nearly used up (%zu left): %s takes no connection; looking again every 0.1 s",
                  left, log::printable(name_, 200).c_str());
    }
    restAccepting();
}

void PacketServer::restAccepting() {
    // The listener rests a moment instead of spinning on it.
    loop_.setFdEvents(listenSource_, 0);
    if (retryTimer_ == 0) {
        retryTimer_ = loop_.addTimer(kAcceptRest, [this] {
            retryTimer_ = 0;
            measured_.reset();
            loop_.setFdEvents(listenSource_, POLLIN);
        });
    }
    if (onShortage_) {
        onShortage_();
    }
}

void PacketServer::serve(int fd, uid_t uid) {
    Bytes packet;
    // A packet already there goes ahead at once only when none of the user's earlier connections
    // is still waiting: ready ones are read in the order they were taken, so a user's requests keep
    // the order they were sent in.
    const bool earlierWaits =
        std::any_of(waiting_.begin(), waiting_.end(), [uid](const Waiting& w) { return w.uid == uid; });
    switch (earlierWaits ? ReadOutcome::WouldBlock : buffer_.read(fd, packet)) {
        case ReadOutcome::Packet:
            onPacket_(Connection(fd, uid, tally_), std::move(packet));
            return;
        case ReadOutcome::WouldBlock: {
            EventLoop::Id source = loop_.addFd(fd, POLLIN, [this, fd](short) { onReadable(fd); });
            waiting_.push_back(Waiting{fd, uid, Clock::now(), source});
            waitingByFd_[fd] = std::prev(waiting_.end());
            armStallTimer();
            return;
        }
        case ReadOutcome::Closed:
        case ReadOutcome::Oversized:
        case ReadOutcome::Failed:
            close(fd);
            tally_->remove(uid);
            return;
    }
}

void PacketServer::onReadable(int fd) {
    auto it = waitingByFd_.find(fd);
    if (it == waitingByFd_.end()) {
        return;
    }
    Bytes packet;
    switch (buffer_.read(fd, packet)) {
        case ReadOutcome::WouldBlock:
            return;
        case ReadOutcome::Packet: {
            uid_t uid = it->second->uid;
            forget(fd);
            onPacket_(Connection(fd, uid, tally_), std::move(packet));
            return;
        }
        case ReadOutcome::Closed:
        case ReadOutcome::Oversized:
        case ReadOutcome::Failed:
            drop(fd);
            return;
    }
}

bool PacketServer::makeRoom(uid_t uid, const PeerLimits& limits) {
    const auto now = Clock::now();
    if (limits.perUser > 0 && tally_->of(uid) >= limits.perUser) {
        if (atLimit_.size() >= 64) {
            atLimit_.clear();  // bounded: forgotten, a user takes the others' room once more
        }
        atLimit_[uid] = now;
        if (limitedUsers_.size() >= 64) {
            limitedUsers_.clear();  // bounded: a user may be reported once more
        }
        auto reported = limitedUsers_.find(uid);
        if (reported == limitedUsers_.end() || now - reported->second >= kLimitReports) {
            limitedUsers_[uid] = now;
            log::info("uid %u holds %zu connections, its limit: its oldest silent ones are closed",
                      static_cast<unsigned>(uid), limits.perUser);
        }
        if (!dropOldestSilent([uid](const Waiting& waiting) { return waiting.uid == uid; })) {
            return false;
        }
    }
    if (limits.total > 0 && tally_->total >= limits.total) {
        if (!totalReported_ || now - *totalReported_ >= kLimitReports) {
            totalReported_ = now;
            log::info("%zu connections held, the limit: the oldest silent ones are closed", limits.total);
        }
        // A user that keeps running into its own limit makes room from its own connections only:
        // however fast it connects, it cannot push out another user's connection that has not yet
        // delivered its packet.
        auto limited = atLimit_.find(uid);
        const bool flooding = limited != atLimit_.end() && now - limited->second < kFloodMemory;
        if (!dropOldestSilent(
                [uid, flooding](const Waiting& waiting) { return !flooding || waiting.uid == uid; })) {
            return false;
        }
    }
    return true;
}

bool PacketServer::dropOldestSilent(const std::function<bool(const Waiting&)>& pick) {
    for (;;) {
        auto oldest = std::find_if(waiting_.begin(), waiting_.end(), pick);
        if (oldest == waiting_.end()) {
            return false;
        }
        // A packet that came since the last pass of the loop is not silence: it is taken, and the
        // next one is looked at.
        const int fd = oldest->fd;
        const uid_t uid = oldest->uid;
        Bytes packet;
        if (buffer_.read(fd, packet) == ReadOutcome::Packet) {
            forget(fd);
            onPacket_(Connection(fd, uid, tally_), std::move(packet));
            continue;
        }
        drop(fd);
        return true;
    }
}

std::optional<uid_t> PacketServer::forget(int fd) {
    auto it = waitingByFd_.find(fd);
    if (it == waitingByFd_.end()) {
        return std::nullopt;
    }
    uid_t uid = it->second->uid;
    loop_.removeFd(it->second->source);
    waiting_.erase(it->second);
    waitingByFd_.erase(it);
    return uid;
}

void PacketServer::drop(int fd) {
    if (auto uid = forget(fd)) {
        close(fd);
        tally_->remove(*uid);
    }
}

void PacketServer::armStallTimer() {
    if (stallTimer_ != 0 || waiting_.empty()) {
        return;
    }
    auto due = waiting_.front().since + stall_;
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    stallTimer_ = loop_.addTimer(std::max(delay, std::chrono::milliseconds(0)), [this] {
        stallTimer_ = 0;
        dropStalled();
        armStallTimer();
    });
}

void PacketServer::dropStalled() {
    auto now = Clock::now();
    while (!waiting_.empty() && waiting_.front().since + stall_ <= now) {
        drop(waiting_.front().fd);
    }
}

}  // namespace platform::detail
