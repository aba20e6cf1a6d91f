/*
 * Carries out the client's side of one-packet exchanges over SOCK_SEQPACKET sockets: a socket is
 * connected to a path, the two-part request goes out as a single packet, and one reply packet is
 * read back, all within deadlines measured on Clock. When the server's accept queue was full, the
 * connection is finished later, by blocking in the kernel until the send deadline. PacketBuffer
 * receives every packet and wipes each byte it took in. The peer's user comes from SO_PEERCRED,
 * and a server unlinks its socket only while the path still names the file it made.
 */
#include "platform/packetio.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::detail {

namespace {

// Rounds up, so a deadline 0.3 ms away gives 1 ms instead of 0, which poll treats as "do not
// wait". A passed deadline gives 0, and the cap keeps the value inside an int.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for events on fd until deadline; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline, short* revents) {
    for (;;) {
        pollfd p{fd, events, 0};
        // Once the deadline has passed, poll returns at once with 0, so the loop cannot spin past
        // it.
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
    // The socket blocks here so that connect queues in the kernel, bounded by SO_SNDTIMEO. The old
    // flags are put back on every path that follows.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return errno;
    }
    int err = EAGAIN;
    for (int left = remainingMs(deadline); left > 0 && err == EAGAIN; left = remainingMs(deadline)) {
        // The time left is split into seconds and microseconds: 2500 ms left becomes {2, 500000}.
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

std::optional<UnixAddress> makeAddress(const std::string& path) {
    UnixAddress address;
    address.addr.sun_family = AF_UNIX;
    // One byte of sun_path is kept for the NUL. A path holding a NUL is refused, since the kernel
    // would cut the name at it.
    std::size_t room = sizeof(address.addr.sun_path) - 1;  // the trailing NUL
    if (path.empty() || path.size() > room || path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    memcpy(address.addr.sun_path, path.data(), path.size());
    address.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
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

// One byte more than kMaxPacket, so a packet of kMaxPacket + 1 bytes still reports its length and
// is counted as too large.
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
            // The part that was received filled the whole buffer, so all of it is wiped.
            explicit_bzero(room_.get(), kMaxPacket + 1);
            return ReadOutcome::Oversized;
        }
        packet.assign(room_.get(), room_.get() + length);
        explicit_bzero(room_.get(), length);
        // A zero-length read is how the peer's close shows up on SOCK_SEQPACKET, and an empty
        // packet reads the same way.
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
    // The whole packet is checked before connecting, so an oversized request sends nothing.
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
        // This check covers only a late connect. A connect that succeeded at once was already
        // checked by the caller (RemotePort::create).
        if (trusted && !trusted(fd)) {
            return SendStatus::IsInvalid;
        }
    }
    // iovec takes non-const pointers, but sendmsg only reads them. The two parts leave as one
    // packet.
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
        // POLLERR or POLLHUP also wake this wait. The next sendmsg then fails and returns
        // TransportError.
        if (!waitFor(fd, POLLOUT, sendDeadline, &revents)) {
            return SendStatus::SendTimeout;
        }
    }
    // The receive time-out starts only once the request has been sent.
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
                // A wake-up with nothing to read leads back to waiting, against the same deadline.
                break;
        }
    }
}

ucred peerOf(int fd) {
    ucred peer{};
    // If getsockopt fails, uid stays at -1 and is never taken for root.
    peer.uid = static_cast<uid_t>(-1);
    peer.gid = static_cast<gid_t>(-1);
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        peer = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    }
    return peer;
}

bool peerIsRootOrSelf(int fd) {
    const uid_t uid = peerOf(fd).uid;
    return uid == 0 || uid == geteuid();
}

void removeOwnSocket(const std::string& path, const FileId& made) {
    // The socket is unlinked only while the path still names the file this server made. Inode 0
    // means none was made.
    if (made.inode != 0 && namesFile(path, made)) {
        unlink(path.c_str());
    }
}

}  // namespace platform::detail
