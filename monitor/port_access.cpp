/*
 * Decides for each connecting peer whether it may use the port, and logs refusals without
 * repeating them. allows tries root, the monitor's uid, the configured group (primary gid first,
 * then the supplementary groups read from the socket) and the active-session callback in that
 * order, stopping at the first match. reported_ remembers up to 64 refused uids; a uid that is
 * later allowed is dropped from it. describe builds the start-up text from the same rules, and
 * groupNamed resolves a group name to its id.
 */
#include "monitor/port_access.h"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log.h"

namespace {

// How many refused users are remembered so as not to report them again.
constexpr std::size_t kRememberedRefusals = 64;

}  // namespace

PortAccess::PortAccess(PortAccessRules rules) : rules_(std::move(rules)) {}

bool PortAccess::allows(const platform::Peer& peer) {
    bool allowed = peer.uid == 0 || peer.uid == rules_.monitorUid || inGroup(peer) ||
                   (rules_.activeLocalSession && rules_.activeLocalSession(peer.uid));
    if (allowed) {
        // Refused again later (after logging out, say), the user is reported again.
        std::erase(reported_, peer.uid);
    } else {
        reportRefusal(peer);
    }
    return allowed;
}

bool PortAccess::inGroup(const platform::Peer& peer) const {
    if (!rules_.group) {
        return false;
    }
    if (peer.gid == *rules_.group) {
        return true;
    }
    std::vector<gid_t> groups = peerGroups(peer.fd);
    return std::find(groups.begin(), groups.end(), *rules_.group) != groups.end();
}

void PortAccess::reportRefusal(const platform::Peer& peer) {
    if (std::find(reported_.begin(), reported_.end(), peer.uid) != reported_.end()) {
        return;
    }
    if (reported_.size() >= kRememberedRefusals) {
        // The oldest is dropped first: a 65th refused uid pushes out the first, which is reported
        // again when it next connects.
        reported_.pop_front();
    }
    reported_.push_back(peer.uid);
    // The monitor's own uid is named only when it is not root's.
    std::string own = rules_.monitorUid != 0 ? ", not uid " + std::to_string(rules_.monitorUid) : "";
    std::string group = rules_.group ? ", not in group " + platform::log::printable(rules_.groupName) : "";
    platform::log::info("refused uid %u (pid %d) on the port: not root%s%s, no active local session",
                        static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid), own.c_str(),
                        group.c_str());
}

std::string PortAccess::describe() const {
    std::string who = "root";
    if (rules_.monitorUid != 0) {
        who += ", uid " + std::to_string(rules_.monitorUid) + " (the monitor's own)";
    }
    who += ", users with an active local session";
    if (rules_.group) {
        who += ", group " + platform::log::printable(rules_.groupName);
    }
    return who;
}

std::vector<gid_t> peerGroups(int fd) {
    // Starts with room for 32 ids. On ERANGE the kernel writes back the size it needs, and the one
    // retry uses it: a peer in 40 groups gets length 160, room for 41, then a result trimmed to
    // 40. Any other error, or a second failure, gives no groups.
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE) {
            break;
        }
        groups.resize(length / sizeof(gid_t) + 1);  // the length needed came back
    }
    return {};
}

std::optional<gid_t> groupNamed(const std::string& name, std::string* error) {
    // A group entry that does not fit returns a nonzero err and is reported with its reason like
    // any lookup error.
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    int err = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // err 0 with nothing found means no such group; the message then carries no reason.
    if (err != 0 || found == nullptr) {
        if (error) {
            *error = "no group named \"" + platform::log::printable(name) + "\"" +
                     (err != 0 ? std::string(": ") + std::strerror(err) : std::string());
        }
        return std::nullopt;
    }
    return found->gr_gid;
}
