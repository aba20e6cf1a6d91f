// Who is logged in at this machine's seats, as the login manager (logind) knows it, through sd-login.
#pragma once

#include <sys/types.h>

#include <unordered_map>

namespace platform {

class LoginSessions {
  public:
    // keepAnswers: answers are kept until forget() is called, which its owner does whenever the
    // sessions change (a SeatWatch tells it); without that every question is asked afresh.
    explicit LoginSessions(bool keepAnswers);

    // True when uid has an active local session on a seat: in front at the machine, not remote
    // and not in a session switched away from.
    bool activeLocal(uid_t uid);
    // The sessions changed: every answer is asked afresh.
    void forget() { known_.clear(); }

  private:
    bool keepAnswers_;
    std::unordered_map<uid_t, bool> known_;
};

}  // namespace platform
