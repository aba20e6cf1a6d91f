// A peer of the monitor's port for the end-to-end tests, run as its own process (under another uid
// with setpriv when a test wants one):
//
//   vokt_port_peer use <times>     the client functions' exchanges: list, connect to the listed key,
//                                  GET CHALLENGE, disconnect; one line per round on stdout,
//                                  "use ok ms=<ms>" or "use fail step=<step> status=<status> ms=<ms>";
//                                  exit status 0 when every round succeeded, else 1
//   vokt_port_peer flood <count>   holds up to <count> silent connections to the port, opening a
//                                  new one for each the monitor closes, until it is stopped; prints
//                                  "flooding" once it has opened <count> in all
//
// The port is found as the client functions find it (VOKT_RUNTIME_DIR).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keyaccess/portclient.h"
#include "keyaccess/portprotocol.h"
#include "platform/messageport.h"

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

int use(int times) {
    bool all = true;
    for (int i = 0; i < times; ++i) {
        const auto start = Clock::now();
        const char* step = "";
        std::int32_t status = 0;
        if (useOnce(&step, &status)) {
            std::printf("use ok ms=%ld\n", msSince(start));
        } else {
            std::printf("use fail step=%s status=%d ms=%ld\n", step, status, msSince(start));
            all = false;
        }
        std::fflush(stdout);
    }
    return all ? 0 : 1;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "use") == 0) {
        return use(std::atoi(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "flood") == 0) {
        return flood(static_cast<std::size_t>(std::atol(argv[2])));
    }
    std::fprintf(stderr, "usage: vokt_port_peer use <times> | flood <count>\n");
    return 2;
}
