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

Connection::Connection(int fd, uid_t uid, pid_t pid, std::shared_ptr<ConnectionTally> tally)
    : fd_(fd), uid_(uid), pid_(pid), tally_(std::move(tally)) {}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      uid_(other.uid_),
      pid_(other.pid_),
      tally_(std::move(other.tally_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        uid_ = other.uid_;
        pid_ = other.pid_;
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
    for (EventLoop::Id timer : {retryTimer_, stallTimer_, moreTimer_}) {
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

// Connections taken per wake-up: enough to have every waiting user's in hand, few enough that
// requests are answered between batches however fast connections come.
constexpr int kAcceptBatch = 32;
// How old a count of the process's descriptors may grow: it follows what the rest of the process
// holds for good (a key's device), counted between requests.
constexpr std::chrono::seconds kCountAge{1};
constexpr std::chrono::milliseconds kAcceptRest{100};
// A user at its limit, or the server at its total, is reported once a minute at most: under a flood
// at a low limit that happens with nearly every connection.
constexpr std::chrono::minutes kLimitReports{1};
// How long a user that ran into its own limit counts as flooding.
constexpr std::chrono::seconds kFloodMemory{2};

}  // namespace

PeerLimits PacketServer::limits() {
    return budget_.fit(tally_->total).value_or(PeerLimits{0, 0, budget_.wanted().reserve});
}

void PacketServer::acceptSome() {
    if (acceptOne() && moreTimer_ == 0) {
        moreTimer_ = loop_.addTimer(std::chrono::milliseconds(0), [this] {
            moreTimer_ = 0;
            acceptMore();
        });
    }
}

void PacketServer::acceptMore() {
    budget_.refresh(tally_->total, kCountAge);
    for (int n = 1; n < kAcceptBatch && acceptOne(); ++n) {
    }
}

bool PacketServer::acceptOne() {
    const std::size_t reserve = budget_.wanted().reserve;
    std::optional<PeerLimits> fit = budget_.fit(tally_->total);
    std::size_t left = budget_.left(tally_->total);
    if (fit && budget_.tight(tally_->total)) {
        budget_.recount();
        fit = budget_.fit(tally_->total);
        left = budget_.left(tally_->total);
    }
    if (fit && reserve > 0 && left == 0 && dropSilentOfTheMost()) {
        left = 1;
    }
    if (!fit || (reserve > 0 && left == 0)) {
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
            budget_.recount();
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
    serve(fd, peer.uid, peer.pid);
    if (reserve > 0 && budget_.left(tally_->total) <= reserve && onShortage_) {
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
            budget_.recount();
            loop_.setFdEvents(listenSource_, POLLIN);
        });
    }
    if (onShortage_) {
        onShortage_();
    }
}

void PacketServer::serve(int fd, uid_t uid, pid_t pid) {
    Bytes packet;
    // A packet already there goes ahead at once only when none of the user's earlier connections
    // is still waiting: ready ones are read in the order they were taken, so a user's requests keep
    // the order they were sent in.
    const bool earlierWaits =
        std::any_of(waiting_.begin(), waiting_.end(), [uid](const Waiting& w) { return w.uid == uid; });
    switch (earlierWaits ? ReadOutcome::WouldBlock : buffer_.read(fd, packet)) {
        case ReadOutcome::Packet:
            onPacket_(Connection(fd, uid, pid, tally_), std::move(packet));
            return;
        case ReadOutcome::WouldBlock: {
            EventLoop::Id source = loop_.addFd(fd, POLLIN, [this, fd](short) { onReadable(fd); });
            waiting_.push_back(Waiting{fd, uid, pid, Clock::now(), source});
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
            const uid_t uid = it->second->uid;
            const pid_t pid = it->second->pid;
            forget(fd);
            onPacket_(Connection(fd, uid, pid, tally_), std::move(packet));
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
        // The descriptors left set the total: room comes from the user that holds the most.
        const PeerLimits& wanted = budget_.wanted();
        const bool byDescriptors = wanted.reserve > 0 && (wanted.total == 0 || limits.total < wanted.total);
        if (!totalReported_ || now - *totalReported_ >= kLimitReports) {
            totalReported_ = now;
            log::info("%zu connections held, the limit: the oldest silent ones%s are closed", limits.total,
                      byDescriptors ? " of the user that holds the most" : "");
        }
        // A user that keeps running into its own limit makes room from its own connections only:
        // however fast it connects, it cannot push out another user's connection that has not yet
        // delivered its packet.
        auto limited = atLimit_.find(uid);
        const bool flooding = limited != atLimit_.end() && now - limited->second < kFloodMemory;
        if (flooding) {
            return dropOldestSilent([uid](const Waiting& waiting) { return waiting.uid == uid; });
        }
        return byDescriptors ? dropSilentOfTheMost() : dropOldestSilent([](const Waiting&) { return true; });
    }
    return true;
}

bool PacketServer::dropSilentOfTheMost() {
    for (;;) {
        // The user that holds the most, not whoever's connection is the oldest: a flood makes room
        // from its own connections.
        std::optional<uid_t> most;
        std::size_t held = 0;
        for (const Waiting& waiting : waiting_) {
            if (const std::size_t n = tally_->of(waiting.uid); !most || n > held) {
                most = waiting.uid;
                held = n;
            }
        }
        if (!most) {
            return false;
        }
        if (dropOldestSilent([uid = *most](const Waiting& waiting) { return waiting.uid == uid; })) {
            return true;
        }
        // Each of its waiting connections had its packet by now and was taken: the next user.
    }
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
        const pid_t pid = oldest->pid;
        Bytes packet;
        if (buffer_.read(fd, packet) == ReadOutcome::Packet) {
            forget(fd);
            onPacket_(Connection(fd, uid, pid, tally_), std::move(packet));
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
