#include "monitor/monitor_port.h"

#include <vector>

#include "keyaccess/portprotocol.h"
#include "monitor/monitor_service.h"
#include "platform/messageport.h"

namespace monitor {
std::uint8_t _cannelKey[16] = {};
}

namespace {

std::unique_ptr<MonitorPortServer> monitorServer;
std::unique_ptr<platform::LocalPort> monitorPort;

}  // namespace

bool startMonitorPort(platform::EventLoop& loop, std::string* error) {
    monitorServer = std::make_unique<MonitorPortServer>(MonitorService::keyService(), monitor::_cannelKey);
    monitorPort = platform::LocalPort::create(loop, kMonitorPortName, monitorPortCallback, error);
    if (!monitorPort) {
        monitorServer.reset();
        return false;
    }
    return true;
}

void stopMonitorPort() {
    monitorPort.reset();
    monitorServer.reset();
}

std::optional<std::vector<std::uint8_t>> monitorPortCallback(std::uint32_t msgid,
                                                             std::span<const std::uint8_t> body) {
    if (!monitorServer) {
        return std::nullopt;
    }
    auto reply = monitorServer->handle(msgid, body.data(), static_cast<std::uint32_t>(body.size()));
    if (!reply) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(reply->data(), reply->data() + reply->length());
}
