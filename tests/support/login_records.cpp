/*
 * Writes login records laid out as systemd-logind keeps them (one file per session, per user and
 * for seat0) into a folder, and lets a process show that folder at /run/systemd. writeLoginRecords
 * may be called again with a new list: it rewrites every record and removes the session and user
 * records no longer listed. privateMountNamespace must run before showLoginRecords, so that the
 * bind mount stays within this process's mount namespace and never reaches the machine's.
 */
#include "tests/support/login_records.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

namespace vokt::e2e {

namespace {

// Words joined by single spaces; an empty list gives an empty string, as in an empty SEATS= line.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& word : words) {
        out += (out.empty() ? "" : " ") + word;
    }
    return out;
}

// As logind saves a record: a temporary file beside it, renamed into place.
void saveRecord(const std::string& path, const std::string& content) {
    // The folder is everything before the last '/'; the temporary file must lie in it so that the
    // rename stays on one file system.
    const std::string folder = path.substr(0, path.rfind('/'));
    // The ".#" start is what removeOthers skips, and mkstemp fills in the six X's; the file is
    // made 0600, hence the fchmod to 0644 so other users can read it.
    std::string temporary = folder + "/.#" + path.substr(path.rfind('/') + 1) + "XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        throw std::runtime_error("cannot write in " + folder + ": " + std::strerror(errno));
    }
    const bool written = ::fchmod(fd, 0644) == 0 &&
                         ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    // rename replaces the record in one step, so a reader sees the old or the new content, never a
    // partial one; on any failure the temporary file is removed and the call throws.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

// Removes the records in `folder` whose names are not in `keep` (temporary files are left alone).
void removeOthers(const std::string& folder, const std::set<std::string>& keep) {
    // Throws when the folder is missing, which writeLoginRecords rules out by making it first.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".#", 0) != 0 && keep.count(name) == 0) {
            std::filesystem::remove(entry.path());
        }
    }
}

// A session with no user name gets one from its uid: uid 1000 gives "user1000".
std::string userName(const LoginSession& session) {
    return session.user.empty() ? "user" + std::to_string(session.uid) : session.user;
}

}  // namespace

// Only the id and uid are set; every other field keeps the LoginSession defaults.
LoginSession loginSession(uid_t uid, const std::string& id) {
    LoginSession session;
    session.id = id;
    session.uid = uid;
    return session;
}

void writeLoginRecords(const std::string& dir, const std::vector<LoginSession>& sessions) {
    // As systemd lays them out: logind makes the first three, a machine manager the last.
    for (const char* folder : {"seats", "sessions", "users", "machines"}) {
        std::filesystem::create_directories(dir + "/" + folder);
        ::chmod((dir + "/" + folder).c_str(), 0755);
    }
    ::chmod(dir.c_str(), 0755);

    struct User {
        std::string name;
        std::vector<std::string> sessions, active, seats, activeSeats;
    };
    // Ordered by uid, so the user records are written in ascending uid order.
    std::map<uid_t, User> users;
    std::vector<std::string> seatSessions;
    std::set<uid_t> seatUids;
    const LoginSession* inFront = nullptr;
    std::set<std::string> sessionIds;
    // Two sessions with the same id write the same record file, and the later one wins.
    for (const LoginSession& s : sessions) {
        sessionIds.insert(s.id);
        std::string record = "# This is private data. Do not parse.\nUID=" + std::to_string(s.uid) +
                             "\nUSER=" + userName(s) + "\nACTIVE=" + (s.active ? "1" : "0") +
                             "\nIS_DISPLAY=0\nSTATE=" + (s.active ? "active" : "online") +
                             "\nREMOTE=" + (s.remote ? "1" : "0") + "\nTYPE=" + s.type +
                             "\nORIGINAL_TYPE=" + s.type + "\nCLASS=" + s.sessionClass + "\nSCOPE=session-" +
                             s.id + ".scope\n";
        if (!s.seat.empty()) {
            record += "SEAT=" + s.seat + "\n";
        }
        if (!s.display.empty()) {
            record += "DISPLAY=" + s.display + "\n";
        }
        saveRecord(dir + "/sessions/" + s.id, record);

        // The entry is made on first use; the name of the uid's last listed session is the one
        // kept.
        User& user = users[s.uid];
        user.name = userName(s);
        user.sessions.push_back(s.id);
        if (s.active) {
            user.active.push_back(s.id);
        }
        if (!s.seat.empty()) {
            user.seats.push_back(s.seat);
            if (s.active) {
                user.activeSeats.push_back(s.seat);
            }
        }
        // Only seat0 sessions enter the seat file; inFront ends as the last active one listed,
        // e.g. two active seat0 sessions "1" and "2" give ACTIVE=2.
        if (s.seat == "seat0") {
            seatSessions.push_back(s.id);
            seatUids.insert(s.uid);
            if (s.active) {
                inFront = &s;
            }
        }
    }
    std::set<std::string> uidNames;
    for (const auto& [uid, user] : users) {
        const std::string name = std::to_string(uid);
        uidNames.insert(name);
        // front() always has an element, since each user entry was made while pushing a session
        // id; DISPLAY is the user's first listed session.
        saveRecord(dir + "/users/" + name,
                   "# This is private data. Do not parse.\nNAME=" + user.name +
                       "\nSTATE=" + (user.active.empty() ? "online" : "active") +
                       "\nSTOPPING=no\nRUNTIME=/run/user/" + name + "\nSESSIONS=" + joined(user.sessions) +
                       "\nSEATS=" + joined(user.seats) + "\nACTIVE_SESSIONS=" + joined(user.active) +
                       "\nONLINE_SESSIONS=" + joined(user.sessions) +
                       "\nACTIVE_SEATS=" + joined(user.activeSeats) + "\nONLINE_SEATS=" + joined(user.seats) +
                       "\nDISPLAY=" + user.sessions.front() + "\n");
    }
    // The seat0 record is written even with no sessions: empty SESSIONS= and UIDS= lines and no
    // ACTIVE lines.
    std::string seat =
        "# This is private data. Do not parse.\nIS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\n"
        "CAN_GRAPHICAL=1\n";
    if (inFront != nullptr) {
        seat += "ACTIVE=" + inFront->id + "\nACTIVE_UID=" + std::to_string(inFront->uid) + "\n";
    }
    std::vector<std::string> uids;
    for (uid_t uid : seatUids) {
        uids.push_back(std::to_string(uid));
    }
    seat += "SESSIONS=" + joined(seatSessions) + "\nUIDS=" + joined(uids) + "\n";
    saveRecord(dir + "/seats/seat0", seat);

    // The seat file is rewritten on every call and the machines folder is left empty, so only
    // sessions and users need pruning.
    removeOthers(dir + "/sessions", sessionIds);
    removeOthers(dir + "/users", uidNames);
}

bool privateMountNamespace(std::string* error) {
    if (::unshare(CLONE_NEWNS) != 0) {
        *error = std::string("no mount namespace of its own: ") + std::strerror(errno);
        return false;
    }
    // Mounts made here stay here; the machine's still show.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        *error = std::string("cannot part from the machine's mounts: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool showLoginRecords(const std::string& dir, std::string* error) {
    constexpr const char* kRecords = "/run/systemd";
    // An existing /run/systemd is accepted as the mount point.
    if (::mkdir(kRecords, 0755) != 0 && errno != EEXIST) {
        *error = std::string("no mount point ") + kRecords + ": " + std::strerror(errno);
        return false;
    }
    // The bind mount covers the machine's /run/systemd only for this namespace; MS_SLAVE, set
    // earlier, keeps it from propagating back.
    if (::mount(dir.c_str(), kRecords, nullptr, MS_BIND, nullptr) != 0) {
        *error = "cannot show " + dir + " at " + kRecords + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace vokt::e2e
