// Control of a running key simulator from outside: a Unix stream socket taking one text line per
// request and answering each with one line ("ok ..." or "error ...").
//
//   plug      -> ok plugged devnum=<n>            | error already plugged in
//   unplug    -> ok unplugged                     | error not plugged in
//   confirm   -> ok confirmed <operation>         | error nothing pending
//   cancel    -> ok cancelled <operation>         | error nothing pending
//   timeout   -> ok timed-out <operation>         | error nothing pending
//   status    -> ok plugged=<0|1> devnum=<n> port=<p> pending=<operation|none> pin-tries=<n>
//   must-change=<0|1>
//
// <operation> is "change-pin", "reset-pin" or "sign". Requests are case-sensitive; surrounding blanks
// and a trailing CR are ignored.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace keysim {

class VirtualKey;
class UsbKeyDevice;

class SimControl {
  public:
    SimControl(VirtualKey& key, UsbKeyDevice& device, std::uint8_t port);
    std::string answer(std::string_view request);

  private:
    VirtualKey& key_;
    UsbKeyDevice& device_;
    std::uint8_t port_;
};

// The listening socket and its connections, driven by the caller's poll() loop. Single-threaded.
class ControlServer {
  public:
    using Handler = std::function<std::string(std::string_view)>;

    // Binds `path` (a stale socket file there is replaced); throws std::runtime_error on failure.
    ControlServer(std::string path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Appends the descriptors to watch for POLLIN.
    void addPollFds(std::vector<pollfd>& fds) const;
    // Serves the descriptors among `fds` that are ready.
    void serve(const std::vector<pollfd>& fds);

  private:
    static constexpr std::size_t kMaxLine = 256;
    static constexpr std::size_t kMaxClients = 16;

    void accept();
    bool readFrom(int fd, std::string& pending);  // false: close the connection

    std::string path_;
    Handler handler_;
    int listenFd_ = -1;
    std::map<int, std::string> clients_;  // descriptor -> bytes of an incomplete line
};

}  // namespace keysim
