#include "pkcs11/user_ids.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace p11 {

namespace {

// The calls below are made as system calls of their own: the C library's wrappers change the ids of
// every thread of the process, through a lock and a signal to each thread it has known, and a
// forked child of a threaded host has only the thread that forked (the lock may be held for ever).
// The child has one thread, so one thread's ids are the process's.
#ifdef SYS_setresuid32
constexpr long kSetresuid = SYS_setresuid32;
constexpr long kSetresgid = SYS_setresgid32;
constexpr long kGetresuid = SYS_getresuid32;
constexpr long kGetresgid = SYS_getresgid32;
constexpr long kSetgroups = SYS_setgroups32;
#else
constexpr long kSetresuid = SYS_setresuid;
constexpr long kSetresgid = SYS_setresgid;
constexpr long kGetresuid = SYS_getresuid;
constexpr long kGetresgid = SYS_getresgid;
constexpr long kSetgroups = SYS_setgroups;
#endif

// The real user's groups in the group database, with `gid` among them; the group alone when the
// user has no entry.
std::vector<gid_t> groupsOf(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        return {gid};
    }
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        groups.resize(static_cast<std::size_t>(count) > groups.size() ? static_cast<std::size_t>(count)
                                                                      : groups.size() * 2);
    }
    return {gid};
}

}  // namespace

std::optional<UserIds> userIdsToTake() {
    UserIds ids;
    ids.uid = ::getuid();
    ids.gid = ::getgid();
    ids.raisedUid = ::geteuid();
    ids.raisedGid = ::getegid();
    // The saved ids need no care: the helper's exec sets them to the effective ones.
    if (ids.uid == ids.raisedUid && ids.gid == ids.raisedGid) {
        return std::nullopt;
    }
    ids.setGroups = ids.raisedUid == 0;
    if (ids.setGroups) {
        ids.groups = groupsOf(ids.uid, ids.gid);
    }
    return ids;
}

const char* takeUserIds(const UserIds& ids) noexcept {
    if (ids.setGroups && ::syscall(kSetgroups, ids.groups.size(), ids.groups.data()) != 0) {
        return "setgroups";
    }
    // The group first: once the user is no longer root, the groups can no longer be chosen.
    if (::syscall(kSetresgid, ids.gid, ids.gid, ids.gid) != 0) {
        return "setresgid";
    }
    if (::syscall(kSetresuid, ids.uid, ids.uid, ids.uid) != 0) {
        return "setresuid";
    }
    uid_t uids[3] = {};
    gid_t gids[3] = {};
    if (::syscall(kGetresuid, &uids[0], &uids[1], &uids[2]) != 0 ||
        ::syscall(kGetresgid, &gids[0], &gids[1], &gids[2]) != 0) {
        return "getresuid";
    }
    for (int i = 0; i < 3; ++i) {
        if (uids[i] != ids.uid || gids[i] != ids.gid) {
            return "the ids taken";
        }
    }
    // A real user of root could take back anything; any other must not get the raised ids again.
    if (ids.uid != 0) {
        const auto none = static_cast<uid_t>(-1);
        if ((ids.raisedUid != ids.uid && ::syscall(kSetresuid, none, ids.raisedUid, none) == 0) ||
            (ids.raisedGid != ids.gid &&
             ::syscall(kSetresgid, static_cast<gid_t>(-1), ids.raisedGid, static_cast<gid_t>(-1)) == 0)) {
            return "the raised ids taken back";
        }
    }
    return nullptr;
}

}  // namespace p11
