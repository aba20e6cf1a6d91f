// A second client process for the end-to-end tests: opens the monitor's key with the secure channel
// and reports "open <status> secure <flag> probe <status>". Exit 0 when the open succeeded.
#include <cstdio>

#include "keyaccess/securechannel.h"

int main() {
    ByteArray list;
    int count = 0;
    if (VOKTDeviceChannel::listDevices(list, count) != 0x9000 || count < 1) {
        std::printf("list failed\n");
        return 1;
    }
    VOKTDeviceSession* session = nullptr;
    int status = VOKTDeviceChannel::openDevice(list, session);
    if (status == 0x9000) {
        status = VOKTDeviceChannel::openSecureSession(session, list, ByteArray());
    }
    int probe = -1;
    if (status == 0x9000) {
        probe = VOKTDeviceChannel::probeSession(session);
    }
    std::printf("open %x secure %d probe %x\n", static_cast<unsigned>(status),
                session != nullptr ? session->secureMessaging() : -1, static_cast<unsigned>(probe));
    return status == 0x9000 && probe == 0x9000 ? 0 : 1;
}
