#include "platform/logind.h"

#include <systemd/sd-login.h>

#include <cstdlib>

namespace platform {

namespace {

// Bounds what is remembered; a full table starts afresh.
constexpr std::size_t kKnownUsers = 256;

bool lookUp(uid_t uid) {
    char** sessions = nullptr;
    int count = sd_uid_get_sessions(uid, 1, &sessions);
    bool found = false;
    for (int i = 0; i < count && sessions != nullptr && sessions[i] != nullptr; ++i) {
        char* seat = nullptr;
        if (!found && sd_session_is_active(sessions[i]) > 0 && sd_session_is_remote(sessions[i]) == 0 &&
            sd_session_get_seat(sessions[i], &seat) >= 0 && seat != nullptr && *seat != '\0') {
            found = true;
        }
        std::free(seat);
        std::free(sessions[i]);
    }
    std::free(sessions);
    return found;
}

}  // namespace

LoginSessions::LoginSessions(bool keepAnswers) : keepAnswers_(keepAnswers) {}

bool LoginSessions::activeLocal(uid_t uid) {
    if (known_.size() >= kKnownUsers) {
        known_.clear();
    }
    auto it = known_.find(uid);
    if (it != known_.end()) {
        return it->second;
    }
    bool active = lookUp(uid);
    if (keepAnswers_) {
        known_.emplace(uid, active);
    }
    return active;
}

}  // namespace platform
