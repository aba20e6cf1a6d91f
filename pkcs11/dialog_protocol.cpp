/*
 * Moves NUL-joined packets between the module and its helper over a SOCK_SEQPACKET socket, where
 * each send is one whole message. send builds a packet in a stack buffer and wipes it afterwards.
 * receive polls up to a deadline, then reads one packet into a Packet, which fields and verb split
 * back apart. A Packet is wiped before each receive and when it goes, since it may carry a PIN.
 */
#include "pkcs11/dialog_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace p11::dialogproto {

void Packet::wipe() {
    explicit_bzero(data_.data(), data_.size());
    size_ = 0;
}

std::vector<std::string_view> Packet::fields() const {
    std::vector<std::string_view> out;
    // An empty packet yields no fields at all, not one empty field.
    if (size_ == 0) {
        return out;
    }
    std::size_t start = 0;
    // Running to size_ inclusive closes the last field at the end: "CONFIRM\0sign" gives
    // {"CONFIRM","sign"}, and a trailing NUL gives an empty last field.
    for (std::size_t i = 0; i <= size_; ++i) {
        if (i == size_ || data_[i] == '\0') {
            out.emplace_back(data_.data() + start, i - start);
            start = i + 1;
        }
    }
    return out;
}

std::string_view Packet::verb() const {
    std::size_t end = 0;
    while (end < size_ && data_[end] != '\0') {
        ++end;
    }
    return {data_.data(), end};
}

Io send(int fd, std::initializer_list<std::string_view> fields) {
    // Built in a buffer wiped afterwards: the helper's answer carries the PIN.
    std::array<char, kMaxPacket> buffer{};
    std::size_t size = 0;
    bool first = true;
    bool fits = true;
    for (std::string_view field : fields) {
        // Each field after the first needs one NUL before it, so {"PIN","1234"} takes 3 + 1 + 4 =
        // 8 bytes.
        const std::size_t need = field.size() + (first ? 0 : 1);
        if (size + need > buffer.size()) {
            fits = false;
            break;
        }
        if (!first) {
            buffer[size++] = '\0';
        }
        field.copy(buffer.data() + size, field.size());
        size += field.size();
        first = false;
    }
    Io result = Io::Error;
    if (fits) {
        ssize_t sent;
        do {
            sent = ::send(fd, buffer.data(), size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        // A count short of the whole packet is not Ok; it stays an Error.
        if (sent == static_cast<ssize_t>(size)) {
            result = Io::Ok;
        } else if (sent < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
            result = Io::Closed;
        }
    }
    explicit_bzero(buffer.data(), buffer.size());
    return result;
}

Io receive(int fd, int timeoutMs, Packet& out) {
    out.wipe();
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so retries after EINTR or EAGAIN shrink the remaining poll wait
    // instead of restarting it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Io::Error;
        }
        if (ready == 0) {
            return Io::TimedOut;
        }
        // MSG_TRUNC makes recv report the packet's full length even past the buffer, which the
        // size check below relies on; MSG_DONTWAIT keeps a vanished readiness from blocking, and
        // its EAGAIN goes back to poll.
        const ssize_t got = ::recv(fd, out.data_.data(), out.data_.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return errno == ECONNRESET ? Io::Closed : Io::Error;
        }
        if (got == 0) {
            return Io::Closed;
        }
        if (static_cast<std::size_t>(got) > out.data_.size()) {
            out.wipe();
            return Io::Error;
        }
        out.size_ = static_cast<std::size_t>(got);
        return Io::Ok;
    }
}

int childChannel(int argc, char** argv) {
    int fd = kChildFd;
    if (argc == 3 && std::string(argv[1]) == "--fd") {
        fd = std::atoi(argv[2]);
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace p11::dialogproto
