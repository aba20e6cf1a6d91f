// Talking to the key-management app: it listens on a Unix socket named after its bundle identifier
// in its user's runtime folder (appSocketPath), where only that user and root can make a socket.
// "The app is running" means that a socket of the user the app runs as stands at that name itself
// (not a link), accepts a connection made through the very file checked (/proc/self/fd: without
// /proc the app counts as not running), and its listener is that user (root only for root's app);
// a command is one request on it, answered once the app has handled it. The app takes commands
// only from root or its own user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/eventloop.h"

namespace platform {

// Where the app of `uid` listens: <uid's runtime folder>/<bundleId>. Empty for a bundle id that
// cannot name a file there.
std::string appSocketPath(const std::string& bundleId, uid_t uid);

// Why the folder cannot hold the socket of an app run by `uid`, or nothing: it must be a folder
// (not a link) of that user, closed to group and others.
std::optional<std::string> unsafeAppFolder(const std::string& folder, uid_t uid);

// Who answers at the app's socket `path`, for an app run by `appUser`.
struct AppProbe {
    enum class Kind {
        None,   // nothing accepts there (or, with `why`, its folder is not the user's own, or it
                // cannot be connected to through the file checked)
        App,    // appUser's socket, listened on by appUser
        Other,  // something else (`why`): a link, no socket, another user's socket or listener
    };
    Kind kind = Kind::None;
    // The listener's user, when one was connected to.
    uid_t listener = static_cast<uid_t>(-1);
    std::string why;
};
// Nothing is sent; only the app is connected to, or a socket of appUser's that turns out not to be.
AppProbe probeApp(const std::string& path, uid_t appUser);

// True when the app runs at `path` (probeApp finds it).
bool isAppRunning(const std::string& path, uid_t appUser);

// Sends command (e.g. "reopen") to this process's user's own app at `path` and waits up to timeout
// for its answer. True when the app answered.
bool sendAppCommand(const std::string& path, const std::string& command, std::chrono::milliseconds timeout);

// How a command sent beside a loop ended.
struct AppCommandOutcome {
    bool answered = false;
    // Why not, when not answered.
    std::string error;
};
using AppCommandDone = std::function<void(const AppCommandOutcome& outcome)>;

// Sends command (e.g. "waitKeyState") to the app of `appUser` at `path` (as probeApp finds it),
// beside `loop`: the connection and its checks are made at once, without blocking; the answer is
// waited for on the loop, which serves everything else meanwhile, until `timeout` passes. An app
// whose queue of connections is full is not waited for. `done` runs on the loop, or before this
// returns when the app cannot be reached.
void sendAppCommand(EventLoop& loop,
                    const std::string& path,
                    uid_t appUser,
                    const std::string& command,
                    std::chrono::milliseconds timeout,
                    AppCommandDone done);

// The answer to one command; may be given from any thread. Dropping it unanswered closes the
// connection, which the sender sees as a failure.
class AppReply {
  public:
    explicit AppReply(int fd) : fd_(fd) {}
    AppReply(AppReply&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    AppReply& operator=(AppReply&& other) noexcept;
    ~AppReply();
    AppReply(const AppReply&) = delete;
    AppReply& operator=(const AppReply&) = delete;

    void answer(const std::string& text = "ok");

  private:
    int fd_;
};

// The app's side: listens at `path` (in this process's user's runtime folder, see appSocketPath)
// and hands each command from root or this process's user to the handler, on the listener's own
// thread. One listener per path: a lock file beside the socket (<path>.lock) is held for its life.
class AppCommandListener {
  public:
    using Handler = std::function<void(std::string command, AppReply reply)>;

    // nullptr (with *error) when the folder is not safe for it, or another listener holds the
    // path (*alreadyRuns then), i.e. the app already runs.
    static std::unique_ptr<AppCommandListener> create(const std::string& path,
                                                      Handler handler,
                                                      std::string* error = nullptr,
                                                      bool* alreadyRuns = nullptr);
    ~AppCommandListener();
    AppCommandListener(const AppCommandListener&) = delete;
    AppCommandListener& operator=(const AppCommandListener&) = delete;

    struct Impl;

  private:
    explicit AppCommandListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
