#include "platform/messageport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "descriptorlimit.h"
#include "platform/settings.h"
#include "testdir.h"

using namespace std::chrono_literals;
using platform::Bytes;
using platform::Clock;
using platform::EventLoop;
using platform::LocalPort;
using platform::RemotePort;
using platform::SendStatus;

namespace {

constexpr char kName[] = "TEST_PORT";

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A server on its own thread, as the monitor's loop would run it.
class Server {
  public:
    explicit Server(LocalPort::Handler handler,
                    std::chrono::milliseconds stall = LocalPort::kDefaultStallTimeout,
                    const std::function<void(LocalPort&)>& configure = {}) {
        std::string error;
        port_ = LocalPort::create(loop_, kName, std::move(handler), &error);
        EXPECT_TRUE(port_) << error;
        if (port_) {
            port_->setStallTimeout(stall);
            if (configure) {
                configure(*port_);
            }
        }
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~Server() {
        loop_.stop();
        thread_.join();
        port_.reset();
    }
    EventLoop& loop() { return loop_; }
    const std::string& path() const { return port_->path(); }

  private:
    EventLoop loop_;
    std::unique_ptr<LocalPort> port_;
    std::thread thread_;
};

// The address of the port's socket.
sockaddr_un portAddress() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, platform::portPath(kName).c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A bare listener at the port's path that never accepts: requests wait in its queue.
class SilentListener {
  public:
    explicit SilentListener(int backlog) {
        std::filesystem::create_directories(platform::runtimeDir());
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr = portAddress();
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, backlog), 0);
    }
    ~SilentListener() { close(fd_); }
    int fd() const { return fd_; }

  private:
    int fd_;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 30s) {
    auto deadline = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

platform::SendResult send(std::uint32_t msgid, const Bytes& body, std::chrono::milliseconds timeout = 30s) {
    return platform::sendRequest(kName, msgid, body, timeout, timeout);
}

class MessagePort : public testing::Test {
  protected:
    TestDir dir;
};

TEST_F(MessagePort, RoundTripCarriesIdBodyAndReply) {
    Server server(
        [](uid_t, pid_t, std::uint32_t msgid, std::span<const std::uint8_t> body) -> std::optional<Bytes> {
            char head[16];
            std::snprintf(head, sizeof head, "%08X:", msgid);
            Bytes reply = text(head);
            reply.insert(reply.end(), body.begin(), body.end());
            return reply;
        });
    auto result = send(0x95574406, text("hello"));
    ASSERT_EQ(result.status, SendStatus::Success);
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(*result.reply, text("95574406:hello"));

    // An empty body still carries the message id.
    result = send(0x01020304, {});
    ASSERT_TRUE(result.reply);
    EXPECT_EQ(*result.reply, text("01020304:"));
}

// The handler learns the user and the process of each request's sender: this process, then a child.
TEST_F(MessagePort, TheHandlerIsToldWhichProcessSent) {
    Server server(
        [](uid_t uid, pid_t pid, std::uint32_t, std::span<const std::uint8_t>) -> std::optional<Bytes> {
            return text(std::to_string(uid) + ":" + std::to_string(pid));
        });
    auto own = send(1, {});
    ASSERT_TRUE(own.reply);
    EXPECT_EQ(*own.reply, text(std::to_string(geteuid()) + ":" + std::to_string(getpid())));

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(pipeFds[0]);
        auto result = send(1, {});
        const Bytes reply = result.reply.value_or(Bytes{});
        _exit(write(pipeFds[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    char said[64] = {};
    const ssize_t n = read(pipeFds[0], said, sizeof said - 1);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(std::string(said, n > 0 ? static_cast<std::size_t>(n) : 0),
              std::to_string(geteuid()) + ":" + std::to_string(child));
}

TEST_F(MessagePort, NoReplyIsSuccessWithoutData) {
    std::atomic<int> calls{0};
    Server server([&](uid_t, pid_t, std::uint32_t, std::span<const std::uint8_t>) -> std::optional<Bytes> {
        ++calls;
        return std::nullopt;
    });
    auto start = Clock::now();
    auto result = send(1, text("x"), 20s);
    EXPECT_EQ(result.status, SendStatus::Success);
    EXPECT_FALSE(result.reply);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_LT(Clock::now() - start, 10s) << "a refusal must come back when handled, not at the time-out";
}

TEST_F(MessagePort, SocketIsWorldWritableAndRemovedAtExit) {
    std::string path;
    {
        // The mode does not depend on the process's mask.
        mode_t mask = umask(077);
        Server server([](uid_t, pid_t, std::uint32_t, std::span<const std::uint8_t>) {
            return std::optional<Bytes>();
        });
        umask(mask);
        struct stat st;
        ASSERT_EQ(lstat(server.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
    {
        Server server([](uid_t, pid_t, std::uint32_t, std::span<const std::uint8_t>) {
            return std::optional<Bytes>();
        });
        path = server.path();
        EXPECT_EQ(path, dir.path() + "/run/" + kName);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MessagePort, MissingServerFailsAtOnce) {
    EXPECT_EQ(RemotePort::create(kName), nullptr);
    auto start = Clock::now();
    EXPECT_EQ(send(1, text("x"), 30s).status, SendStatus::IsInvalid);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(MessagePort, StaleSocketFileIsReplacedButALiveServerIsNot) {
    {
        SilentListener stale(1);  // closed at scope end: its file stays behind
    }
    ASSERT_TRUE(std::filesystem::exists(platform::portPath(kName)));
    EXPECT_EQ(RemotePort::create(kName), nullptr);

    Server server([](uid_t, pid_t, std::uint32_t, std::span<const std::uint8_t>) {
        return std::optional<Bytes>(text("up"));
    });
    EXPECT_EQ(*send(1, {}).reply, text("up"));

    EventLoop other;
    std::string error;
    EXPECT_EQ(LocalPort::create(other, kName, nullptr, &error), nullptr);
    EXPECT_NE(error.find("already"), std::string::npos) << error;
    EXPECT_EQ(*send(1, {}).reply, text("up"));  // the first server still serves
}

TEST_F(MessagePort, PathTakenByAFileIsLeftAlone) {
    std::filesystem::create_directories(dir.path() + "/run");
    std::ofstream(platform::portPath(kName)) << "data";
    EventLoop loop;
    std::string error;
    EXPECT_EQ(LocalPort::create(loop, kName, nullptr, &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(platform::portPath(kName)));
}

TEST_F(MessagePort, ServerThatNeverAnswersGivesTimeouts) {
    SilentListener silent(0);
    // Queued but never read: the reply never comes.
    auto first = RemotePort::create(kName);
    ASSERT_TRUE(first);
    // The queue is full now: connecting waits, up to the send time-out.
    auto second = RemotePort::create(kName);
    ASSERT_TRUE(second);

    auto start = Clock::now();
    auto result = first->sendRequest(1, text("x"), 200ms, 200ms);
    EXPECT_EQ(result.status, SendStatus::ReceiveTimeout);
    result = second->sendRequest(1, text("x"), 200ms, 200ms);
    EXPECT_EQ(result.status, SendStatus::SendTimeout);
    EXPECT_LT(Clock::now() - start, 5s);

    // A port serves one exchange.
    EXPECT_FALSE(first->isValid());
    EXPECT_EQ(first->sendRequest(1, {}, 1s, 1s).status, SendStatus::IsInvalid);
}

// Raw packets, as a client that does not follow the framing would send them.
class RawClient {
  public:
    RawClient() {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr = portAddress();
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~RawClient() { close(fd_); }
    void sendPacket(const Bytes& packet) {
        EXPECT_EQ(::send(fd_, packet.data(), packet.size(), 0), ssize_t(packet.size()));
    }
    // Whether the server has closed the connection (nothing was sent to it).
    bool hungUp() {
        pollfd p{fd_, POLLIN, 0};
        char byte;
        return poll(&p, 1, 0) == 1 && recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
    }
    // The reply's length, 0 for a close without reply, -1 for nothing within 30 s.
    ssize_t replyLength() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) {
            return -1;
        }
        char buffer[16];
        return recv(fd_, buffer, sizeof buffer, MSG_TRUNC);
    }

  private:
    int fd_;
};

// Requests from `count` connections of another user, sent from a child process running as `uid`
// (message ids first, first + 1, ...); the child reports on `sent` once every request is out, then
// waits for the replies. Only async-signal-safe calls after the fork: the server's thread runs.
pid_t requestsAs(uid_t uid, std::uint32_t first, int count, int sent) {
    sockaddr_un addr = portAddress();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
        _exit(2);
    }
    int fds[32];
    for (int i = 0; i < count && i < 32; ++i) {
        fds[i] = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const std::uint32_t id = first + static_cast<std::uint32_t>(i);
        const std::uint8_t packet[4] = {static_cast<std::uint8_t>(id >> 24),
                                        static_cast<std::uint8_t>(id >> 16),
                                        static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
        if (connect(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fds[i], packet, sizeof packet, 0) != sizeof packet) {
            _exit(3);
        }
    }
    [[maybe_unused]] ssize_t n = write(sent, "s", 1);
    for (int i = 0; i < count && i < 32; ++i) {
        char reply[8];
        n = recv(fds[i], reply, sizeof reply, 0);
    }
    _exit(0);
}

// While one request is being answered, one user queues ten requests, then another user one: the
// second user's is answered after at most one of the first user's, not after all of them.
TEST_F(MessagePort, PeerUsersTakeTurnsOneRequestEach) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "clients of other users need root";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::mutex mutex;
    std::vector<std::pair<uid_t, std::uint32_t>> answered;
    std::atomic<bool> busy{false};
    std::atomic<bool> release{false};
    std::atomic<int> connections{0};
    EventLoop* loop = nullptr;
    Server server(
        [&](uid_t uid, pid_t, std::uint32_t msgid, std::span<const std::uint8_t>) -> std::optional<Bytes> {
            if (msgid == 0) {
                busy = true;
                const auto end = Clock::now() + 20s;
                while (!release && Clock::now() < end) {
                    loop->runFor(5ms);  // the others arrive and queue meanwhile
                }
                // Sent before the release: read by now, whenever their connections were taken.
                loop->runFor(20ms);
            } else {
                std::lock_guard lock(mutex);
                answered.emplace_back(uid, msgid);
            }
            return text("ok");
        },
        LocalPort::kDefaultStallTimeout,
        [&](LocalPort& port) {
            port.setPeerCheck([&](const platform::Peer&) {
                ++connections;
                return true;
            });
        });
    loop = &server.loop();
    std::thread first([] { EXPECT_EQ(send(0, {}, 60s).reply, text("ok")); });
    ASSERT_TRUE(waitUntil([&] { return busy.load(); }, 30s));

    int pipes[2][2];
    ASSERT_EQ(pipe(pipes[0]), 0);
    ASSERT_EQ(pipe(pipes[1]), 0);
    char mark;
    const pid_t many = requestsAs(4242, 100, 10, pipes[0][1]);
    ASSERT_EQ(read(pipes[0][0], &mark, 1), 1);
    // Each one's request is in the server's hands once its connection was taken.
    ASSERT_TRUE(waitUntil([&] { return connections >= 11; }, 30s));
    const pid_t one = requestsAs(4343, 200, 1, pipes[1][1]);
    ASSERT_EQ(read(pipes[1][0], &mark, 1), 1);
    ASSERT_TRUE(waitUntil([&] { return connections >= 12; }, 30s));
    release = true;
    first.join();
    for (pid_t child : {many, one}) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (auto& ends : pipes) {
        close(ends[0]);
        close(ends[1]);
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(answered.size(), 11u);
    const auto other = std::find(answered.begin(), answered.end(), std::make_pair(uid_t{4343}, 200u));
    ASSERT_NE(other, answered.end());
    EXPECT_LE(other - answered.begin(), 1);
}

// A client process running as `uid`, driven from the test: it opens connections to the port that
// stay silent until told to send their request. Only async-signal-safe calls in the child: the
// server's thread runs.
class ClientProcess {
  public:
    explicit ClientProcess(uid_t uid) {
        int commands[2];
        int answers[2];
        EXPECT_EQ(pipe2(commands, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(answers, O_CLOEXEC), 0);
        const sockaddr_un addr = portAddress();
        pid_ = fork();
        if (pid_ == 0) {
            close(commands[1]);
            close(answers[0]);
            serve(uid, addr, commands[0], answers[1]);
        }
        close(commands[0]);
        close(answers[1]);
        commands_ = commands[1];
        answers_ = answers[0];
    }
    ~ClientProcess() { finish(); }

    // A connection more, silent; false when connecting failed.
    bool connect() { return ask('c', 0) == 'k'; }
    // Sends the request of connection `index` (the first is 0).
    bool send(int index) { return ask('s', index) == 'k'; }
    // What became of connection `index`: 'r' answered, 'h' closed unanswered, 't' neither in 30 s.
    char outcome(int index) { return ask('o', index); }
    // Ends the child; whether it ended well.
    bool finish() {
        if (pid_ <= 0) {
            return false;
        }
        close(commands_);
        close(answers_);
        int status = 0;
        const bool ended = waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    char ask(char op, int index) {
        const char command[2] = {op, static_cast<char>(index)};
        char answer = 0;
        if (write(commands_, command, 2) != 2 || read(answers_, &answer, 1) != 1) {
            return 0;
        }
        return answer;
    }

    [[noreturn]] static void serve(uid_t uid, const sockaddr_un& addr, int commands, int answers) {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
            _exit(2);
        }
        int fds[64];
        int open = 0;
        char command[2];
        while (read(commands, command, 2) == 2) {
            const int index = command[1];
            char answer = 'f';
            if (command[0] == 'c' && open < 64) {
                const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                    fds[open++] = fd;
                    answer = 'k';
                }
            } else if (command[0] == 's' && index < open) {
                const std::uint8_t packet[4] = {0, 0, 0, 1};
                answer = ::send(fds[index], packet, sizeof packet, MSG_NOSIGNAL) == sizeof packet ? 'k' : 'f';
            } else if (command[0] == 'o' && index < open) {
                pollfd p{fds[index], POLLIN, 0};
                char reply[16];
                answer = poll(&p, 1, 30000) != 1                                   ? 't'
                         : recv(fds[index], reply, sizeof reply, MSG_DONTWAIT) > 0 ? 'r'
                                                                                   : 'h';
            }
            if (write(answers, &answer, 1) != 1) {
                _exit(3);
            }
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

// A user that keeps running into its own limit takes the server's last place from no one: another
// user's connection that has not sent its packet yet stays, and is answered.
TEST_F(MessagePort, AUserAtItsLimitPushesOutNoOtherUsersConnection) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "clients of other users need root";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::atomic<int> connections{0};
    Server server([](uid_t, pid_t, std::uint32_t,
                     std::span<const std::uint8_t>) { return std::optional<Bytes>(text("ok")); },
                  LocalPort::kDefaultStallTimeout,
                  [&](LocalPort& port) {
                      port.setLimits({1, 1});
                      port.setPeerCheck([&](const platform::Peer&) {
                          ++connections;
                          return true;
                      });
                  });
    ClientProcess flooder(4242);
    auto connectAsFlooder = [&](int taken) {
        EXPECT_TRUE(flooder.connect());
        EXPECT_TRUE(waitUntil([&] { return connections >= taken; }, 30s));
    };
    connectAsFlooder(1);
    connectAsFlooder(2);  // over its limit: its first one goes
    RawClient other;      // the last place, from the flooder's silent one
    ASSERT_TRUE(waitUntil([&] { return connections >= 3; }, 30s));
    connectAsFlooder(4);  // over the total: the flooder's new one goes, not the other's
    other.sendPacket({0, 0, 0, 1});
    EXPECT_EQ(other.replyLength(), 2);
    EXPECT_TRUE(flooder.finish());
}

// A server that answers every request, keeps `reserve` descriptors for the rest of the process, and
// counts the connections it takes.
class CountingServer {
  public:
    explicit CountingServer(std::size_t reserve)
        : server_(
              [](uid_t, pid_t, std::uint32_t, std::span<const std::uint8_t>) {
                  return std::optional<Bytes>(text("ok"));
              },
              60s,
              [this, reserve](LocalPort& port) {
                  port.setLimits({0, 0, reserve});
                  port.setPeerCheck([this](const platform::Peer&) {
                      ++taken_;
                      return true;
                  });
              }) {}
    int taken() const { return taken_; }
    EventLoop& loop() { return server_.loop(); }

  private:
    std::atomic<int> taken_{0};
    Server server_;
};

// At the descriptor limit (the rest of the process took what was left) with one user's connections
// filling the room, the next connection's descriptor comes from that user: another user's older
// silent connection stays and is answered once it sends, and a connection whose packet came while
// the loop was busy is answered, not closed.
TEST_F(MessagePort, AtTheDescriptorLimitRoomComesFromTheUserThatHoldsTheMost) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "clients of other users need root";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    struct Case {
        const char* what;
        bool otherFirst;
        bool packetCame;
    };
    const Case cases[] = {
        {"another user's older silent connection", true, false},
        {"a packet that came while the loop was busy", false, true},
    };
    constexpr std::size_t kReserve = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingServer server(kReserve);
        ClientProcess flooder(4242);
        ClientProcess other(4343);
        SoftDescriptorLimit limit;
        // Room for the four connections below beside the reserve and the spare.
        ASSERT_TRUE(limit.leaveFree(4 + kReserve + 1));
        int connections = 0;
        auto connect = [&](ClientProcess& client) {
            ASSERT_TRUE(client.connect());
            ++connections;
            ASSERT_TRUE(waitUntil([&] { return server.taken() >= connections; }));
        };
        if (c.otherFirst) {
            ASSERT_NO_FATAL_FAILURE(connect(other));
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_NO_FATAL_FAILURE(connect(flooder));
        }
        if (!c.otherFirst) {
            ASSERT_NO_FATAL_FAILURE(connect(other));
        }
        // The loop held while the rest happens, so that its next pass finds it all at once.
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        server.loop().dispatchAsync([&] {
            held = true;
            for (auto until = Clock::now() + 30s; !release && Clock::now() < until;) {
                std::this_thread::sleep_for(1ms);
            }
        });
        ASSERT_TRUE(waitUntil([&] { return held.load(); }));
        if (c.packetCame) {
            ASSERT_TRUE(flooder.send(0));
        }
        ASSERT_TRUE(limit.leaveFree(0));
        ASSERT_TRUE(flooder.connect());
        release = true;
        ASSERT_TRUE(waitUntil([&] { return server.taken() > connections; }));
        // The room is made. Descriptors back before the rest is answered: the sanitizers' runtime
        // needs a pipe to look at memory, and would take a failed one for a fault of the code.
        ASSERT_TRUE(limit.leaveFree(16));
        // The flood's oldest answered when its packet had come, else closed to make the room.
        EXPECT_EQ(flooder.outcome(0), c.packetCame ? 'r' : 'h');
        EXPECT_TRUE(other.send(0));
        EXPECT_EQ(other.outcome(0), 'r');
    }
}

// The rest of the process takes up to a reserve's worth of descriptors after the server counted
// them, then one user's connections keep coming: the server still leaves the reserve free.
TEST_F(MessagePort, TheReserveStaysFreeForWhatTheProcessOpensAfterTheCount) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "clients of other users need root";
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    constexpr std::size_t kReserve = 4;
    CountingServer server(kReserve);
    ClientProcess flooder(4242);
    SoftDescriptorLimit limit;
    // Room for six connections beside the reserve and the spare.
    ASSERT_TRUE(limit.leaveFree(6 + kReserve + 1));
    ASSERT_TRUE(flooder.connect());
    ASSERT_TRUE(waitUntil([&] { return server.taken() >= 1; }));  // counted as this one came
    std::vector<int> later;
    for (std::size_t i = 0; i < kReserve; ++i) {
        later.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(later.back(), 0);
    }
    for (int i = 2; i <= 12; ++i) {
        ASSERT_TRUE(flooder.connect());
        ASSERT_TRUE(waitUntil([&] { return server.taken() >= i; }));
    }
    EXPECT_GE(freeBelow(limit.current()), kReserve);
    for (int fd : later) {
        close(fd);
    }
}

TEST_F(MessagePort, StalledClientDoesNotBlockOthersAndIsDropped) {
    Server server([](uid_t, pid_t, std::uint32_t,
                     std::span<const std::uint8_t>) { return std::optional<Bytes>(text("ok")); },
                  1s);
    auto stalled = RemotePort::create(kName);  // connects, sends nothing yet
    ASSERT_TRUE(stalled);
    auto result = send(1, {});
    EXPECT_EQ(result.status, SendStatus::Success);
    ASSERT_TRUE(result.reply);
    // The other client was served while this one was still pending, not after it was dropped.
    result = stalled->sendRequest(1, {}, 5s, 5s);
    EXPECT_EQ(result.status, SendStatus::Success);
    EXPECT_TRUE(result.reply);

    auto late = RemotePort::create(kName);
    ASSERT_TRUE(late);
    // A connection made after it is dropped after it, the oldest first: once this one is gone,
    // the server has hung up on the late one too.
    RawClient later;
    ASSERT_TRUE(waitUntil([&] { return later.hungUp(); }));
    EXPECT_EQ(late->sendRequest(1, {}, 1s, 1s).status, SendStatus::TransportError);
}

TEST_F(MessagePort, MalformedAndOversizedPacketsAreDroppedUnhandled) {
    std::atomic<int> calls{0};
    std::atomic<std::size_t> lastBody{0};
    Server server(
        [&](uid_t, pid_t, std::uint32_t, std::span<const std::uint8_t> body) -> std::optional<Bytes> {
            ++calls;
            lastBody = body.size();
            return text("ok");
        });
    struct Case {
        const char* what;
        std::size_t size;
        bool handled;
    } cases[] = {
        {"empty packet", 0, false},
        {"shorter than a message id", 3, false},
        {"bare message id", 4, true},
        {"largest packet", platform::kMaxPacket, true},
        {"one byte over", platform::kMaxPacket + 1, false},
        {"far over", 2 * platform::kMaxPacket, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int before = calls;
        RawClient client;
        client.sendPacket(Bytes(c.size, 0x5A));
        ssize_t reply = client.replyLength();
        if (c.handled) {
            EXPECT_EQ(reply, 2);
            EXPECT_EQ(calls, before + 1);
            EXPECT_EQ(lastBody.load(), c.size - 4);
        } else {
            EXPECT_EQ(reply, 0);
            EXPECT_EQ(calls, before);
        }
    }
}

TEST_F(MessagePort, ClientRefusesOversizedBodyAndReply) {
    Server server([](uid_t, pid_t, std::uint32_t, std::span<const std::uint8_t>) {
        return std::optional<Bytes>(text("ok"));
    });
    EXPECT_EQ(send(1, Bytes(platform::kMaxPacket - 3, 0)).status, SendStatus::TransportError);
    EXPECT_EQ(send(1, Bytes(platform::kMaxPacket - 4, 0)).status, SendStatus::Success);
}

TEST_F(MessagePort, OversizedReplyIsATransportError) {
    SilentListener listener(4);
    std::thread server([&] {
        int fd = accept(listener.fd(), nullptr, nullptr);
        char buffer[64];
        [[maybe_unused]] ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        Bytes big(platform::kMaxPacket + 1, 1);
        n = ::send(fd, big.data(), big.size(), 0);
        close(fd);
    });
    EXPECT_EQ(send(1, text("x")).status, SendStatus::TransportError);
    server.join();
}

TEST_F(MessagePort, RequestsAreHandledOneAtATimeInArrivalOrder) {
    std::mutex mutex;
    std::vector<std::uint32_t> order;
    int depth = 0;
    int maxDepth = 0;
    std::atomic<bool> othersSent{false};
    EventLoop* loop = nullptr;
    Server server(
        [&](uid_t, pid_t, std::uint32_t msgid, std::span<const std::uint8_t>) -> std::optional<Bytes> {
            {
                std::lock_guard lock(mutex);
                order.push_back(msgid);
                maxDepth = std::max(maxDepth, ++depth);
            }
            // A busy wait until the later requests have been sent (bounded).
            for (auto until = Clock::now() + 30s; msgid == 1 && !othersSent && Clock::now() < until;) {
                loop->runFor(10ms);
            }
            std::lock_guard lock(mutex);
            --depth;
            return text("ok");
        });
    loop = &server.loop();
    std::thread first([] { EXPECT_TRUE(send(1, {}).reply); });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !order.empty();
    }));
    // While the first is handled, the second connects and sends before the third does.
    RawClient second;
    second.sendPacket({0, 0, 0, 2});
    RawClient third;
    third.sendPacket({0, 0, 0, 3});
    othersSent = true;
    first.join();
    EXPECT_EQ(second.replyLength(), 2);
    EXPECT_EQ(third.replyLength(), 2);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(maxDepth, 1);
}

// The socket's folder must be root's or this user's, and no one else may write in it, sticky or
// not: a server does not make its socket there, and a client sends nothing there.
TEST_F(MessagePort, RuntimeDirectoryOthersCouldTamperWithIsRefusedByServerAndClient) {
    struct Case {
        mode_t mode;
        uid_t owner;
        bool safe;
    };
    const Case cases[] = {
        {0755, 0, true},  {0700, 0, true},  {01777, 0, false},    {01770, 0, false},     {0777, 0, false},
        {0775, 0, false}, {0757, 0, false}, {0755, 65534, false}, {01777, 65534, false},
    };
    const std::string dir = platform::runtimeDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " owner " << std::dec << c.owner);
        if (c.owner != 0 && geteuid() != 0) {
            continue;  // giving the folder away takes root
        }
        std::filesystem::create_directories(dir);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        std::atomic<int> served{0};
        {
            // Up while the folder was safe; then the folder changes under it.
            Server server(
                [&](uid_t, pid_t, std::uint32_t, std::span<const std::uint8_t>) -> std::optional<Bytes> {
                    ++served;
                    return text("ok");
                });
            ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
            ASSERT_EQ(chown(dir.c_str(), c.owner == 0 ? geteuid() : c.owner, static_cast<gid_t>(-1)), 0);

            EventLoop loop;
            std::string error;
            auto other = LocalPort::create(loop, "OTHER_PORT", nullptr, &error);
            EXPECT_EQ(other != nullptr, c.safe) << error;
            if (!c.safe) {
                EXPECT_NE(error.find(dir), std::string::npos) << error;
                EXPECT_FALSE(std::filesystem::exists(platform::portPath("OTHER_PORT")));
            }

            // From a thread of its own: a thread that found the folder safe before does not look again.
            platform::SendResult result;
            std::thread([&result] { result = send(1, {}); }).join();
            if (c.safe) {
                EXPECT_EQ(result.reply, text("ok"));
            } else {
                EXPECT_EQ(result.status, SendStatus::IsInvalid);  // as when no server runs
                EXPECT_FALSE(result.reply);
            }
        }
        EXPECT_EQ(served, c.safe ? 1 : 0);
        std::filesystem::remove_all(dir);
    }
}

TEST_F(MessagePort, PeerCheckSeesTheClientAndRefusesBeforeAnythingIsRead) {
    std::atomic<int> calls{0};
    std::atomic<bool> allow{false};
    std::mutex mutex;
    std::vector<platform::Peer> seen;
    Server server(
        [&](uid_t, pid_t, std::uint32_t, std::span<const std::uint8_t>) -> std::optional<Bytes> {
            ++calls;
            return text("ok");
        },
        LocalPort::kDefaultStallTimeout,
        [&](LocalPort& port) {
            port.setPeerCheck([&](const platform::Peer& peer) {
                std::lock_guard lock(mutex);
                seen.push_back(peer);
                return allow.load();
            });
        });
    // Closed unanswered; a client that had not sent yet finds the connection gone.
    auto refused = send(1, text("x"));
    EXPECT_TRUE(refused.status == SendStatus::Success || refused.status == SendStatus::TransportError);
    EXPECT_FALSE(refused.reply);
    EXPECT_EQ(calls.load(), 0);
    allow = true;
    EXPECT_EQ(send(1, text("x")).reply, text("ok"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].uid, geteuid());
    EXPECT_EQ(seen[0].gid, getegid());
    EXPECT_EQ(seen[0].pid, getpid());
}

// Connections that stay silent, as a flood would hold them.
class SilentConnections {
  public:
    void open(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            clients_.push_back(std::make_unique<RawClient>());
        }
    }
    // Which of them the server has closed (in the order opened), waiting until `expected` are.
    std::vector<bool> closed(std::size_t expected) {
        std::vector<bool> out;
        auto deadline = Clock::now() + 30s;
        for (;;) {
            out.clear();
            std::size_t count = 0;
            for (auto& client : clients_) {
                out.push_back(client->hungUp());
                count += out.back() ? 1 : 0;
            }
            if (count >= expected || Clock::now() > deadline) {
                return out;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

  private:
    std::vector<std::unique_ptr<RawClient>> clients_;
};

TEST_F(MessagePort, LimitsCloseTheOldestSilentConnectionsFirst) {
    struct Case {
        const char* what;
        platform::PeerLimits limits;
        std::size_t silent;
        std::vector<bool> closed;  // after the requests
    };
    const Case cases[] = {
        {"per user", {3, 0}, 5, {true, true, true, false, false}},
        {"in all", {0, 4}, 4, {true, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server([](uid_t, pid_t, std::uint32_t,
                         std::span<const std::uint8_t>) { return std::optional<Bytes>(text("ok")); },
                      30s, [&](LocalPort& port) { port.setLimits(c.limits); });
        SilentConnections silent;
        silent.open(c.silent);
        // Every request is served however many stay silent: the oldest silent ones make room.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(send(1, {}).reply, text("ok")) << i;
        }
        std::size_t expected = std::count(c.closed.begin(), c.closed.end(), true);
        EXPECT_EQ(silent.closed(expected), c.closed);
    }
}

// A connection taken before its packet came, and a later one whose packet is there when it is
// taken, in the same pass of the loop: the earlier one's request is answered first.
TEST_F(MessagePort, AUsersRequestsKeepTheOrderTheyWereSentIn) {
    std::mutex mutex;
    std::vector<std::uint32_t> order;
    std::atomic<bool> othersSent{false};
    std::atomic<int> taken{0};
    Server server(
        [&](uid_t, pid_t, std::uint32_t msgid, std::span<const std::uint8_t>) -> std::optional<Bytes> {
            {
                std::lock_guard lock(mutex);
                order.push_back(msgid);
            }
            // Holds the loop (no nested run) until the others are both ready.
            for (auto until = Clock::now() + 30s; msgid == 1 && !othersSent && Clock::now() < until;) {
                std::this_thread::sleep_for(1ms);
            }
            return text("ok");
        },
        60s, [&](LocalPort& port) { port.setPeerCheck([&](const platform::Peer&) { return ++taken > 0; }); });
    RawClient second;  // taken while silent
    ASSERT_TRUE(waitUntil([&] { return taken == 1; }));
    RawClient first;
    first.sendPacket({0, 0, 0, 1});
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return !order.empty();
    }));
    second.sendPacket({0, 0, 0, 2});
    RawClient third;
    third.sendPacket({0, 0, 0, 3});
    othersSent = true;
    EXPECT_EQ(first.replyLength(), 2);
    EXPECT_EQ(second.replyLength(), 2);
    EXPECT_EQ(third.replyLength(), 2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(MessagePort, FullServerClosesNewConnectionsButKeepsTheRequestsItHolds) {
    EventLoop* loop = nullptr;
    std::atomic<bool> busy{false};
    std::atomic<bool> thirdDone{false};
    std::atomic<int> taken{0};
    Server server(
        [&](uid_t, pid_t, std::uint32_t msgid, std::span<const std::uint8_t>) -> std::optional<Bytes> {
            if (msgid == 1) {
                busy = true;
                // Requests arriving meanwhile wait in the queue, until the third has been turned away.
                for (auto until = Clock::now() + 30s; !thirdDone && Clock::now() < until;) {
                    loop->runFor(10ms);
                }
            }
            return text("ok");
        },
        60s,  // the first stays silent for as long as this test takes to send its packet
        [&](LocalPort& port) {
            port.setLimits({0, 2});
            // The second connection, a marker, is turned away.
            port.setPeerCheck([&](const platform::Peer&) { return ++taken != 2; });
        });
    loop = &server.loop();

    // Taken while still silent, so that its request is handled from its own connection. The server
    // takes one connection at a time: once the marker that follows is turned away, the first is held.
    RawClient first;
    {
        RawClient marker;
        ASSERT_TRUE(waitUntil([&] { return marker.hungUp(); }));
    }
    first.sendPacket({0, 0, 0, 1});
    ASSERT_TRUE(waitUntil([&] { return busy.load(); }));
    // Its packet already sent, the second is read as it is taken, and queued.
    RawClient second;
    second.sendPacket({0, 0, 0, 2});
    ASSERT_TRUE(waitUntil([&] { return taken == 3; }));
    // Two held, one handled and one queued: the third finds no silent one to make room.
    auto third = send(3, {});
    thirdDone = true;
    EXPECT_TRUE(third.status == SendStatus::Success || third.status == SendStatus::TransportError);
    EXPECT_FALSE(third.reply);
    EXPECT_EQ(first.replyLength(), 2);
    EXPECT_EQ(second.replyLength(), 2);
    EXPECT_EQ(send(4, {}).reply, text("ok"));  // the places are free again
}

}  // namespace
