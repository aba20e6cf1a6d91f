// Starting the key-management app: its launch command (a setting) is split at blanks into a program
// and its arguments; no shell sees it. The app runs detached from the monitor, in its own session.
// When the monitor runs as root and the seat has an active graphical session, the app runs as that
// session's user: through the user's own service manager when one runs, so that it gets the
// session's environment (display, X authority) and none of the monitor's sandbox; otherwise started
// directly with the session's display. Anyone else starts the app with their own identity. Nothing
// here holds the caller's event loop for longer than a fork and an exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventloop.h"
#include "platform/logind.h"

namespace platform {

std::vector<std::string> splitCommand(const std::string& command);

// The program to run: a path as given, or the first match in PATH's absolute folders (by default
// /usr/local/bin, /usr/bin and /bin); nothing when it is not there or may not be run.
std::optional<std::string> findProgram(const std::string& program);

enum class LaunchRoute {
    AsSelf,         // the monitor's own identity and environment
    AsSeatUser,     // switched to the seat user, with the session's display
    InUserManager,  // started by the seat user's service manager (systemd-run --user)
};
// The route for a monitor running as `self`, with `seat` in front at the machine. A user manager
// counts as running when its socket (<root>/run/user/UID/systemd/private) is there and
// <root>/usr/bin/systemd-run may be run.
LaunchRoute launchRoute(uid_t self, const std::optional<SeatSession>& seat);
// Whom the app runs as when a monitor running as `self` starts it: the seat's user when root
// starts it for a graphical session, else `self`.
uid_t appUser(uid_t self, const std::optional<SeatSession>& seat);

// How a launch ended: started when the app's program ran (exec succeeded) or its user's service
// manager took it; error says why not; how says how it was started, for the monitor's report.
struct LaunchOutcome {
    bool started = false;
    std::string error;
    std::string how;
};
using LaunchDone = std::function<void(const LaunchOutcome& outcome)>;

// systemd-run only hands the app to the user's manager: past this it is given up.
inline constexpr std::chrono::milliseconds kUserManagerTimeout{10000};

// Starts the app for the seat's session (see appUser) and tells `done` how that went. A start of the app
// itself is known at once (done runs before launchApp returns). A start through the user's service manager
// runs beside the loop: systemd-run's end is watched on `loop`, and it is killed when `bound` passes first;
// done runs on the loop then, and the loop serves everything else meanwhile.
void launchApp(EventLoop& loop,
               const std::string& command,
               const std::optional<SeatSession>& seat,
               LaunchDone done,
               std::chrono::milliseconds bound = kUserManagerTimeout);

}  // namespace platform
