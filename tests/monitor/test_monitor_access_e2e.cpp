// The monitor against hostile local users: who may use the key, and floods of silent connections.
// Clients run as their own processes, under other uids through setpriv (this test runs as root).
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/monitor/monitor_e2e_client.h"
#include "tests/support/e2e_support.h"

namespace {

using monitor_e2e::kHotplugBound;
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

// How a client process is started: as root, or as nobody with the groups setpriv gives it.
struct Identity {
    const char* who;
    std::vector<std::string> setpriv;  // empty: as this process (root)
};

Identity asRoot() {
    return {"root", {}};
}

Identity asNobody(const std::string& groups) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody)};
    if (groups.empty()) {
        argv.insert(argv.end(), {"--regid=" + std::to_string(kNobody), "--clear-groups"});
    } else {
        argv.insert(argv.end(), {"--regid=" + std::to_string(kNobody), "--groups=" + groups});
    }
    argv.push_back("--");
    return {"nobody", argv};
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
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        // Other users must reach the socket in the test's private tree.
        ASSERT_EQ(chmod(monitor_->tempDir().c_str(), 0711), 0);
        client_ = std::make_unique<PortClient>(monitor_->portPath());
    }

    // A peer process started as `identity`, its output in a file of its own.
    std::unique_ptr<Process> peer(const Identity& identity, const std::vector<std::string>& args) {
        std::vector<std::string> argv = identity.setpriv;
        argv.push_back(VOKT_PORT_PEER_PROGRAM);
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string output = records_.path() + "/peer" + std::to_string(peers_++);
        outputs_.push_back(output);
        return std::make_unique<Process>(argv, monitor_->clientEnv(), output);
    }

    // Runs `use <times>` as `identity` to its end; its exit status and output.
    std::pair<int, std::string> use(const Identity& identity,
                                    int times,
                                    milliseconds bound = milliseconds(60000)) {
        auto process = peer(identity, {"use", std::to_string(times)});
        auto status = process->wait(bound);
        EXPECT_TRUE(status) << identity.who << " did not finish";
        return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, readFile(outputs_.back())};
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

        // Every exchange of the honest client within a second or two, while the flood goes on.
        auto [status, output] = use(asRoot(), 10);
        EXPECT_EQ(status, 0) << output << monitor_->output();
        for (const std::string& line : linesOf(output)) {
            long ms = std::stol(line.substr(line.find("ms=") + 3));
            EXPECT_LT(ms, 2500) << line;
        }
        EXPECT_TRUE(flooder->running()) << readFile(floodOutput);
        flooder->stop();
        if (c.flooderAllowed) {
            EXPECT_EQ(occurrences(monitor_->output(), "uid 65534 holds"), 1u) << monitor_->output();
        }
        EXPECT_TRUE(monitor_->running()) << monitor_->output();
    }
}

// Descriptors run out just as the key arrives (the monitor's limit lowered to a little above what it
// holds, and a flood): the key is registered once they are back.
TEST_F(AccessE2E, KeyArrivingWhileDescriptorsRunOutIsRegisteredOnceTheyAreBack) {
    MonitorOptions options;
    options.keyOptions = {"--unplugged"};
    ASSERT_NO_FATAL_FAILURE(start(options));
    const pid_t pid = monitor_->monitorPid();
    ASSERT_GT(pid, 0);
    const auto held =
        std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"),
                      std::filesystem::directory_iterator());
    const std::string limit = std::to_string(held + 20);
    Process prlimit({"/usr/bin/prlimit", "--pid", std::to_string(pid), "--nofile=" + limit + ":" + limit});
    auto status = prlimit.wait(milliseconds(10000));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    auto flooder = peer(asNobody(usersGid_), {"flood", "500"});
    ASSERT_TRUE(
        waitFor([&] { return monitor_->output().find("cannot accept connections") != std::string::npos; },
                milliseconds(20000)))
        << monitor_->output();
    ASSERT_EQ(monitor_->control("plug").rfind("ok", 0), 0u);
    std::this_thread::sleep_for(milliseconds(3000));  // the arrival's handling is over by now
    flooder->stop();
    EXPECT_TRUE(waitFor([&] { return client_->list() == kOneKey; }, kHotplugBound)) << monitor_->output();
    EXPECT_TRUE(monitor_->running());
}

}  // namespace
