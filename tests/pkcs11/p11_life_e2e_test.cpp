// The module through a host's whole life, each host its own process against the real monitor under
// the virtual key: p11-kit's proxy beside another module whatever the monitor does, a host served
// while another process holds the key, a host that outlives a monitor restart and a replugged key,
// what a refused signature tells the host, the journal's word on a PIN sheet that cannot be shown,
// and every standard attribute of the objects.
#include <grp.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/key_rig.h"
#include "tests/support/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using vokt::e2e::hexOf;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::occurrences;
using vokt::e2e::Process;
using vokt::e2e::readFile;
using vokt::e2e::waitFor;

const std::string kTokenLabel = "3VOKT ZORV UKEY 02";
const std::string kProxy = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";
const std::string kTrustModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so";

struct HostRun {
    std::optional<int> status;
    std::string output;
    bool exited(int code) const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code; }
};

// Runs a host to its end (bounded) with `env`; its status and output.
HostRun run(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env,
            const std::string& outputPath,
            std::chrono::milliseconds bound = 60s) {
    Process host(argv, env, outputPath);
    HostRun result;
    result.status = host.wait(bound);
    result.output = readFile(outputPath);
    return result;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    vokt::e2e::writeFile(path, text);
    ::chmod(path.c_str(), mode);
}

// ---- p11-kit's proxy: the module registered beside p11-kit's trust module -------------------------

// p11-kit reads a user's own configuration only for users other than root: the hosts run as nobody,
// in the group that the monitor lets in, or outside it.
class ProxyE2e : public testing::Test {
  protected:
    void SetUp() override {
        if (::access(kProxy.c_str(), R_OK) != 0 || ::access(kTrustModule.c_str(), R_OK) != 0) {
            GTEST_SKIP() << "p11-kit's proxy and trust module are not installed";
        }
        const group* users = ::getgrnam("users");
        if (users == nullptr || ::geteuid() != 0) {
            GTEST_SKIP() << "needs root and a group \"users\"";
        }
        usersGid_ = std::to_string(users->gr_gid);
        MonitorOptions options;
        options.settings["KEY_USERS_GROUP"] = "users";
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        // The user's p11-kit configuration: the module, and p11-kit's trust module as the neighbour
        // (its own registration keeps it out of the proxy).
        home_ = monitor_->tempDir() + "/home";
        const std::string modules = home_ + "/.config/pkcs11/modules";
        std::filesystem::create_directories(modules);
        writeFile(modules + "/vokt.module", std::string("module: ") + VOKT_P11_MODULE + "\n");
        writeFile(modules + "/neighbour.module", "module: " + kTrustModule + "\n");
        for (const std::string& dir : {home_, home_ + "/.config", home_ + "/.config/pkcs11", modules}) {
            ::chmod(dir.c_str(), 0755);
        }
        ::chmod(monitor_->tempDir().c_str(), 0711);
    }

    HostRun host(std::vector<std::string> argv, bool letIn) {
        auto env = monitor_->clientEnv();
        env["HOME"] = home_;
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534"});
        argv.insert(argv.begin() + 3, letIn ? "--groups=" + usersGid_ : std::string("--clear-groups"));
        argv.insert(argv.begin() + 4, "--");
        return run(argv, env, monitor_->tempDir() + "/proxy" + std::to_string(runs_++) + ".out");
    }

    std::unique_ptr<MonitorUnderKey> monitor_;
    std::string home_;
    std::string usersGid_;
    int runs_ = 0;
};

// Whatever the monitor does, the neighbour's token is listed and the proxy starts; the key's token
// only while the monitor serves the user.
TEST_F(ProxyE2e, TheNeighboursTokenIsListedWhateverTheMonitorDoes) {
    const struct {
        const char* name;
        bool letIn;  // a member of the group the monitor lets in
        bool stopped;
        bool ourToken;
    } cases[] = {
        {"running", true, false, true},
        {"refused", false, false, false},
        {"stopped", true, true, false},
    };
    for (const auto& c : cases) {
        if (c.stopped) {
            monitor_->stop();
        }
        const HostRun listed = host({"/usr/bin/pkcs11-tool", "--module", kProxy, "-L"}, c.letIn);
        EXPECT_TRUE(listed.exited(0)) << c.name << "\n" << listed.output;
        EXPECT_EQ(listed.output.find("C_Initialize failed"), std::string::npos) << c.name << listed.output;
        EXPECT_NE(listed.output.find("System Trust"), std::string::npos) << c.name << listed.output;
        EXPECT_EQ(listed.output.find(kTokenLabel) != std::string::npos, c.ourToken)
            << c.name << listed.output;

        const HostRun modules = host({"/usr/bin/p11-kit", "list-modules"}, c.letIn);
        EXPECT_TRUE(modules.exited(0)) << c.name << "\n" << modules.output;
        EXPECT_EQ(modules.output.find("couldn't load"), std::string::npos) << c.name << modules.output;
        EXPECT_NE(modules.output.find("PKCS#11 DLL V2"), std::string::npos) << c.name << modules.output;
    }
}

// ---- hosts with the scripted dialog helper -------------------------------------------------------

class HostE2e : public testing::Test {
  protected:
    void start(std::vector<std::string> keyOptions) {
        MonitorOptions options;
        options.keyOptions = std::move(keyOptions);
        monitor_ = std::make_unique<MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
    }

    std::map<std::string, std::string> env(const std::vector<std::string>& script) {
        const std::string path = dir() + "/dialogs" + std::to_string(runs_) + ".script";
        std::string text;
        for (const auto& line : script) {
            text += line + "\n";
        }
        writeFile(path, text);
        auto e = monitor_->clientEnv();
        e["VOKT_P11_DIALOG_HELPER"] = VOKT_P11_DIALOG_SCRIPT_PROGRAM;
        e["VOKT_P11_DIALOG_SCRIPT"] = path;
        e["VOKT_P11_DIALOG_LOG"] = dialogLog();
        return e;
    }
    HostRun host(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& environment,
                 std::chrono::milliseconds bound = 60s) {
        return run(argv, environment, dir() + "/host" + std::to_string(runs_++) + ".out", bound);
    }
    std::vector<std::string> signWithTool() {
        writeFile(dir() + "/data.bin", "pay 42.00 to 6222 0000 1111 2222");
        return {"/usr/bin/pkcs11-tool",
                "--module",
                VOKT_P11_MODULE,
                "--login",
                "--pin",
                "unused",
                "--sign",
                "--mechanism",
                "SHA256-RSA-PKCS",
                "--id",
                hexOf("ZORV_VOKT_SIGN_RSA2048_0"),
                "--input-file",
                dir() + "/data.bin",
                "--output-file",
                dir() + "/sig.bin"};
    }
    std::string dir() const { return monitor_->tempDir(); }
    std::string dialogLog() const { return dir() + "/dialogs.log"; }

    std::unique_ptr<MonitorUnderKey> monitor_;
    int runs_ = 0;
};

// A thread of a host asks for the token while another process's signature holds the key (its PIN
// sheet up): every call answers within the bound, from what the slot knows.
TEST_F(HostE2e, AHostIsServedWhileAnotherProcessHoldsTheKey) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    // The hosts share a key lock of their own, so other tests on the machine do not wait for it.
    const HostRun busy =
        host({"/usr/bin/unshare", "--ipc", "--", VOKT_P11_LIFE_HOST, "busy", VOKT_P11_MODULE, dialogLog()},
             env({"pin wait"}), 120s);
    if (busy.output.find("unshare:") != std::string::npos) {
        GTEST_SKIP() << "no private IPC namespace here: " << busy.output;
    }
    ASSERT_TRUE(busy.exited(0)) << busy.output;
    ASSERT_NE(busy.output.find("held yes"), std::string::npos) << busy.output;
    std::istringstream lines(busy.output);
    int tokens = 0;
    for (std::string word; lines >> word;) {
        CK_ULONG rv = ~CK_ULONG{0};
        long ms = -1;
        if (word == "token") {
            lines >> rv >> ms;
            EXPECT_EQ(rv, CKR_OK) << busy.output;  // the slot's last reading
            ++tokens;
        } else if (word == "slots") {
            long count = 0;
            lines >> rv >> count >> ms;
            EXPECT_EQ(rv, CKR_OK) << busy.output;
            EXPECT_EQ(count, 1) << busy.output;  // the bound slot stays
        } else if (word == "session") {
            lines >> rv >> ms;
            EXPECT_EQ(rv, CKR_FUNCTION_FAILED) << busy.output;  // busy: try later
        } else {
            continue;
        }
        // About 2 s each; the bound leaves room for a loaded machine, far below the key lock's wait.
        EXPECT_LT(ms, 20000) << word << "\n" << busy.output;
    }
    EXPECT_EQ(tokens, 5) << busy.output;
}

// The user refuses the signature on the PIN sheet, on the key, or lets the key time out: the host is
// told CKR_FUNCTION_CANCELED and stops. A PyKCS11 host shows one PIN sheet per refused signature;
// pkcs11-tool tries the same signature a second time in parts whatever the code, so its user sees
// two.
TEST_F(HostE2e, ARefusedSignatureEndsWithTheCodeHostsStopOn) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    const struct {
        const char* name;
        std::vector<std::string> script;
        const char* button;  // pressed on the key once it shows the signature, or nothing
    } refusals[] = {
        {"cancel on the PIN sheet", {"pin cancel"}, nullptr},
        {"cancel on the key", {"pin ok 12345678", "pin ok 12345678"}, "cancel"},
        {"time-out on the key", {"pin ok 12345678", "pin ok 12345678"}, "timeout"},
    };
    writeFile(dir() + "/data.bin", "pay 42.00 to 6222 0000 1111 2222");
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::size_t sheets;
    } hosts[] = {
        {"PyKCS11",
         {"/usr/bin/python3", VOKT_P11_CLIENT, VOKT_P11_MODULE, "sign", "0x40",
          hexOf("ZORV_VOKT_SIGN_RSA2048_0"), dir() + "/data.bin"},
         1},
        {"pkcs11-tool", signWithTool(), 2},
    };
    for (const auto& h : hosts) {
        for (const auto& c : refusals) {
            std::filesystem::remove(dialogLog());
            const std::string output = dir() + "/refused" + std::to_string(runs_) + ".out";
            Process tool(h.argv, env(c.script), output);
            ++runs_;
            for (std::size_t i = 0; c.button != nullptr && i < h.sheets; ++i) {
                ASSERT_TRUE(waitFor([&] { return monitor_->statusField("pending") == "sign"; }, 60s))
                    << h.name << ": " << c.name;
                EXPECT_EQ(monitor_->control(c.button).rfind("ok ", 0), 0u) << h.name << ": " << c.name;
            }
            const auto status = tool.wait(60s);
            ASSERT_TRUE(status.has_value()) << h.name << ": " << c.name;
            const std::string log = readFile(dialogLog());
            EXPECT_EQ(occurrences(log, "pin shown"), h.sheets) << h.name << ": " << c.name << "\n" << log;
            EXPECT_EQ(monitor_->statusField("pending"), "none") << h.name << ": " << c.name;
            if (h.sheets == 1) {
                EXPECT_NE(readFile(output).find("error 0x50\n"), std::string::npos)
                    << h.name << ": " << c.name << "\n"
                    << readFile(output);
            } else {
                EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << h.name << ": " << c.name;
            }
        }
    }
}

// pkcs11-tool prints every object's attributes without a warning.
TEST_F(HostE2e, PkcsToolReadsEveryAttributeWithoutAWarning) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    const HostRun listed = host(
        {"/usr/bin/pkcs11-tool", "--module", VOKT_P11_MODULE, "-O", "--login", "--pin", "unused"}, env({}));
    ASSERT_TRUE(listed.exited(0)) << listed.output;
    EXPECT_EQ(occurrences(listed.output, "Private Key Object"), 4u) << listed.output;
    EXPECT_EQ(listed.output.find("warning"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("error"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("Access:     sensitive, always sensitive, never extractable"),
              std::string::npos)
        << listed.output;
}

// A signature whose PIN sheet cannot be shown fails, and the journal says why in one line, never
// with the PIN.
TEST_F(HostE2e, TheJournalSaysWhyNoPinCouldBeAskedFor) {
    ASSERT_NO_FATAL_FAILURE(start({"--auto-confirm", "0"}));
    const struct {
        const char* name;
        std::string helper;
        std::vector<std::string> script;
        std::map<std::string, std::string> env;
        std::string why;
    } cases[] = {
        {"helper missing", "/nonexistent/vokt-p11-dialog", {}, {}, "is missing or cannot be started"},
        {"helper died", VOKT_P11_DIALOG_SCRIPT_PROGRAM, {"pin crash"}, {}, "the dialog helper died"},
#ifdef VOKT_DIALOG_BUNDLE
        {"no display",
         VOKT_DIALOG_BUNDLE "/vokt-p11-dialog",
         {},
         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
         "no display"},
#endif
    };
    for (const auto& c : cases) {
        auto e = env(c.script);
        e["VOKT_P11_DIALOG_HELPER"] = c.helper;
        const std::string journal = dir() + "/journal" + std::to_string(runs_) + ".log";
        e["LD_PRELOAD"] = VOKT_SYSLOG_CAPTURE_LIB;
        e["VOKT_SYSLOG_CAPTURE"] = journal;
        for (const auto& [name, value] : c.env) {
            e[name] = value;
        }
        writeFile(dir() + "/data.bin", "pay 42.00");
        const HostRun signing = host({"/usr/bin/python3", VOKT_P11_CLIENT, VOKT_P11_MODULE, "sign", "0x40",
                                      hexOf("ZORV_VOKT_SIGN_RSA2048_0"), dir() + "/data.bin"},
                                     e);
        EXPECT_NE(signing.output.find("error 0x5\n"), std::string::npos) << c.name << "\n" << signing.output;
        const std::string lines = readFile(journal);
        EXPECT_EQ(occurrences(lines, "VOKTP11_ZORV: a signature could not ask for the PIN: "), 1u)
            << c.name << "\n"
            << lines;
        EXPECT_NE(lines.find(c.why), std::string::npos) << c.name << "\n" << lines;
        EXPECT_EQ(lines.find("12345678"), std::string::npos) << c.name;
    }
}

// ---- a host that outlives the monitor and the key ------------------------------------------------

// A host keeps running through kill -9 of the monitor and its restart, and through the key pulled
// and plugged again: its old session answers with a standard code, and its next calls find the key
// and sign, without C_Finalize.
TEST(HostLifeE2e, AHostOutlivesAMonitorRestartAndAReplug) {
    vokt::resilience::RigOptions options;
    options.keyOptions = {"--auto-confirm", "0"};
    vokt::resilience::KeyRig rig(options);
    ASSERT_TRUE(rig.ready()) << rig.error();
    const std::string dir = rig.dir() + "/host";
    std::filesystem::create_directories(dir);
    writeFile(dir + "/dialogs.script",
              "pin ok 12345678\npin ok 12345678\npin ok 12345678\npin ok 12345678\n");
    const std::map<std::string, std::string> env = {
        {"VOKT_ROOT", rig.dir() + "/root"},
        {"VOKT_RUNTIME_DIR", rig.dir() + "/run"},
        {"VOKT_P11_DIALOG_HELPER", VOKT_P11_DIALOG_SCRIPT_PROGRAM},
        {"VOKT_P11_DIALOG_SCRIPT", dir + "/dialogs.script"}};
    const std::string output = dir + "/host.out";
    Process host({VOKT_P11_LIFE_HOST, "survive", VOKT_P11_MODULE, dir}, env, output);
    // The host's lines so far, once `text` stands in them `times` times (bounded).
    auto said = [&](const std::string& text, std::size_t times = 1) {
        return waitFor([&] { return occurrences(readFile(output), text) >= times; }, 90s);
    };
    ASSERT_TRUE(said("signed ")) << readFile(output) << rig.output();

    ASSERT_TRUE(rig.killMonitorAndHold());
    ASSERT_TRUE(rig.restartMonitor());
    writeFile(dir + "/go1", "");
    ASSERT_TRUE(said("signed ", 2)) << readFile(output) << rig.output();

    EXPECT_EQ(rig.control("unplug"), "ok unplugged");
    EXPECT_EQ(rig.control("plug").rfind("ok plugged", 0), 0u);
    writeFile(dir + "/go2", "");
    const auto status = host.wait(120s);
    ASSERT_TRUE(status.has_value()) << readFile(output);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(output);

    // Round by round: the old session's answer, then the key found again and a signature.
    std::map<std::string, std::vector<CK_ULONG>> facts;
    std::istringstream lines(readFile(output));
    for (std::string name; lines >> name;) {
        CK_ULONG value = 0;
        lines >> value;
        facts[name].push_back(value);
    }
    EXPECT_EQ(facts["round"], (std::vector<CK_ULONG>{0, 1, 2}));
    EXPECT_EQ(facts["signed"], (std::vector<CK_ULONG>{CKR_OK, CKR_OK, CKR_OK})) << readFile(output);
    EXPECT_EQ(facts["slots"], (std::vector<CK_ULONG>{1, 1}));
    EXPECT_EQ(facts["token"], (std::vector<CK_ULONG>{CKR_OK, CKR_OK}));
    EXPECT_EQ(facts["session"], (std::vector<CK_ULONG>{CKR_OK, CKR_OK}));
    for (const CK_ULONG old : facts["old"]) {
        EXPECT_TRUE(old == CKR_OK || old == CKR_DEVICE_REMOVED || old == CKR_SESSION_HANDLE_INVALID ||
                    old == CKR_TOKEN_NOT_PRESENT)
            << std::hex << old;
    }
}

}  // namespace
