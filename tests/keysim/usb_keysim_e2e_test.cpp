// vokt-keysim as a separate process, with a plain libusb program (usb_test_client) as its child in the
// host's place and the tests driving the control socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs vokt-keysim as a separate process, with usb_test_client or a shell as the program it
// starts, and checks what that program and the control socket report. Process forks a child with
// stdout on a pipe, hands it out line by line or as name=value pairs, and reaps it for its exit
// code. Control connects to the keysim's control socket and sends one line per request, reading
// one line back. A test reads all of the client's output with values() before wait(), since the
// output ends only when the child closes its stdout.
const std::string kKeysim = VOKT_KEYSIM_PATH;
const std::string kClient = USB_TEST_CLIENT_PATH;

// A child process with its stdout on a pipe; killed and reaped if still running at destruction.
class Process {
  public:
    // The child gets the pipe's write end as stdout; dup2 clears close-on-exec on that copy only,
    // so both original pipe ends close at exec. An empty value in env unsets the variable rather
    // than setting it to "", which is how cleanEnv() removes the identifiers. execv takes argv[0]
    // as the path with no PATH search, and a failed exec ends the child with 127.
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            for (const auto& [k, v] : env) {
                if (v.empty()) {
                    ::unsetenv(k.c_str());
                } else {
                    ::setenv(k.c_str(), v.c_str(), 1);
                }
            }
            std::vector<char*> args;
            for (const auto& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            // execv needs the argument array to end in a null pointer.
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent keeps only the read end, so the pipe reports end of output once every process
        // holding the write end has exited or closed it.
        out_ = fds[0];
    }
    // A child that wait() has already reaped is left alone; any other is killed and reaped so that
    // no zombie outlives the test.
    ~Process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }

    // The next line of output, or nothing when none came in time (or the output ended).
    std::optional<std::string> line(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Lines already buffered by an earlier read come first, because one read can bring
            // several lines.
            if (auto eol = buffer_.find('\n'); eol != std::string::npos) {
                std::string l = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                return l;
            }
            // Each pass recomputes the time left, so repeated short reads cannot stretch the wait
            // past the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{out_, POLLIN, 0};
            // A poll timeout or error both give nullopt; any partial line stays in buffer_ for a
            // later call.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            // End of file (0) or a read error ends the output; the unfinished tail is not
            // returned.
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Every remaining line as name=value (later names win), until the output ends.
    std::map<std::string, std::string> values(std::chrono::milliseconds timeout = 60s) {
        std::map<std::string, std::string> v;
        const auto deadline = Clock::now() + timeout;
        // One overall deadline is shared across lines, each call to line() getting only what is
        // left of it; the loop ends when output ends or time runs out.
        while (auto l =
                   line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
            // Every line is kept, pairs or not, so failing tests can print the whole output.
            lines.push_back(*l);
            // The split is at the first '=', so a value may itself contain '='.
            if (auto eq = l->find('='); eq != std::string::npos) {
                v[l->substr(0, eq)] = l->substr(eq + 1);
            }
        }
        return v;
    }

    // Exit code (128 + signal for a signal), or nothing if still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout = 60s) {
        const auto deadline = Clock::now() + timeout;
        // A status already recorded is returned at once, so wait() can be called again after the
        // child is reaped.
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // For example, a child killed by SIGTERM (15) gives 143, as the shell reports it.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (Clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    // Goes to the keysim process itself, not to the program it started.
    void signal(int sig) const { ::kill(pid_, sig); }

    // Filled only by values(); line() does not record into it.
    std::vector<std::string> lines;

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    // Set once the child is reaped; the destructor also reads it to decide whether a kill is
    // needed.
    std::optional<int> status_;
};

// One connection to the control socket, connecting as soon as the socket is there.
class Control {
  public:
    // The keysim creates the socket some time after starting, so connection is retried every 20 ms
    // for up to 15 s. A fresh socket is made for each attempt because a socket whose connect
    // failed is closed and not reused. The zeroed address and the length limit keep sun_path
    // null-terminated. If no attempt succeeds, fd_ stays -1 and connected() is false.
    explicit Control(const std::string& path) {
        const auto deadline = Clock::now() + 15s;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        while (Clock::now() < deadline) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                return;
            }
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Control() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool connected() const { return fd_ >= 0; }

    // Sends text plus a newline, then collects bytes until a newline arrives, the peer closes, or
    // 30 s pass, polling in 200 ms slices. MSG_NOSIGNAL turns a closed peer into a send error
    // instead of SIGPIPE, and a partial send also counts as failure. Only the first line is
    // returned, without its newline; anything received after it is dropped. With no newline,
    // whatever arrived, possibly nothing, is returned.
    std::string request(const std::string& text) {
        const std::string line = text + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            return "<send failed>";
        }
        std::string answer;
        const auto deadline = Clock::now() + 30s;
        while (answer.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                continue;
            }
            char c[256];
            const ssize_t n = ::recv(fd_, c, sizeof c, 0);
            if (n <= 0) {
                break;
            }
            answer.append(c, static_cast<std::size_t>(n));
        }
        if (auto eol = answer.find('\n'); eol != std::string::npos) {
            answer.resize(eol);
        }
        return answer;
    }

  private:
    int fd_ = -1;
};

class KeysimE2E : public ::testing::Test {
  protected:
    // mkdtemp rewrites the XXXXXX in place, so each test gets its own new directory for the
    // control socket.
    KeysimE2E() {
        char tmpl[] = "/tmp/keysim-e2e.XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    // The socket is unlinked first, since rmdir only removes an empty directory.
    ~KeysimE2E() override {
        ::unlink(socketPath().c_str());
        ::rmdir(dir_.c_str());
    }
    std::string socketPath() const { return dir_ + "/control"; }

    // vokt-keysim [options] -- usb_test_client <client args>
    static std::vector<std::string> underKeysim(std::vector<std::string> options,
                                                std::vector<std::string> client) {
        std::vector<std::string> argv{kKeysim};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.push_back(kClient);
        argv.insert(argv.end(), client.begin(), client.end());
        return argv;
    }

    // The packaged identifiers, unless a test sets its own.
    static std::map<std::string, std::string> cleanEnv() {
        // Both values are empty, so Process unsets the variables in the child instead of passing
        // them through from the test's environment.
        return {{"KEY_VENDOR_ID", ""}, {"KEY_PRODUCT_ID", ""}};
    }

  private:
    std::string dir_;
};

TEST_F(KeysimE2E, TheHostSeesTheKeyAsConfigured) {
    Process p(underKeysim({"--port", "5", "--serial", "SN-0042"}, {"describe", "0xF055", "0x564B"}),
              cleanEnv());
    // values() returns only once the output has ended, so the client has finished by the time
    // wait() is called.
    auto v = p.values();
    EXPECT_EQ(p.wait(), 0) << ::testing::PrintToString(p.lines);
    EXPECT_EQ(v["found"], "1");
    EXPECT_EQ(v["bus"], "1");
    EXPECT_EQ(v["port"], "5");
    EXPECT_EQ(v["parent"], "1");  // the root hub is there
    EXPECT_EQ(v["config_value"], "1");
    EXPECT_EQ(v["interfaces"], "1");
    EXPECT_EQ(v["serial"], "SN-0042");
    std::vector<std::string> descriptors;
    // rfind with position 0 tests for a prefix; the descriptor lines are kept in the order the
    // client printed them.
    for (const auto& l : p.lines) {
        if (l.rfind("interface=", 0) == 0 || l.rfind("endpoint=", 0) == 0) {
            descriptors.push_back(l);
        }
    }
    EXPECT_EQ(descriptors, (std::vector<std::string>{"interface=0 class=ff endpoints=2",
                                                     "endpoint=81 type=2 max_packet=64",
                                                     "endpoint=02 type=2 max_packet=64"}));
}

// The client searches for the identifiers it is given, so found=1 shows that the keysim used
// exactly those: its defaults with the variables unset, the environment's values, and then options
// taking precedence over the environment.
TEST_F(KeysimE2E, VendorAndProductIdentifiers) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::map<std::string, std::string> env;
        const char* vid;
        const char* pid;
    };
    const std::vector<Case> cases = {
        {"packaged defaults", {}, cleanEnv(), "0xF055", "0x564B"},
        {"from the environment",
         {},
         {{"KEY_VENDOR_ID", "0x1234"}, {"KEY_PRODUCT_ID", "0xABCD"}},
         "0x1234",
         "0xABCD"},
        {"options win",
         {"--vendor-id", "0x0102", "--product-id", "0x0304"},
         {{"KEY_VENDOR_ID", "0x1234"}},
         "0x0102",
         "0x0304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Process p(underKeysim(c.options, {"describe", c.vid, c.pid}), c.env);
        EXPECT_EQ(p.values()["found"], "1");
        EXPECT_EQ(p.wait(), 0);
    }
}

TEST_F(KeysimE2E, ACommandTravelsToTheVirtualKeyAndBack) {
    // GET CHALLENGE for 8 bytes, in the bulk-only framing the monitor uses.
    Process p(underKeysim({}, {"exchange", "0xF055", "0x564B", "0084000008"}), cleanEnv());
    auto v = p.values();
    ASSERT_EQ(p.wait(), 0) << ::testing::PrintToString(p.lines);
    const std::string& response = v["response"];
    // The client prints two hex digits per byte, so 20 digits are 10 bytes.
    ASSERT_EQ(response.size(), 20u);  // 8 random bytes and the status word
    // Digits 16 to 19 are the last two bytes, the status word.
    EXPECT_EQ(response.substr(16), "9000");
    // The first 16 digits are the CSW signature "USBS" and the tag 0x11111111 that cbw() in the
    // client sets and isCsw() checks.
    EXPECT_EQ(v["final_csw"].substr(0, 16), "5553425311111111");
}

// A plain libusb host takes the mass-storage key's interface from usb-storage both ways libusb offers,
// and gets the answers the kernel would give.
TEST_F(KeysimE2E, AKernelDriverIsDetachedTheWaysLibusbDoesIt) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* how;
        std::map<std::string, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"vendor interface: nothing to detach",
         {},
         "explicit",
         {{"interface", "ff/00/00"},
          {"driver_active", "0"},
          {"configure_first", "0"},
          {"detach", "LIBUSB_ERROR_NOT_FOUND"},
          {"claim", "0"},
          {"driver_at_end", "0"}}},
        {"mass storage, detached before configuring",
         {"--mass-storage"},
         "explicit",
         {{"interface", "08/06/50"},
          {"driver_active", "1"},
          {"configure_first", "LIBUSB_ERROR_BUSY"},
          {"detach", "0"},
          {"configure", "0"},
          {"claim", "0"},
          {"driver_while_claimed", "0"},
          {"driver_at_end", "0"}}},
        {"mass storage, detached while claiming and attached again on release",
         {"--mass-storage"},
         "auto",
         {{"driver_active", "1"}, {"claim", "0"}, {"driver_while_claimed", "0"}, {"driver_at_end", "1"}}},
        {"mass storage whose driver may not be detached",
         {"--mass-storage", "--detach-refused"},
         "explicit",
         {{"driver_active", "1"}, {"detach", "LIBUSB_ERROR_OTHER"}, {"claim", "LIBUSB_ERROR_BUSY"}}},
    };
    // Only the names listed in a case are checked, so the auto case does not look at
    // configure_first or detach, which the client prints only in explicit mode.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Process p(underKeysim(c.options, {"detach", "0xF055", "0x564B", c.how}), cleanEnv());
        auto v = p.values();
        EXPECT_EQ(p.wait(), 0);
        for (const auto& [name, value] : c.expected) {
            EXPECT_EQ(v[name], value) << name << " in " << ::testing::PrintToString(p.lines);
        }
        // Once the interface is the host's, commands reach the key.
        EXPECT_EQ(v.count("response") == 1, v["claim"] == "0");
        if (v.count("response") == 1) {
            EXPECT_EQ(v["response"].substr(16), "9000");
        }
    }
}

// The key starts unplugged, so its only appearances are those the control socket causes; the
// client exits with 0 once it has seen three hot-plug events, within 60 s.
TEST_F(KeysimE2E, PlugAndUnplugOverTheControlSocketAreSeenAsHotPlug) {
    Process p(
        underKeysim({"--unplugged", "--control", socketPath()}, {"watch", "0xF055", "0x564B", "3", "60"}),
        cleanEnv());
    // Waiting for "watching" makes sure the hot-plug callback is registered before the first plug,
    // so the arrival cannot be missed.
    ASSERT_EQ(p.line(), "watching");
    Control control(socketPath());
    ASSERT_TRUE(control.connected());

    EXPECT_EQ(control.request("status"),
              "ok plugged=0 devnum=0 port=2 pending=none pin-tries=10 must-change=0");
    EXPECT_EQ(control.request("unplug"), "error not plugged in");
    // The first plug takes device number 2, and each later plug takes the next one.
    EXPECT_EQ(control.request("plug"), "ok plugged devnum=2");
    EXPECT_EQ(p.line(), "arrived port=2 address=2");
    EXPECT_EQ(control.request("plug"), "error already plugged in");
    EXPECT_EQ(control.request("unplug"), "ok unplugged");
    EXPECT_EQ(p.line(), "left address=2");
    // Plugged in again, the key comes back under a new device number.
    EXPECT_EQ(control.request("plug"), "ok plugged devnum=3");
    EXPECT_EQ(p.line(), "arrived port=2 address=3");
    // The third event ends the watch, so the client, and with it the keysim, exits normally.
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(KeysimE2E, ControlRequestsThatCannotBeServed) {
    // No program is given after the options, and the keysim keeps running until it is signalled;
    // without --unplugged the key starts plugged in.
    Process p({kKeysim, "--control", socketPath()}, cleanEnv());
    Control control(socketPath());
    ASSERT_TRUE(control.connected());
    EXPECT_EQ(control.request("confirm"), "error nothing pending");
    EXPECT_EQ(control.request("cancel"), "error nothing pending");
    EXPECT_EQ(control.request("timeout"), "error nothing pending");
    EXPECT_EQ(control.request("press"), "error unknown request: press");
    EXPECT_EQ(control.request(""), "error empty request");
    // Leading spaces and a trailing carriage return are tolerated around the request word.
    EXPECT_EQ(control.request("  status\r"),
              "ok plugged=1 devnum=2 port=2 pending=none pin-tries=10 must-change=0");
    // 300 characters plus the newline make a request the keysim refuses as too long.
    EXPECT_EQ(control.request(std::string(300, 'x')), "error request too long");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    struct stat st {};
    // stat failing shows the keysim removed its socket on the way out.
    EXPECT_NE(::stat(socketPath().c_str(), &st), 0);  // removed at exit
}

TEST_F(KeysimE2E, UnplugFailsAnInTransferInFlight) {
    Process p(underKeysim({"--control", socketPath()}, {"pending-in", "0xF055", "0x564B", "20"}), cleanEnv());
    // "waiting" is printed after the IN transfer is submitted, so the unplug finds it in flight.
    ASSERT_EQ(p.line(), "waiting");
    Control control(socketPath());
    ASSERT_EQ(control.request("unplug"), "ok unplugged");
    auto v = p.values();
    // The pending transfer ends with NO_DEVICE, and a later transfer on the same handle fails with
    // LIBUSB_ERROR_NO_DEVICE.
    EXPECT_EQ(v["in_status"], "NO_DEVICE");
    EXPECT_EQ(v["after"], "LIBUSB_ERROR_NO_DEVICE");
    EXPECT_EQ(p.wait(), 0);
}

TEST_F(KeysimE2E, ReapsWithABadSlotAnswerAsUsbfsDoes) {
    Process p(underKeysim({}, {"raw-reap", "0xF055", "0x564B"}), cleanEnv());
    auto v = p.values();
    ASSERT_EQ(p.wait(), 0) << ::testing::PrintToString(p.lines);
    EXPECT_EQ(v["idle_bad_slot"], std::to_string(EAGAIN));  // nothing to reap: the slot is not read
    EXPECT_EQ(v["submit"], "0");
    EXPECT_EQ(v["finished_bad_slot"], std::to_string(EFAULT));
    EXPECT_EQ(v["after"], std::to_string(EAGAIN));  // the URB taken by the failed reap is gone
}

// The keysim exits with its child's code, and 127 when the program cannot be started.
TEST_F(KeysimE2E, TheChildsExitIsOurs) {
    Process exits7({kKeysim, "--", "/bin/sh", "-c", "exit 7"}, cleanEnv());
    EXPECT_EQ(exits7.wait(), 7);

    Process missing({kKeysim, "--", "/nonexistent/program"}, cleanEnv());
    EXPECT_EQ(missing.wait(), 127);
}

TEST_F(KeysimE2E, TerminationStopsTheChildAndRemovesTheTestbed) {
    // The child reports the testbed it sees, then waits to be stopped.
    Process p({kKeysim, "--", "/bin/sh", "-c", "echo \"$UMOCKDEV_DIR\"; echo \"$LD_PRELOAD\"; exec sleep 60"},
              cleanEnv());
    const auto testbed = p.line();
    const auto preload = p.line();
    ASSERT_TRUE(testbed && preload);
    EXPECT_NE(preload->find("libumockdev-preload"), std::string::npos);
    struct stat st {};
    // The testbed directory exists while the child runs.
    ASSERT_EQ(::stat(testbed->c_str(), &st), 0);

    p.signal(SIGTERM);
    // The keysim returns 128 + SIGTERM, as the child died of the signal.
    EXPECT_EQ(p.wait(), 128 + SIGTERM);  // the child's end, as the child died of it
    // The testbed directory is gone once the keysim has exited.
    EXPECT_NE(::stat(testbed->c_str(), &st), 0);
}

TEST_F(KeysimE2E, BadSettingsAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
    };
    const std::vector<Case> cases = {
        {{"--vendor-id", "0x10000"}, cleanEnv()},
        {{"--product-id", "ab-"}, cleanEnv()},
        {{"--port", "256"}, cleanEnv()},
        {{"--profile", "gold"}, cleanEnv()},
        {{"--pin-tries", "11"}, cleanEnv()},
        {{"--frobnicate"}, cleanEnv()},
        {{"--control"}, cleanEnv()},
        {{}, {{"KEY_VENDOR_ID", "zz"}}},
    };
    // /bin/true as the child would give 0 if a setting were wrongly accepted, so 2 shows the
    // keysim refused it before starting anything.
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> argv{kKeysim};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--", "/bin/true"});
        Process p(argv, c.env);
        EXPECT_EQ(p.wait(), 2);
    }
}

}  // namespace
