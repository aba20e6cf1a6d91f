#include "platform/packetio.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

ReadOutcome readPacket(int fd, Bytes& buffer) {
    buffer.resize(kMaxPacket + 1);
    for (;;) {
        // MSG_TRUNC: the packet's real length comes back even when it did not fit.
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            buffer.clear();
            return errno == EAGAIN || errno == EWOULDBLOCK ? ReadOutcome::WouldBlock : ReadOutcome::Failed;
        }
        if (static_cast<std::size_t>(n) > kMaxPacket) {
            wipe(buffer);
            return ReadOutcome::Oversized;
        }
        buffer.resize(static_cast<std::size_t>(n));
        return n == 0 ? ReadOutcome::Closed : ReadOutcome::Packet;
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
                    std::optional<Bytes>& reply) {
    reply.reset();
    if (head.size() + body.size() > kMaxPacket) {
        return SendStatus::TransportError;
    }
    auto sendDeadline = Clock::now() + sendTimeout;
    short revents = 0;
    if (pendingAddress) {
        // The server's accept queue was full: try again until the send time-out.
        for (;;) {
            int err = startConnect(fd, *pendingAddress);
            if (err == 0) {
                break;
            }
            if (err != EAGAIN) {
                return SendStatus::TransportError;
            }
            if (Clock::now() >= sendDeadline) {
                return SendStatus::SendTimeout;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
    Bytes buffer;
    for (;;) {
        switch (readPacket(fd, buffer)) {
            case ReadOutcome::Packet:
                reply = std::move(buffer);
                return SendStatus::Success;
            case ReadOutcome::Closed:
                return SendStatus::Success;  // the server chose not to answer
            case ReadOutcome::Oversized:
            case ReadOutcome::Failed:
                return SendStatus::TransportError;
            case ReadOutcome::WouldBlock:
                if (!waitFor(fd, POLLIN, receiveDeadline, &revents)) {
                    return SendStatus::ReceiveTimeout;
                }
                break;
        }
    }
}

PacketServer::PacketServer(EventLoop& loop, int listenFd, PeerCheck peerCheck, OnPacket onPacket)
    : loop_(loop), listenFd_(listenFd), peerCheck_(std::move(peerCheck)), onPacket_(std::move(onPacket)) {
    listenSource_ = loop_.addFd(listenFd_, POLLIN, [this](short) { acceptAll(); });
}

PacketServer::~PacketServer() {
    loop_.removeFd(listenSource_);
    if (retryTimer_) {
        loop_.cancelTimer(retryTimer_);
    }
    for (auto& [fd, pending] : pending_) {
        loop_.removeFd(pending.source);
        loop_.cancelTimer(pending.timer);
        close(fd);
    }
    wipe(buffer_);
}

void PacketServer::acceptAll() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: rest the listener a moment instead of spinning on it.
                loop_.setFdEvents(listenSource_, 0);
                retryTimer_ = loop_.addTimer(std::chrono::milliseconds(100), [this] {
                    retryTimer_ = 0;
                    loop_.setFdEvents(listenSource_, POLLIN);
                });
            }
            return;
        }
        if (peerCheck_ && !peerCheck_(fd)) {
            close(fd);
            continue;
        }
        Pending pending;
        pending.source = loop_.addFd(fd, POLLIN, [this, fd](short) { onReadable(fd); });
        pending.timer = loop_.addTimer(stall_, [this, fd] { drop(fd); });
        pending_[fd] = pending;
    }
}

void PacketServer::onReadable(int fd) {
    switch (readPacket(fd, buffer_)) {
        case ReadOutcome::WouldBlock:
            return;
        case ReadOutcome::Packet: {
            if (!forget(fd)) {
                return;
            }
            Bytes packet = std::move(buffer_);
            buffer_ = Bytes();
            onPacket_(fd, std::move(packet));
            return;
        }
        case ReadOutcome::Closed:
        case ReadOutcome::Oversized:
        case ReadOutcome::Failed:
            drop(fd);
            return;
    }
}

bool PacketServer::forget(int fd) {
    auto it = pending_.find(fd);
    if (it == pending_.end()) {
        return false;
    }
    loop_.removeFd(it->second.source);
    loop_.cancelTimer(it->second.timer);
    pending_.erase(it);
    return true;
}

void PacketServer::drop(int fd) {
    if (forget(fd)) {
        close(fd);
    }
}

}  // namespace platform::detail
