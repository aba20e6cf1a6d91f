// The monitor's start in a faulty environment, and what it reports: the program run as its own
// process, on its own or under the virtual key.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "tests/monitor/monitor_e2e_client.h"
#include "tests/support/e2e_support.h"

namespace {

using monitor_e2e::kEntry;
using monitor_e2e::PortClient;
using std::chrono::milliseconds;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::occurrences;
using vokt::e2e::Process;
using vokt::e2e::readFile;
using vokt::e2e::TempDir;
using vokt::e2e::waitFor;

// A start that fails must fail within this, whatever the settings file is.
constexpr milliseconds kStartBound{30000};
const std::string kGoodSettings = "KEY_VENDOR_ID=0xF055\nKEY_PRODUCT_ID=0x564B\n";

// The monitor on its own (no key, no USB), in a private root and runtime directory.
class MonitorStartE2E : public ::testing::Test {
  protected:
    TempDir dir_{"vokt-start"};
    std::string root_ = dir_.path() + "/root";
    std::string run_ = dir_.path() + "/run";
    std::string conf_ = root_ + "/etc/ZORV_VOKT_UKEY/monitor.conf";
    std::string output_ = dir_.path() + "/output";
    std::unique_ptr<Process> monitor_;

    void SetUp() override {
        std::filesystem::create_directories(run_);
        std::filesystem::create_directories(std::filesystem::path(conf_).parent_path());
    }

    void startMonitor() {
        std::filesystem::remove(output_);
        monitor_ = std::make_unique<Process>(
            std::vector<std::string>{vokt::e2e::monitorProgram()},
            std::map<std::string, std::string>{{"VOKT_ROOT", root_}, {"VOKT_RUNTIME_DIR", run_}}, output_);
    }

    // The exit status when the monitor ended within the bound.
    std::optional<int> exitCode() {
        auto status = monitor_->wait(kStartBound);
        if (!status || !WIFEXITED(*status)) {
            return std::nullopt;
        }
        return WEXITSTATUS(*status);
    }

    std::string output() const { return readFile(output_); }
    std::string portPath() const { return run_ + "/VOKT_ZORV_ZADERUR_KEY"; }
};

TEST_F(MonitorStartE2E, SettingsFilesFromAFaultyEnvironmentGiveOneClearLineAndAnEnd) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "is not a regular file"},
        {"a link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "is not a regular file"},
        {"a 20 MB line",
         [](const std::string& p) {
             std::ofstream(p) << "KEY_VENDOR_ID=" << std::string(20 << 20, '7') << "\n";
         },
         "is larger than 64 KiB"},
        {"escape sequences", [](const std::string& p) { std::ofstream(p) << "\x1b]0;owned\x07\x1b[2J\n"; },
         "expected NAME=value, got \"\\x1b]0;owned\\x07\\x1b[2J\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(conf_);
        c.make(conf_);
        startMonitor();
        EXPECT_EQ(exitCode(), 1) << output();
        EXPECT_NE(output().find(c.reason), std::string::npos) << output();
        EXPECT_EQ(occurrences(output(), "\n"), 1u) << output();
        EXPECT_LT(output().size(), 300u);
        EXPECT_EQ(output().find('\x1b'), std::string::npos);
    }
}

// A stop ends with a line that says why.
TEST_F(MonitorStartE2E, ByteOrderMarkDoesNotStopTheStart) {
    std::ofstream(conf_) << "\xEF\xBB\xBF" << kGoodSettings;
    startMonitor();
    ASSERT_TRUE(waitFor([&] { return output().find("port up") != std::string::npos || !monitor_->running(); },
                        kStartBound))
        << output();
    EXPECT_TRUE(monitor_->running()) << output();
    monitor_->stop();
    ASSERT_TRUE(monitor_->exitStatus());
    EXPECT_TRUE(WIFEXITED(*monitor_->exitStatus()) && WEXITSTATUS(*monitor_->exitStatus()) == 0);
    EXPECT_NE(
        output().find("zaderur_ZORV_VOKT: stopped on SIGTERM from pid " + std::to_string(getpid()) + "\n"),
        std::string::npos)
        << output();
}

// A monitor that cannot serve its port ends with the reason, so that the service manager sees it.
TEST_F(MonitorStartE2E, WithoutItsPortTheMonitorEndsWithTheReason) {
    std::ofstream(conf_) << kGoodSettings;
    int listener = -1;
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a file at the port's path", [&] { std::ofstream(portPath()) << "data"; }, "is not a socket"},
        {"another server at the path",
         [&] {
             listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", portPath().c_str());
             ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ASSERT_EQ(listen(listener, 4), 0);
         },
         "another server already serves"},
        {"a runtime directory that anyone may write to", [&] { ASSERT_EQ(chmod(run_.c_str(), 0777), 0); },
         "is writable by others"},
        // Others could take the port's name first there all the same.
        {"a sticky runtime directory that anyone may write to",
         [&] { ASSERT_EQ(chmod(run_.c_str(), 01777), 0); }, "is writable by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        startMonitor();
        EXPECT_EQ(exitCode(), 1) << output();
        EXPECT_NE(output().find("cannot serve the message port: "), std::string::npos) << output();
        EXPECT_NE(output().find(c.reason), std::string::npos) << output();
        if (listener >= 0) {
            close(listener);
            listener = -1;
        }
        std::filesystem::remove_all(run_);
        std::filesystem::create_directories(run_);
    }
}

bool isSuccess(const std::optional<vokt::e2e::Bytes>& reply) {
    return reply && reply->size() >= 14 && std::string(reply->begin(), reply->begin() + 8) == "00036864";
}

// One line for each change of state; requests only at the detail level, and never their bytes.
TEST(MonitorReportsE2E, StateChangesAtTheDefaultLevelRequestsOnlyInDetail) {
    for (const char* level : {"info", "detail"}) {
        SCOPED_TRACE(level);
        MonitorOptions options;
        options.settings["LOG_LEVEL"] = level;
        MonitorUnderKey monitor(options);
        ASSERT_TRUE(monitor.ready()) << monitor.error();
        PortClient client(monitor.portPath());
        // Once its start-up reports are written: the last tells what became of the key-management app.
        ASSERT_TRUE(waitFor([&] { return monitor.output().find("key-management app ") != std::string::npos; },
                            kStartBound))
            << monitor.output();
        const std::string before = monitor.output();
        EXPECT_NE(before.find("zaderur_ZORV_VOKT: started (pid "), std::string::npos) << before;
        EXPECT_NE(before.find(", as root): key ids 0xF055:0x564B, settings "), std::string::npos) << before;
        EXPECT_NE(
            before.find("port up: " + monitor.portPath() + ", for root, users with an active local session"),
            std::string::npos)
            << before;
        // Each fact once: the port, the key lock beside it, and root (no "uid 0" beside it).
        EXPECT_EQ(occurrences(before, monitor.portPath() + ","), 1u) << before;
        EXPECT_EQ(occurrences(before, "key lock: " + monitor.portPath() + ".lock,"), 1u) << before;
        EXPECT_EQ(before.find("root, uid 0"), std::string::npos) << before;

        auto handle = client.connect(kEntry);
        ASSERT_TRUE(handle);
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(isSuccess(client.transmit(*handle, {0x00, 0x84, 0x00, 0x00, 0x08})));
        }
        EXPECT_EQ(client.disconnect(*handle), "00036864");
        const std::string after = monitor.output();
        if (std::string(level) == "info") {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_GE(occurrences(after, "\n") - occurrences(before, "\n"), 14u) << after;
            EXPECT_NE(after.find("transmit request: answered"), std::string::npos) << after;
            EXPECT_EQ(after.find("0084"), std::string::npos) << after;
        }
    }
}

// What /proc says of a process: its status lines by name ("CapEff" -> "00000000000000c4").
std::map<std::string, std::string> processStatus(pid_t pid) {
    std::map<std::string, std::string> fields;
    for (const std::string& line : vokt::e2e::linesOf(readFile("/proc/" + std::to_string(pid) + "/status"))) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const std::size_t value = line.find_first_not_of(" \t", colon + 1);
            fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
        }
    }
    return fields;
}

// The rig runs the monitor as its unit does: root, with the unit's capabilities and nothing else,
// no_new_privs and the unit's file mask; it reads the test's login records, not the machine's.
TEST(MonitorUnderTheUnitsRightsE2E, RootWithTheUnitsCapabilitiesOnlyAndTheTestsLoginRecords) {
    MonitorOptions options;
    options.sessions = {vokt::e2e::loginSession(4242, "rig7")};
    MonitorUnderKey monitor(options);
    ASSERT_TRUE(monitor.ready()) << monitor.error();
    const pid_t pid = monitor.monitorPid();
    ASSERT_GT(pid, 0);
    auto status = processStatus(pid);
    EXPECT_EQ(status["Uid"].substr(0, 2), "0\t") << status["Uid"];
    const unsigned long long effective = std::stoull(status["CapEff"], nullptr, 16);
    EXPECT_EQ(status["CapPrm"], status["CapEff"]);
    EXPECT_EQ(status["CapBnd"], status["CapEff"]);
    EXPECT_EQ(std::stoull(status["CapInh"], nullptr, 16), 0u);
    EXPECT_EQ(std::stoull(status["CapAmb"], nullptr, 16), 0u);
    for (int granted : {CAP_SETUID, CAP_SETGID, CAP_DAC_READ_SEARCH}) {
        EXPECT_NE(effective & (1ull << granted), 0u) << "capability " << granted;
    }
    for (int withheld : {CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN, CAP_SYS_ADMIN, CAP_IPC_OWNER, CAP_KILL}) {
        EXPECT_EQ(effective & (1ull << withheld), 0u) << "capability " << withheld;
    }
    EXPECT_EQ(status["NoNewPrivs"], "1");
    EXPECT_EQ(status["Umask"], "0077");

    // Its /run/systemd is the test's.
    const std::string seen = "/proc/" + std::to_string(pid) + "/root/run/systemd/sessions/rig7";
    EXPECT_NE(readFile(seen).find("UID=4242\n"), std::string::npos) << readFile(seen);
    EXPECT_EQ(readFile("/run/systemd/sessions/rig7"), "") << "the machine's records were touched";
}

}  // namespace
