// Starting the key-management app: its launch command (a setting) is split at blanks into a program
// and its arguments; no shell sees it. The app runs detached from the monitor, in its own session.
// When the monitor runs as root and the seat has an active graphical session, the app runs as that
// session's user: through the user's own service manager when one runs, so that it gets the
// session's environment (display, X authority) and none of the monitor's sandbox; otherwise started
// directly with the session's display. Anyone else starts the app with their own identity.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The active session on seat0, read from the login manager's runtime files under the root.
struct SeatSession {
    uid_t uid = 0;
    std::string display;         // X11 DISPLAY, may be empty
    std::string waylandDisplay;  // may be empty
};
std::optional<SeatSession> activeSeatSession();

std::vector<std::string> splitCommand(const std::string& command);

enum class LaunchRoute {
    AsSelf,         // the monitor's own identity and environment
    AsSeatUser,     // switched to the seat user, with the session's display
    InUserManager,  // started by the seat user's service manager (systemd-run --user)
};
// The route for a monitor running as `self`. A user manager counts as running when its socket
// (<root>/run/user/UID/systemd/private) is there and <root>/usr/bin/systemd-run may be run.
LaunchRoute launchRoute(uid_t self, const std::optional<SeatSession>& seat);

// True when the app was started: its program ran (exec succeeded), or its user's service manager
// took it. *error says why not; *how says how it was started, for the monitor's report.
bool launchApp(const std::string& command, std::string* error = nullptr, std::string* how = nullptr);

}  // namespace platform
