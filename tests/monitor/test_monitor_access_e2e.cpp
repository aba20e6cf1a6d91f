// The monitor against hostile local users: who may use the key and its lock, floods of silent
// connections and of handshakes, impostors at the port's path, and low descriptor limits. Clients
// run as their own processes, under other uids through setpriv (this test runs as root).
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keyaccess/keylock.h"
#include "keyaccess/portprotocol.h"
#include "platform/files.h"
#include "tests/monitor/key_lock_file.h"
#include "tests/monitor/monitor_e2e_client.h"
#include "tests/support/e2e_support.h"
#include "tests/support/keylock_files.h"

namespace {

using keylock_test::LockFile;
using keylock_test::lockFile;
using monitor_e2e::kHotplugBound;
using monitor_e2e::kNoKey;
using monitor_e2e::kOneKey;
using monitor_e2e::PortClient;
using std::chrono::milliseconds;
using vokt::e2e::linesOf;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::occurrences;
using vokt::e2e::Process;
using vokt::e2e::readFile;
using vokt::e2e::TempDir;
using vokt::e2e::waitFor;

constexpr uid_t kNobody = 65534;
// The user at the seat, as the login manager's records under the monitor's root say.
constexpr uid_t kSeatUser = 4242;

// How a client process is started: as root, or as another user with the groups setpriv gives it.
struct Identity {
    std::string who;
    std::vector<std::string> setpriv;  // empty: as this process (root)
};

Identity asRoot() {
    return {"root", {}};
}

Identity asUser(uid_t uid, const std::string& groups) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid)};
    argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
    argv.push_back("--");
    return {"uid " + std::to_string(uid) + (groups.empty() ? "" : " in " + groups), argv};
}

Identity asNobody(const std::string& groups) {
    return asUser(kNobody, groups);
}

// An active session of `uid` at the seat.
std::vector<vokt::e2e::LoginSession> seatOf(uid_t uid, const std::string& session = "c1") {
    return {vokt::e2e::loginSession(uid, session)};
}

// Rounds of a `use` run that succeeded within `bound` each.
std::size_t roundsWithin(const std::string& output, long bound) {
    std::size_t within = 0;
    for (const std::string& line : linesOf(output)) {
        const std::size_t ms = line.find("ms=");
        if (line.rfind("use ok", 0) == 0 && ms != std::string::npos &&
            std::stol(line.substr(ms + 3)) <= bound) {
            ++within;
        }
    }
    return within;
}

class AccessE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        group* users = getgrnam("users");
        if (users == nullptr) {
            GTEST_SKIP() << "no group \"users\" on this machine";
        }
        usersGid_ = std::to_string(users->gr_gid);
    }

    void start(MonitorOptions options = {}) {
        options.settings["KEY_USERS_GROUP"] = "users";
        monitor_.reset();
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        // Other users must reach the socket in the test's private tree.
        ASSERT_EQ(chmod(monitor_->tempDir().c_str(), 0711), 0);
        client_ = std::make_unique<PortClient>(monitor_->portPath());
    }

    // A peer process started as `identity`, its output in a file of its own; in the monitor's
    // environment unless another is given.
    std::unique_ptr<Process> peer(const Identity& identity,
                                  const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env = {}) {
        std::vector<std::string> argv = identity.setpriv;
        argv.push_back(VOKT_PORT_PEER_PROGRAM);
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string output = records_.path() + "/peer" + std::to_string(peers_++);
        outputs_.push_back(output);
        return std::make_unique<Process>(argv, env.empty() ? monitor_->clientEnv() : env, output);
    }

    // Runs the peer with `args` as `identity` to its end; its exit status and output.
    std::pair<int, std::string> run(const Identity& identity,
                                    const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {},
                                    milliseconds bound = milliseconds(60000)) {
        auto process = peer(identity, args, env);
        auto status = process->wait(bound);
        EXPECT_TRUE(status) << identity.who << " did not finish";
        return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, readFile(outputs_.back())};
    }

    // Runs `use <times>` as `identity` to its end; its exit status and output.
    std::pair<int, std::string> use(const Identity& identity,
                                    int times,
                                    milliseconds bound = milliseconds(60000)) {
        return run(identity, {"use", std::to_string(times)}, {}, bound);
    }

    // Waits for the peer's output (at `output`) to show `what`.
    bool peerSaid(const std::string& output,
                  const std::string& what,
                  milliseconds bound = milliseconds(20000)) {
        return waitFor([&] { return readFile(output).find(what) != std::string::npos; }, bound);
    }

    const std::string& lastOutput() const { return outputs_.back(); }

    std::string usersGid_;
    TempDir records_{"vokt-access"};
    std::vector<std::string> outputs_;
    int peers_ = 0;
    std::unique_ptr<MonitorUnderKey> monitor_;
    std::unique_ptr<PortClient> client_;
};

TEST_F(AccessE2E, OnlyRootTheMonitorsUserAndTheGroupsMembersGetThrough) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        Identity identity;
        bool served;
    };
    const Case cases[] = {
        {asRoot(), true},
        {asNobody(usersGid_), true},  // a member of the group that the setting names
        {asNobody(""), false},        // no session at a seat, in no group
    };
    for (const Case& c : cases) {
        auto [status, output] = use(c.identity, 3);
        if (c.served) {
            EXPECT_EQ(status, 0) << c.identity.who << "\n" << output << monitor_->output();
            EXPECT_EQ(occurrences(output, "use ok"), 3u) << output;
        } else {
            EXPECT_EQ(status, 1) << output;
            // Refused at once, before anything reached the key: even the list gets no reply.
            EXPECT_EQ(occurrences(output, "use fail step=list status=-1"), 3u) << output;
        }
    }
    // Refused for each of its connections, reported once.
    EXPECT_EQ(occurrences(monitor_->output(), "refused uid 65534"), 1u) << monitor_->output();
    // The key is as it was for the ones let in.
    EXPECT_EQ(client_->list(), kOneKey);
}

// Silent connections, held by another process (hundreds of them, and up to the descriptor limit of
// a monitor whose limit was lowered), while an honest client keeps working and a key plugged in
// meanwhile is registered.
TEST_F(AccessE2E, SilentConnectionFloodsDoNotStallHonestClientsOrHidePluggedKeys) {
    struct Case {
        const char* what;
        std::vector<std::string> prefix;  // how the monitor runs
        bool flooderAllowed;
        int connections;
    };
    const Case cases[] = {
        {"hundreds from a member of the group", {}, true, 600},
        {"beyond a lowered descriptor limit", {"/usr/bin/prlimit", "--nofile=128:128", "--"}, true, 1000},
        {"from a refused user", {"/usr/bin/prlimit", "--nofile=128:128", "--"}, false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MonitorOptions options;
        options.keyOptions = {"--unplugged"};
        options.monitorPrefix = c.prefix;
        ASSERT_NO_FATAL_FAILURE(start(options));
        auto flooder =
            peer(asNobody(c.flooderAllowed ? usersGid_ : ""), {"flood", std::to_string(c.connections)});
        const std::string floodOutput = lastOutput();
        ASSERT_TRUE(waitFor([&] { return readFile(floodOutput).find("flooding") != std::string::npos; },
                            milliseconds(20000)))
            << readFile(floodOutput) << monitor_->output();

        ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
        EXPECT_TRUE(waitFor([&] { return client_->list() == kOneKey; }, kHotplugBound)) << monitor_->output();

        // Every round of the honest client served while the flood goes on, none held up for long (a
        // stalled port keeps a round for 20 s and more; a round takes milliseconds here).
        auto [status, output] = use(asRoot(), 10);
        EXPECT_EQ(status, 0) << output << monitor_->output();
        EXPECT_EQ(roundsWithin(output, 10000), 10u) << output;
        EXPECT_TRUE(flooder->running()) << readFile(floodOutput);
        flooder->stop();
        if (c.flooderAllowed) {
            // Said when the flooder reaches its limit, and again when it comes back to it after all
            // its connections were closed (silent ones go after 2 s): at least once, never per
            // connection.
            const std::size_t said = occurrences(monitor_->output(), "uid 65534 holds");
            EXPECT_GE(said, 1u) << monitor_->output();
            EXPECT_LE(said, 10u) << monitor_->output();
        }
        EXPECT_TRUE(monitor_->running()) << monitor_->output();
    }
}

// Who is at the machine is one answer for the port and the app: a user's session in front at the
// seat is someone; a greeter's (the login screen, run as a system user) is no one: the port refuses
// its user, the key lock gives it no right, and the app is not started at all.
TEST_F(AccessE2E, AGreetersSessionIsNoOneAtTheMachine) {
    ASSERT_EQ(chmod(records_.path().c_str(), 0711), 0);
    const std::string app = vokt::e2e::runnableCopy(vokt::e2e::standinAppProgram(), records_.path() + "/bin");
    struct Case {
        const char* sessionClass;
        bool atMachine;
    };
    for (const Case& c : {Case{"user", true}, Case{"greeter", false}}) {
        SCOPED_TRACE(c.sessionClass);
        const std::string launched = vokt::e2e::sharedFile(records_.path() + "/launched-" + c.sessionClass);
        vokt::e2e::LoginSession session = vokt::e2e::loginSession(kNobody);
        session.sessionClass = c.sessionClass;
        MonitorOptions options;
        options.sessions = {session};
        options.settings["KEY_TOOL_BUNDLE_ID"] = vokt::e2e::uniqueName("test.vokt.greeter");
        options.settings["KEY_TOOL_LAUNCH_COMMAND"] = app + " --launched " + launched;
        options.beforeStart = [](MonitorUnderKey& monitor) { chmod(monitor.tempDir().c_str(), 0711); };
        ASSERT_NO_FATAL_FAILURE(start(options));

        auto [status, output] = use(asNobody(""), 1);
        EXPECT_EQ(status, c.atMachine ? 0 : 1) << output << monitor_->output();
        const std::optional<LockFile> lock = lockFile(monitor_->runtimeDir() + "/" + kKeyLockFileName);
        ASSERT_TRUE(lock) << monitor_->output();
        EXPECT_EQ(lock->aclUsers, c.atMachine ? std::vector<uid_t>{kNobody} : std::vector<uid_t>{});
        if (c.atMachine) {
            ASSERT_TRUE(waitFor([&] { return !readFile(launched).empty(); }, monitor_e2e::kHotplugBound))
                << monitor_->output();
            EXPECT_NE(monitor_->output().find("key-management app launched as nobody"), std::string::npos)
                << monitor_->output();
        } else {
            // No one to start it for: the monitor starts nothing, not as itself either.
            EXPECT_TRUE(waitFor(
                [&] {
                    return monitor_->output().find("no one is at the seat's graphical session") !=
                           std::string::npos;
                },
                monitor_e2e::kHotplugBound))
                << monitor_->output();
            EXPECT_EQ(readFile(launched), "") << monitor_->output();
        }
    }
}

// ---- the key lock ---------------------------------------------------------------------------------

// The names in a folder.
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class KeyLockE2E : public AccessE2E {
  protected:
    std::string lockPath() const { return monitor_->runtimeDir() + "/" + kKeyLockFileName; }

    bool monitorSaid(const std::string& what) {
        return waitFor([&] { return monitor_->output().find(what) != std::string::npos; },
                       milliseconds(20000));
    }

    // The monitor with kSeatUser at the seat, handing a replaced lock file over within `handover` ms.
    void startWithSeatUser(const char* handover) {
        MonitorOptions options;
        options.sessions = seatOf(kSeatUser);
        options.env["VOKT_KEY_LOCK_HANDOVER_MS"] = handover;
        ASSERT_NO_FATAL_FAILURE(start(options));
    }

    // What a user who is neither at the seat nor in the group can do to the lock: nothing. Every
    // attempt fails, and the file and its folder stay as they were.
    void attackChangesNothing(const std::map<std::string, std::string>& env) {
        const std::string lock = env.at("VOKT_RUNTIME_DIR") + "/" + kKeyLockFileName;
        const std::optional<LockFile> before = lockFile(lock);
        const std::set<std::string> names = namesIn(env.at("VOKT_RUNTIME_DIR"));
        auto [status, output] = run(asNobody(""), {"lock", "attack"}, env);
        EXPECT_EQ(status, 0) << output;
        EXPECT_EQ(occurrences(output, " fail "), 13u) << output;
        EXPECT_EQ(lockFile(lock), before);
        EXPECT_EQ(namesIn(env.at("VOKT_RUNTIME_DIR")), names);
    }

    // When a peer's step succeeded ("<step> ok at=<ms>", CLOCK_MONOTONIC); -1 when it did not.
    static long long stampOf(const std::string& said, const std::string& step) {
        const std::size_t at = said.find(step + " ok at=");
        return at == std::string::npos ? -1 : std::stoll(said.substr(at + step.size() + 7));
    }

    // Now on the peers' clock.
    static long long monotonicMs() {
        return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Root's and a group member's clients are served under the lock.
    void honestClientsGoOn() {
        for (const Identity& identity : {asRoot(), asNobody(usersGid_)}) {
            auto [status, output] = run(identity, {"use-locked", "3"});
            EXPECT_EQ(status, 0) << identity.who << "\n" << output << monitor_->output();
            EXPECT_EQ(occurrences(output, "use ok"), 3u) << identity.who << "\n" << output;
        }
    }
};

// The monitor, with the unit's capabilities only, makes the lock file for the users its port serves:
// root's, the group's, mode 0640, and the seat user's by ACL. A user who is neither gets nothing
// and changes nothing; the others go on.
TEST_F(KeyLockE2E, TheLockIsForTheUsersThePortServesAndNoOneElse) {
    MonitorOptions options;
    options.sessions = seatOf(kSeatUser);
    ASSERT_NO_FATAL_FAILURE(start(options));
    // CAP_DAC_READ_SEARCH, CAP_SETGID and CAP_SETUID, and nothing else.
    const std::string status = readFile("/proc/" + std::to_string(monitor_->monitorPid()) + "/status");
    ASSERT_NE(status.find("CapEff:\t00000000000000c4"), std::string::npos) << status;
    const std::optional<LockFile> file = lockFile(lockPath());
    ASSERT_TRUE(file) << monitor_->output();
    EXPECT_EQ(file->uid, 0u);
    EXPECT_EQ(file->gid, static_cast<gid_t>(std::stoul(usersGid_)));
    EXPECT_EQ(file->mode, 0640u);
    EXPECT_EQ(file->aclUsers, std::vector<uid_t>{kSeatUser});
    EXPECT_EQ(occurrences(monitor_->output(), "key lock: " + lockPath() +
                                                  ", owner uid 0, group users, mode 0640, seat users 4242"),
              1u)
        << monitor_->output();

    struct Case {
        Identity identity;
        bool may;
    };
    const Case cases[] = {
        {asNobody(""), false},  // no session at the seat, in no group
        {asUser(kSeatUser, ""), true},
        {asNobody(usersGid_), true},  // a member of the group
        {asRoot(), true},             // root's tools
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity.who);
        EXPECT_NE(
            run(c.identity, {"lock", "take"}).second.find(c.may ? "lock take ok" : "lock take fail EACCES"),
            std::string::npos)
            << readFile(lastOutput());
    }
    attackChangesNothing(monitor_->clientEnv());
    honestClientsGoOn();
    EXPECT_FALSE(keylock_test::lockHeld(lockPath()));
}

// Before the monitor starts, and between two of its runs, a user who is not served tries to squat
// names in the runtime folder where the lock is made. None of it keeps the monitor from its lock or
// the honest clients from the key, and the second run keeps the file.
TEST_F(KeyLockE2E, WhatAnotherUserClaimsBeforeTheMonitorStartsChangesNothing) {
    ASSERT_EQ(chmod(records_.path().c_str(), 0711), 0);
    const std::string runtime = records_.path() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0755), 0);
    const std::map<std::string, std::string> env = {{"VOKT_RUNTIME_DIR", runtime}};
    attackChangesNothing(env);

    MonitorOptions options;
    options.runtimeDir = runtime;
    ASSERT_NO_FATAL_FAILURE(start(options));
    const std::optional<LockFile> made = lockFile(lockPath());
    ASSERT_TRUE(made) << monitor_->output();
    honestClientsGoOn();

    // Between two runs of the monitor.
    monitor_.reset();
    attackChangesNothing(env);
    ASSERT_NO_FATAL_FAILURE(start(options));
    EXPECT_EQ(lockFile(lockPath()), made);
    honestClientsGoOn();
    EXPECT_EQ(monitor_->output().find("cannot"), std::string::npos) << monitor_->output();
}

// The seat passes from A to B while A holds the lock: A finishes and gives it back, B, waiting
// meanwhile, takes it next, and A's next take is refused. With nobody at the seat, B is refused too.
TEST_F(KeyLockE2E, TheLockFollowsTheSeatFromUserToUser) {
    MonitorOptions options;
    options.sessions = seatOf(kSeatUser);
    ASSERT_NO_FATAL_FAILURE(start(options));
    const uid_t next = kSeatUser + 1;
    ASSERT_EQ(chmod(records_.path().c_str(), 0711), 0);  // A looks for the file that releases it
    const std::string release = records_.path() + "/release";
    auto a = peer(asUser(kSeatUser, ""), {"lock", "cycle", release});
    const std::string aOutput = lastOutput();
    ASSERT_TRUE(peerSaid(aOutput, "lock held ok")) << readFile(aOutput);

    monitor_->setSessions(seatOf(next, "c2"));
    ASSERT_TRUE(monitorSaid("key lock: seat users 4243")) << monitor_->output();
    EXPECT_EQ(lockFile(lockPath())->aclUsers, std::vector<uid_t>{next});

    auto b = peer(asUser(next, ""), {"lock", "take", "30000"});
    const std::string bOutput = lastOutput();
    ASSERT_TRUE(waitFor([&] { return keylock_test::someoneWaits(lockPath()); }, milliseconds(20000)))
        << readFile(bOutput);
    vokt::e2e::writeFile(release, "");
    ASSERT_TRUE(a->wait(milliseconds(30000)));
    ASSERT_TRUE(b->wait(milliseconds(30000)));
    const std::string aSaid = readFile(aOutput);
    const std::string bSaid = readFile(bOutput);
    EXPECT_NE(aSaid.find("lock given-back ok"), std::string::npos) << aSaid;
    EXPECT_NE(aSaid.find("lock retake fail EACCES"), std::string::npos) << aSaid;
    ASSERT_NE(bSaid.find("lock take ok"), std::string::npos) << bSaid;
    EXPECT_GE(stampOf(bSaid, "lock take"), stampOf(aSaid, "lock given-back")) << aSaid << bSaid;

    monitor_->setSessions({});
    ASSERT_TRUE(monitorSaid("key lock: seat users none")) << monitor_->output();
    EXPECT_NE(run(asUser(next, ""), {"lock", "take"}).second.find("lock take fail EACCES"), std::string::npos)
        << readFile(lastOutput());
    honestClientsGoOn();
}

// The seat passes from A to B while a program of A's holds the lock and never gives it back: B's take
// gets the lock once the hand-over's grace (shortened to 3 s here) has passed, instead of waiting
// for as long as that program lives.
TEST_F(KeyLockE2E, AProgramOfAUserWhoLeftHoldsTheLockNoLongerThanTheGrace) {
    ASSERT_NO_FATAL_FAILURE(startWithSeatUser("3000"));
    const uid_t next = kSeatUser + 1;
    auto a = peer(asUser(kSeatUser, ""), {"lock", "hold"});
    const std::string aOutput = lastOutput();
    ASSERT_TRUE(peerSaid(aOutput, "lock hold ok")) << readFile(aOutput);

    // A leaves after this moment, so the grace ends 3 s after it at the earliest.
    const long long beforeLeaving = monotonicMs();
    monitor_->setSessions(seatOf(next, "c2"));
    ASSERT_TRUE(monitorSaid("key lock: seat users 4243")) << monitor_->output();
    const long long asked = monotonicMs();
    // Bounded to the grace and 10 s more.
    auto [status, said] = run(asUser(next, ""), {"lock", "take", "13000"});
    EXPECT_EQ(status, 0) << said << monitor_->output();
    ASSERT_NE(said.find("lock take ok"), std::string::npos) << said << monitor_->output();
    RecordProperty("b_waited_ms", std::to_string(stampOf(said, "lock take") - asked));
    // Not before the grace ended: A's program held the old file all along.
    EXPECT_GE(stampOf(said, "lock take"), beforeLeaving + 3000) << said << monitor_->output();
    EXPECT_TRUE(a->running()) << readFile(aOutput);
    EXPECT_EQ(occurrences(monitor_->output(),
                          "key lock: uid 4242 left the seat: a new file in place, the old "
                          "one handed over when free (at most 3 s)"),
              1u)
        << monitor_->output();
    EXPECT_EQ(occurrences(
                  monitor_->output(),
                  "key lock: the old file still held 3 s after it was handed over: the new one's lock given "
                  "over all the same"),
              1u)
        << monitor_->output();
}

// A program of A's that holds nothing, but keeps a descriptor it opened while A was at the seat: once
// A has left, B takes the lock at once (long before the grace), and a lock that the program then
// takes on its old descriptor keeps no one from the key.
TEST_F(KeyLockE2E, ADescriptorOpenedBeforeTheUserLeftKeepsNoOneFromTheKey) {
    ASSERT_NO_FATAL_FAILURE(startWithSeatUser("60000"));
    const uid_t next = kSeatUser + 1;
    ASSERT_EQ(chmod(records_.path().c_str(), 0711), 0);  // A looks for the file that has it take
    const std::string takeOld = records_.path() + "/take-old";
    auto a = peer(asUser(kSeatUser, ""), {"lock", "keep", takeOld});
    const std::string aOutput = lastOutput();
    ASSERT_TRUE(peerSaid(aOutput, "lock kept ok")) << readFile(aOutput);

    monitor_->setSessions(seatOf(next, "c2"));
    ASSERT_TRUE(monitorSaid("key lock: seat users 4243")) << monitor_->output();
    const long long asked = monotonicMs();
    auto [status, said] = run(asUser(next, ""), {"lock", "take", "10000"});
    ASSERT_NE(said.find("lock take ok"), std::string::npos) << said << monitor_->output();
    RecordProperty("b_waited_ms", std::to_string(stampOf(said, "lock take") - asked));

    // The kernel still lets A's descriptor lock the file it names, which is no longer the lock.
    vokt::e2e::writeFile(takeOld, "");
    ASSERT_TRUE(peerSaid(aOutput, "lock raw-take ok")) << readFile(aOutput);
    auto [again, saidAgain] = run(asUser(next, ""), {"lock", "take", "10000"});
    EXPECT_NE(saidAgain.find("lock take ok"), std::string::npos) << saidAgain << monitor_->output();
    EXPECT_EQ(
        occurrences(monitor_->output(), "key lock: the old file is free: the new one's lock given over"), 1u)
        << monitor_->output();
}

// The seat user and a member of the key users' group write, allocate and truncate through every open
// of the lock file they can have, and keep an unused byte of it locked; A leaves the seat and they
// go on through the opens of the old file. Nothing of it takes a byte, and root, A and then B take
// within 2 s.
TEST_F(KeyLockE2E, NothingAUserWritesIntoTheLockGrowsItOrKeepsAnyoneFromIt) {
    ASSERT_NO_FATAL_FAILURE(startWithSeatUser("60000"));
    const uid_t next = kSeatUser + 1;
    ASSERT_EQ(chmod(records_.path().c_str(), 0711), 0);
    const std::string again = records_.path() + "/again";
    auto seat = peer(asUser(kSeatUser, ""), {"lock", "scribble", again});
    const std::string seatOutput = lastOutput();
    auto member = peer(asNobody(usersGid_), {"lock", "scribble", again});
    const std::string memberOutput = lastOutput();
    // The bytes of the runtime folder's files, the old ones' too, and their blocks.
    auto bytesThere = [&] {
        std::uintmax_t bytes = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(monitor_->runtimeDir(), ec)) {
            struct stat st {};
            if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                bytes +=
                    static_cast<std::uintmax_t>(st.st_size) + static_cast<std::uintmax_t>(st.st_blocks) * 512;
            }
        }
        return bytes;
    };
    for (const std::string& output : {seatOutput, memberOutput}) {
        ASSERT_TRUE(peerSaid(output, "lock unused-byte ok")) << readFile(output);
        EXPECT_TRUE(peerSaid(output, "lock scribble took=0\n")) << readFile(output);
    }
    EXPECT_EQ(bytesThere(), 0u);
    for (const Identity& identity : {asRoot(), asUser(kSeatUser, "")}) {
        EXPECT_EQ(run(identity, {"lock", "take", "2000"}).first, 0) << identity.who << monitor_->output();
    }

    monitor_->setSessions(seatOf(next, "c2"));
    ASSERT_TRUE(monitorSaid("key lock: seat users 4243")) << monitor_->output();
    for (const Identity& identity : {asUser(next, ""), asRoot()}) {
        EXPECT_EQ(run(identity, {"lock", "take", "2000"}).first, 0) << identity.who << monitor_->output();
    }
    vokt::e2e::writeFile(again, "");
    for (const std::string& output : {seatOutput, memberOutput}) {
        EXPECT_TRUE(peerSaid(output, "lock rescribble took=0\n")) << readFile(output);
    }
    EXPECT_EQ(bytesThere(), 0u);
    EXPECT_EQ(run(asUser(next, ""), {"lock", "take", "2000"}).first, 0) << monitor_->output();
}

// A member of the key users' group holds the lock while the seat passes from A to B: B, waiting
// meanwhile on the new file, takes the lock only after the member gave it back.
TEST_F(KeyLockE2E, AGroupMembersHoldAcrossASeatChangeIsNeverShared) {
    ASSERT_NO_FATAL_FAILURE(startWithSeatUser("60000"));
    const uid_t next = kSeatUser + 1;
    ASSERT_EQ(chmod(records_.path().c_str(), 0711), 0);
    const std::string release = records_.path() + "/release";
    auto member = peer(asNobody(usersGid_), {"lock", "cycle", release});
    const std::string memberOutput = lastOutput();
    ASSERT_TRUE(peerSaid(memberOutput, "lock held ok")) << readFile(memberOutput);

    monitor_->setSessions(seatOf(next, "c2"));
    ASSERT_TRUE(monitorSaid("key lock: seat users 4243")) << monitor_->output();
    auto b = peer(asUser(next, ""), {"lock", "take", "30000"});
    const std::string bOutput = lastOutput();
    ASSERT_TRUE(waitFor([&] { return keylock_test::someoneWaits(lockPath()); }, milliseconds(20000)))
        << readFile(bOutput);
    // Many of the monitor's looks at the old file pass while the member holds it.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(readFile(bOutput).find("lock take"), std::string::npos) << readFile(bOutput);
    vokt::e2e::writeFile(release, "");
    ASSERT_TRUE(member->wait(milliseconds(30000)));
    ASSERT_TRUE(b->wait(milliseconds(40000)));
    const std::string memberSaid = readFile(memberOutput);
    const std::string bSaid = readFile(bOutput);
    ASSERT_NE(memberSaid.find("lock given-back ok"), std::string::npos) << memberSaid;
    ASSERT_NE(bSaid.find("lock take ok"), std::string::npos) << bSaid << monitor_->output();
    EXPECT_GE(stampOf(bSaid, "lock take"), stampOf(memberSaid, "lock given-back")) << memberSaid << bSaid;
}

// The seat passes from A to B while a program of A's holds the lock, B waiting for it meanwhile, and
// the monitor goes on, is killed or is stopped (as at an upgrade) and started again during the
// hand-over: B gets the lock only after A gave it back, and nothing of the old file is left.
TEST_F(KeyLockE2E, AHandOverHoldsAcrossTheMonitorsEnd) {
    struct Case {
        const char* what;
        int signal;  // 0: the monitor runs on
    };
    const uid_t next = kSeatUser + 1;
    ASSERT_EQ(chmod(records_.path().c_str(), 0711), 0);
    for (const Case& c : {Case{"running", 0}, Case{"killed", SIGKILL}, Case{"stopped", SIGTERM}}) {
        SCOPED_TRACE(c.what);
        MonitorOptions options;
        options.sessions = seatOf(kSeatUser);
        options.env["VOKT_KEY_LOCK_HANDOVER_MS"] = "60000";
        options.runtimeDir = records_.path() + "/run-" + c.what;
        ASSERT_EQ(mkdir(options.runtimeDir.c_str(), 0755), 0);
        ASSERT_NO_FATAL_FAILURE(start(options));
        const std::string release = records_.path() + "/release-" + c.what;
        auto a = peer(asUser(kSeatUser, ""), {"lock", "cycle", release});
        const std::string aOutput = lastOutput();
        ASSERT_TRUE(peerSaid(aOutput, "lock held ok")) << readFile(aOutput);

        monitor_->setSessions(seatOf(next, "c2"));
        ASSERT_TRUE(monitorSaid("key lock: seat users 4243")) << monitor_->output();
        auto b = peer(asUser(next, ""), {"lock", "take", "60000"});
        const std::string bOutput = lastOutput();
        ASSERT_TRUE(waitFor([&] { return keylock_test::someoneWaits(lockPath()); }, milliseconds(20000)))
            << readFile(bOutput);
        if (c.signal != 0) {
            ASSERT_EQ(kill(monitor_->monitorPid(), c.signal), 0);
            ASSERT_TRUE(waitFor([&] { return !monitor_->running(); }, milliseconds(20000)));
            // B waits on while no monitor runs.
            std::this_thread::sleep_for(milliseconds(300));
            options.sessions = seatOf(next, "c2");
            ASSERT_NO_FATAL_FAILURE(start(options));
            EXPECT_TRUE(monitorSaid("key lock: 1 old file of a hand-over found")) << monitor_->output();
        }
        // Many of the monitor's looks at the old file pass while A holds it.
        std::this_thread::sleep_for(milliseconds(500));
        EXPECT_EQ(readFile(bOutput).find("lock take"), std::string::npos) << readFile(bOutput);
        vokt::e2e::writeFile(release, "");
        ASSERT_TRUE(a->wait(milliseconds(30000)));
        ASSERT_TRUE(b->wait(milliseconds(60000)));
        const std::string aSaid = readFile(aOutput);
        const std::string bSaid = readFile(bOutput);
        ASSERT_NE(aSaid.find("lock given-back ok"), std::string::npos) << aSaid;
        ASSERT_NE(bSaid.find("lock take ok"), std::string::npos) << bSaid << monitor_->output();
        const long long waited = stampOf(bSaid, "lock take") - stampOf(aSaid, "lock given-back");
        std::printf("monitor %s in the hand-over: B took the lock %lld ms after A gave it back\n", c.what,
                    waited);
        RecordProperty(std::string("b_after_give_back_ms_") + c.what, std::to_string(waited));
        EXPECT_GE(waited, 0) << aSaid << bSaid << monitor_->output();
        EXPECT_TRUE(monitorSaid("key lock: the old file is free: the new one's lock given over"))
            << monitor_->output();
        EXPECT_EQ(namesIn(options.runtimeDir).count(std::string(kKeyLockFileName) + ".handed-over"), 0u);
        EXPECT_EQ(std::filesystem::file_size(lockPath()), 0u) << "the bridge's mark left";
    }
}

// A user who stays at the seat opens the name the monitor makes a new lock file under and locks its
// lock byte as fast as it can, while another user leaves again and again: every departure still
// puts a new file in place, and the grabber never wins a lock on a new file before it stands.
TEST_F(KeyLockE2E, ASeatUserWhoGrabsTheNewFileCannotStopAHandOver) {
    constexpr int kDepartures = 20;
    const uid_t stays = kSeatUser + 1;
    const std::vector<vokt::e2e::LoginSession> both = {vokt::e2e::loginSession(kSeatUser, "c1"),
                                                       vokt::e2e::loginSession(stays, "c2")};
    const std::vector<vokt::e2e::LoginSession> one = {vokt::e2e::loginSession(stays, "c2")};
    MonitorOptions options;
    options.sessions = both;
    ASSERT_NO_FATAL_FAILURE(start(options));
    auto grabber = peer(asUser(stays, ""), {"lock", "grab"});
    const std::string grabOutput = lastOutput();
    ASSERT_TRUE(peerSaid(grabOutput, "lock grabbing ok")) << readFile(grabOutput);
    int replaced = 0;
    for (int i = 1; i <= kDepartures; ++i) {
        const ino_t before = lockFile(lockPath())->inode;
        monitor_->setSessions(one);
        ASSERT_TRUE(waitFor(
            [&] {
                return occurrences(monitor_->output(), "key lock: seat users 4243\n") ==
                       static_cast<std::size_t>(i);
            },
            milliseconds(20000)))
            << monitor_->output();
        replaced += lockFile(lockPath())->inode != before ? 1 : 0;
        monitor_->setSessions(both);
        ASSERT_TRUE(waitFor(
            [&] {
                return occurrences(monitor_->output(), "key lock: seat users 4242 4243") ==
                       static_cast<std::size_t>(i);
            },
            milliseconds(20000)))
            << monitor_->output();
    }
    grabber->stop();
    const std::size_t won = occurrences(readFile(grabOutput), "lock grab ok");
    std::printf(
        "a seat user grabbing the new file: %d of %d departures replaced the file, %zu new files won\n",
        replaced, kDepartures, won);
    EXPECT_EQ(replaced, kDepartures) << monitor_->output();
    EXPECT_EQ(won, 0u);
    EXPECT_EQ(occurrences(monitor_->output(), "cannot put a new file in place"), 0u) << monitor_->output();
}

// ---- fair service --------------------------------------------------------------------------------

// One user sends bare handshakes as fast as the port takes them, many at a time: another user's
// client keeps its share (at least 90 % of its rounds, each within 2 s). A refused user's flood
// changes nothing for it either.
TEST_F(AccessE2E, AFloodOfHandshakesLeavesOtherUsersTheirShare) {
    struct Case {
        const char* what;
        bool flooderAllowed;
    };
    const Case cases[] = {{"from a member of the group", true}, {"from a refused user", false}};
    constexpr int kRounds = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(start());
        auto flooder = peer(asNobody(c.flooderAllowed ? usersGid_ : ""), {"handshakes", "32"});
        ASSERT_TRUE(peerSaid(lastOutput(), "flooding")) << readFile(lastOutput()) << monitor_->output();
        auto [status, output] = use(asRoot(), kRounds);
        const std::size_t within = roundsWithin(output, 2000);
        std::printf("handshake flood %s: %zu of %d rounds within 2 s\n", c.what, within, kRounds);
        EXPECT_GE(within * 10, kRounds * 9u) << output << monitor_->output();
        EXPECT_TRUE(flooder->running());
        flooder->stop();
        EXPECT_TRUE(monitor_->running()) << monitor_->output();
    }
}

// The state letter of a process in /proc ('T' when stopped).
char processState(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// A process held still (SIGSTOP) until it is let go, at the latest when the guard goes.
class HeldStill {
  public:
    explicit HeldStill(pid_t pid) : pid_(pid) {}
    ~HeldStill() { letGo(); }
    HeldStill(const HeldStill&) = delete;
    HeldStill& operator=(const HeldStill&) = delete;

    // Whether it stopped (within 20 s).
    bool hold() {
        return kill(pid_, SIGSTOP) == 0 &&
               waitFor([&] { return processState(pid_) == 'T'; }, milliseconds(20000));
    }
    bool letGo() { return kill(pid_, SIGCONT) == 0; }

  private:
    pid_t pid_;
};

// When the port sent each answer of a `stamped` run, in ns; nothing for an answer that never came.
std::vector<std::optional<long long>> replyStamps(const std::string& output) {
    std::vector<std::optional<long long>> stamps;
    for (const std::string& line : linesOf(output)) {
        if (line.rfind("reply ", 0) == 0) {
            stamps.push_back(line == "reply none" ? std::nullopt : std::optional(std::stoll(line.substr(6))));
        }
    }
    return stamps;
}

// While the monitor is held still, one user queues twelve requests, then another user one: once
// the monitor runs again, the second user's is answered after at most one of the first user's, not
// after all of them. The kernel stamps each answer as it is sent, which gives the monitor's order.
TEST_F(AccessE2E, RequestsQueuedByOneUserDoNotGoAheadOfAnotherUsersRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_GT(monitor_->monitorPid(), 0);
    HeldStill monitor(monitor_->monitorPid());
    ASSERT_TRUE(monitor.hold());

    // Thirteen connections in all: the port's queue holds them while nothing takes them.
    auto many = peer(asNobody(usersGid_), {"stamped", "12"});
    const std::string manyOutput = lastOutput();
    ASSERT_TRUE(peerSaid(manyOutput, "sent 12")) << readFile(manyOutput);
    auto one = peer(asRoot(), {"stamped", "1"});
    const std::string oneOutput = lastOutput();
    ASSERT_TRUE(peerSaid(oneOutput, "sent 1")) << readFile(oneOutput);
    ASSERT_TRUE(monitor.letGo());
    ASSERT_TRUE(many->wait(milliseconds(60000)));
    ASSERT_TRUE(one->wait(milliseconds(60000)));

    const auto manyStamps = replyStamps(readFile(manyOutput));
    const auto oneStamps = replyStamps(readFile(oneOutput));
    ASSERT_EQ(manyStamps.size(), 12u) << readFile(manyOutput);
    ASSERT_EQ(oneStamps.size(), 1u) << readFile(oneOutput);
    ASSERT_TRUE(oneStamps[0]) << "the second user's request was not answered";
    std::size_t ahead = 0;
    for (const auto& stamp : manyStamps) {
        ASSERT_TRUE(stamp) << readFile(manyOutput);
        ahead += *stamp < *oneStamps[0] ? 1 : 0;
    }
    EXPECT_LE(ahead, 1u) << readFile(manyOutput) << readFile(oneOutput);
}

// ---- the client's look at its server ---------------------------------------------------------------

// Something else at the port's path, listening as a user who is neither root nor the client's own:
// the client sends it nothing and fails as when no monitor runs. Its own user's server, or root's,
// gets the request.
TEST_F(AccessE2E, AClientSendsNothingToAServerOfAnotherUser) {
    struct Case {
        const char* what;
        std::optional<uid_t> server;  // nothing: root
        Identity client;
        bool sent;
    };
    const Case cases[] = {
        {"root's client, a server of uid 4242", 4242, asRoot(), false},
        {"nobody's client, a server of uid 4242", 4242, asNobody(""), false},
        {"nobody's client, root's server", std::nullopt, asNobody(""), true},
        {"nobody's client, its own user's server", kNobody, asNobody(""), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tree("vokt-impostor");
        ASSERT_EQ(chmod(tree.path().c_str(), 0755), 0);
        const std::string runtime = tree.path() + "/run";
        std::filesystem::create_directories(runtime);
        ASSERT_EQ(chmod(runtime.c_str(), 0755), 0);
        std::map<std::string, std::string> env = {{"VOKT_RUNTIME_DIR", runtime}, {"VOKT_ROOT", tree.path()}};
        std::vector<std::string> serve = {VOKT_PORT_PEER_PROGRAM, "serve"};
        if (c.server) {
            serve.push_back(std::to_string(*c.server));
        }
        const std::string served = records_.path() + "/served" + std::to_string(peers_++);
        Process server(serve, env, served);
        ASSERT_TRUE(peerSaid(served, "serving")) << readFile(served);

        std::vector<std::string> argv = c.client.setpriv;
        argv.insert(argv.end(), {VOKT_PORT_PEER_PROGRAM, "use", "1"});
        const std::string out = records_.path() + "/client" + std::to_string(peers_++);
        Process client(argv, env, out);
        auto status = client.wait(milliseconds(30000));
        ASSERT_TRUE(status);
        // The stand-in's answers are no monitor's: the round fails either way, at its first step,
        // and as when no monitor runs when nothing was sent.
        EXPECT_NE(readFile(out).find(c.sent ? "use fail step=list" : "use fail step=list status=-1"),
                  std::string::npos)
            << readFile(out);
        if (c.sent) {
            EXPECT_TRUE(peerSaid(served, "packet 1")) << readFile(served);
        } else {
            EXPECT_EQ(readFile(served).find("packet"), std::string::npos) << readFile(served);
        }
    }
}

// ---- descriptor limits -----------------------------------------------------------------------------

// A flood of silent connections against a monitor held to a low descriptor limit: the port takes
// only what the descriptors left allow, so nothing in the monitor runs out; honest clients are
// served and a key's removal shows at once.
TEST_F(AccessE2E, AtAnyDescriptorLimitFromSixteenUpAFloodRunsNothingOutOfDescriptors) {
    for (int limit : {16, 20, 32, 128}) {
        SCOPED_TRACE(limit);
        const std::string value = std::to_string(limit);
        MonitorOptions options;
        options.monitorPrefix = {"/usr/bin/prlimit", "--nofile=" + value + ":" + value, "--"};
        ASSERT_NO_FATAL_FAILURE(start(options));
        // The port is up before the key is opened.
        ASSERT_TRUE(waitFor([&] { return client_->list() == kOneKey; }, kHotplugBound)) << monitor_->output();
        auto flooder = peer(asNobody(usersGid_), {"flood", "400"});
        ASSERT_TRUE(peerSaid(lastOutput(), "flooding")) << readFile(lastOutput()) << monitor_->output();

        auto [status, output] = use(asRoot(), 5);
        EXPECT_EQ(status, 0) << output << monitor_->output();
        EXPECT_EQ(roundsWithin(output, 10000), 5u) << output;
        ASSERT_EQ(monitor_->control("unplug"), "ok unplugged");
        EXPECT_TRUE(waitFor([&] { return client_->list() == kNoKey; }, kHotplugBound)) << monitor_->output();

        EXPECT_TRUE(flooder->running());
        flooder->stop();
        EXPECT_EQ(monitor_->output().find("Too many open files"), std::string::npos) << monitor_->output();
        EXPECT_TRUE(monitor_->running()) << monitor_->output();
    }
}

// The thread in which libusb learns of arriving devices: whether it sleeps now, and how often it
// has gone to sleep. After an arrival it wakes, handles the device and sleeps again.
struct LibusbEventThread {
    bool sleeping = false;
    long sleeps = 0;
};

std::optional<LibusbEventThread> libusbEventThread(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        if (readFile(task.path().string() + "/comm").rfind("libusb_event", 0) != 0) {
            continue;
        }
        LibusbEventThread thread;
        for (const std::string& line : linesOf(readFile(task.path().string() + "/status"))) {
            if (line.rfind("State:", 0) == 0) {
                const std::size_t state = line.find_first_not_of(" \t", 6);
                thread.sleeping = state != std::string::npos && line[state] == 'S';
            } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                thread.sleeps = std::stol(line.substr(line.find(':') + 1));
            }
        }
        return thread;
    }
    return std::nullopt;
}

// The lowest descriptor number the process does not use: as its limit, it leaves it none.
long lowestFreeDescriptor(pid_t pid) {
    std::set<long> used;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        used.insert(std::stol(fd.path().filename().string()));
    }
    long lowest = 0;
    while (used.count(lowest) != 0) {
        ++lowest;
    }
    return lowest;
}

bool setDescriptorLimit(pid_t pid, long limit) {
    const std::string value = std::to_string(limit);
    Process prlimit({"/usr/bin/prlimit", "--pid", std::to_string(pid), "--nofile=" + value + ":"});
    auto status = prlimit.wait(milliseconds(10000));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// The key arrives while the monitor has no descriptor left, so libusb cannot read the device and
// drops it: once descriptors are back, the monitor starts libusb afresh and finds the key.
TEST_F(AccessE2E, KeyArrivingWhileDescriptorsRunOutIsRegisteredOnceTheyAreBack) {
    MonitorOptions options;
    options.keyOptions = {"--unplugged"};
    ASSERT_NO_FATAL_FAILURE(start(options));
    const pid_t pid = monitor_->monitorPid();
    ASSERT_GT(pid, 0);
    // libusb's thread up and waiting for events (it starts once the port is served).
    ASSERT_TRUE(waitFor(
        [&] {
            auto thread = libusbEventThread(pid);
            return thread && thread->sleeping;
        },
        milliseconds(20000)))
        << "no libusb event thread in the monitor";

    ASSERT_TRUE(setDescriptorLimit(pid, lowestFreeDescriptor(pid)));
    // A connection that the port cannot take: it tells the monitor that descriptors ran out.
    const int waiting = vokt::e2e::portConnect(monitor_->portPath());
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(
        waitFor([&] { return monitor_->output().find("descriptors nearly used up") != std::string::npos; },
                milliseconds(20000)))
        << monitor_->output();

    // libusb is told of the arrival, cannot read the device, and goes back to sleep.
    const long sleeps = libusbEventThread(pid).value_or(LibusbEventThread{}).sleeps;
    ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
    ASSERT_TRUE(waitFor(
        [&] {
            auto thread = libusbEventThread(pid);
            return thread && thread->sleeping && thread->sleeps > sleeps;
        },
        milliseconds(20000)));

    ASSERT_TRUE(setDescriptorLimit(pid, 1024));
    close(waiting);
    EXPECT_TRUE(waitFor([&] { return client_->list() == kOneKey; }, kHotplugBound)) << monitor_->output();
    EXPECT_NE(monitor_->output().find("descriptors ran short: looking for the key afresh"), std::string::npos)
        << monitor_->output();
    EXPECT_TRUE(monitor_->running());
}

// The monitor at its descriptor limit (lowered while it was held still), holding silent connections
// of one user's flood and more of them queued: another user's request, sent on a connection that
// the monitor had taken before them, is answered. Room is never made from a request waiting to be
// read. While descriptors are short a user's share is one place, so of the flooding user's queued
// requests the monitor may close those beyond the first unanswered (how many depends on when it
// gets to them); every one it takes is answered, and with descriptors back the user's requests are
// all answered again.
TEST_F(AccessE2E, AtTheDescriptorLimitAnotherUsersWaitingRequestIsServed) {
    MonitorOptions options;
    options.settings["LOG_LEVEL"] = "detail";
    ASSERT_NO_FATAL_FAILURE(start(options));
    ASSERT_TRUE(waitFor([&] { return client_->list() == kOneKey; }, kHotplugBound)) << monitor_->output();
    const pid_t pid = monitor_->monitorPid();
    ASSERT_GT(pid, 0);
    HeldStill monitor(pid);
    auto flood = peer(asNobody(usersGid_), {"silent", "3"});
    const std::string floodOutput = lastOutput();
    ASSERT_TRUE(peerSaid(floodOutput, "ready")) << readFile(floodOutput);

    // Taken while silent (the monitor says so), then the flood's, then the monitor is held still:
    // all within the time a silent connection is kept.
    auto taken = [&](const std::string& who) {
        return occurrences(monitor_->output(), "connection from " + who);
    };
    const std::string mine = "uid 0 (pid " + std::to_string(getpid()) + ")";
    const std::size_t before = taken(mine);
    const std::size_t floodBefore = taken("uid 65534");
    platform::FileDescriptor waiting(vokt::e2e::portConnect(monitor_->portPath()));
    ASSERT_GE(waiting.get(), 0);
    ASSERT_TRUE(waitFor([&] { return taken(mine) > before; }, milliseconds(20000))) << monitor_->output();
    flood->signal(SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return taken("uid 65534") >= floodBefore + 3; }, milliseconds(20000)))
        << monitor_->output() << readFile(floodOutput);
    ASSERT_TRUE(monitor.hold());

    std::uint8_t handshake[4 + 16] = {
        static_cast<std::uint8_t>(kMsgHandshake >> 24), static_cast<std::uint8_t>(kMsgHandshake >> 16),
        static_cast<std::uint8_t>(kMsgHandshake >> 8), static_cast<std::uint8_t>(kMsgHandshake)};
    ASSERT_EQ(send(waiting.get(), handshake, sizeof handshake, MSG_NOSIGNAL), ssize_t(sizeof handshake));
    auto more = peer(asNobody(usersGid_), {"stamped", "4"});
    const std::string moreOutput = lastOutput();
    ASSERT_TRUE(peerSaid(moreOutput, "sent 4")) << readFile(moreOutput);
    ASSERT_TRUE(setDescriptorLimit(pid, lowestFreeDescriptor(pid)));
    ASSERT_TRUE(monitor.letGo());

    pollfd answer{waiting.get(), POLLIN, 0};
    ASSERT_EQ(poll(&answer, 1, 30000), 1) << monitor_->output();
    char reply[64];
    const ssize_t length = recv(waiting.get(), reply, sizeof reply, 0);
    EXPECT_EQ(length, 24) << monitor_->output();
    EXPECT_EQ(std::string(reply, length > 8 ? 8 : 0), "00036864");

    // The descriptors come back once the monitor has taken a queued one while they were short.
    const std::string queuedBy = "uid 65534 (pid " + std::to_string(more->pid()) + ")";
    ASSERT_TRUE(waitFor([&] { return taken(queuedBy) > 0; }, milliseconds(20000))) << monitor_->output();
    ASSERT_TRUE(setDescriptorLimit(pid, 1024));
    ASSERT_TRUE(more->wait(milliseconds(60000)));
    const std::vector<std::optional<long long>> queued = replyStamps(readFile(moreOutput));
    ASSERT_EQ(queued.size(), 4u) << readFile(moreOutput);
    EXPECT_TRUE(queued.front()) << readFile(moreOutput) << monitor_->output();
    const std::size_t answered = static_cast<std::size_t>(
        std::count_if(queued.begin(), queued.end(), [](const auto& stamp) { return stamp.has_value(); }));
    EXPECT_EQ(answered, taken(queuedBy)) << readFile(moreOutput) << monitor_->output();

    // With descriptors back the user's share is whole again: requests it sends at once are all answered.
    auto after = peer(asNobody(usersGid_), {"stamped", "4"});
    const std::string afterOutput = lastOutput();
    ASSERT_TRUE(after->wait(milliseconds(60000)));
    EXPECT_EQ(occurrences(readFile(afterOutput), "reply none"), 0u)
        << readFile(afterOutput) << monitor_->output();
    flood->stop();
    EXPECT_TRUE(monitor_->running()) << monitor_->output();
}

// Where /proc is missing (an empty one mounted over it in the monitor's own mount namespace) the
// port serves as ever: the descriptors left are counted without it. (No key is plugged in: udev's
// library, and the USB emulation under it, need /proc.)
TEST_F(AccessE2E, TheMonitorServesThePortWithoutProc) {
    MonitorOptions options;
    options.keyOptions = {"--unplugged"};
    options.monitorPrefix = {"/usr/bin/unshare",
                             "--mount",
                             "--propagation",
                             "private",
                             "--",
                             "/bin/sh",
                             "-c",
                             "/usr/bin/mount -t tmpfs none /proc && exec \"$@\"",
                             "sh"};
    ASSERT_NO_FATAL_FAILURE(start(options));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(client_->list(), kNoKey) << monitor_->output();
    }
    EXPECT_TRUE(monitor_->running()) << monitor_->output();
}

}  // namespace
