#include "platform/logind.h"

#include <poll.h>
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

LoginSessions::LoginSessions() {
    // Without logind's records to watch nothing is kept: every question is asked afresh.
    if (sd_login_monitor_new(nullptr, &monitor_) < 0) {
        monitor_ = nullptr;
    }
}

LoginSessions::~LoginSessions() {
    if (monitor_ != nullptr) {
        sd_login_monitor_unref(monitor_);
    }
}

bool LoginSessions::changed() {
    if (monitor_ == nullptr) {
        return true;
    }
    pollfd p{sd_login_monitor_get_fd(monitor_), POLLIN, 0};
    if (poll(&p, 1, 0) == 0) {
        return false;
    }
    sd_login_monitor_flush(monitor_);
    return true;
}

bool LoginSessions::activeLocal(uid_t uid) {
    if (changed() || known_.size() >= kKnownUsers) {
        known_.clear();
    }
    auto it = known_.find(uid);
    if (it != known_.end()) {
        return it->second;
    }
    bool active = lookUp(uid);
    if (monitor_ != nullptr) {
        known_.emplace(uid, active);
    }
    return active;
}

}  // namespace platform
