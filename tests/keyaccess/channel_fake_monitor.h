// A stand-in for the monitor on the message port, on its own thread inside the test: it speaks the
// handshake and the scrambling for real and lets each test decide what a request gets back, so that
// malformed and hostile replies can be served. It makes the key lock file beside its port, as the
// monitor does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyaccess/keylock.h"
#include "keyaccess/portprotocol.h"
#include "platform/eventloop.h"
#include "platform/messageport.h"
#include "tests/platform/testdir.h"
#include "tests/support/keylock_files.h"

namespace channel_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline std::string asText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// One request as the fake received it, unscrambled.
struct Request {
    std::uint32_t msgid = 0;
    Bytes body;
};

class FakeMonitor {
  public:
    // Gets the unscrambled body of every request but the handshake; returns the plain reply (it is
    // scrambled on the way out), nothing for "no reply", or, with raw set, bytes sent unscrambled.
    struct Reply {
        std::optional<Bytes> bytes;
        bool raw = false;
    };
    using Handler = std::function<Reply(std::uint32_t msgid, const Bytes& body)>;
    // Answers the handshake body; the default is the protocol's reply.
    using HandshakeHandler = std::function<std::optional<Bytes>(const Bytes& body)>;

    explicit FakeMonitor(Handler handler) : handler_(std::move(handler)) {
        std::string error;
        port_ = platform::LocalPort::create(
            loop_, kMonitorPortName,
            [this](uid_t, pid_t, std::uint32_t msgid, std::span<const std::uint8_t> body) {
                return serve(msgid, Bytes(body.begin(), body.end()));
            },
            &error);
        EXPECT_TRUE(port_) << error;
        // The key lock beside the port, as the monitor makes it.
        EXPECT_TRUE(keylock_test::makeLockFile(keyLockPath()));
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~FakeMonitor() {
        loop_.stop();
        thread_.join();
        port_.reset();
    }

    void setHandshake(HandshakeHandler h) {
        std::lock_guard<std::mutex> g(mutex_);
        handshake_ = std::move(h);
    }

    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }
    int count(std::uint32_t msgid) {
        int n = 0;
        for (const auto& r : requests()) {
            n += r.msgid == msgid ? 1 : 0;
        }
        return n;
    }

  private:
    std::optional<Bytes> serve(std::uint32_t msgid, const Bytes& body) {
        std::unique_lock<std::mutex> g(mutex_);
        if (msgid == kMsgHandshake) {
            if (handshake_) {
                keyValid_ = false;
                return handshake_(body);
            }
            if (body.size() != 16) {
                keyValid_ = false;
                return std::nullopt;
            }
            u8 server[16];
            MakeHandshakeBytes(server);
            u32 n = 0;
            keyValid_ = DeriveChannelKey(server, 16, body.data(), 16, key_, &n);
            Bytes reply = text("00036864");
            reply.insert(reply.end(), server, server + 16);
            return reply;
        }
        if (!keyValid_) {
            return std::nullopt;
        }
        keyValid_ = false;
        Bytes plain = scramble(body);
        requests_.push_back({msgid, plain});
        Handler handler = handler_;
        g.unlock();
        Reply reply = handler(msgid, plain);
        if (!reply.bytes || reply.raw) {
            return reply.bytes;
        }
        return scramble(*reply.bytes);
    }

    Bytes scramble(const Bytes& in) const {
        Bytes out(in.size());
        u32 n = 0;
        if (!in.empty()) {
            ChannelEncrypt(in.data(), static_cast<u32>(in.size()), out.data(), &n, key_, 16);
        }
        return out;
    }

    std::mutex mutex_;
    Handler handler_;
    HandshakeHandler handshake_;
    u8 key_[16] = {};
    bool keyValid_ = false;
    std::vector<Request> requests_;
    platform::EventLoop loop_;
    std::unique_ptr<platform::LocalPort> port_;
    std::thread thread_;
};

// Plain replies in the protocol's fields.
inline Bytes statusReply(std::int32_t status) {
    ByteArray b;
    AppendStatus(b, status);
    return Bytes(b.data(), b.data() + b.length());
}

}  // namespace channel_test
