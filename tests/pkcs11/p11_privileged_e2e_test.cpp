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

// A copy of `program` in `folder`, root's, with the setuid bit or without.
std::string rootsCopy(const std::string& program, const std::string& folder, bool setuid) {
    const std::string copy = vokt::e2e::runnableCopy(program, folder);
    if (::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), setuid ? 04755 : 0755) != 0) {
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
        argv.push_back(rootsCopy(VOKT_P11_SETUID_HOST, folder_ + "/" + c.name, c.setuid));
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
        std::filesystem::remove(recorder + ".ran");
        std::vector<std::string> argv = c.startedBy;
        argv.push_back(rootsCopy(VOKT_P11_SETUID_DIALOGS, temp.path() + "/" + c.name, c.setuid));
        argv.push_back(recorder);
        runToEnd(argv, env, temp.path() + "/" + c.name + ".out");

        const std::string record = readFile(recorder + ".ran");
        EXPECT_NE(record.find(c.setuid ? "ruid 65534 euid 0" : "ruid 0 euid 0"), std::string::npos) << record;
        const std::vector<std::string> names = recordedNames(record);
        for (const auto& [name, value] : env) {
            const bool passed = std::find(names.begin(), names.end(), name) != names.end();
            const bool desktop = name == "DISPLAY" || name == "XAUTHORITY";
            EXPECT_EQ(passed, desktop || !c.setuid) << name << "\n" << record;
        }
    }
}
#endif

}  // namespace
