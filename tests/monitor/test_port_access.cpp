// Who may use the monitor's port, with logind stood in for by a table of users in session.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "monitor/port_access.h"
#include "tests/support/e2e_support.h"

namespace {

using vokt::e2e::occurrences;

// The uid `rules()` gives as the monitor's own; the refusal report names it as "uid 990".
constexpr uid_t kMonitorUid = 990;
constexpr uid_t kDesktopUser = 1000;
// The group id that `rules()` passes by default, reported under the name "keyusers".
constexpr gid_t kKeyUsers = 4242;

// Runs `work` with stderr sent to a file; what it wrote.
template <typename F>
std::string stderrOf(F work) {
    // The redirect works on descriptor 2, so it captures any writer to stderr. It only takes
    // effect if `work` does not buffer its output past its own return.
    FILE* file = std::tmpfile();
    int saved = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    work();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    std::rewind(file);
    char buffer[4096];
    // `fread` returns 0 at end of file, which ends the loop; chunks of up to 4096 bytes are
    // appended in order.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        out.append(buffer, n);
    }
    std::fclose(file);
    return out;
}

class PortAccessTest : public ::testing::Test {
  protected:
    std::set<uid_t> inSession{kDesktopUser};

    PortAccessRules rules(std::optional<gid_t> group = kKeyUsers) {
        PortAccessRules r;
        r.monitorUid = kMonitorUid;
        r.group = group;
        r.groupName = "keyusers";
        // The lambda captures `this`, so a `PortAccess` built from these rules must not outlive
        // the fixture.
        r.activeLocalSession = [this](uid_t uid) { return inSession.count(uid) > 0; };
        return r;
    }

    // A peer on a connection of this process (whose supplementary groups the kernel reports).
    platform::Peer peer(uid_t uid, gid_t gid) { return platform::Peer{sockets_[0], 4321, uid, gid}; }

    // `ASSERT` in `SetUp` ends the test before its body if the socket pair cannot be made;
    // `peer()` then has no descriptor.
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sockets_), 0); }
    void TearDown() override {
        close(sockets_[0]);
        close(sockets_[1]);
    }

    // Both ends start at -1, so `TearDown` only closes invalid descriptors if `socketpair` failed.
    int sockets_[2] = {-1, -1};
};

TEST_F(PortAccessTest, WhoMayConnect) {
    struct Case {
        const char* who;
        uid_t uid;
        gid_t gid;
        bool allowed;
    };
    const Case cases[] = {
        {"root", 0, 0, true},
        {"the monitor's user", kMonitorUid, kMonitorUid, true},
        {"a user in front at a seat", kDesktopUser, kDesktopUser, true},
        {"a member of the group by its primary group", 2000, kKeyUsers, true},
        {"nobody", 65534, 65534, false},
        {"a user logged in elsewhere", 1001, 1001, false},
    };
    PortAccess access(rules());
    // The capture only keeps refusal reports out of the test log; their text is not checked here.
    stderrOf([&] {
        for (const Case& c : cases) {
            EXPECT_EQ(access.allows(peer(c.uid, c.gid)), c.allowed) << c.who;
        }
    });
}

TEST_F(PortAccessTest, SupplementaryGroupsComeFromTheConnection) {
    // The groups a connection carries are its peer's when it connected.
    std::vector<gid_t> saved(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    ASSERT_EQ(getgroups(static_cast<int>(saved.size()), saved.data()), static_cast<int>(saved.size()));
    const gid_t withKeyUsers[] = {7, kKeyUsers};
    // `setgroups` needs privilege, so without root the test is skipped rather than failed.
    if (setgroups(2, withKeyUsers) != 0) {
        GTEST_SKIP() << "cannot set this process's groups (not root)";
    }
    int member[2];
    // The pair is made while this process carries the key group, so the kernel records that group
    // on `member` and not on the fixture's sockets.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, member), 0);
    ASSERT_EQ(setgroups(saved.size(), saved.data()), 0);

    PortAccess access(rules());
    // Uid 3000 is neither root, the monitor, nor in session, and gid 3000 is not the key group.
    // Only the group recorded on `member[0]` can admit it.
    EXPECT_TRUE(access.allows(platform::Peer{member[0], 4321, 3000, 3000}));
    std::string out = stderrOf([&] { EXPECT_FALSE(access.allows(peer(3000, 3000))); });
    EXPECT_NE(out.find("not in group keyusers"), std::string::npos) << out;
    close(member[0]);
    close(member[1]);
}

TEST_F(PortAccessTest, NoGroupSettingAdmitsNoGroup) {
    PortAccess access(rules(std::nullopt));
    std::string out = stderrOf([&] { EXPECT_FALSE(access.allows(peer(2000, kKeyUsers))); });
    // With no group configured, neither the rule list nor the refusal mentions a group at all.
    EXPECT_EQ(out.find("group"), std::string::npos) << out;
}

TEST_F(PortAccessTest, EachRefusedUserIsReportedOnceWhileRefused) {
    PortAccess access(rules());
    std::string out = stderrOf([&] {
        for (int i = 0; i < 50; ++i) {
            access.allows(peer(65534, 65534));
            access.allows(peer(1001, 1001));
        }
    });
    EXPECT_EQ(occurrences(out, "refused uid 65534 (pid 4321)"), 1u) << out;
    EXPECT_EQ(occurrences(out, "refused uid 1001"), 1u) << out;
    EXPECT_EQ(occurrences(out, "\n"), 2u) << out;

    // Let in for a while (a session at the seat), then refused again: reported again.
    out = stderrOf([&] {
        // An admitted uid loses its "already reported" mark, so the next refusal is reported
        // again. Two refusals after it give one line.
        inSession.insert(1001);
        EXPECT_TRUE(access.allows(peer(1001, 1001)));
        inSession.erase(1001);
        EXPECT_FALSE(access.allows(peer(1001, 1001)));
        EXPECT_FALSE(access.allows(peer(1001, 1001)));
    });
    EXPECT_EQ(occurrences(out, "refused uid 1001"), 1u) << out;
}

TEST_F(PortAccessTest, ManyRefusedUsersKeepTheMemoryBounded) {
    PortAccess access(rules());
    std::string out = stderrOf([&] {
        // This loop refuses 1000 distinct uids, from 100000 to 100999.
        for (uid_t uid = 100000; uid < 100000 + 1000; ++uid) {
            access.allows(peer(uid, uid));
        }
        // The first refused uid was dropped from the record by the later ones, so it is reported
        // again. The record therefore holds fewer than 1000 uids.
        access.allows(peer(100000, 100000));  // forgotten long since: reported again
        access.allows(peer(100999, 100999));  // among the last: not again
    });
    // 1000 first refusals plus the repeat for 100000 make 1001 lines; 100999 adds none.
    EXPECT_EQ(occurrences(out, "\n"), 1001u);
}

// The start-up report and a refusal name each rule once: a monitor running as root has no own uid
// besides root's to name.
TEST_F(PortAccessTest, ReportsNameEachRuleOnce) {
    struct Case {
        uid_t monitorUid;
        const char* allowed;
        const char* refused;
    };
    const Case cases[] = {
        {0, "root, users with an active local session, group keyusers",
         "refused uid 65534 (pid 4321) on the port: not root, not in group keyusers, no active local "
         "session\n"},
        {kMonitorUid, "root, uid 990 (the monitor's own), users with an active local session, group keyusers",
         "refused uid 65534 (pid 4321) on the port: not root, not uid 990, not in group keyusers, no active "
         "local session\n"},
    };
    for (const Case& c : cases) {
        // The trace tags each failure with the monitor uid of the case being checked.
        SCOPED_TRACE(c.monitorUid);
        PortAccessRules r = rules();
        // With `monitorUid` 0, the own-uid rule would repeat root, so both texts omit "uid 0".
        r.monitorUid = c.monitorUid;
        PortAccess access(std::move(r));
        EXPECT_EQ(access.describe(), c.allowed);
        std::string out = stderrOf([&] { EXPECT_FALSE(access.allows(peer(65534, 65534))); });
        EXPECT_EQ(out, c.refused);
    }
}

}  // namespace
