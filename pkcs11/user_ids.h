// The ids a dialog helper runs with when its host runs with raised rights (a program installed
// setuid or setgid, as su and sudo are, that loads the module through PAM): the user's own. The GUI
// toolkit then runs unprivileged, as it insists, and reads only what that user may: the X authority
// file the environment names, the toolkit's settings and caches.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace p11 {

struct UserIds {
    uid_t uid = 0;  // the host's real user and group
    gid_t gid = 0;
    // The host may choose its groups (its effective user is root), so it sets the user's: the real
    // user's groups in the group database. Otherwise the host could not have changed the groups it
    // was started with, which are the user's already.
    bool setGroups = false;
    std::vector<gid_t> groups;
    uid_t raisedUid = 0;  // the host's effective ids, which the helper must not be able to take back
    gid_t raisedGid = 0;
};

// The ids to take before the helper runs; nothing when this process runs with its real ids. Looks up
// the user's groups, so it is called before the fork.
std::optional<UserIds> userIdsToTake();

// In the child between fork and exec (async-signal-safe): takes the ids for good and checks that
// the raised ones cannot be taken back. Nothing on success, else the step that failed.
const char* takeUserIds(const UserIds& ids) noexcept;

}  // namespace p11
