#include "platform/messageport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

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
                    std::chrono::milliseconds stall = LocalPort::kDefaultStallTimeout) {
        std::string error;
        port_ = LocalPort::create(loop_, kName, std::move(handler), &error);
        EXPECT_TRUE(port_) << error;
        if (port_) {
            port_->setStallTimeout(stall);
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

// A bare listener at the port's path that never accepts: requests wait in its queue.
class SilentListener {
  public:
    explicit SilentListener(int backlog) {
        std::filesystem::create_directories(platform::runtimeDir());
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = platform::portPath(kName);
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, backlog), 0);
    }
    ~SilentListener() { close(fd_); }
    int fd() const { return fd_; }

  private:
    int fd_;
};

platform::SendResult send(std::uint32_t msgid, const Bytes& body, std::chrono::milliseconds timeout = 5s) {
    return platform::sendRequest(kName, msgid, body, timeout, timeout);
}

class MessagePort : public testing::Test {
  protected:
    TestDir dir;
};

TEST_F(MessagePort, RoundTripCarriesIdBodyAndReply) {
    Server server([](std::uint32_t msgid, std::span<const std::uint8_t> body) -> std::optional<Bytes> {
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

TEST_F(MessagePort, NoReplyIsSuccessWithoutData) {
    std::atomic<int> calls{0};
    Server server([&](std::uint32_t, std::span<const std::uint8_t>) -> std::optional<Bytes> {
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
        Server server([](std::uint32_t, std::span<const std::uint8_t>) { return std::optional<Bytes>(); });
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

    Server server(
        [](std::uint32_t, std::span<const std::uint8_t>) { return std::optional<Bytes>(text("up")); });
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

TEST_F(MessagePort, StalledClientDoesNotBlockOthersAndIsDropped) {
    Server server(
        [](std::uint32_t, std::span<const std::uint8_t>) { return std::optional<Bytes>(text("ok")); }, 1s);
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
    std::this_thread::sleep_for(1500ms);  // past the stall time-out: the server has hung up
    EXPECT_EQ(late->sendRequest(1, {}, 1s, 1s).status, SendStatus::TransportError);
}

// Raw packets, as a client that does not follow the framing would send them.
class RawClient {
  public:
    RawClient() {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, platform::portPath(kName).c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~RawClient() { close(fd_); }
    void sendPacket(const Bytes& packet) {
        EXPECT_EQ(::send(fd_, packet.data(), packet.size(), 0), ssize_t(packet.size()));
    }
    // The reply's length, 0 for a close without reply, -1 for nothing within 5 s.
    ssize_t replyLength() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) {
            return -1;
        }
        char buffer[16];
        return recv(fd_, buffer, sizeof buffer, MSG_TRUNC);
    }

  private:
    int fd_;
};

TEST_F(MessagePort, MalformedAndOversizedPacketsAreDroppedUnhandled) {
    std::atomic<int> calls{0};
    std::atomic<std::size_t> lastBody{0};
    Server server([&](std::uint32_t, std::span<const std::uint8_t> body) -> std::optional<Bytes> {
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
    Server server(
        [](std::uint32_t, std::span<const std::uint8_t>) { return std::optional<Bytes>(text("ok")); });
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
    EventLoop* loop = nullptr;
    Server server([&](std::uint32_t msgid, std::span<const std::uint8_t>) -> std::optional<Bytes> {
        {
            std::lock_guard lock(mutex);
            order.push_back(msgid);
            maxDepth = std::max(maxDepth, ++depth);
        }
        if (msgid == 1) {
            loop->runFor(300ms);  // a busy wait: later requests arrive meanwhile
        }
        std::lock_guard lock(mutex);
        --depth;
        return text("ok");
    });
    loop = &server.loop();
    std::thread first([] { EXPECT_TRUE(send(1, {}).reply); });
    std::this_thread::sleep_for(50ms);
    std::thread second([] { EXPECT_TRUE(send(2, {}).reply); });
    std::this_thread::sleep_for(50ms);
    std::thread third([] { EXPECT_TRUE(send(3, {}).reply); });
    first.join();
    second.join();
    third.join();
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(maxDepth, 1);
}

}  // namespace
