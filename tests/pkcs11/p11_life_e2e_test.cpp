// The module through a host's whole life, each host its own process against the real monitor under
// the virtual key: p11-kit's proxy beside another module whatever the monitor does, a host served
// while another process holds the key, a host that outlives a monitor restart and a replugged key,
// what a refused signature tells the host, the journal's word on a PIN sheet that cannot be shown,
// every standard attribute of the objects, and one user's programs at once.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keyaccess/portclient.h"
#include "keyaccess/portprotocol.h"
#include "platform/files.h"
#include "tests/e2e/key_rig.h"
#include "tests/support/e2e_support.h"
#include "tests/support/openssl_checks.h"

namespace {

using namespace std::chrono_literals;
using vokt::e2e::hexOf;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::occurrences;
using vokt::e2e::Process;
using vokt::e2e::readBytes;
using vokt::e2e::readFile;
using vokt::e2e::waitFor;
using vokt::openssl_checks::Bytes;
using vokt::openssl_checks::Pkey;
using vokt::openssl_checks::publicKeyOf;
using vokt::openssl_checks::verifies;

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

// ---- what a host asked of the module, as pkcs11-spy logs it --------------------------------------

const std::string kSpy = "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so";

// The environment that has pkcs11-spy pass a host's calls on to the module and log them to `log`.
std::map<std::string, std::string> spying(std::map<std::string, std::string> env, const std::string& log) {
    env["PKCS11SPY"] = VOKT_P11_MODULE;
    env["PKCS11SPY_OUTPUT"] = log;
    return env;
}

// The signing calls in the log, one a line: "C_SignInit CKM_SHA256_RSA_PKCS -> CKR_OK",
// "C_Sign -> CKR_FUNCTION_CANCELED".
std::vector<std::string> signingCalls(const std::string& log) {
    static const std::regex call(R"(^[0-9]+: (C_\w+))");
    static const std::regex mechanism(R"(^\[in\] pMechanism->type = (\w+))");
    static const std::regex returned(R"(^Returned:\s+[0-9]+ (\w+))");
    std::vector<std::string> calls;
    bool signing = false;
    std::string current;
    for (const std::string& line : vokt::e2e::linesOf(log)) {
        std::smatch m;
        if (std::regex_search(line, m, call)) {
            signing = m[1].str().rfind("C_Sign", 0) == 0;
            current = m[1].str();
        } else if (signing && std::regex_search(line, m, mechanism)) {
            current += " " + m[1].str();
        } else if (signing && std::regex_search(line, m, returned)) {
            calls.push_back(current + " -> " + m[1].str());
            signing = false;
        }
    }
    return calls;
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
        // The hosts load a copy of the module from the test's folder: the build tree may lie where
        // they cannot enter (a clone in root's home).
        const std::string module = vokt::e2e::runnableCopy(VOKT_P11_MODULE, monitor_->tempDir() + "/lib");
        // The user's p11-kit configuration: the module, and p11-kit's trust module as the neighbour
        // (its own registration keeps it out of the proxy).
        home_ = monitor_->tempDir() + "/home";
        const std::string modules = home_ + "/.config/pkcs11/modules";
        std::filesystem::create_directories(modules);
        writeFile(modules + "/vokt.module", "module: " + module + "\n");
        writeFile(modules + "/neighbour.module", "module: " + kTrustModule + "\n");
        for (const std::string& dir : {home_, home_ + "/.config", home_ + "/.config/pkcs11", modules}) {
            ::chmod(dir.c_str(), 0755);
        }
        ::chmod(monitor_->tempDir().c_str(), 0711);
    }

    // runtimeDir: where the host looks for the monitor's port instead of the monitor's folder.
    HostRun host(std::vector<std::string> argv, bool letIn, const std::string& runtimeDir = {}) {
        auto env = monitor_->clientEnv();
        env["HOME"] = home_;
        if (!runtimeDir.empty()) {
            env["VOKT_RUNTIME_DIR"] = runtimeDir;
        }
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

// What a watching host printed: per name ("start", "token", "session", "listed") the value and the
// milliseconds of each call, in order.
struct Timed {
    CK_ULONG value;
    long ms;
};
std::map<std::string, std::vector<Timed>> timedCalls(const std::string& output) {
    std::map<std::string, std::vector<Timed>> calls;
    std::istringstream lines(output);
    std::string name;
    Timed call{};
    while (lines >> name >> call.value >> call.ms) {
        calls[name].push_back(call);
    }
    return calls;
}

// A monitor that hangs, as a host sees it: its port takes every connection and answers none. It
// notes how long each connection was held open, which is how long its host waited for the answer.
class SilentPort {
  public:
    using Seconds = std::chrono::duration<double>;

    explicit SilentPort(const std::string& path)
        : listener_(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        int stop[2] = {-1, -1};
        listening_ =
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::chmod(path.c_str(), 0666) == 0 && ::listen(listener_.get(), 64) == 0 &&
            ::pipe2(stop, O_CLOEXEC) == 0;
        stopRead_.emplace(stop[0]);
        stopWrite_.emplace(stop[1]);
        if (listening_) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~SilentPort() {
        if (thread_.joinable()) {
            [[maybe_unused]] const ssize_t n = ::write(stopWrite_->get(), "s", 1);
            thread_.join();
        }
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    bool listening() const { return listening_; }
    // How long each connection was held, in the order they were closed: once all that were made
    // before this call are closed (within a bound).
    std::vector<Seconds> holds() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::size_t since = passes_;
        // A whole pass begun after the call took in every connection made before it.
        changed_.wait_for(lock, 10s, [&] { return passes_ >= since + 2 && open_ == 0; });
        return std::exchange(holds_, {});
    }

  private:
    void serve() {
        std::map<int, std::chrono::steady_clock::time_point> accepted;
        for (;;) {
            pollfd fds[] = {{stopRead_->get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
            // Closed connections are looked for every 20 ms.
            if (::poll(fds, 2, 20) > 0 && fds[0].revents != 0) {
                break;
            }
            for (int fd;
                 (fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                accepted[fd] = std::chrono::steady_clock::now();
            }
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto it = accepted.begin(); it != accepted.end();) {
                char packet[512];
                ssize_t n = 0;
                while ((n = ::recv(it->first, packet, sizeof packet, 0)) > 0) {
                }
                if (n < 0 && errno == EAGAIN) {
                    ++it;
                    continue;
                }
                holds_.push_back(std::chrono::steady_clock::now() - it->second);
                ::close(it->first);
                it = accepted.erase(it);
            }
            open_ = accepted.size();
            ++passes_;
            changed_.notify_all();
        }
        for (const auto& [fd, since] : accepted) {
            ::close(fd);
        }
    }

    platform::FileDescriptor listener_;
    std::optional<platform::FileDescriptor> stopRead_;
    std::optional<platform::FileDescriptor> stopWrite_;
    bool listening_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t open_ = 0;
    std::size_t passes_ = 0;
    std::vector<Seconds> holds_;
};

// A monitor that hangs (held still, as one stuck in the kernel or a debugger looks). A host's start
// through p11-kit's proxy (pkcs11-tool's and GnuTLS's p11tool) lists the neighbour's token and none
// of ours, and costs about one bound of the monitor's answers more than the same start without a
// monitor, not one per call and not the protocol's 30 s: against a port that answers nothing, all
// its waits for the monitor come to less than two bounds. A host of the module's own started
// meanwhile starts within less than two bounds too. A host that had found the key gets its token
// information, a session and the list answered as without a monitor, each within the bound. Once
// the monitor runs again, both hosts' next listing finds the key.
TEST_F(ProxyE2e, AHungMonitorCostsAHostOneBound) {
    const std::string dir = monitor_->tempDir();
    auto watcher = [&](const std::string& name) {
        std::filesystem::create_directories(dir + "/" + name);
        return std::make_unique<Process>(
            std::vector<std::string>{VOKT_P11_LIFE_HOST, "watch", VOKT_P11_MODULE, dir + "/" + name},
            monitor_->clientEnv(), dir + "/" + name + ".out");
    };
    auto calls = [&](const std::string& name) { return timedCalls(readFile(dir + "/" + name + ".out")); };
    // Until the watcher has printed `count` lines of `what`.
    auto printed = [&](const std::string& name, const std::string& what, std::size_t count) {
        return waitFor([&] { return calls(name)[what].size() >= count; }, 60s);
    };
    // Far below the 30 s of one unanswered exchange, with room beside the one bound for a loaded
    // machine's delays (loading aside, for the proxies' hosts); the token call, which asks the
    // monitor four times (one bound, then three looks of 250 ms), exceeds it when each waits the
    // bound.
    const auto bound = 3 * kMonitorAnswerBound;
    // Where the waits for the monitor are measured alone: one bound and its looks stay below it,
    // two bounds exceed it by more than a measure may miss (a connection taken in late).
    const auto belowTwoBounds = 2 * kMonitorAnswerBound - 500ms;
    // A runtime folder without the monitor's port: a host's start there is its loading alone.
    const std::string noMonitor = dir + "/no-monitor";
    ASSERT_EQ(::mkdir(noMonitor.c_str(), 0755), 0);
    // A runtime folder whose port takes every connection and answers none: what a host waits for
    // the monitor is measured there connection by connection, whatever the machine's load.
    const std::string silentDir = dir + "/silent";
    ASSERT_EQ(::mkdir(silentDir.c_str(), 0755), 0);
    SilentPort silent(silentDir + "/" + std::filesystem::path(monitor_->portPath()).filename().string());
    ASSERT_TRUE(silent.listening());

    auto before = watcher("before");
    ASSERT_TRUE(printed("before", "start", 1)) << readFile(dir + "/before.out");
    ASSERT_EQ(calls("before")["start"][0].value, 1u);

    const pid_t pid = monitor_->monitorPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};
    auto during = watcher("during");
    const struct {
        const char* name;
        std::vector<std::string> argv;
    } proxies[] = {
        {"pkcs11-tool", {"/usr/bin/pkcs11-tool", "--module", kProxy, "-L"}},
        {"p11tool", {"/usr/bin/p11tool", "--list-tokens"}},
    };
    for (const auto& h : proxies) {
        if (::access(h.argv[0].c_str(), X_OK) != 0) {
            continue;
        }
        // Each start timed right after the other, so that both load under the same conditions.
        auto timedStart = [&](const std::string& runtimeDir, std::chrono::duration<double>* took) {
            const auto start = std::chrono::steady_clock::now();
            HostRun listed = host(h.argv, true, runtimeDir);
            *took = std::chrono::steady_clock::now() - start;
            return listed;
        };
        std::chrono::duration<double> alone{};
        const HostRun unserved = timedStart(noMonitor, &alone);
        EXPECT_TRUE(unserved.exited(0)) << h.name << "\n" << unserved.output;
        std::chrono::duration<double> took{};
        const HostRun listed = timedStart({}, &took);
        std::printf("%s's start against a stopped monitor: %.2f s, without a monitor: %.2f s\n", h.name,
                    took.count(), alone.count());
        EXPECT_TRUE(listed.exited(0)) << h.name << "\n" << listed.output;
        EXPECT_NE(listed.output.find("System Trust"), std::string::npos) << h.name << "\n" << listed.output;
        EXPECT_EQ(listed.output.find(kTokenLabel), std::string::npos) << h.name << "\n" << listed.output;
        EXPECT_LT(took - alone, bound) << h.name;

        // The same start against the port that answers nothing: one bound for the first exchange,
        // a look for each one after it.
        const HostRun unanswered = host(h.argv, true, silentDir);
        const std::vector<SilentPort::Seconds> holds = silent.holds();
        SilentPort::Seconds waited{};
        std::string each;
        for (const SilentPort::Seconds& hold : holds) {
            waited += hold;
            char text[32];
            std::snprintf(text, sizeof text, " %.2f", hold.count());
            each += text;
        }
        std::printf(
            "%s's start against a port that answers nothing: waited %.2f s over %zu connections (%s s)\n",
            h.name, waited.count(), holds.size(), each.c_str());
        EXPECT_TRUE(unanswered.exited(0)) << h.name << "\n" << unanswered.output;
        EXPECT_EQ(unanswered.output.find(kTokenLabel), std::string::npos) << h.name << "\n"
                                                                          << unanswered.output;
        EXPECT_FALSE(holds.empty()) << h.name << " never asked the monitor";
        EXPECT_LT(waited, belowTwoBounds) << h.name;
    }
    ASSERT_TRUE(printed("during", "start", 1)) << readFile(dir + "/during.out");
    const Timed start = calls("during")["start"][0];
    std::printf("the module's own host's start against a stopped monitor: %.1f s\n",
                static_cast<double>(start.ms) / 1000);
    EXPECT_EQ(start.value, 0u);
    // Timed inside the host, without its loading: one bound, not two.
    EXPECT_LT(std::chrono::milliseconds(start.ms), belowTwoBounds);

    vokt::e2e::writeFile(dir + "/before/go1", "");
    ASSERT_TRUE(printed("before", "listed", 1)) << readFile(dir + "/before.out");
    auto seen = calls("before");
    std::printf(
        "against a stopped monitor, a host that had the key: token %ld ms, session %ld ms, list %ld ms\n",
        seen["token"][0].ms, seen["session"][0].ms, seen["listed"][0].ms);
    EXPECT_EQ(seen["token"][0].value, CKR_DEVICE_REMOVED);
    EXPECT_EQ(seen["session"][0].value, CKR_DEVICE_REMOVED);
    EXPECT_EQ(seen["listed"][0].value, 0u);
    for (const char* call : {"token", "session", "listed"}) {
        EXPECT_LT(std::chrono::milliseconds(seen[call][0].ms), bound) << call;
    }

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    // The monitor answers again: first a handshake of this process's own.
    EXPECT_TRUE(waitFor(
        [&] {
            const auto reply =
                vokt::e2e::portExchange(monitor_->portPath(), kMsgHandshake, vokt::e2e::Bytes(16, 7),
                                        std::chrono::milliseconds(2000));
            return reply && reply->size() == 24;
        },
        30s));
    vokt::e2e::writeFile(dir + "/before/go2", "");
    vokt::e2e::writeFile(dir + "/during/go1", "");
    EXPECT_TRUE(printed("before", "listed", 2)) << readFile(dir + "/before.out");
    EXPECT_TRUE(printed("during", "listed", 1)) << readFile(dir + "/during.out");
    EXPECT_EQ(calls("before")["listed"].back().value, 1u) << readFile(dir + "/before.out");
    EXPECT_EQ(calls("during")["listed"].back().value, 1u) << readFile(dir + "/during.out");
    for (const std::string name : {"before", "during"}) {
        vokt::e2e::writeFile(dir + "/" + name + "/end", "");
    }
    for (auto* process : {before.get(), during.get()}) {
        const auto status = process->wait(60s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
}

// ---- hosts with the scripted dialog helper -------------------------------------------------------

// How a user refuses a signature: cancel on the PIN sheet, cancel on the key, or the key's time-out.
struct Refusal {
    const char* name;
    std::vector<std::string> script;  // the dialog helper's answers
    const char* button;               // pressed on the key once it shows the signature, or nothing
};

std::vector<Refusal> refusals() {
    return {
        {"cancel on the PIN sheet", {"pin cancel"}, nullptr},
        {"cancel on the key", {"pin ok 12345678", "pin ok 12345678"}, "cancel"},
        {"time-out on the key", {"pin ok 12345678", "pin ok 12345678"}, "timeout"},
    };
}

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
    // Runs a host with `environment`, presses `button` (if any) on the key once it shows the
    // signature, and waits for the host's end.
    HostRun hostPressing(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& environment,
                         const char* button) {
        const std::string output = dir() + "/host" + std::to_string(runs_++) + ".out";
        Process tool(argv, environment, output);
        if (button != nullptr) {
            EXPECT_TRUE(waitFor([&] { return monitor_->statusField("pending") == "sign"; }, 60s))
                << "the key never showed the signature\n"
                << readFile(output);
            EXPECT_EQ(monitor_->control(button).rfind("ok ", 0), 0u) << button;
        }
        HostRun result;
        result.status = tool.wait(60s);
        result.output = readFile(output);
        return result;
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
    // The hosts take the key lock of this test's monitor, in its runtime folder.
    const HostRun busy =
        host({VOKT_P11_LIFE_HOST, "busy", VOKT_P11_MODULE, dialogLog()}, env({"pin wait"}), 120s);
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
            std::printf("a session asked for behind another program's PIN sheet: busy after %ld ms\n", ms);
        } else {
            continue;
        }
        // About 2 s each; the bound leaves room for a loaded machine, far below the key lock's wait and
        // below the wait behind a holder at work (30 s): a PIN sheet is not waited for as work is.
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
        for (const auto& c : refusals()) {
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

// An NSS application signs with SHA256-RSA-PKCS. Before the signature NSS asks the application for the
// password once and, the token taking its PIN itself, logs in without one (C_Logout, C_Login with no
// PIN: nothing shown), and reads CKA_ALWAYS_AUTHENTICATE (false: no second login). When the user
// refuses, NSS calls C_Sign once and stops with the error it maps CKR_FUNCTION_CANCELED to, neither
// logging in again nor signing in parts: one PIN sheet. A signature the user allows verifies.
TEST_F(HostE2e, AnNssHostAsksOnceAndStopsOnARefusal) {
#ifndef VOKT_P11_NSS_HOST
    GTEST_SKIP() << "built without NSS";
#else
    if (::access(kSpy.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "pkcs11-spy is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(start({}));
    const std::string message = "pay 42.00 to 6222 0000 1111 2222";
    writeFile(dir() + "/data.bin", message);
    const std::string signature = dir() + "/nss-sig.bin";
    const std::string certificate = dir() + "/nss-cert.der";
    struct Signing {
        HostRun host;
        std::string dialogs;             // the dialog helper's log
        std::vector<std::string> calls;  // the signing calls
    };
    // One NSS application, in a database of its own, signs the message.
    auto sign = [&](const std::vector<std::string>& script, const char* button) {
        std::filesystem::remove(dialogLog());
        const std::string run = std::to_string(runs_);
        const std::string db = dir() + "/nssdb" + run;
        std::filesystem::create_directories(db);
        const std::string spyLog = dir() + "/nss-spy" + run + ".log";
        Signing s;
        s.host = hostPressing({VOKT_P11_NSS_HOST, kSpy, db, hexOf("ZORV_VOKT_SIGN_RSA2048_0"),
                               dir() + "/data.bin", signature, certificate},
                              spying(env(script), spyLog), button);
        s.dialogs = readFile(dialogLog());
        s.calls = signingCalls(readFile(spyLog));
        return s;
    };

    for (const auto& c : refusals()) {
        const Signing refused = sign(c.script, c.button);
        ASSERT_TRUE(refused.host.status.has_value()) << c.name;
        EXPECT_EQ(occurrences(refused.dialogs, "pin shown"), 1u) << c.name << "\n" << refused.dialogs;
        EXPECT_EQ(occurrences(refused.host.output, "password asked"), 1u) << c.name << "\n"
                                                                          << refused.host.output;
        EXPECT_TRUE(refused.host.exited(1)) << c.name << "\n" << refused.host.output;
        EXPECT_NE(refused.host.output.find("error SEC_ERROR_LIBRARY_FAILURE (sign)"), std::string::npos)
            << c.name << "\n"
            << refused.host.output;
        EXPECT_EQ(refused.calls, (std::vector<std::string>{"C_SignInit CKM_SHA256_RSA_PKCS -> CKR_OK",
                                                           "C_Sign -> CKR_FUNCTION_CANCELED"}))
            << c.name;
        EXPECT_EQ(monitor_->statusField("pending"), "none") << c.name;
    }

    const Signing allowed = sign({"pin ok 12345678"}, "confirm");
    ASSERT_TRUE(allowed.host.exited(0)) << allowed.host.output;
    EXPECT_EQ(occurrences(allowed.dialogs, "pin shown"), 1u) << allowed.dialogs;
    EXPECT_EQ(allowed.calls,
              (std::vector<std::string>{"C_SignInit CKM_SHA256_RSA_PKCS -> CKR_OK", "C_Sign -> CKR_OK"}));
    Pkey key = publicKeyOf(readBytes(certificate));
    ASSERT_TRUE(key) << "the key's certificate";
    EXPECT_TRUE(
        verifies(key.get(), EVP_sha256(), Bytes(message.begin(), message.end()), readBytes(signature)));
#endif
}

// The OpenSSL pkcs11 engine signs an RSA key with CKM_RSA_PKCS over a DigestInfo it makes itself,
// whichever command asks; the token signs only with the hash done on the key, so the engine stops at
// C_SignInit with "Mechanism invalid" before any PIN sheet or key prompt.
TEST_F(HostE2e, TheOpenSslEngineStopsAtSignInitBeforeAnySheet) {
    const std::string engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    if (::access(kSpy.c_str(), R_OK) != 0 || ::access(engine.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "pkcs11-spy or the OpenSSL pkcs11 engine is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(start({}));
    writeFile(dir() + "/data.bin", "pay 42.00 to 6222 0000 1111 2222");
    writeFile(dir() + "/digest.bin", std::string(32, '\x42'));
    // The engine loaded from OpenSSL's configuration, with pkcs11-spy as its module.
    using namespace std::string_literals;
    std::string config;
    for (const std::string& line :
         {"openssl_conf = openssl_init"s, "[openssl_init]"s, "engines = engine_section"s, "[engine_section]"s,
          "pkcs11 = pkcs11_section"s, "[pkcs11_section]"s, "engine_id = pkcs11"s, "dynamic_path = " + engine,
          "MODULE_PATH = " + kSpy, "init = 0"s}) {
        config += line + "\n";
    }
    writeFile(dir() + "/engine.cnf", config);
    std::string uri = "pkcs11:id=";
    const std::string id = hexOf("ZORV_VOKT_SIGN_RSA2048_0");
    for (std::size_t i = 0; i < id.size(); i += 2) {
        uri += "%" + id.substr(i, 2);
    }
    uri += ";type=private";
    const struct {
        const char* name;
        std::vector<std::string> argv;
    } commands[] = {
        {"dgst",
         {"/usr/bin/openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine", "-sign", uri,
          "-out", dir() + "/engine-sig.bin", dir() + "/data.bin"}},
        {"pkeyutl",
         {"/usr/bin/openssl", "pkeyutl", "-engine", "pkcs11", "-keyform", "engine", "-inkey", uri, "-sign",
          "-pkeyopt", "digest:sha256", "-in", dir() + "/digest.bin", "-out", dir() + "/engine-sig.bin"}},
    };
    for (const auto& c : commands) {
        std::filesystem::remove(dialogLog());
        const std::string spyLog = dir() + "/engine-spy" + std::to_string(runs_) + ".log";
        auto e = spying(env({}), spyLog);  // a sheet, were one shown, is cancelled at once
        e["OPENSSL_CONF"] = dir() + "/engine.cnf";
        const HostRun signing = host(c.argv, e);
        ASSERT_TRUE(signing.status.has_value()) << c.name;
        EXPECT_FALSE(signing.exited(0)) << c.name << "\n" << signing.output;
        EXPECT_NE(signing.output.find("Mechanism invalid"), std::string::npos) << c.name << "\n"
                                                                               << signing.output;
        EXPECT_EQ(signingCalls(readFile(spyLog)),
                  (std::vector<std::string>{"C_SignInit CKM_RSA_PKCS -> CKR_MECHANISM_INVALID"}))
            << c.name;
        EXPECT_EQ(readFile(dialogLog()), "") << c.name;  // no window, not even the helper started
        EXPECT_EQ(monitor_->statusField("pending"), "none") << c.name;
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

// ---- one user's programs at once -----------------------------------------------------------------

// The codes a program printed after `word`, one per line that starts with it ("signed 0").
std::vector<CK_ULONG> codesAfter(const std::string& output, const std::string& word) {
    std::vector<CK_ULONG> codes;
    for (const std::string& line : vokt::e2e::linesOf(output)) {
        if (line.rfind(word + " ", 0) == 0) {
            codes.push_back(std::stoul(line.substr(word.size() + 1)));
        }
    }
    return codes;
}

// Programs of one user, each its own process, at the same monitor and key, which confirms every
// signature at once: whatever one does, another's exchanges with the monitor are not spoiled.
class ProgramsE2e : public HostE2e {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({"--auto-confirm", "0"})); }

    // The program `name`, with a dialog script of its own that types the PIN at `signatures` sheets.
    std::unique_ptr<Process> program(const std::string& name,
                                     const std::vector<std::string>& argv,
                                     int signatures) {
        std::string script;
        for (int i = 0; i < signatures; ++i) {
            script += "pin ok 12345678\n";
        }
        writeFile(dir() + "/" + name + ".script", script);
        auto e = monitor_->clientEnv();
        e["VOKT_P11_DIALOG_HELPER"] = VOKT_P11_DIALOG_SCRIPT_PROGRAM;
        e["VOKT_P11_DIALOG_SCRIPT"] = dir() + "/" + name + ".script";
        return std::make_unique<Process>(argv, e, outputOf(name));
    }
    std::string outputOf(const std::string& name) const { return dir() + "/" + name + ".out"; }
    bool said(const std::string& name, const std::string& text) const {
        return waitFor([&] { return readFile(outputOf(name)).find(text) != std::string::npos; }, 60s);
    }
    static bool exitedWell(const std::optional<int>& status) {
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }
};

// One program signs a hundred times in one session while another, round after round, lists the
// token, opens and closes a session and finalizes (which closes the key without the key lock):
// every signature succeeds and every listing finds the token.
TEST_F(ProgramsE2e, ASignatureIsNeverSpoiledByAListingLoopBesideIt) {
    constexpr int kSignatures = 100;
    auto signer =
        program("signer", {VOKT_P11_LIFE_HOST, "signer", VOKT_P11_MODULE, dir(), std::to_string(kSignatures)},
                kSignatures);
    ASSERT_TRUE(said("signer", "ready")) << readFile(outputOf("signer"));
    auto lister = program("lister", {VOKT_P11_LIFE_HOST, "lister", VOKT_P11_MODULE, dir()}, 0);
    ASSERT_TRUE(said("lister", "finalized")) << readFile(outputOf("lister"));
    writeFile(dir() + "/go", "");
    const auto signed_ = signer->wait(300s);
    writeFile(dir() + "/stop", "");
    const auto listed = lister->wait(60s);
    const std::string signing = readFile(outputOf("signer"));
    const std::string listing = readFile(outputOf("lister"));
    ASSERT_TRUE(exitedWell(signed_)) << signing;
    ASSERT_TRUE(exitedWell(listed)) << listing;

    const auto signatures = codesAfter(signing, "signed");
    const auto rounds = codesAfter(listing, "finalized");
    std::printf("signatures beside a listing loop: %zd of %d succeeded; %zu listing rounds\n",
                std::count(signatures.begin(), signatures.end(), CKR_OK), kSignatures, rounds.size());
    EXPECT_EQ(signatures, std::vector<CK_ULONG>(kSignatures, CKR_OK)) << signing;
    EXPECT_GE(rounds.size(), 2u) << listing;
    EXPECT_EQ(rounds, std::vector<CK_ULONG>(rounds.size(), CKR_OK)) << listing;
    for (const std::string& line : vokt::e2e::linesOf(listing)) {
        if (line.rfind("listed ", 0) == 0) {
            EXPECT_EQ(line, "listed 0 1") << listing;
        }
    }
    // A session opens, or the key is busy with a signature: try later.
    for (const CK_ULONG opened : codesAfter(listing, "session")) {
        EXPECT_TRUE(opened == CKR_OK || opened == CKR_FUNCTION_FAILED) << std::hex << opened << "\n"
                                                                       << listing;
    }
}

// Four programs sign at once, each of its signatures a host's whole life (as a command-line tool
// runs: initialize, list, read the token, open, log in, sign, finalize): every one succeeds. Ten
// rounds each keep the test to seconds; the session's load makes most of a life's time.
TEST_F(ProgramsE2e, FourProgramsSignAtOnce) {
    constexpr int kPrograms = 4;
    constexpr int kRounds = 10;
    std::vector<std::unique_ptr<Process>> hosts;
    for (int i = 0; i < kPrograms; ++i) {
        const std::string name = "hosts" + std::to_string(i);
        hosts.push_back(
            program(name, {VOKT_P11_LIFE_HOST, "hosts", VOKT_P11_MODULE, std::to_string(kRounds)}, kRounds));
    }
    std::size_t succeeded = 0;
    for (int i = 0; i < kPrograms; ++i) {
        const std::string name = "hosts" + std::to_string(i);
        EXPECT_TRUE(exitedWell(hosts[i]->wait(300s))) << name;
        const auto signatures = codesAfter(readFile(outputOf(name)), "signed");
        succeeded += static_cast<std::size_t>(std::count(signatures.begin(), signatures.end(), CKR_OK));
        EXPECT_EQ(signatures, std::vector<CK_ULONG>(kRounds, CKR_OK)) << name << "\n"
                                                                      << readFile(outputOf(name));
    }
    std::printf("four programs at once: %zu of %d signatures succeeded\n", succeeded, kPrograms * kRounds);
}

// Four programs of one user start at the same moment, as after a login, and the key confirms each
// signature after 100 ms. Each signing flow keeps the key for well under a second of work, three of
// them together for longer than a busy answer's bound; nobody waits for a person, so every program
// waits its turn: none is told that the key is busy.
class ProgramsStartedTogetherE2e : public ProgramsE2e {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({"--auto-confirm", "100"})); }
};

// Long-running hosts, released at once: each initializes, opens a session, logs in, then signs every
// 2 s.
TEST_F(ProgramsStartedTogetherE2e, FourLongRunningHostsSignFromTheStart) {
    constexpr int kPrograms = 4;
    constexpr int kSignatures = 5;
    std::vector<std::unique_ptr<Process>> hosts;
    for (int i = 0; i < kPrograms; ++i) {
        const std::string name = "steady" + std::to_string(i);
        hosts.push_back(
            program(name, {VOKT_P11_LIFE_HOST, "steady", VOKT_P11_MODULE, dir(), std::to_string(kSignatures)},
                    kSignatures));
    }
    for (int i = 0; i < kPrograms; ++i) {
        ASSERT_TRUE(said("steady" + std::to_string(i), "ready"));
    }
    writeFile(dir() + "/go", "");
    std::size_t succeeded = 0;
    for (int i = 0; i < kPrograms; ++i) {
        const std::string name = "steady" + std::to_string(i);
        EXPECT_TRUE(exitedWell(hosts[i]->wait(120s))) << name;
        const std::string output = readFile(outputOf(name));
        const auto signatures = codesAfter(output, "signed");
        succeeded += static_cast<std::size_t>(std::count(signatures.begin(), signatures.end(), CKR_OK));
        EXPECT_EQ(codesAfter(output, "session"), std::vector<CK_ULONG>{CKR_OK}) << name << "\n" << output;
        EXPECT_EQ(signatures, std::vector<CK_ULONG>(kSignatures, CKR_OK)) << name << "\n" << output;
    }
    std::printf("four hosts started together: %zu of %d signatures succeeded\n", succeeded,
                kPrograms * kSignatures);
}

// pkcs11-tool, four at once, round after round: each opens a session, logs in and signs.
TEST_F(ProgramsStartedTogetherE2e, FourPkcsToolSignaturesStartedTogether) {
    constexpr int kPrograms = 4;
    constexpr int kRounds = 5;
    writeFile(dir() + "/data.bin", "pay 42.00 to 6222 0000 1111 2222");
    std::size_t succeeded = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Process>> tools;
        for (int i = 0; i < kPrograms; ++i) {
            const std::string name = "tool" + std::to_string(round) + "-" + std::to_string(i);
            tools.push_back(program(
                name,
                {"/usr/bin/pkcs11-tool", "--module", VOKT_P11_MODULE, "--login", "--pin", "unused", "--sign",
                 "--mechanism", "SHA256-RSA-PKCS", "--id", hexOf("ZORV_VOKT_SIGN_RSA2048_0"), "--input-file",
                 dir() + "/data.bin", "--output-file", dir() + "/" + name + ".sig"},
                1));
        }
        for (int i = 0; i < kPrograms; ++i) {
            const std::string name = "tool" + std::to_string(round) + "-" + std::to_string(i);
            const bool signedWell =
                exitedWell(tools[i]->wait(120s)) && readBytes(dir() + "/" + name + ".sig").size() == 256;
            succeeded += signedWell ? 1 : 0;
            EXPECT_TRUE(signedWell) << name << "\n" << readFile(outputOf(name));
        }
    }
    std::printf("four pkcs11-tool signatures started together, %d rounds: %zu of %d succeeded\n", kRounds,
                succeeded, kPrograms * kRounds);
}

#ifdef VOKT_APP_REFRESHER
// The key-management app's refresh, round after round in a process of its own, while a host signs
// in host lives of its own: every refresh reads the key and every signature succeeds.
TEST_F(ProgramsE2e, TheAppRefreshesWhileAHostSigns) {
    constexpr int kRounds = 10;
    auto refresher = program("app", {VOKT_APP_REFRESHER, dir()}, 0);
    ASSERT_TRUE(said("app", "refresh ")) << readFile(outputOf("app"));
    auto host =
        program("host", {VOKT_P11_LIFE_HOST, "hosts", VOKT_P11_MODULE, std::to_string(kRounds)}, kRounds);
    const auto hosted = host->wait(300s);
    writeFile(dir() + "/stop", "");
    const auto refreshed = refresher->wait(60s);
    const std::string signing = readFile(outputOf("host"));
    const std::string refreshing = readFile(outputOf("app"));
    ASSERT_TRUE(exitedWell(hosted)) << signing;
    ASSERT_TRUE(exitedWell(refreshed)) << refreshing;
    EXPECT_EQ(codesAfter(signing, "signed"), std::vector<CK_ULONG>(kRounds, CKR_OK)) << signing;
    const auto refreshes = codesAfter(refreshing, "refresh");
    EXPECT_GE(refreshes.size(), 2u);
    EXPECT_EQ(refreshes, std::vector<CK_ULONG>(refreshes.size(), 0)) << refreshing;
}
#endif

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
