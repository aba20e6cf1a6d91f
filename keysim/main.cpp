// vokt-keysim: the virtual key on an emulated USB bus. It plugs the key into a umockdev testbed, runs
// the given command (normally the monitor) as its child under the testbed, and takes plug, unplug and
// button requests on a control socket. Usage: see usage() below.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keysim/usb_device.h"
#include "keysim/usb_sim_control.h"
#include "keysim/virtual_key.h"

namespace {

// Appended to LD_PRELOAD by ensurePreload when the process is not yet running under it.
constexpr const char* kPreload = "libumockdev-preload.so.0";
// Used only when neither the environment nor an option names the ids. parse applies these, then
// the environment, then the options, so the last one given wins.
constexpr std::uint16_t kDefaultVendorId = 0xF055;
constexpr std::uint16_t kDefaultProductId = 0x564B;

void usage(std::FILE* to) {
    std::fputs(
        "usage: vokt-keysim [options] [-- command [args...]]\n"
        "  Runs the virtual key on an emulated USB bus; the command runs as a child under it and\n"
        "  vokt-keysim exits with its status. Without a command it runs until SIGTERM or SIGINT.\n"
        "options:\n"
        "  --control PATH          control socket (one request line, one answer line:\n"
        "                          plug, unplug, confirm, cancel, timeout, status,\n"
        "                          certificate N: the DER of key N's certificate in hex)\n"
        "  --unplugged             start with the key unplugged\n"
        "  --vendor-id ID          USB vendor id (default $KEY_VENDOR_ID, else 0xF055)\n"
        "  --product-id ID         USB product id (default $KEY_PRODUCT_ID, else 0x564B)\n"
        "  --port N                USB port number of the key, 0-255 (default 2)\n"
        "  --mass-storage          the interface is mass storage (class 08, SCSI, bulk-only) and\n"
        "                          the kernel's usb-storage driver is bound to it at every plug\n"
        "  --detach-refused        with --mass-storage: usb-storage cannot be detached (EACCES)\n"
        "  --profile NAME          containers: standard, rsa2048, sm2, empty (default standard)\n"
        "  --pin PIN               user PIN (default 12345678)\n"
        "  --admin-pin PIN         administrator PIN (default 88888888)\n"
        "  --serial TEXT           serial number (default VOKT000000000001)\n"
        "  --must-change           the key asks for its PIN to be changed\n"
        "  --pin-tries N           PIN tries left, 0-10 (default 10; 0 = locked)\n"
        "  --no-secure-channel     the key does not know the secure channel\n"
        "  --auto-confirm MS       press confirm once an operation has waited MS milliseconds\n"
        "  --pending-timeout MS    a waiting operation times out after MS milliseconds (0 = never)\n"
        "  --bare-csw-every N      every N-th command answers its first read(s) with a bare status\n"
        "  --bare-csw-rounds N     how many bare status wrappers such a command gives (default 1)\n"
        "  --command-log FILE      append one line per executed command to FILE:\n"
        "                          cmd <sequence> <channel epoch> <w|p> <CLA INS P1 P2> <length> <status>\n"
        "                          (w: it came inside the secure channel; no command data is written)\n",
        to);
}

// Everything parse gathers: profile goes to the VirtualKey and usb to the device, while control,
// commandLog, unplugged and command steer run.
struct Options {
    keysim::KeyProfile profile;
    keysim::UsbDeviceOptions usb;
    std::string control;
    std::string commandLog;
    bool unplugged = false;
    // The child's argv, taken verbatim after "--"; empty means no child is started.
    std::vector<std::string> command;
};

// 0x-prefixed hex or decimal, whole string, within [0, max].
std::optional<unsigned long> parseNumber(const std::string& text, unsigned long max) {
    // Refused before strtoul, which would return 0 for an empty string without error.
    if (text.empty()) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    // Base 0 reads a 0x prefix as hex and a leading 0 as octal: "0x1F" and "31" both give 31, and
    // "010" gives 8.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // errno catches overflow and *end catches trailing text such as "12a". A leading minus is
    // refused because strtoul accepts it and wraps the result.
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) {
        return std::nullopt;
    }
    return v;
}

// Usage errors exit with 2, apart from 1 for run-time failures and from the child's own status.
[[noreturn]] void bad(const std::string& why) {
    std::fprintf(stderr, "vokt-keysim: %s (see vokt-keysim --help)\n", why.c_str());
    std::exit(2);
}

std::uint16_t usbId(const char* name, const std::string& text) {
    // Any value from 0 to 0xFFFF in the forms parseNumber takes; anything else ends the program.
    auto v = parseNumber(text, 0xFFFF);
    if (!v) {
        bad(std::string("bad ") + name + ": " + text);
    }
    return static_cast<std::uint16_t>(*v);
}

Options parse(int argc, char** argv) {
    Options o;
    o.usb.identity.vendorId = kDefaultVendorId;
    o.usb.identity.productId = kDefaultProductId;
    if (const char* v = std::getenv("KEY_VENDOR_ID")) {
        o.usb.identity.vendorId = usbId("KEY_VENDOR_ID", v);
    }
    if (const char* v = std::getenv("KEY_PRODUCT_ID")) {
        o.usb.identity.productId = usbId("KEY_PRODUCT_ID", v);
    }
    // One message format for every numeric option, each with its own upper bound.
    auto number = [&](const std::string& opt, const std::string& text, unsigned long max) {
        auto v = parseNumber(text, max);
        if (!v) {
            bad("bad value for " + opt + ": " + text);
        }
        return *v;
    };
    // Options are read left to right, so a repeated option keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Everything after "--" belongs to the command, even words that look like options.
        if (a == "--") {
            for (++i; i < argc; ++i) {
                o.command.emplace_back(argv[i]);
            }
            break;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            std::exit(0);
        }
        // Options without a value are matched before the value check below.
        if (a == "--unplugged") {
            o.unplugged = true;
            continue;
        }
        if (a == "--must-change") {
            o.profile.mustChangePin = true;
            continue;
        }
        if (a == "--no-secure-channel") {
            o.profile.secureChannel = false;
            continue;
        }
        if (a == "--mass-storage") {
            o.usb.identity.massStorage = true;
            continue;
        }
        if (a == "--detach-refused") {
            o.usb.detachRefused = true;
            continue;
        }
        // Every other word must take the next argument as its value, so an unknown word followed
        // by another argument consumes it before it is refused.
        if (i + 1 >= argc) {
            bad("unknown option or missing value: " + a);
        }
        const std::string v = argv[++i];
        if (a == "--control") {
            o.control = v;
        } else if (a == "--command-log") {
            o.commandLog = v;
        } else if (a == "--vendor-id") {
            o.usb.identity.vendorId = usbId("vendor id", v);
        } else if (a == "--product-id") {
            o.usb.identity.productId = usbId("product id", v);
        } else if (a == "--port") {
            o.usb.port = static_cast<std::uint8_t>(number(a, v, 255));
        } else if (a == "--profile") {
            if (v == "standard") {
                o.profile.containers = keysim::ContainerSet::Standard;
            } else if (v == "rsa2048") {
                o.profile.containers = keysim::ContainerSet::Rsa2048Only;
            } else if (v == "sm2") {
                o.profile.containers = keysim::ContainerSet::Sm2Only;
            } else if (v == "empty") {
                o.profile.containers = keysim::ContainerSet::Empty;
            } else {
                bad("unknown profile: " + v);
            }
        } else if (a == "--pin") {
            o.profile.userPin = v;
        } else if (a == "--admin-pin") {
            o.profile.adminPin = v;
        } else if (a == "--serial") {
            o.profile.serialNumber = v;
        } else if (a == "--pin-tries") {
            // The bound is the profile's pinMaxTries as it stands, since no option changes that.
            o.profile.pinTriesLeft =
                static_cast<int>(number(a, v, static_cast<unsigned long>(o.profile.pinMaxTries)));
        } else if (a == "--auto-confirm") {
            // Both timing options are capped at one hour, 3600000 ms.
            o.profile.autoConfirmAfter = std::chrono::milliseconds(number(a, v, 3600000));
        } else if (a == "--pending-timeout") {
            o.profile.pendingTimeout = std::chrono::milliseconds(number(a, v, 3600000));
        } else if (a == "--bare-csw-every") {
            o.profile.bareCswEvery = static_cast<unsigned>(number(a, v, 1000000));
        } else if (a == "--bare-csw-rounds") {
            o.profile.bareCswRounds = static_cast<unsigned>(number(a, v, 1000000));
        } else {
            bad("unknown option: " + a);
        }
    }
    // Checked after the loop, so the two flags may come in either order.
    if (o.usb.detachRefused && !o.usb.identity.massStorage) {
        bad("--detach-refused needs --mass-storage: no driver is bound otherwise");
    }
    // Set after the loop so that --serial anywhere on the line also names the USB device.
    o.usb.identity.serial = o.profile.serialNumber;
    return o;
}

// The command must see the umockdev testbed, so it needs the preload from its first instruction on;
// we run under it too (as umockdev-wrapper does) and the child inherits it.
void ensurePreload(char** argv) {
    // The re-executed process reaches this check again and returns here instead of executing once
    // more.
    if (keysim::UsbKeyDevice::preloadActive()) {
        return;
    }
    const char* old = std::getenv("LD_PRELOAD");
    // A sanitizer runtime already in LD_PRELOAD must stay first.
    const std::string preload =
        (old != nullptr && *old != '\0') ? std::string(old) + ":" + kPreload : kPreload;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    // Reached only when execv fails. On success the process image is replaced, and the new one
    // parses the same argv again.
    std::fprintf(stderr, "vokt-keysim: cannot re-execute under %s: %s\n", kPreload, std::strerror(errno));
    std::exit(1);
}

// Returns the child's pid, or -1 if fork fails, which run reports.
pid_t startChild(const std::vector<std::string>& command, const sigset_t& oldMask) {
    // The pointers point into command's strings, which outlive the exec.
    std::vector<char*> args;
    for (const auto& s : command) {
        args.push_back(const_cast<char*>(s.c_str()));
    }
    args.push_back(nullptr);
    // Taken before fork so the child can detect that the parent died before PR_SET_PDEATHSIG took
    // hold: getppid then names another process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // The child restores the caller's signal mask first, because blocked signals survive exec.
    // Without that, the command would start with SIGCHLD, SIGTERM and SIGINT blocked.
    if (pid == 0) {
        ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        // Never outlive the testbed: it goes away with us.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        // The program starts with standard input, output and error only, as its service manager
        // would start it: descriptors that reach us by accident (a test runner's log) are not its.
        ::close_range(3, ~0U, 0);
        ::execvp(args[0], args.data());
        // _exit keeps the child from flushing the parent's stdio buffers or running its
        // destructors; 127 is the status shells give for a command that cannot run.
        std::fprintf(stderr, "vokt-keysim: cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    return pid;
}

// A child killed by SIGTERM (15) gives 143; any other status gives 1.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

// Asks the child to stop, then insists; returns its exit code.
int stopChild(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    // Polls 50 times, 100 ms apart, before SIGTERM is given up on.
    for (int i = 0; i < 50; ++i) {  // up to 5 s
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return exitCodeOf(status);
        }
        ::usleep(100 * 1000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // After SIGKILL, the blocking wait reaps the child, so the returned code is always its real
    // status.
    return exitCodeOf(status);
}

// Appends one line per command the key executes. Only the command header and its length are
// written: command data can hold PIN blocks and key material. Others (test clients) may append their
// own lines to the same file; each line is one write on an O_APPEND descriptor, so lines never mix.
class CommandLogFile {
  public:
    // Created with mode 0600, and O_CLOEXEC keeps the descriptor from the command even before
    // close_range runs.
    CommandLogFile(keysim::VirtualKey& key, const std::string& path) : key_(key) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            throw std::runtime_error("cannot open the command log " + path + ": " + std::strerror(errno));
        }
        // The callback captures the descriptor by value, not this, so it does not depend on where
        // the object lives.
        key_.setCommandLog([fd = fd_](const keysim::CommandLogEntry& e) {
            // A command shorter than four bytes prints zeros in the missing header positions.
            unsigned header[4] = {};
            for (std::size_t i = 0; i < 4 && i < e.apdu.size(); ++i) {
                header[i] = e.apdu[i];
            }
            char line[128];
            const int n = std::snprintf(line, sizeof line, "cmd %llu %llu %c %02X%02X%02X%02X %zu %04X\n",
                                        static_cast<unsigned long long>(e.sequence),
                                        static_cast<unsigned long long>(e.channelEpoch),
                                        e.wrapped ? 'w' : 'p', header[0], header[1], header[2], header[3],
                                        e.apdu.size(), static_cast<unsigned>(e.statusWord));
            if (n > 0 && ::write(fd, line, static_cast<std::size_t>(n)) != n) {
                // A lost log line shows up in the check that reads the log; nothing to do here.
            }
        });
    }
    // The callback is removed before the descriptor is closed, so the key never writes to a closed
    // or reused descriptor number.
    ~CommandLogFile() {
        key_.setCommandLog({});
        ::close(fd_);
    }
    // A copy would close the same descriptor twice and leave the callback tied to only one of
    // them.
    CommandLogFile(const CommandLogFile&) = delete;
    CommandLogFile& operator=(const CommandLogFile&) = delete;

  private:
    keysim::VirtualKey& key_;
    int fd_ = -1;
};

// Returns the child's exit code, or the program's own when there is no child. Objects are declared
// in dependency order and destroyed in reverse. The server goes first and the key last, and the
// command log outlives the device, so its callback stays installed until the device is gone.
int run(const Options& o, const sigset_t& oldMask, int signalFd) {
    keysim::VirtualKey key(o.profile);
    std::unique_ptr<CommandLogFile> commandLog;
    if (!o.commandLog.empty()) {
        // Installed before the device exists or is plugged, so the key's first commands are
        // already logged.
        commandLog = std::make_unique<CommandLogFile>(key, o.commandLog);
    }
    keysim::UsbKeyDevice device(key, o.usb);
    if (!o.unplugged) {
        std::string why;
        // A failed plug ends the run with 1 before any child is started.
        if (!device.plug(&why)) {
            std::fprintf(stderr, "vokt-keysim: cannot plug the key in: %s\n", why.c_str());
            return 1;
        }
    }
    // The control refers to the key and the device, and the server's callback to the control.
    // Declared in this order, each is destroyed before what it uses.
    keysim::SimControl control(key, device, o.usb.port);
    std::unique_ptr<keysim::ControlServer> server;
    if (!o.control.empty()) {
        server = std::make_unique<keysim::ControlServer>(
            o.control, [&control](std::string_view line) { return control.answer(line); });
    }

    // With no command, child is also -1, so the error check below needs both conditions.
    pid_t child = o.command.empty() ? -1 : startChild(o.command, oldMask);
    if (child < 0 && !o.command.empty()) {
        std::fprintf(stderr, "vokt-keysim: fork: %s\n", std::strerror(errno));
        return 1;
    }

    for (;;) {
        // Rebuilt on each pass with the signal descriptor first, which is why fds[0] is checked
        // below and the server adds its descriptors after it.
        std::vector<pollfd> fds{{signalFd, POLLIN, 0}};
        if (server) {
            server->addPollFds(fds);
        }
        // No timeout: only a signal or control traffic wakes the loop.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "vokt-keysim: poll: %s\n", std::strerror(errno));
            return child > 0 ? stopChild(child) : 1;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof(info)) == sizeof(info)) {
                // A SIGCHLD with no child, or with the child not yet reaped (WNOHANG returns 0),
                // keeps the loop going.
                if (info.ssi_signo == SIGCHLD && child > 0) {
                    int status = 0;
                    if (::waitpid(child, &status, WNOHANG) == child) {
                        return exitCodeOf(status);
                    }
                } else if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
                    // Without a child, SIGTERM and SIGINT end the program with 0.
                    return child > 0 ? stopChild(child) : 0;
                }
            }
        }
        // The control socket is served after signals are handled, even on a pass where both were
        // ready.
        if (server) {
            server->serve(fds);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Parsed before re-executing, so option errors are reported before the exec. The re-executed
    // process parses the same argv again.
    const Options options = parse(argc, argv);
    ensurePreload(argv);

    // Signals arrive through a descriptor; blocked before umockdev starts its threads.
    sigset_t mask;
    sigset_t oldMask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::sigprocmask(SIG_BLOCK, &mask, &oldMask);
    const int signalFd = ::signalfd(-1, &mask, SFD_CLOEXEC);
    if (signalFd < 0) {
        std::fprintf(stderr, "vokt-keysim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }
    // An exception from run, such as a command log that cannot be opened, ends the program with 1.
    try {
        const int code = run(options, oldMask, signalFd);
        ::close(signalFd);
        return code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vokt-keysim: %s\n", e.what());
        return 1;
    }
}
