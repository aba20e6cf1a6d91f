// Starting the key-management app: its launch command (a setting) runs detached from the monitor,
// in its own session. The command is split at blanks into a program and its arguments; no shell
// sees it. When the monitor runs as root and the seat has an active graphical session, the app
// runs as that session's user with its display; otherwise with the monitor's own identity.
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

// True when the program was started (exec succeeded); *error says why not.
bool launchApp(const std::string& command, std::string* error = nullptr);

}  // namespace platform
