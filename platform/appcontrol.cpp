#include "platform/appcontrol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/eventloop.h"
#include "platform/packetio.h"
#include "platform/packetserver.h"

namespace platform {

bool peerAllowed(uid_t peerUid, uid_t ownUid) {
    return peerUid == 0 || peerUid == ownUid;
}

namespace {

// The connected socket of the app, or -1. *queueFull: the app listens but its queue is full.
int connectApp(const std::string& bundleId, std::optional<detail::UnixAddress>& address, bool* queueFull) {
    *queueFull = false;
    address = detail::makeAddress(bundleId, true);
    if (!address) {
        return -1;
    }
    int fd = detail::seqpacketSocket();
    if (fd < 0) {
        return -1;
    }
    int err = detail::startConnect(fd, *address);
    if (err == EAGAIN) {
        *queueFull = true;
        return fd;
    }
    if (err != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool peerCredentialsAllowed(const Peer& peer) {
    return peerAllowed(peer.uid, geteuid());
}

}  // namespace

bool isAppRunning(const std::string& bundleId) {
    std::optional<detail::UnixAddress> address;
    bool queueFull = false;
    int fd = connectApp(bundleId, address, &queueFull);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

bool sendAppCommand(const std::string& bundleId,
                    const std::string& command,
                    std::chrono::milliseconds timeout) {
    std::optional<detail::UnixAddress> address;
    bool queueFull = false;
    int fd = connectApp(bundleId, address, &queueFull);
    if (fd < 0) {
        return false;
    }
    std::optional<Bytes> reply;
    auto text = std::span(reinterpret_cast<const std::uint8_t*>(command.data()), command.size());
    SendStatus status =
        detail::exchange(fd, queueFull ? &*address : nullptr, {}, text, timeout, timeout, reply);
    close(fd);
    return status == SendStatus::Success && reply.has_value();
}

AppReply& AppReply::operator=(AppReply&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

AppReply::~AppReply() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void AppReply::answer(const std::string& text) {
    if (fd_ < 0) {
        return;
    }
    std::string packet = text.empty() ? std::string("ok") : text;
    [[maybe_unused]] ssize_t n = send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd_);
    fd_ = -1;
}

struct AppCommandListener::Impl {
    Handler handler;
    int listenFd = -1;
    EventLoop loop;
    std::unique_ptr<detail::PacketServer> server;
    std::thread thread;

    ~Impl() {
        if (thread.joinable()) {
            loop.stop();
            thread.join();
        }
        server.reset();
        if (listenFd >= 0) {
            close(listenFd);
        }
    }
};

AppCommandListener::AppCommandListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppCommandListener::~AppCommandListener() = default;

std::unique_ptr<AppCommandListener> AppCommandListener::create(const std::string& bundleId,
                                                               Handler handler,
                                                               std::string* error) {
    auto fail = [error](std::string text) {
        if (error) {
            *error = std::move(text);
        }
        return nullptr;
    };
    auto address = detail::makeAddress(bundleId, true);
    if (!address) {
        return fail("invalid bundle identifier \"" + bundleId + "\"");
    }
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->listenFd = detail::seqpacketSocket();
    if (impl->listenFd < 0) {
        return fail(std::string("socket: ") + std::strerror(errno));
    }
    if (bind(impl->listenFd, reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0) {
        return fail(errno == EADDRINUSE ? "the app already runs (" + bundleId + " is taken)"
                                        : std::string("bind: ") + std::strerror(errno));
    }
    if (listen(impl->listenFd, 16) != 0) {
        return fail(std::string("listen: ") + std::strerror(errno));
    }
    Impl* raw = impl.get();
    impl->server = std::make_unique<detail::PacketServer>(
        impl->loop, impl->listenFd, peerCredentialsAllowed,
        [raw](detail::Connection connection, Bytes packet) {
            std::string command(packet.begin(), packet.end());
            try {
                // The reply may be given from another thread: it leaves the server's count.
                raw->handler(std::move(command), AppReply(connection.release()));
            } catch (...) {
                // The connection closes unanswered: the sender sees a failure.
            }
        });
    impl->thread = std::thread([raw] { raw->loop.run(); });
    return std::unique_ptr<AppCommandListener>(new AppCommandListener(std::move(impl)));
}

}  // namespace platform
