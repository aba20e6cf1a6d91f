// Who is at this machine, as the login manager (logind) knows it, through sd-login. One rule serves
// every question: a user is at the machine while one of their sessions is active, local, on a seat
// and of class "user". A greeter's session (class "greeter"), a lock screen's and a remote login
// are no one at the machine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform {

class LoginSessions {
  public:
    // While keepAnswers() holds, answers are kept until forget() is called, which its owner does
    // whenever the sessions change (a SeatWatch tells it, and while it watches them); otherwise
    // every question is asked afresh.
    explicit LoginSessions(std::function<bool()> keepAnswers);

    // True when uid is at the machine.
    bool activeLocal(uid_t uid);
    // The sessions changed: every answer is asked afresh.
    void forget() { known_.clear(); }

  private:
    std::function<bool()> keepAnswers_;
    std::unordered_map<uid_t, bool> known_;
};

// The users at the machine, in ascending order.
std::vector<uid_t> usersAtMachine();

// The users with a graphical session (X11 or Wayland) of class "user", local and on a seat, whether
// it is in front or switched away from, in ascending order: whose app may be running.
std::vector<uid_t> graphicalSessionUsers();

// The session in front on seat0 when it is a user's graphical one, where the app can show.
struct SeatSession {
    uid_t uid = 0;
    std::string display;         // X11 DISPLAY, may be empty
    std::string waylandDisplay;  // a Wayland session's, assumed: logind does not record it
};
std::optional<SeatSession> activeSeatSession();

}  // namespace platform
