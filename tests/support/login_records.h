// The login manager's records of who is logged in, for tests: written into a folder of the test's
// own, in logind's format, and shown at /run/systemd to the processes of a private mount namespace,
// where sd-login reads them. Nothing machine-wide changes.
//
//   writeLoginRecords(dir, {loginSession(4242)});                   // at the seat, graphical
//   privateMountNamespace(&error) && showLoginRecords(dir, &error);    // this process reads them
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vokt::e2e {

// One session as logind records it (/run/systemd/sessions/<id>).
struct LoginSession {
    std::string id = "c1";
    uid_t uid = 0;
    // The user's name; empty: "user<uid>".
    std::string user;
    // user, greeter, lock-screen or background.
    std::string sessionClass = "user";
    // x11, wayland, tty or unspecified.
    std::string type = "x11";
    // X11 display; empty: none.
    std::string display = ":0";
    // Empty: on no seat (a remote login, a background service).
    std::string seat = "seat0";
    bool remote = false;
    // The session in front on its seat (one per seat).
    bool active = true;
};

// A user's graphical session in front at seat0, named `id`; change its fields for other kinds.
LoginSession loginSession(uid_t uid, const std::string& id = "c1");

// Writes the records of exactly these sessions into `dir` (the folder that stands for
// /run/systemd): seats/seat0, sessions/<id> and users/<uid> (beside an empty machines/, as systemd
// lays the folders out), and removes the records of sessions and users no longer listed. Each file
// is written under a temporary name and renamed into place, as logind does, so that a reader never
// sees half a record. Throws std::runtime_error when it cannot.
void writeLoginRecords(const std::string& dir, const std::vector<LoginSession>& sessions);

// Moves this process into a mount namespace of its own whose mounts no longer reach the machine's
// (those of the machine still reach it). False, with *error, without the privilege for it.
bool privateMountNamespace(std::string* error);

// In a private mount namespace: `dir` stands at /run/systemd from now on. Where the machine has no
// /run/systemd, the empty folder is made as the mount point (and left: nothing else changes).
bool showLoginRecords(const std::string& dir, std::string* error);

}  // namespace vokt::e2e
