#include "platform/logind.h"

#include <systemd/sd-login.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace platform {

namespace {

// Bounds what is remembered; a full table starts afresh.
constexpr std::size_t kKnownUsers = 256;

// A string that sd-login made, freed with its holder.
using Text = std::unique_ptr<char, decltype(&std::free)>;

Text text(char* raw) {
    return Text(raw, &std::free);
}

// An array of strings that sd-login made, freed with its holder.
class TextList {
  public:
    TextList() = default;
    ~TextList() {
        for (int i = 0; i < count_ && items_ != nullptr; ++i) {
            std::free(items_[i]);
        }
        std::free(items_);
    }
    TextList(const TextList&) = delete;
    TextList& operator=(const TextList&) = delete;

    char*** out() { return &items_; }
    void setCount(int count) { count_ = count; }
    int count() const { return items_ != nullptr && count_ > 0 ? count_ : 0; }
    const char* operator[](int i) const { return items_[i]; }

  private:
    char** items_ = nullptr;
    int count_ = 0;
};

// The session's field through one of sd-login's getters; empty when it has none.
std::string field(const char* session, int (*get)(const char*, char**)) {
    char* raw = nullptr;
    if (get(session, &raw) < 0 || raw == nullptr) {
        return {};
    }
    return text(raw).get();
}

// A user's session on a seat of this machine, not a remote one.
bool localOnSeat(const char* session) {
    return sd_session_is_remote(session) == 0 && !field(session, sd_session_get_seat).empty() &&
           field(session, sd_session_get_class) == "user";
}

// The one rule: someone is at the machine in this session.
bool atMachine(const char* session) {
    return sd_session_is_active(session) > 0 && localOnSeat(session);
}

bool graphicalType(const std::string& type) {
    return type == "x11" || type == "wayland";
}

bool graphical(const char* session) {
    return graphicalType(field(session, sd_session_get_type));
}

bool lookUp(uid_t uid) {
    TextList sessions;
    sessions.setCount(sd_uid_get_sessions(uid, 1, sessions.out()));
    for (int i = 0; i < sessions.count(); ++i) {
        if (atMachine(sessions[i])) {
            return true;
        }
    }
    return false;
}

// The users of the sessions that `counts`, in ascending order.
template <class Rule>
std::vector<uid_t> usersOfSessions(Rule counts) {
    std::vector<uid_t> users;
    TextList sessions;
    sessions.setCount(sd_get_sessions(sessions.out()));
    for (int i = 0; i < sessions.count(); ++i) {
        uid_t uid = 0;
        if (counts(sessions[i]) && sd_session_get_uid(sessions[i], &uid) >= 0) {
            users.push_back(uid);
        }
    }
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    return users;
}

}  // namespace

LoginSessions::LoginSessions(std::function<bool()> keepAnswers) : keepAnswers_(std::move(keepAnswers)) {}

bool LoginSessions::activeLocal(uid_t uid) {
    const bool keep = keepAnswers_ && keepAnswers_();
    if (!keep || known_.size() >= kKnownUsers) {
        known_.clear();
    }
    auto it = known_.find(uid);
    if (it != known_.end()) {
        return it->second;
    }
    bool active = lookUp(uid);
    if (keep) {
        known_.emplace(uid, active);
    }
    return active;
}

std::vector<uid_t> usersAtMachine() {
    return usersOfSessions(atMachine);
}

std::vector<uid_t> graphicalSessionUsers() {
    return usersOfSessions([](const char* session) { return localOnSeat(session) && graphical(session); });
}

std::optional<SeatSession> activeSeatSession() {
    char* raw = nullptr;
    if (sd_seat_get_active("seat0", &raw, nullptr) < 0 || raw == nullptr) {
        return std::nullopt;
    }
    const Text session = text(raw);
    uid_t uid = 0;
    if (!atMachine(session.get()) || sd_session_get_uid(session.get(), &uid) < 0) {
        return std::nullopt;
    }
    const std::string type = field(session.get(), sd_session_get_type);
    if (!graphicalType(type)) {
        return std::nullopt;  // a text console has no display to show the app on
    }
    SeatSession result;
    result.uid = uid;
    result.display = field(session.get(), sd_session_get_display);
    if (type == "wayland") {
        // logind does not record the compositor's socket: the first one's usual name is assumed.
        result.waylandDisplay = "wayland-0";
    }
    return result;
}

}  // namespace platform
