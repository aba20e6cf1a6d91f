// Talking to the key-management app: it listens on an abstract Unix socket named after its
// bundle identifier. "The app is running" means that socket accepts; a command is one request on
// it, answered once the app has handled the command. The app takes commands only from root or
// its own user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// True when the app's socket accepts a connection.
bool isAppRunning(const std::string& bundleId);

// Sends command (e.g. "waitKeyState") and waits up to timeout for the app's answer. True when
// the app answered.
bool sendAppCommand(const std::string& bundleId,
                    const std::string& command,
                    std::chrono::milliseconds timeout);

// Whether a command from peerUid is taken by an app running as ownUid.
bool peerAllowed(uid_t peerUid, uid_t ownUid);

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

// The app's side: listens on its bundle identifier's socket and hands each command from an
// allowed peer to the handler, on the listener's own thread.
class AppCommandListener {
  public:
    using Handler = std::function<void(std::string command, AppReply reply)>;

    // nullptr (with *error) when the name is taken, i.e. the app already runs.
    static std::unique_ptr<AppCommandListener> create(const std::string& bundleId,
                                                      Handler handler,
                                                      std::string* error = nullptr);
    ~AppCommandListener();
    AppCommandListener(const AppCommandListener&) = delete;
    AppCommandListener& operator=(const AppCommandListener&) = delete;

    struct Impl;

  private:
    explicit AppCommandListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
