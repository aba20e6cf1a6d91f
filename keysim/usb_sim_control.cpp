/*
 * Answers one-line text requests that control a running key simulator, and serves them over a Unix
 * stream socket. SimControl::answer trims a request and dispatches it to the UsbKeyDevice or to a
 * VirtualKey button method. ControlServer keeps a non-blocking listening socket and a map from
 * each client descriptor to its unfinished bytes. The caller's loop calls addPollFds, then poll(),
 * then serve with that same vector. serve accepts new clients or reads from ready ones, and sends
 * back the handler's answer to each complete line followed by a newline.
 */
#include "keysim/usb_sim_control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "keysim/usb_device.h"
#include "keysim/virtual_key.h"

namespace keysim {

namespace {

// Strips blanks and tabs from both ends but a CR only from the end, so " plug\r" becomes "plug".
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// A stream send may take only part of the buffer, so this loops. MSG_NOSIGNAL keeps a vanished
// peer from raising SIGPIPE, and other failures drop the rest.
void sendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // the peer went away; its connection is closed on the next read
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

SimControl::SimControl(VirtualKey& key, UsbKeyDevice& device, std::uint8_t port)
    : key_(key), device_(device), port_(port) {}

// Matches are exact after trimming, so "Plug" or "plug now" get the unknown-request reply.
std::string SimControl::answer(std::string_view request) {
    const std::string_view r = trim(request);
    if (r == "plug") {
        std::string why;
        if (!device_.plug(&why)) {
            return "error " + why;
        }
        return "ok plugged devnum=" + std::to_string(device_.deviceNumber());
    }
    if (r == "unplug") {
        return device_.unplug() ? "ok unplugged" : "error not plugged in";
    }
    struct Button {
        std::string_view name;
        const char* done;
        bool (VirtualKey::*press)();
    };
    // Each entry pairs a request word, the word for its reply and the VirtualKey method to call;
    // that method returns false when nothing was pending.
    static const Button buttons[] = {
        {"confirm", "confirmed", &VirtualKey::pressConfirm},
        {"cancel", "cancelled", &VirtualKey::pressCancel},
        {"timeout", "timed-out", &VirtualKey::timeOutPending},
    };
    for (const auto& b : buttons) {
        if (r == b.name) {
            // Read before the press so the reply names the operation the press acted on, e.g. "ok
            // confirmed sign".
            const std::string operation = key_.pendingOperation();
            if (!(key_.*b.press)()) {
                return "error nothing pending";
            }
            // The key's state changed, so waiting bulk IN transfers may complete now.
            device_.retryPendingIn();
            return std::string("ok ") + b.done + " " + (operation.empty() ? "none" : operation);
        }
    }
    if (r == "status") {
        const std::string pending = key_.pendingOperation();
        return "ok plugged=" + std::string(device_.plugged() ? "1" : "0") +
               " devnum=" + std::to_string(device_.deviceNumber()) + " port=" + std::to_string(port_) +
               " pending=" + (pending.empty() ? "none" : pending) +
               " pin-tries=" + std::to_string(key_.pinTriesLeft()) +
               " must-change=" + (key_.mustChangePin() ? "1" : "0");
    }
    // The DER a host should read for the key's certificate, so that tests can compare.
    if (r.starts_with("certificate ")) {
        // 12 is the length of "certificate "; trimming again allows extra blanks before the
        // number.
        const std::string_view number = trim(r.substr(12));
        unsigned value = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        // Only a whole decimal number up to 255 is accepted, so "3x", "-1" and "256" are rejected.
        // A rejected number gets the same error as a slot without a certificate.
        const std::vector<std::uint8_t> der =
            error == std::errc() && end == number.data() + number.size() && value <= 0xFF
                ? key_.certificate(static_cast<std::uint8_t>(value))
                : std::vector<std::uint8_t>();
        if (der.empty()) {
            return "error no such certificate";
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex = "ok ";
        for (const std::uint8_t b : der) {
            // High nibble first, in lowercase: byte 0x3a becomes "3a".
            hex += kHex[b >> 4];
            hex += kHex[b & 0xF];
        }
        return hex;
    }
    if (r.empty()) {
        return "error empty request";
    }
    return "error unknown request: " + std::string(r);
}

ControlServer::ControlServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >= rather than >.
    if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
        throw std::runtime_error("control socket path is empty or too long: " + path_);
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // Non-blocking so that accept and recv never stall the poll loop.
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        throw std::runtime_error(std::string("control socket: ") + std::strerror(errno));
    }
    ::unlink(path_.c_str());
    // errno is saved before close can overwrite it.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 8) != 0) {
        const int e = errno;
        ::close(listenFd_);
        throw std::runtime_error("control socket " + path_ + ": " + std::strerror(e));
    }
}

ControlServer::~ControlServer() {
    for (const auto& [fd, pending] : clients_) {
        ::close(fd);
    }
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

void ControlServer::addPollFds(std::vector<pollfd>& fds) const {
    fds.push_back({listenFd_, POLLIN, 0});
    for (const auto& [fd, pending] : clients_) {
        fds.push_back({fd, POLLIN, 0});
    }
}

// Descriptors that are not ours are skipped. A client whose read fails or ends is closed and
// erased.
void ControlServer::serve(const std::vector<pollfd>& fds) {
    for (const auto& p : fds) {
        if (p.revents == 0) {
            continue;
        }
        if (p.fd == listenFd_) {
            accept();
            continue;
        }
        auto it = clients_.find(p.fd);
        if (it == clients_.end()) {
            continue;
        }
        if (!readFrom(p.fd, it->second)) {
            ::close(p.fd);
            clients_.erase(it);
        }
    }
}

// Drains queued connections until accept4 fails. Past kMaxClients (16), a newcomer gets one error
// line and is closed.
void ControlServer::accept() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (clients_.size() >= kMaxClients) {
            sendAll(fd, "error too many connections\n");
            ::close(fd);
            continue;
        }
        clients_.emplace(fd, std::string{});
    }
}

bool ControlServer::readFrom(int fd, std::string& pending) {
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
        // Would-block or interrupted reads keep the connection; other errors and end of stream
        // close it.
        return errno == EAGAIN || errno == EINTR;
    }
    if (n == 0) {
        return false;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    // One read may carry several requests: "plug\nstatus\n" gets two answers in order. Bytes after
    // the last newline wait.
    while ((eol = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        // An overlong complete line never reaches the handler, and its connection stays open.
        sendAll(fd, line.size() > kMaxLine ? "error request too long\n" : handler_(line) + "\n");
    }
    // An unfinished line already past 256 bytes can only grow, so the client is told and
    // disconnected.
    if (pending.size() > kMaxLine) {
        sendAll(fd, "error request too long\n");
        return false;
    }
    return true;
}

}  // namespace keysim
