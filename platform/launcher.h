// Starting the key-management app: its launch command (a setting) is split at blanks into a program
// and its arguments; no shell sees it. The app runs detached from the monitor, in its own session.
// A monitor running as root starts the app only for the user in front at the seat's graphical
// session, never as itself: through the user's own service manager when one runs, so that it gets
// the session's environment (display, X authority) and none of the monitor's sandbox; otherwise
// started directly with the session's display. With no one there it starts nothing. Anyone else
// (an ordinary user's monitor, the demo) starts the app with their own identity.
//
// A child started for the app keeps none of the monitor's descriptors: 0, 1 and 2 are /dev/null
// (only an ordinary user's monitor leaves its own output to that user's app), every other one is
// closed before the exec. The monitor never waits for such a child: its start is watched on the
// loop, and a child past its bound, which the monitor may not be able to end (another user's
// process, to a monitor without CAP_KILL), is given up and reaped whenever it ends.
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
    Nobody,         // root with no one at the seat: nothing is started
    AsSelf,         // the monitor's own identity and environment
    AsSeatUser,     // switched to the seat user, with the session's display
    InUserManager,  // started by the seat user's service manager (systemd-run --user)
};
// The route for a monitor running as `self`, with `seat` in front at the machine. A user manager
// counts as running when its socket (<root>/run/user/UID/systemd/private) stands there itself,
// looked for without following a link on the way, and <root>/usr/bin/systemd-run may be run.
LaunchRoute launchRoute(uid_t self, const std::optional<SeatSession>& seat);
// Whom the app runs as when a monitor running as `self` starts it: for root the seat's user, and no
// one without a graphical session in front; for anyone else `self`.
std::optional<uid_t> appUser(uid_t self, const std::optional<SeatSession>& seat);

// How a launch ended: started when the app's program ran (exec succeeded) or its user's service
// manager took it; error says why not; how says how it was started, for the monitor's report.
struct LaunchOutcome {
    bool started = false;
    std::string error;
    std::string how;
};
using LaunchDone = std::function<void(const LaunchOutcome& outcome)>;

// How long a start may take: the app's exec, or systemd-run handing the app to the user's manager.
// Past it the child is given up.
inline constexpr std::chrono::milliseconds kLaunchTimeout{10000};

// Starts the app for the seat's session (see appUser) and tells `done` how that went, on `loop`,
// which serves everything else meanwhile. A start of the app itself is known once its exec ran or
// failed; a start through the user's service manager once systemd-run ended. When `bound` passes
// first, the child is sent SIGKILL and given up: done learns that the start failed, and the child
// is reaped on the loop whenever it ends. A launch that cannot begin (an empty command, no one at
// the seat, no fork) is told to done before launchApp returns.
void launchApp(EventLoop& loop,
               const std::string& command,
               const std::optional<SeatSession>& seat,
               LaunchDone done,
               std::chrono::milliseconds bound = kLaunchTimeout);

}  // namespace platform
