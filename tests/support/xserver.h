// A private X server (Xvfb) for one test, on a display number it picks itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace vokt::e2e {

class XServer {
  public:
    // With `authFile` (an X authority file, see writeXCookie), only clients that present its cookie
    // get in; without, every local client does.
    explicit XServer(const std::string& authFile = {});
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    // ":N"; empty when the server did not start.
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// Writes an X authority file at `path` (mode 0600) with one fresh cookie that holds for every
// display of this machine; throws std::runtime_error when it cannot.
void writeXCookie(const std::string& path);

}  // namespace vokt::e2e
