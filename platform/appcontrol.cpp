#include "platform/appcontrol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/packetio.h"
#include "platform/packetserver.h"
#include "platform/settings.h"

namespace platform {

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A connection to the socket at `path`, started without waiting.
struct Attempt {
    // 0 when connected; EAGAIN when the queue is full (fd still has to connect to address), else
    // the errno.
    int err = 0;
    FileDescriptor fd;
    std::optional<detail::UnixAddress> address;
};

Attempt connectTo(const std::string& path) {
    Attempt attempt{0, FileDescriptor(), detail::makeAddress(path)};
    if (!attempt.address) {
        attempt.err = ENAMETOOLONG;
        return attempt;
    }
    FileDescriptor socket(detail::seqpacketSocket());
    if (socket.get() < 0) {
        attempt.err = errno;
        return attempt;
    }
    attempt.err = detail::startConnect(socket.get(), *attempt.address);
    if (attempt.err == 0 || attempt.err == EAGAIN) {
        return Attempt{attempt.err, std::move(socket), attempt.address};
    }
    return attempt;
}

// The app as the monitor reaches it: the probe, and the connection when it is the app.
struct Reached {
    AppProbe probe;
    std::optional<FileDescriptor> connection;
    // Why nothing accepted there, when the probe says so without a word.
    int err = 0;
};

// The socket that stands at `path` itself (a link there is not followed), of appUser, listened on
// by appUser: the connection goes to the very file checked (where it cannot, to nothing), so the
// app's user cannot lead it to a socket that only root reaches, and only that user's listener is
// believed (root's only for root's app). Nothing is sent here.
Reached reachApp(const std::string& path, uid_t appUser) {
    Reached reached;
    AppProbe& probe = reached.probe;
    if (auto why = unsafeAppFolder(folderOf(path), appUser)) {
        probe.why = std::move(*why);
        return reached;
    }
    const FileDescriptor node(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (node.get() < 0 || fstat(node.get(), &st) != 0) {
        reached.err = errno;
        return reached;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != appUser) {
        probe.kind = AppProbe::Kind::Other;
        probe.why =
            path + " is " + whatStands(st) +
            (S_ISSOCK(st.st_mode) ? ", not of uid " + std::to_string(appUser) : ", not the app's socket");
        return reached;
    }
    // Through the very file checked: its name may be made a link to a socket that only root reaches
    // by the time it is connected to. Without /proc (an empty one over it) nothing is connected to.
    Attempt attempt = connectTo("/proc/self/fd/" + std::to_string(node.get()));
    if (attempt.err == ENOENT) {
        probe.why = "cannot connect to " + path + " through the file checked (no /proc/self/fd)";
        return reached;
    }
    if (attempt.err != 0) {
        // A full queue leaves the listener unknown: it is not taken for the app.
        reached.err = attempt.err;
        probe.why = attempt.err == EAGAIN ? path + " takes no more connections" : std::string();
        return reached;
    }
    probe.listener = detail::peerOf(attempt.fd.get()).uid;
    if (probe.listener != appUser) {
        probe.kind = AppProbe::Kind::Other;
        probe.why = "uid " + std::to_string(probe.listener) + " listens at " + path +
                    ", not the app of uid " + std::to_string(appUser);
        return reached;
    }
    probe.kind = AppProbe::Kind::App;
    reached.connection.emplace(attempt.fd.release());
    return reached;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string appSocketPath(const std::string& bundleId, uid_t uid) {
    if (bundleId.empty() || bundleId == "." || bundleId == ".." || bundleId.find('/') != std::string::npos ||
        bundleId.find('\0') != std::string::npos) {
        return {};
    }
    return userRuntimeDir(uid) + "/" + bundleId;
}

std::optional<std::string> unsafeAppFolder(const std::string& folder, uid_t uid) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        return "cannot check " + folder + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return folder + " is not a folder";
    }
    if (st.st_uid != uid) {
        return folder + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
               std::to_string(uid);
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return folder + " is open to others (mode " + mode + ")";
    }
    return std::nullopt;
}

AppProbe probeApp(const std::string& path, uid_t appUser) {
    return reachApp(path, appUser).probe;
}

bool isAppRunning(const std::string& path, uid_t appUser) {
    return probeApp(path, appUser).kind == AppProbe::Kind::App;
}

bool sendAppCommand(const std::string& path, const std::string& command, std::chrono::milliseconds timeout) {
    if (unsafeAppFolder(folderOf(path), geteuid())) {
        return false;
    }
    const Attempt attempt = connectTo(path);
    if ((attempt.err != 0 && attempt.err != EAGAIN) ||
        (attempt.err == 0 && !detail::peerIsRootOrSelf(attempt.fd.get()))) {
        return false;
    }
    std::optional<Bytes> reply;
    const SendStatus status =
        detail::exchange(attempt.fd.get(), attempt.err == EAGAIN ? &*attempt.address : nullptr, {},
                         bytesOf(command), timeout, timeout, reply, detail::peerIsRootOrSelf);
    return status == SendStatus::Success && reply.has_value();
}

namespace {

// One command waiting for its answer on a loop; the callbacks on the loop hold it, and the last of
// them gone, so is the connection.
class CommandRun : public std::enable_shared_from_this<CommandRun> {
  public:
    CommandRun(EventLoop& loop, FileDescriptor fd, AppCommandDone done)
        : loop_(loop), fd_(std::move(fd)), done_(std::move(done)) {}

    void start(const std::string& command, std::chrono::milliseconds timeout) {
        if (send(fd_.get(), command.data(), command.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(command.size())) {
            finish(false, std::string("cannot send to the app: ") + std::strerror(errno));
            return;
        }
        auto self = shared_from_this();
        source_ = loop_.addFd(fd_.get(), POLLIN, [self](short) { self->onReadable(); });
        timer_ = loop_.addTimer(timeout, [self, timeout] {
            self->timer_ = 0;
            self->finish(false, "no answer within " + std::to_string(timeout.count()) + " ms");
        });
    }

  private:
    void onReadable() {
        char answer[256];
        const ssize_t n = recv(fd_.get(), answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
        if (n > 0) {
            finish(true, {});
        } else if (n == 0) {
            finish(false, "the app closed the connection unanswered");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            finish(false, std::string("cannot read the app's answer: ") + std::strerror(errno));
        }
    }

    void finish(bool answered, std::string error) {
        auto keep = shared_from_this();  // the sources removed below hold it
        if (timer_ != 0) {
            loop_.cancelTimer(timer_);
            timer_ = 0;
        }
        if (source_ != 0) {
            loop_.removeFd(source_);
            source_ = 0;
        }
        if (AppCommandDone done = std::exchange(done_, nullptr)) {
            done(AppCommandOutcome{answered, std::move(error)});
        }
    }

    EventLoop& loop_;
    FileDescriptor fd_;
    AppCommandDone done_;
    EventLoop::Id source_ = 0;
    EventLoop::Id timer_ = 0;
};

}  // namespace

void sendAppCommand(EventLoop& loop,
                    const std::string& path,
                    uid_t appUser,
                    const std::string& command,
                    std::chrono::milliseconds timeout,
                    AppCommandDone done) {
    Reached reached = reachApp(path, appUser);
    if (!reached.connection) {
        done(AppCommandOutcome{false,
                               !reached.probe.why.empty()
                                   ? reached.probe.why
                                   : "cannot reach the app: " + std::string(std::strerror(reached.err))});
        return;
    }
    std::make_shared<CommandRun>(loop, std::move(*reached.connection), std::move(done))
        ->start(command, timeout);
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
    std::string path;
    // Held for the listener's life: whoever holds it owns the path.
    std::optional<FileDescriptor> lock;
    int listenFd = -1;
    FileId made;  // the socket bound at path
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
        detail::removeOwnSocket(path, made);  // while the lock is still held
    }
};

AppCommandListener::AppCommandListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppCommandListener::~AppCommandListener() = default;

std::unique_ptr<AppCommandListener> AppCommandListener::create(const std::string& path,
                                                               Handler handler,
                                                               std::string* error,
                                                               bool* alreadyRuns) {
    auto fail = [error](std::string text) {
        if (error) {
            *error = std::move(text);
        }
        return nullptr;
    };
    if (alreadyRuns) {
        *alreadyRuns = false;
    }
    if (path.empty()) {
        return fail("no path for the app's socket (a bundle identifier that cannot name a file?)");
    }
    auto address = detail::makeAddress(path);
    if (!address) {
        return fail("the app's socket path is too long: " + path);
    }
    if (auto why = unsafeAppFolder(folderOf(path), geteuid())) {
        return fail("the app cannot listen there: " + *why);
    }
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->path = path;
    const std::string lockPath = path + ".lock";
    FileDescriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        return fail("cannot open " + lockPath + ": " + std::strerror(errno));
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK && alreadyRuns) {
            *alreadyRuns = true;
        }
        return fail(errno == EWOULDBLOCK ? "the app already runs (" + lockPath + " is held)"
                                         : "cannot lock " + lockPath + ": " + std::strerror(errno));
    }
    impl->lock.emplace(lock.release());
    // A socket left by an app that is gone.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail("cannot remove the old " + path + ": " + std::strerror(errno));
    }
    impl->listenFd = detail::seqpacketSocket();
    if (impl->listenFd < 0) {
        return fail(std::string("socket: ") + std::strerror(errno));
    }
    struct stat st {};
    if (bind(impl->listenFd, reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0) {
        return fail("bind " + path + ": " + std::strerror(errno));
    }
    if (lstat(path.c_str(), &st) != 0) {
        return fail("cannot find the socket just made at " + path + ": " + std::strerror(errno));
    }
    impl->made = FileId::of(st);
    // Root connects without overriding the file's mode; the folder keeps everyone else out.
    if (chmod(path.c_str(), 0666) != 0) {
        return fail("cannot set the mode of " + path + ": " + std::strerror(errno));
    }
    if (listen(impl->listenFd, 16) != 0) {
        return fail(std::string("listen: ") + std::strerror(errno));
    }
    Impl* raw = impl.get();
    impl->server = std::make_unique<detail::PacketServer>(
        impl->loop, impl->listenFd, [](const Peer& peer) { return detail::peerIsRootOrSelf(peer.fd); },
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
