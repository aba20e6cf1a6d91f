// The module in a host started with raised rights: a setuid-root host that a user starts with the
// module's settings in its environment (the dialog helper, the install root, the monitor's folder)
// keeps to the installed layout, and never runs the user's program with its rights; the dialog
// helper it starts gets no more of that environment than the desktop's place. Root's own host still
// takes them all. The real monitor serves under the virtual key in the folder the settings name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/installed.h"
#include "tests/support/e2e_support.h"
#include "tests/support/xserver.h"

namespace {

using namespace std::chrono_literals;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::Process;
using vokt::e2e::readFile;

const std::vector<std::string> kNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                          "--clear-groups", "--"};

// Runs the command to its end (bounded) with `env` added; what it printed.
std::string runToEnd(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     const std::string& output) {
    Process process(argv, env, output);
    const auto status = process.wait(60s);
    const std::string said = readFile(output);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << said;
    return said;
}

// A copy of `program` in `folder`, root's, with `mode` (the setuid and setgid bits among it).
std::string rootsCopy(const std::string& program, const std::string& folder, mode_t mode) {
    const std::string copy = vokt::e2e::runnableCopy(program, folder);
    if (::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), mode) != 0) {
        ADD_FAILURE() << "cannot install " << copy;
    }
    return copy;
}

class PrivilegedHost : public testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to install a setuid host";
        }
        monitor_ = std::make_unique<MonitorUnderKey>();
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        // Copies in a folder that nobody (uid 65534) can enter: the build tree may lie where they
        // cannot (a clone in root's home).
        ::chmod(monitor_->tempDir().c_str(), 0711);
        folder_ = monitor_->tempDir() + "/host";
        module_ = vokt::e2e::runnableCopy(VOKT_P11_MODULE, folder_);
        recorder_ = vokt::e2e::runnableCopy(VOKT_P11_HELPER_RECORDER, folder_);
    }

    std::unique_ptr<MonitorUnderKey> monitor_;
    std::string folder_;
    std::string module_;
    std::string recorder_;
};

TEST_F(PrivilegedHost, KeepsToTheInstalledLayoutWhateverItsUserSets) {
    // A monitor of this machine's own would give the setuid host a slot of its own.
    const bool machineMonitor = std::filesystem::exists(installed::kRuntimeFolder);
    const struct {
        const char* name;
        bool setuid;
        std::vector<std::string> startedBy;  // the command that starts the host as its user
        bool settingsTaken;                  // the environment's settings are in force
    } cases[] = {
        {"setuid", true, kNobody, false},
        {"root", false, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(recorder_ + ".ran");
        auto env = monitor_->clientEnv();
        env["VOKT_P11_DIALOG_HELPER"] = recorder_;
        std::vector<std::string> argv = c.startedBy;
        argv.push_back(rootsCopy(VOKT_P11_SETUID_HOST, folder_ + "/" + c.name, c.setuid ? 04755 : 0755));
        argv.push_back(module_);
        const std::string said = runToEnd(argv, env, monitor_->tempDir() + "/" + c.name + ".out");
        // The host ran with root's rights (a nosuid mount would leave it nobody's).
        EXPECT_NE(said.find(c.setuid ? "ruid 65534 euid 0\n" : "ruid 0 euid 0\n"), std::string::npos) << said;

        const std::string ran = readFile(recorder_ + ".ran");
        if (c.settingsTaken) {
            // The rig reaches the helper: the monitor's slot, and the named helper asked for the PIN.
            EXPECT_NE(said.find("slots 1\n"), std::string::npos) << said;
            EXPECT_NE(ran.find("euid 0"), std::string::npos) << ran;
        } else {
            EXPECT_EQ(ran, "") << "the user's program ran with the host's rights";
            if (!machineMonitor) {
                EXPECT_NE(said.find("slots 0\n"), std::string::npos)
                    << "the host did not keep to the installed monitor folder\n"
                    << said;
            }
        }
    }
}

// The names in the environment that the recorder saw, in its record's "env" line.
std::vector<std::string> recordedNames(const std::string& record) {
    const auto start = record.find("\nenv");
    std::istringstream line(record.substr(start == std::string::npos ? record.size() : start + 4));
    std::vector<std::string> names;
    for (std::string name; line >> name;) {
        names.push_back(name);
    }
    return names;
}

#ifdef VOKT_P11_SETUID_DIALOGS
// The helper of a host with raised rights sees where the desktop is, and nothing else of the
// user's environment (the toolkit's plugin path, the helper's own test settings, the install root).
TEST(PrivilegedHostDialogs, TheHelperGetsTheDesktopsPlaceOnly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to install a setuid host";
    }
    vokt::e2e::TempDir temp("vokt-p11-setuid");
    ::chmod(temp.path().c_str(), 0711);
    const std::string recorder = vokt::e2e::runnableCopy(VOKT_P11_HELPER_RECORDER, temp.path() + "/bin");
    const std::map<std::string, std::string> env = {
        {"DISPLAY", ":97"},
        {"XAUTHORITY", temp.path() + "/Xauthority"},
        {"QT_PLUGIN_PATH", temp.path() + "/plugins"},
        {"VOKT_P11_DIALOG_TEST_GRAB", temp.path() + "/shots"},
        {"VOKT_ROOT", temp.path()},
    };
    const struct {
        const char* name;
        bool setuid;
        std::vector<std::string> startedBy;
    } cases[] = {{"setuid", true, kNobody}, {"root", false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vokt::e2e::sharedFile(recorder + ".ran");  // the helper of the setuid host runs as its user
        std::vector<std::string> argv = c.startedBy;
        argv.push_back(
            rootsCopy(VOKT_P11_SETUID_DIALOGS, temp.path() + "/" + c.name, c.setuid ? 04755 : 0755));
        argv.push_back(recorder);
        runToEnd(argv, env, temp.path() + "/" + c.name + ".out");

        const std::string record = readFile(recorder + ".ran");
        EXPECT_NE(record.find(c.setuid ? "ruid 65534 euid 65534 /etc/shadow refused" : "ruid 0 euid 0"),
                  std::string::npos)
            << record;
        const std::vector<std::string> names = recordedNames(record);
        for (const auto& [name, value] : env) {
            const bool passed = std::find(names.begin(), names.end(), name) != names.end();
            const bool desktop = name == "DISPLAY" || name == "XAUTHORITY";
            EXPECT_EQ(passed, desktop || !c.setuid) << name << "\n" << record;
        }
    }
}

#ifdef VOKT_P11_DIALOG_PROGRAM
// The facts of a /proc/<pid>/status line ("Uid:", "Groups:", ...): its words after the name.
std::vector<std::string> statusLine(pid_t pid, const std::string& name) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            std::istringstream words(line.substr(name.size() + 1));
            std::vector<std::string> facts;
            for (std::string word; words >> word;) {
                facts.push_back(word);
            }
            return facts;
        }
    }
    return {"no " + name + " line"};
}

// The real helper of a setuid-root host that uid 65534 starts, on a virtual screen that lets in only
// the holders of its cookie: the alert shows and its button ends it, the helper running with the
// user's ids and groups only, whatever groups the host was started with; an X authority file that
// only root may read keeps the window off the screen.
TEST(PrivilegedHostDialogs, TheRealHelpersWindowShowsWithTheUsersIdsOnly) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to install a setuid host";
    }
    vokt::e2e::TempDir temp("vokt-p11-setuid-x");
    ::chmod(temp.path().c_str(), 0711);  // the build tree may lie where uid 65534 cannot enter
    const std::string serverCookie = temp.path() + "/server.xauth";
    vokt::e2e::writeXCookie(serverCookie);
    vokt::e2e::XServer x(serverCookie);
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const std::string helper = vokt::e2e::runnableCopy(VOKT_P11_DIALOG_PROGRAM, temp.path() + "/bundle");
    const std::string onScreen = "DISPLAY=" + x.display() + " XAUTHORITY=" + serverCookie + " xdotool ";
    // Real, effective, saved and file system ids.
    const std::vector<std::string> user = {"65534", "65534", "65534", "65534"};

    const struct {
        const char* name;
        mode_t mode;
        const char* groups;  // the host's supplementary groups, as setpriv sets them
        uid_t cookieOwner;
        bool shown;
    } cases[] = {
        {"setuid", 04755, "--clear-groups", 65534, true},
        {"setuid and setgid, root's group", 06755, "--groups=0", 65534, true},
        {"a cookie only root may read", 04755, "--clear-groups", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = temp.path() + "/" + std::to_string(&c - cases);
        std::filesystem::create_directories(folder);
        const std::string cookie = folder + "/Xauthority";
        std::filesystem::copy_file(serverCookie, cookie);
        ASSERT_EQ(::chown(cookie.c_str(), c.cookieOwner, c.cookieOwner), 0);
        ASSERT_EQ(::chmod(cookie.c_str(), 0600), 0);
        // The user's runtime folder, as a login makes it (else the toolkit makes one in /tmp).
        const std::string runtime = folder + "/run";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
        const std::string output = folder + "/host.out";
        Process host({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", c.groups, "--",
                      rootsCopy(VOKT_P11_SETUID_DIALOGS, folder + "/host", c.mode), helper},
                     {{"DISPLAY", x.display()}, {"XAUTHORITY", cookie}, {"XDG_RUNTIME_DIR", runtime}},
                     output);

        if (c.shown) {
            std::string window;
            vokt::e2e::waitFor(
                [&] {
                    window =
                        vokt::e2e::commandOutput(onScreen + "search --onlyvisible --name '^澄川银行安钥盾$'");
                    return !window.empty() || !host.running();
                },
                60s);
            ASSERT_FALSE(window.empty()) << "no window\n" << readFile(output);
            window = window.substr(0, window.find('\n'));
            const std::string pid = vokt::e2e::commandOutput(onScreen + "getwindowpid " + window);
            ASSERT_FALSE(pid.empty()) << "no process for window " << window;
            const pid_t helperPid = std::stoi(pid);
            EXPECT_EQ(statusLine(helperPid, "Uid"), user);
            EXPECT_EQ(statusLine(helperPid, "Gid"), user);
            for (const std::string& group : statusLine(helperPid, "Groups")) {
                EXPECT_EQ(group, "65534");
            }
            // The key goes to the window itself: no window manager gives it the focus. The press ends the
            // alert, so the release finds no window (said on stderr).
            vokt::e2e::commandOutput(onScreen + "key --window " + window + " Return 2>/dev/null");
        }

        const auto status = host.wait(60s);
        const std::string said = readFile(output);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << said;
        // The host ran with root's rights (a nosuid mount would leave it nobody's).
        EXPECT_NE(
            said.find(c.mode & S_ISGID ? "ruid 65534 euid 0 rgid 65534 egid 0\n" : "ruid 65534 euid 0 "),
            std::string::npos)
            << said;
        EXPECT_NE(said.find(c.shown ? "alert shown\n" : "alert failed\n"), std::string::npos) << said;
    }
}
#endif
#endif

}  // namespace
