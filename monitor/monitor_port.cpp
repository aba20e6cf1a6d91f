/*
 * Keeps the monitor's one port and its server as file-wide state. startMonitorPort builds the
 * server over the key service and the channel key, then creates the port with monitorPortCallback
 * as its handler. stopMonitorPort tears both down. The callback passes each message to the server
 * with the sender's uid and pid, logs the request's name at detail level, and copies the reply
 * into a byte vector. The other accessors read the port only while it exists and otherwise return
 * empty values.
 */
#include "monitor/monitor_port.h"

#include <algorithm>
#include <vector>

#include "keyaccess/portprotocol.h"
#include "monitor/monitor_service.h"
#include "platform/log.h"
#include "platform/messageport.h"

namespace monitor {
// Zero until main fills it with random bytes. The server keeps only a pointer to it, so it must
// stay in place for as long as the server lives.
std::uint8_t _cannelKey[16] = {};
}

namespace {

std::unique_ptr<MonitorPortServer> monitorServer;
std::unique_ptr<platform::LocalPort> monitorPort;

const char* requestName(std::uint32_t msgid) {
    switch (msgid) {
        case kMsgHandshake:
            return "handshake";
        case kMsgListReaders:
            return "list";
        case kMsgConnect:
            return "connect";
        case kMsgDisconnect:
            return "disconnect";
        case kMsgTransmit:
            return "transmit";
        case kMsgGetChannelKey:
            return "channel key";
        default:
            return "unknown";
    }
}

}  // namespace

bool startMonitorPort(platform::EventLoop& loop,
                      platform::PeerCheck check,
                      platform::PeerLimits limits,
                      std::string* error) {
    // The server is made before the port, so the callback finds it from the first message. If the
    // port cannot be made, the server is dropped again.
    monitorServer = std::make_unique<MonitorPortServer>(MonitorService::keyService(), monitor::_cannelKey);
    monitorPort = platform::LocalPort::create(loop, kMonitorPortName, monitorPortCallback, error);
    if (!monitorPort) {
        monitorServer.reset();
        return false;
    }
    monitorPort->setPeerCheck(std::move(check));
    monitorPort->setLimits(limits);
    return true;
}

std::string monitorPortPath() {
    return monitorPort ? monitorPort->path() : std::string();
}

void onMonitorPortShortage(std::function<void()> handler) {
    if (monitorPort) {
        monitorPort->setOnShortage(std::move(handler));
    }
}

platform::PeerLimits portLimits() {
    platform::PeerLimits limits;
    // With 256 in total, each user may hold 256 / 4 = 64 connections.
    limits.total = 256;
    limits.perUser = limits.total / 4;
    // What the monitor opens beside the port at once: libusb's look at an arriving key (four), the
    // key's device, and the app's launch (a pipe and the child's pidfd) or the app's socket.
    limits.reserve = 8;
    return limits;
}

platform::PeerLimits monitorPortLimits() {
    return monitorPort ? monitorPort->limits() : platform::PeerLimits{};
}

void stopMonitorPort() {
    // The port goes first, so no message can reach a server that is being destroyed.
    monitorPort.reset();
    monitorServer.reset();
}

std::optional<std::vector<std::uint8_t>> monitorPortCallback(uid_t uid,
                                                             pid_t pid,
                                                             std::uint32_t msgid,
                                                             std::span<const std::uint8_t> body) {
    // Before start or after stop, every message goes unanswered.
    if (!monitorServer) {
        return std::nullopt;
    }
    auto reply = monitorServer->handle(PortClient{uid, pid}, msgid, body.data(),
                                       static_cast<std::uint32_t>(body.size()));
    platform::log::detail("%s request: %s", requestName(msgid), reply ? "answered" : "no reply");
    if (!reply) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(reply->data(), reply->data() + reply->length());
}
