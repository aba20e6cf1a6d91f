// A peer of the monitor's port for the end-to-end tests, run as its own process (under another uid
// with setpriv when a test wants one):
//
//   vokt_port_peer use <times>     the client functions' exchanges: list, connect to the listed key,
//                                  GET CHALLENGE, disconnect; one line per round on stdout,
//                                  "use ok ms=<ms>" or "use fail step=<step> status=<status> ms=<ms>";
//                                  exit status 0 when every round succeeded, else 1
//   vokt_port_peer use-locked <times>
//                                  the same, each round under the key lock as the key-access
//                                  facades take it (bounded to 5 s here: "use fail step=lock")
//   vokt_port_peer flood <count>   holds up to <count> silent connections to the port, opening a
//                                  new one for each the monitor closes, until it is stopped; prints
//                                  "flooding" once it has opened <count> in all
//   vokt_port_peer silent <n>      prints "ready", and once sent SIGUSR1 opens <n> silent
//                                  connections to the port, prints "opened <n>" and holds them
//                                  until it is stopped
//   vokt_port_peer handshakes <n>  sends bare handshakes as fast as the port takes them, <n> at a
//                                  time, until it is stopped; prints "flooding" once the first <n>
//                                  were answered or refused
//   vokt_port_peer stamped <n>     sends <n> bare handshakes, each on a connection of its own, all
//                                  before any is answered (the port's queue holds 16); prints
//                                  "sent <n>", then "reply <ns>" for each answer in turn: when the
//                                  port sent it (CLOCK_REALTIME, ns), "reply none" for none in 20 s
//   vokt_port_peer lock <what>     the key lock as an honest or hostile user would touch it; one
//                                  line on stdout per step, "lock <step> ok [at=<ms>]" or
//                                  "lock <step> fail <errno name>" (times on CLOCK_MONOTONIC):
//                                  "take [bound-ms]" (take within the bound, 2 s by default, and
//                                  give back); "hold" (take and keep it until stopped); "cycle
//                                  <file>" (take, give back once the file exists, "given-back",
//                                  then "retake" without waiting); "keep <file>" (open the file and
//                                  keep the descriptor, "kept"; once the file exists, lock the lock
//                                  byte on it directly, "raw-take", and keep it until stopped);
//                                  "grab" (open the name a new lock file is made under and lock
//                                  its lock byte, as fast as it can until stopped; "grab ok" for
//                                  each lock won on a file still at that name, held while the
//                                  file stands there, 20 ms at most);
//                                  "scribble <file>" (open the file in every way it may, lock an
//                                  unused byte of it, and write a far-future mark, 4 MiB, an
//                                  allocation of 8 MiB and a length of 4 MiB through each open:
//                                  "scribble took=<bytes that any of it took>"; once the file
//                                  exists, the same through the same opens, "rescribble took=<n>",
//                                  and keep them until stopped);
//                                  "attack" (everything a user may
//                                  try on the file and its folder: open, take, chmod, chown, set an
//                                  ACL, link, rename and remove it, make files beside it)
//   vokt_port_peer serve [uid]     a server at the port's path that may have no business there:
//                                  started as root, it binds the path, becomes `uid` and listens as
//                                  that user, prints "serving", then "packet <n>" for each packet
//                                  it gets, answering each as a handshake
//
// The port is found as the client functions find it (VOKT_RUNTIME_DIR).
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyaccess/keylock.h"
#include "keyaccess/lockbytes.h"
#include "keyaccess/portclient.h"
#include "keyaccess/portprotocol.h"
#include "platform/messageport.h"
#include "tests/support/keylock_files.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One round; the failing step's name and status in *step and *status.
bool useOnce(const char** step, std::int32_t* status) {
    std::uint8_t list[VK_PCSC_MAX_LIST];
    std::uint32_t length = 0;
    std::uint32_t count = 0;
    *step = "list";
    *status = VK_Pcsc_ListReaders(list, &length, &count);
    if (*status != 0x9000 || count < 1) {
        return false;
    }
    std::uint64_t handle = 0;
    *step = "connect";
    *status = VK_Pcsc_Connect(reinterpret_cast<const char*>(list), &handle);
    if (*status != 0x9000) {
        return false;
    }
    const std::uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    std::uint8_t response[VK_PCSC_MAX_RESPONSE];
    std::uint32_t responseLength = 0;
    *step = "transmit";
    *status = VK_Pcsc_Transmit(handle, challenge, sizeof challenge, response, &responseLength);
    if (*status != 0x9000 || responseLength != 10) {
        return false;
    }
    *step = "disconnect";
    *status = VK_Pcsc_Disconnect(handle);
    return *status == 0x9000;
}

int use(int times, bool locked) {
    int lock = -1;
    Lock_Initialize(lock);
    bool all = true;
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        const char* step = "lock";
        std::int32_t status = -1;
        bool held = false;
        if (locked) {
            held = Lock_UseWithin(lock, std::chrono::seconds(5));
        }
        if ((!locked || held) && useOnce(&step, &status)) {
            std::printf("use ok ms=%ld\n", msSince(start));
        } else {
            std::printf("use fail step=%s status=%d ms=%ld\n", step, status, msSince(start));
            all = false;
        }
        if (held) {
            Lock_Unuse(lock);
        }
        std::fflush(stdout);
    }
    return all ? 0 : 1;
}

std::string errnoName(int err) {
    switch (err) {
        case EACCES:
            return "EACCES";
        case EPERM:
            return "EPERM";
        case EAGAIN:
            return "EAGAIN";
        case ENOENT:
            return "ENOENT";
        case EINVAL:
            return "EINVAL";
        case EEXIST:
            return "EEXIST";
        default:
            return "errno" + std::to_string(err);
    }
}

long long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool report(const std::string& step, bool ok, int err, bool stamped = false) {
    if (ok) {
        std::printf("lock %s ok%s\n", step.c_str(),
                    stamped ? (" at=" + std::to_string(monotonicMs())).c_str() : "");
    } else {
        std::printf("lock %s fail %s\n", step.c_str(), errnoName(err).c_str());
    }
    std::fflush(stdout);
    return ok;
}

int scribbleUntilStopped(const std::string& again) {
    std::vector<int> opens;
    for (const int flags : {O_RDWR, O_WRONLY | O_APPEND, O_RDONLY}) {
        if (const int fd = open(keyLockPath().c_str(), flags | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
            opens.push_back(fd);
        }
    }
    // An unused byte, kept locked as long as this runs.
    bool unused = false;
    for (const int fd : opens) {
        unused = unused || keylock::setByte(fd, 7, F_RDLCK);
    }
    report("unused-byte", unused, errno);
    for (const char* step : {"scribble", "rescribble"}) {
        long took = 0;
        for (const int fd : opens) {
            took += keylock_test::scribble(fd);
        }
        std::printf("lock %s took=%ld\n", step, took);
        std::fflush(stdout);
        for (int waited = 0; access(again.c_str(), F_OK) != 0 && waited < 60000; waited += 10) {
            usleep(10000);
        }
    }
    pause();
    return 0;
}

// Every way a user might get at the lock file or change it, each reported.
int attack() {
    const std::string path = keyLockPath();
    const std::string folder = path.substr(0, path.rfind('/'));
    auto tried = [](const std::string& step, int result) { return report(step, result >= 0, errno); };
    int succeeded = 0;
    for (const int flags : {O_RDWR, O_RDONLY, O_WRONLY}) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
        succeeded += tried(flags == O_RDWR     ? "open-rw"
                           : flags == O_RDONLY ? "open-ro"
                                               : "open-wo",
                           fd)
                         ? 1
                         : 0;
        if (fd >= 0) {
            close(fd);
        }
    }
    int id = -1;
    Lock_Initialize(id);
    const bool taken = Lock_UseWithin(id, std::chrono::milliseconds(0));
    succeeded += report("take", taken, errno) ? 1 : 0;
    if (taken) {
        Lock_Unuse(id);
    }
    succeeded += tried("chmod", chmod(path.c_str(), 0666)) ? 1 : 0;
    succeeded += tried("chown", chown(path.c_str(), geteuid(), getegid())) ? 1 : 0;
    acl_t toAll = acl_from_text("u::rw,g::rw,o::rw");
    succeeded +=
        tried("setfacl", toAll != nullptr ? acl_set_file(path.c_str(), ACL_TYPE_ACCESS, toAll) : -1) ? 1 : 0;
    acl_free(toAll);
    const std::string mine = "/tmp/vokt-peer-link-" + std::to_string(getpid());
    succeeded += tried("link", link(path.c_str(), mine.c_str())) ? 1 : 0;
    unlink(mine.c_str());
    succeeded += tried("rename", rename(path.c_str(), (path + ".old").c_str())) ? 1 : 0;
    succeeded += tried("remove", unlink(path.c_str())) ? 1 : 0;
    // The name the monitor makes a new lock file under.
    const int made = open((path + ".new").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    succeeded += tried("create", made) ? 1 : 0;
    if (made >= 0) {
        close(made);
    }
    succeeded += tried("symlink", symlink("/tmp", (folder + "/squat").c_str())) ? 1 : 0;
    succeeded += tried("mkdir", mkdir((folder + "/squat.d").c_str(), 0777)) ? 1 : 0;
    return succeeded == 0 ? 0 : 1;
}

int lock(int argc, char** argv) {
    const std::string what = argv[2];
    int id = -1;
    Lock_Initialize(id);
    if (what == "take" || what == "hold" || what == "cycle") {
        const int bound = what == "take" && argc == 4 ? std::atoi(argv[3]) : 2000;
        const bool taken = Lock_UseWithin(id, std::chrono::milliseconds(bound));
        if (!report(what == "cycle" ? "held" : what, taken, errno, true) || what == "take") {
            if (taken) {
                Lock_Unuse(id);
            }
            return taken ? 0 : 1;
        }
        if (what == "hold") {
            pause();
        }
        const std::string file = argc == 4 ? argv[3] : "";
        for (int waited = 0; access(file.c_str(), F_OK) != 0 && waited < 60000; waited += 10) {
            usleep(10000);
        }
        report("given-back", Lock_Unuse(id), errno, true);
        const bool again = Lock_UseWithin(id, std::chrono::milliseconds(0));
        report("retake", again, errno);
        return again ? 1 : 0;
    }
    if (what == "keep" && argc == 4) {
        // As a program that opened the file while its user was at the seat.
        const int fd = open(keyLockPath().c_str(), O_RDONLY | O_CLOEXEC);
        if (!report("kept", fd >= 0, errno)) {
            return 1;
        }
        for (int waited = 0; access(argv[3], F_OK) != 0 && waited < 60000; waited += 10) {
            usleep(10000);
        }
        report("raw-take", keylock::take(fd), errno, true);
        pause();
        return 0;
    }
    if (what == "scribble" && argc == 4) {
        return scribbleUntilStopped(argv[3]);
    }
    if (what == "grab") {
        const std::string fresh = keyLockPath() + ".new";
        report("grabbing", true, 0);
        for (;;) {
            const int fd = open(fresh.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat opened {};
            struct stat named {};
            if (fd >= 0 && keylock::take(fd) && fstat(fd, &opened) == 0 &&
                lstat(fresh.c_str(), &named) == 0 && opened.st_ino == named.st_ino) {
                report("grab", true, 0);
                for (int i = 0; i < 100 && lstat(fresh.c_str(), &named) == 0 && opened.st_ino == named.st_ino;
                     ++i) {
                    usleep(200);
                }
            }
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    if (what == "attack") {
        return attack();
    }
    return 2;
}

int connectSilently(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int flood(std::size_t count) {
    const std::string path = platform::portPath(kMonitorPortName);
    std::vector<pollfd> held;
    std::size_t opened = 0;
    bool reported = false;
    for (;;) {
        while (held.size() < count) {
            int fd = connectSilently(path);
            if (fd < 0) {
                break;  // the queue is full, or this process is out of descriptors: later
            }
            held.push_back({fd, POLLIN, 0});
            ++opened;
        }
        if (!reported && opened >= count) {
            std::printf("flooding\n");
            std::fflush(stdout);
            reported = true;
        }
        if (poll(held.data(), held.size(), held.size() < count ? 1 : 20) < 0) {
            continue;
        }
        // The ones the monitor has closed make way for new ones.
        std::erase_if(held, [](const pollfd& p) {
            if (p.revents == 0) {
                return false;
            }
            close(p.fd);
            return true;
        });
    }
}

// Opens `count` silent connections when told, so that a test knows when they come.
int silent(std::size_t count) {
    sigset_t told;
    sigemptyset(&told);
    sigaddset(&told, SIGUSR1);
    int sig = 0;
    if (sigprocmask(SIG_BLOCK, &told, nullptr) != 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (sigwait(&told, &sig) != 0) {
        return 1;
    }
    const std::string path = platform::portPath(kMonitorPortName);
    std::vector<int> held;
    for (std::size_t i = 0; i < count; ++i) {
        if (const int fd = connectSilently(path); fd >= 0) {
            held.push_back(fd);
        }
    }
    std::printf("opened %zu\n", held.size());
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

// Keeps `inFlight` handshakes going at once, each on a connection of its own, a new one for each
// that the port answers or closes.
int handshakes(std::size_t inFlight) {
    const std::string path = platform::portPath(kMonitorPortName);
    std::uint8_t packet[4 + 16] = {
        static_cast<std::uint8_t>(kMsgHandshake >> 24), static_cast<std::uint8_t>(kMsgHandshake >> 16),
        static_cast<std::uint8_t>(kMsgHandshake >> 8), static_cast<std::uint8_t>(kMsgHandshake)};
    std::vector<pollfd> open;
    std::size_t done = 0;  // answered, or closed unanswered
    bool reported = false;
    for (;;) {
        while (open.size() < inFlight) {
            const int fd = connectSilently(path);
            if (fd < 0) {
                break;
            }
            if (send(fd, packet, sizeof packet, MSG_NOSIGNAL) != sizeof packet) {
                close(fd);
                continue;
            }
            open.push_back({fd, POLLIN, 0});
        }
        if (open.empty()) {
            poll(nullptr, 0, 1);
            continue;
        }
        if (poll(open.data(), open.size(), 20) <= 0) {
            continue;
        }
        std::erase_if(open, [&](const pollfd& p) {
            if (p.revents == 0) {
                return false;
            }
            std::uint8_t reply[64];
            [[maybe_unused]] ssize_t n = recv(p.fd, reply, sizeof reply, MSG_DONTWAIT);
            ++done;
            close(p.fd);
            return true;
        });
        if (!reported && done >= inFlight) {
            std::printf("flooding\n");
            std::fflush(stdout);
            reported = true;
        }
    }
}

// Sends `count` bare handshakes at once and reports when the port sent each answer: the kernel
// stamps a packet as it is sent to a socket that asks for stamps, so the answers of several
// processes can be put in the order the port sent them.
int stamped(std::size_t count) {
    const std::string path = platform::portPath(kMonitorPortName);
    const std::uint8_t packet[4 + 16] = {
        static_cast<std::uint8_t>(kMsgHandshake >> 24), static_cast<std::uint8_t>(kMsgHandshake >> 16),
        static_cast<std::uint8_t>(kMsgHandshake >> 8), static_cast<std::uint8_t>(kMsgHandshake)};
    std::vector<int> sent;
    while (sent.size() < count) {
        const int fd = connectSilently(path);
        const int on = 1;
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            send(fd, packet, sizeof packet, MSG_NOSIGNAL) != sizeof packet) {
            std::perror("stamped");
            return 1;
        }
        sent.push_back(fd);
    }
    std::printf("sent %zu\n", sent.size());
    std::fflush(stdout);
    for (const int fd : sent) {
        pollfd ready{fd, POLLIN, 0};
        std::uint8_t reply[64];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec part{reply, sizeof reply};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        std::optional<long long> when;
        if (poll(&ready, 1, 20000) == 1 && recvmsg(fd, &message, MSG_DONTWAIT) > 0) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp;
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    when = stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec;
                }
            }
        }
        if (when) {
            std::printf("reply %lld\n", *when);
        } else {
            std::printf("reply none\n");
        }
        close(fd);
    }
    std::fflush(stdout);
    return 0;
}

// Binds the port's path as it is started (root), listens as the user setpriv made it afterwards,
// answers each handshake, and reports every packet it gets.
int serve(int argc, char** argv) {
    const std::string path = platform::portPath(kMonitorPortName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0666) != 0) {
        std::perror("bind");
        return 1;
    }
    if (argc == 3) {
        const uid_t uid = static_cast<uid_t>(std::atol(argv[2]));
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
            std::perror("setresuid");
            return 1;
        }
    }
    if (listen(listener, 16) != 0) {
        std::perror("listen");
        return 1;
    }
    std::printf("serving\n");
    std::fflush(stdout);
    for (int n = 1;; ++n) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::uint8_t packet[2048];
        const ssize_t length = recv(fd, packet, sizeof packet, 0);
        if (length > 0) {
            std::printf("packet %d\n", n);
            std::fflush(stdout);
            std::uint8_t reply[24] = {'0', '0', '0', '3', '6', '8', '6', '4'};
            [[maybe_unused]] ssize_t sent = send(fd, reply, sizeof reply, MSG_NOSIGNAL);
        }
        close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "use") == 0) {
        return use(std::atoi(argv[2]), false);
    }
    if (argc == 3 && std::strcmp(argv[1], "use-locked") == 0) {
        return use(std::atoi(argv[2]), true);
    }
    if (argc == 3 && std::strcmp(argv[1], "flood") == 0) {
        return flood(static_cast<std::size_t>(std::atol(argv[2])));
    }
    if (argc == 3 && std::strcmp(argv[1], "silent") == 0) {
        return silent(static_cast<std::size_t>(std::atol(argv[2])));
    }
    if (argc == 3 && std::strcmp(argv[1], "handshakes") == 0) {
        return handshakes(static_cast<std::size_t>(std::atol(argv[2])));
    }
    if (argc == 3 && std::strcmp(argv[1], "stamped") == 0) {
        return stamped(static_cast<std::size_t>(std::atol(argv[2])));
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "lock") == 0) {
        return lock(argc, argv);
    }
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "serve") == 0) {
        return serve(argc, argv);
    }
    std::fprintf(
        stderr,
        "usage: vokt_port_peer use|use-locked <times> | flood <count> | silent <n> | handshakes <n> | "
        "stamped <n> | lock take [bound-ms]|hold|cycle <file>|keep <file>|grab|attack | serve [uid]\n");
    return 2;
}
