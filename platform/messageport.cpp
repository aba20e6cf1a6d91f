#include "platform/messageport.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>

#include "platform/files.h"
#include "platform/packetio.h"
#include "platform/packetserver.h"
#include "platform/settings.h"

namespace platform {

using detail::UnixAddress;

std::string portPath(const std::string& name) {
    return runtimeDir() + "/" + name;
}

namespace {

void setError(std::string* error, std::string text) {
    if (error) {
        *error = std::move(text);
    }
}

std::string errnoText(int err) {
    return std::strerror(err);
}

constexpr int kListenQueue = 16;

bool validName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Whether a client may look for a server in dir. A folder found safe stays so: only root or its
// owner could change it, and the server's credentials, checked on every connection, refuse an
// impostor all the same; so each thread looks once rather than on every exchange. Per thread, there
// is no lock for a fork to leave taken, and plain storage leaves nothing to undo at a thread's end.
bool clientMayUse(const std::string& dir) {
    thread_local char safe[sizeof(sockaddr_un::sun_path)] = {};
    if (!dir.empty() && dir == safe) {
        return true;
    }
    if (!unsafeDirectory(dir).empty()) {
        return false;
    }
    if (dir.size() < sizeof safe) {
        std::memcpy(safe, dir.c_str(), dir.size() + 1);
    }
    return true;
}

// Binds fd at path with the mode given, whatever the process's file mask: the socket is made in a
// folder of this process's alone, given its mode there, and moved to its place, where nothing may
// stand. Its device and inode in *st. The empty text on success, else why not.
std::string bindWithMode(int fd, const std::string& path, mode_t mode, struct stat* st) {
    const std::string dir = path.substr(0, path.rfind('/'));
    std::string privateDir = dir + "/.XXXXXX";
    if (mkdtemp(privateDir.data()) == nullptr) {
        return "cannot make a folder in " + dir + ": " + errnoText(errno);
    }
    const std::string made = privateDir + "/s";
    std::string why;
    auto address = detail::makeAddress(made);
    if (!address) {
        why = "socket path too long: " + made;
    } else if (bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0) {
        why = "bind " + path + ": " + errnoText(errno);
    } else if (lstat(made.c_str(), st) != 0 || !S_ISSOCK(st->st_mode)) {
        why = path + " was replaced as it was made";
    } else if (chmod(made.c_str(), mode) != 0) {
        why = "cannot set the mode of " + path + ": " + errnoText(errno);
    } else if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        why = errno == EEXIST ? path + " was made by someone else meanwhile"
                              : "cannot move the socket to " + path + ": " + errnoText(errno);
    }
    unlink(made.c_str());
    rmdir(privateDir.c_str());
    return why;
}

}  // namespace

struct LocalPort::Impl {
    struct Request {
        detail::Connection connection;
        std::uint32_t msgid;
        Bytes packet;  // the message id, then the body
    };

    EventLoop& loop;
    Handler handler;
    std::string path;
    int listenFd = -1;
    FileId made;  // the socket bound at path
    std::unique_ptr<detail::PacketServer> server;
    // Requests waiting for their turn, in the order they came (one queue for all: a request needs no
    // allocation of its own to wait), and the users that have one, in the order of their turns.
    std::deque<Request> waiting;
    std::deque<uid_t> turns;
    std::optional<uid_t> lastServed;
    EventLoop::Id turnTimer = 0;
    bool processing = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    Impl(EventLoop& l, Handler h) : loop(l), handler(std::move(h)) {}

    ~Impl() {
        *alive = false;
        if (turnTimer != 0) {
            loop.cancelTimer(turnTimer);
        }
        server.reset();
        for (auto& request : waiting) {
            detail::wipe(request.packet);
        }
        waiting.clear();
        if (listenFd >= 0) {
            close(listenFd);
            detail::removeOwnSocket(path, made);
        }
    }

    void onPacket(detail::Connection connection, Bytes packet) {
        if (packet.size() < 4) {
            detail::wipe(packet);
            return;
        }
        std::uint32_t msgid = (std::uint32_t{packet[0]} << 24) | (std::uint32_t{packet[1]} << 16) |
                              (std::uint32_t{packet[2]} << 8) | std::uint32_t{packet[3]};
        const uid_t uid = connection.uid();
        if (std::find(turns.begin(), turns.end(), uid) == turns.end()) {
            turns.push_back(uid);
        }
        waiting.push_back(Request{std::move(connection), msgid, std::move(packet)});
        scheduleTurn();
    }

    // One request per pass of the loop, so that connections accepted meanwhile take their turns.
    void scheduleTurn() {
        if (turnTimer == 0 && !turns.empty()) {
            turnTimer = loop.addTimer(std::chrono::milliseconds(0), [this] {
                turnTimer = 0;
                serveTurn();
            });
        }
    }

    // The next user's oldest request; one at a time, even when a handler runs a nested loop.
    void serveTurn() {
        if (processing || turns.empty()) {
            return;  // the request being answered schedules the next when it is done
        }
        if (lastServed && turns.front() == *lastServed && turns.size() > 1) {
            // The user just served goes behind the others, even when its next request came first:
            // a request that came alone is answered before the queue behind it is taken.
            turns.push_back(turns.front());
            turns.pop_front();
        }
        const uid_t uid = turns.front();
        turns.pop_front();
        lastServed = uid;
        auto ofUser = [uid](const Request& r) { return r.connection.uid() == uid; };
        auto found = std::find_if(waiting.begin(), waiting.end(), ofUser);
        Request request = std::move(*found);
        waiting.erase(found);
        if (std::find_if(waiting.begin(), waiting.end(), ofUser) != waiting.end()) {
            turns.push_back(uid);
        }
        processing = true;
        auto stillAlive = alive;
        answer(request);
        if (!*stillAlive) {
            return;
        }
        processing = false;
        scheduleTurn();
    }

    void answer(Request& request) {
        std::optional<Bytes> reply;
        try {
            reply = handler(request.connection.uid(), request.connection.pid(), request.msgid,
                            std::span<const std::uint8_t>(request.packet).subspan(4));
        } catch (...) {
            reply.reset();  // a failing handler is a refusal, not the end of the server
        }
        detail::wipe(request.packet);
        if (reply && !reply->empty() && reply->size() <= kMaxPacket) {
            [[maybe_unused]] ssize_t n =
                send(request.connection.fd(), reply->data(), reply->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (reply) {
            detail::wipe(*reply);
        }
    }
};

LocalPort::LocalPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalPort::~LocalPort() = default;

const std::string& LocalPort::path() const {
    return impl_->path;
}

void LocalPort::setStallTimeout(std::chrono::milliseconds timeout) {
    impl_->server->setStallTimeout(timeout);
}

void LocalPort::setPeerCheck(PeerCheck check) {
    impl_->server->setPeerCheck(std::move(check));
}

void LocalPort::setLimits(PeerLimits limits) {
    impl_->server->setLimits(limits);
}

PeerLimits LocalPort::limits() {
    return impl_->server->limits();
}

void LocalPort::setOnShortage(std::function<void()> handler) {
    impl_->server->setOnShortage(std::move(handler));
}

std::unique_ptr<LocalPort> LocalPort::create(EventLoop& loop,
                                             const std::string& name,
                                             Handler handler,
                                             std::string* error) {
    if (!validName(name)) {
        setError(error, "invalid port name \"" + name + "\"");
        return nullptr;
    }
    std::string dir = runtimeDir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        setError(error, "cannot create " + dir + ": " + ec.message());
        return nullptr;
    }
    if (std::string why = unsafeDirectory(dir); !why.empty()) {
        setError(error, why);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(loop, std::move(handler));
    impl->path = dir + "/" + name;
    auto address = detail::makeAddress(impl->path);
    if (!address) {
        setError(error, "socket path too long: " + impl->path);
        return nullptr;
    }

    struct stat st;
    if (lstat(impl->path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            setError(error, impl->path + " exists and is not a socket");
            return nullptr;
        }
        int probe = detail::seqpacketSocket();
        int err = probe >= 0 ? detail::startConnect(probe, *address) : errno;
        if (probe >= 0) {
            close(probe);
        }
        if (err == 0 || err == EAGAIN) {
            setError(error, "another server already serves " + impl->path);
            return nullptr;
        }
        if (err != ECONNREFUSED && err != ENOENT) {
            setError(error, "cannot check " + impl->path + ": " + errnoText(err));
            return nullptr;
        }
        unlink(impl->path.c_str());  // left behind by a server that is gone
    }

    impl->listenFd = detail::seqpacketSocket();
    if (impl->listenFd < 0) {
        setError(error, "socket: " + errnoText(errno));
        return nullptr;
    }
    // Every local user may connect; the server checks each peer.
    if (std::string why = bindWithMode(impl->listenFd, impl->path, 0666, &st); !why.empty()) {
        setError(error, why);
        close(impl->listenFd);
        impl->listenFd = -1;
        return nullptr;
    }
    // A short queue: under a flood a client waits for room in it (let in as the server accepts)
    // rather than behind a long line of connections queued ahead of it, each of which the server
    // must take to learn whose it is; a refused user's flood then costs the server little.
    if (listen(impl->listenFd, kListenQueue) != 0) {
        setError(error, "cannot listen on " + impl->path + ": " + errnoText(errno));
        unlink(impl->path.c_str());
        close(impl->listenFd);
        impl->listenFd = -1;
        return nullptr;
    }
    impl->made = FileId::of(st);
    Impl* raw = impl.get();
    impl->server = std::make_unique<detail::PacketServer>(
        loop, impl->listenFd, nullptr, [raw](detail::Connection connection, Bytes packet) {
            raw->onPacket(std::move(connection), std::move(packet));
        });
    impl->server->setStallTimeout(kDefaultStallTimeout);
    impl->server->setName(impl->path);
    return std::unique_ptr<LocalPort>(new LocalPort(std::move(impl)));
}

RemotePort::RemotePort(int fd) : fd_(fd) {}

RemotePort::~RemotePort() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool RemotePort::isValid() const {
    return fd_ >= 0;
}

std::unique_ptr<RemotePort> RemotePort::create(const std::string& name) {
    if (!validName(name) || !clientMayUse(runtimeDir())) {
        return nullptr;
    }
    auto address = detail::makeAddress(portPath(name));
    if (!address) {
        return nullptr;
    }
    int fd = detail::seqpacketSocket();
    if (fd < 0) {
        return nullptr;
    }
    int err = detail::startConnect(fd, *address);
    if ((err != 0 && err != EAGAIN) || (err == 0 && !detail::peerIsRootOrSelf(fd))) {
        close(fd);
        return nullptr;
    }
    auto port = std::unique_ptr<RemotePort>(new RemotePort(fd));
    if (err == EAGAIN) {
        port->pending_ = std::make_unique<UnixAddress>(*address);
    }
    return port;
}

SendResult RemotePort::sendRequest(std::uint32_t msgid,
                                   std::span<const std::uint8_t> body,
                                   std::chrono::milliseconds sendTimeout,
                                   std::chrono::milliseconds receiveTimeout) {
    SendResult result;
    if (fd_ < 0) {
        result.status = SendStatus::IsInvalid;
        return result;
    }
    const std::uint8_t head[4] = {static_cast<std::uint8_t>(msgid >> 24),
                                  static_cast<std::uint8_t>(msgid >> 16),
                                  static_cast<std::uint8_t>(msgid >> 8), static_cast<std::uint8_t>(msgid)};
    result.status = detail::exchange(fd_, pending_.get(), head, body, sendTimeout, receiveTimeout,
                                     result.reply, detail::peerIsRootOrSelf);
    close(fd_);
    fd_ = -1;
    pending_.reset();
    return result;
}

SendResult sendRequest(const std::string& name,
                       std::uint32_t msgid,
                       std::span<const std::uint8_t> body,
                       std::chrono::milliseconds sendTimeout,
                       std::chrono::milliseconds receiveTimeout) {
    auto port = RemotePort::create(name);
    if (!port) {
        return SendResult{SendStatus::IsInvalid, std::nullopt};
    }
    return port->sendRequest(msgid, body, sendTimeout, receiveTimeout);
}

}  // namespace platform
