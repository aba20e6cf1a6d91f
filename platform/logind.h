// Who is logged in at this machine's seats, as the login manager (logind) knows it, through sd-login.
#pragma once

#include <sys/types.h>

#include <unordered_map>

struct sd_login_monitor;

namespace platform {

class LoginSessions {
  public:
    LoginSessions();
    ~LoginSessions();
    LoginSessions(const LoginSessions&) = delete;
    LoginSessions& operator=(const LoginSessions&) = delete;

    // True when uid has an active local session on a seat: in front at the machine, not remote
    // and not in a session switched away from. Answers are kept until logind's records change.
    bool activeLocal(uid_t uid);

  private:
    bool changed();

    sd_login_monitor* monitor_ = nullptr;
    std::unordered_map<uid_t, bool> known_;
};

}  // namespace platform
