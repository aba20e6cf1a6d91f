#include "platform/packetio.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/log.h"

namespace platform::detail {

namespace {

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for events on fd until deadline; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline, short* revents) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, remainingMs(deadline));
        if (n > 0) {
            *revents = p.revents;
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

// Connects, waiting in the kernel for room in the server's queue until deadline: waiting
// connections are let in one by one as the server accepts, where retrying at intervals loses the
// room to whoever connects in a tight loop. EAGAIN when the deadline passed.
int waitToConnect(int fd, const UnixAddress& address, Clock::time_point deadline) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return errno;
    }
    int err = EAGAIN;
    for (int left = remainingMs(deadline); left > 0 && err == EAGAIN; left = remainingMs(deadline)) {
        timeval wait{left / 1000, (left % 1000) * 1000};
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
            err = errno;
            break;
        }
        err = startConnect(fd, address);
    }
    fcntl(fd, F_SETFL, flags);
    return err;
}

}  // namespace

std::optional<UnixAddress> makeAddress(const std::string& name, bool abstract) {
    UnixAddress address;
    address.addr.sun_family = AF_UNIX;
    std::size_t room = sizeof(address.addr.sun_path) - 1;  // a leading NUL or a trailing one
    if (name.empty() || name.size() > room || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    char* start = address.addr.sun_path + (abstract ? 1 : 0);
    memcpy(start, name.data(), name.size());
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return address;
}

int seqpacketSocket() {
    return socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int startConnect(int fd, const UnixAddress& address) {
    for (;;) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

PacketBuffer::PacketBuffer() : room_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPacket + 1)) {}

PacketBuffer::~PacketBuffer() = default;  // every read wipes what it received

ReadOutcome PacketBuffer::read(int fd, Bytes& packet) {
    for (;;) {
        // MSG_TRUNC: the packet's real length comes back even when it did not fit.
        ssize_t n = recv(fd, room_.get(), kMaxPacket + 1, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::WouldBlock : ReadOutcome::Failed;
        }
        auto length = static_cast<std::size_t>(n);
        if (length > kMaxPacket) {
            explicit_bzero(room_.get(), kMaxPacket + 1);
            return ReadOutcome::Oversized;
        }
        packet.assign(room_.get(), room_.get() + length);
        explicit_bzero(room_.get(), length);
        return length == 0 ? ReadOutcome::Closed : ReadOutcome::Packet;
    }
}

void wipe(Bytes& buffer) {
    if (!buffer.empty()) {
        explicit_bzero(buffer.data(), buffer.size());
    }
    buffer.clear();
    buffer.shrink_to_fit();
}

SendStatus exchange(int fd,
                    const UnixAddress* pendingAddress,
                    std::span<const std::uint8_t> head,
                    std::span<const std::uint8_t> body,
                    std::chrono::milliseconds sendTimeout,
                    std::chrono::milliseconds receiveTimeout,
                    std::optional<Bytes>& reply,
                    bool (*trusted)(int fd)) {
    reply.reset();
    if (head.size() + body.size() > kMaxPacket) {
        return SendStatus::TransportError;
    }
    auto sendDeadline = Clock::now() + sendTimeout;
    short revents = 0;
    if (pendingAddress) {
        // The server's accept queue was full: wait for room until the send time-out.
        int err = waitToConnect(fd, *pendingAddress, sendDeadline);
        if (err == EAGAIN) {
            return SendStatus::SendTimeout;
        }
        if (err != 0) {
            return SendStatus::TransportError;
        }
        if (trusted && !trusted(fd)) {
            return SendStatus::IsInvalid;
        }
    }
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        if (sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return SendStatus::TransportError;
        }
        if (!waitFor(fd, POLLOUT, sendDeadline, &revents)) {
            return SendStatus::SendTimeout;
        }
    }
    auto receiveDeadline = Clock::now() + receiveTimeout;
    PacketBuffer room;
    Bytes packet;
    for (;;) {
        // The reply cannot be there before the server has read the request: wait first.
        if (!waitFor(fd, POLLIN, receiveDeadline, &revents)) {
            return SendStatus::ReceiveTimeout;
        }
        switch (room.read(fd, packet)) {
            case ReadOutcome::Packet:
                reply = std::move(packet);
                return SendStatus::Success;
            case ReadOutcome::Closed:
                return SendStatus::Success;  // the server chose not to answer
            case ReadOutcome::Oversized:
            case ReadOutcome::Failed:
                return SendStatus::TransportError;
            case ReadOutcome::WouldBlock:
                break;
        }
    }
}

ucred peerOf(int fd) {
    ucred peer{};
    peer.uid = static_cast<uid_t>(-1);
    peer.gid = static_cast<gid_t>(-1);
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        peer = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    }
    return peer;
}

std::size_t descriptorsLeft() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    const int own = dirfd(dir);
    std::size_t open = 0;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Only those below the limit take its places: one inherited above it takes none.
        if (end != entry->d_name && *end == '\0' && fd != own && static_cast<rlim_t>(fd) < limit.rlim_cur) {
            ++open;
        }
    }
    closedir(dir);
    return limit.rlim_cur > open ? static_cast<std::size_t>(limit.rlim_cur - open) : 0;
}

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
    const std::size_t room = measured_->room;
    // The reserve is kept while two connections and the spare still fit beside it; below that it
    // gives way to them, so that a low limit still serves two users.
    std::size_t total = room > limits_.reserve + 1 ? room - limits_.reserve - 1 : 0;
    total = std::max(total, std::min<std::size_t>(2, room > 0 ? room - 1 : 0));
    if (total == 0) {
        return std::nullopt;
    }
    PeerLimits fit = limits_;
    if (limits_.total == 0 || total < limits_.total) {
        fit.total = total;
        if (limits_.perUser > 0) {
            const std::size_t share = limits_.total > 0 ? total * limits_.perUser / limits_.total
                                                        : std::min(limits_.perUser, total);
            fit.perUser = std::clamp<std::size_t>(share, 1, limits_.perUser);
        }
    }
    return fit;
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
