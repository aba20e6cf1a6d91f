// The key path's cost: one port request (handshake and list, the monitor answering without USB)
// beside the floor of this machine, one APDU through the monitor, the emulated USB device and the
// virtual key, and a whole on-key SHA-256 signature confirmed at once.
//
// The monitor and the virtual key run as their own processes (the end-to-end support starts them);
// for the port request the monitor runs on its own, since the USB emulation wraps the monitor's
// socket calls as no real machine does.
// For stable figures pin the cores and repeat, e.g.
//   taskset -c 2,3 keypath_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/confirming_key.h"
#include "keyaccess/keycommand.h"
#include "keyaccess/keydevice.h"
#include "keyaccess/portclient.h"
#include "tests/support/e2e_support.h"

namespace {

using BenchClock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// ---- the floor -----------------------------------------------------------------------------------

// What one port request (handshake, then the list) costs at the least on this machine: two bare
// SOCK_SEQPACKET exchanges of the same sizes, each a connect, one packet out, one back and a close,
// against a server process that does nothing else.
constexpr std::size_t kHandshakeRequest = 4 + 16;  // message id and the client's bytes
constexpr std::size_t kHandshakeReply = 8 + 16;    // status and the monitor's bytes
constexpr std::size_t kListRequest = 4;            // the message id alone
constexpr std::size_t kListReply = 16;             // status, count and length: no key

class FloorServer {
  public:
    FloorServer() : dir_("vokt-bench") {
        path_ = dir_.path() + "/floor";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 64) != 0) {
            if (listener >= 0) {
                close(listener);
            }
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            unsigned char buffer[2048] = {};
            for (;;) {
                const int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) {
                    _exit(0);
                }
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                const std::size_t reply =
                    n == static_cast<ssize_t>(kHandshakeRequest) ? kHandshakeReply : kListReply;
                [[maybe_unused]] ssize_t sent = send(fd, buffer, reply, MSG_NOSIGNAL);
                close(fd);
            }
        }
        close(listener);
    }
    ~FloorServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return pid_ > 0; }

    // One exchange as a client makes it; false when any step fails.
    bool exchange(std::size_t requestBytes, std::size_t replyBytes) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        unsigned char request[64] = {0x95, 0x57, 0x44, 0x06};
        unsigned char reply[2048];
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        send(fd, request, requestBytes, MSG_NOSIGNAL) == static_cast<ssize_t>(requestBytes) &&
                        recv(fd, reply, sizeof reply, 0) == static_cast<ssize_t>(replyBytes);
        if (fd >= 0) {
            close(fd);
        }
        return ok;
    }

  private:
    vokt::e2e::TempDir dir_;
    std::string path_;
    pid_t pid_ = -1;
};

// ---- the port alone -----------------------------------------------------------------------------

// The monitor on its own in a private tree, no key plugged in; while it lives the client functions
// talk to it.
class PortOnly {
  public:
    static PortOnly& instance() {
        static PortOnly port;
        return port;
    }
    bool ready() const { return ready_; }

    // Points the client functions at this monitor until the guard goes.
    class Use {
      public:
        explicit Use(const PortOnly& port)
            : saved_(getenv("VOKT_RUNTIME_DIR") ? getenv("VOKT_RUNTIME_DIR") : "") {
            setenv("VOKT_RUNTIME_DIR", port.runtimeDir_.c_str(), 1);
        }
        ~Use() {
            if (saved_.empty()) {
                unsetenv("VOKT_RUNTIME_DIR");
            } else {
                setenv("VOKT_RUNTIME_DIR", saved_.c_str(), 1);
            }
        }

      private:
        std::string saved_;
    };

  private:
    PortOnly() : dir_("vokt-bench-port") {
        const std::string root = dir_.path() + "/root";
        runtimeDir_ = dir_.path() + "/run";
        vokt::e2e::writeFile(root + "/etc/ZORV_VOKT_UKEY/monitor.conf",
                             "KEY_VENDOR_ID=0xF055\nKEY_PRODUCT_ID=0x564B\n");
        std::filesystem::create_directories(runtimeDir_);
        monitor_ = std::make_unique<vokt::e2e::Process>(
            std::vector<std::string>{vokt::e2e::monitorProgram()},
            std::map<std::string, std::string>{{"VOKT_ROOT", root}, {"VOKT_RUNTIME_DIR", runtimeDir_}},
            dir_.path() + "/output");
        Use use(*this);
        std::uint8_t key[16];
        std::uint32_t length = 0;
        ready_ = vokt::e2e::waitFor([&] { return VK_Pcsc_Handshake(key, &length); },
                                    std::chrono::milliseconds(20000));
        if (!ready_) {
            std::fprintf(stderr, "monitor did not start: %s\n",
                         vokt::e2e::readFile(dir_.path() + "/output").c_str());
        }
    }

    vokt::e2e::TempDir dir_;
    std::string runtimeDir_;
    std::unique_ptr<vokt::e2e::Process> monitor_;
    bool ready_ = false;
};

// ---- the key path --------------------------------------------------------------------------------

// One monitor under the virtual key for the whole run, confirming every operation at once.
class KeyPath {
  public:
    static KeyPath& instance() {
        static KeyPath path;
        return path;
    }
    bool ready() const { return ready_; }
    VOKTKeyDevice& device() { return device_; }

  private:
    KeyPath() {
        monitor_ = bench::startConfirmingKey();
        if (monitor_ == nullptr) {
            return;
        }
        std::int64_t handle = 0;
        ready_ = device_.openKeyPath(ByteArray("3VOKT ZORV UKEY 02"), handle) == RESULT_OK &&
                 device_.verifyPin("12345678") == RESULT_OK;
    }
    ~KeyPath() { device_.closeKey(); }

    std::unique_ptr<vokt::e2e::MonitorUnderKey> monitor_;
    VOKTKeyDevice device_;
    bool ready_ = false;
};

void ApduRoundTrip_KeyPath(benchmark::State& state) {
    KeyPath& path = KeyPath::instance();
    if (!path.ready()) {
        state.SkipWithError("key path not ready");
        return;
    }
    const unsigned char getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x10};
    const ByteArray apdu(getChallenge, sizeof getChallenge);
    for (auto _ : state) {
        ByteArray response;
        if (VOKTKeyCommand::transmitApdu(path.device().cell(), apdu, &response) != kKeyStatusOk) {
            state.SkipWithError("GET CHALLENGE failed");
            break;
        }
    }
}

// One port request beside the floor, one after the other in each iteration so that both meet the
// same load: the time is the request's; "port_us" and "floor_us" are the medians of the request and
// of the two bare exchanges, "x_floor" the median of each iteration's ratio (medians: a busy
// machine's stalls hit single iterations and would swamp the means).
void PortRequest_VsFloor(benchmark::State& state) {
    PortOnly& port = PortOnly::instance();
    FloorServer floor;
    if (!port.ready() || !floor.ready()) {
        state.SkipWithError("monitor or floor server not ready");
        return;
    }
    PortOnly::Use use(port);
    std::uint8_t list[VK_PCSC_MAX_LIST];
    std::vector<double> portTimes;
    std::vector<double> floorTimes;
    std::vector<double> ratios;
    for (auto _ : state) {
        const auto start = BenchClock::now();
        const bool floorOk =
            floor.exchange(kHandshakeRequest, kHandshakeReply) && floor.exchange(kListRequest, kListReply);
        const auto middle = BenchClock::now();
        std::uint32_t length = 0;
        std::uint32_t count = 0;
        const bool portOk = VK_Pcsc_ListReaders(list, &length, &count) == 0x9000 && count == 0;
        const auto end = BenchClock::now();
        if (!floorOk || !portOk) {
            state.SkipWithError(floorOk ? "list request failed" : "floor exchange failed");
            break;
        }
        const double port = std::chrono::duration<double>(end - middle).count();
        const double bare = std::chrono::duration<double>(middle - start).count();
        portTimes.push_back(port);
        floorTimes.push_back(bare);
        ratios.push_back(port / bare);
        state.SetIterationTime(port);
    }
    if (!portTimes.empty()) {
        state.counters["port_us"] = median(portTimes) * 1e6;
        state.counters["floor_us"] = median(floorTimes) * 1e6;
        state.counters["x_floor"] = median(ratios);
    }
}

void OnKeySha256Signature_KeyPath(benchmark::State& state) {
    KeyPath& path = KeyPath::instance();
    if (!path.ready()) {
        state.SkipWithError("key path not ready");
        return;
    }
    const ByteArray data(u8{0x5A}, 64);
    for (auto _ : state) {
        ByteArray signature;
        KeyErrorCode code = path.device().signOnKey(data, 1, kHashSha256);
        for (int polls = 0; code == RESULT_OK && polls < 100; ++polls) {
            code = path.device().getConfirmState(signature);
            if (code != RESULT_WAIT_CONFIRM) {
                break;
            }
        }
        if (code != RESULT_OK || signature.length() != 256) {
            state.SkipWithError("signing failed");
            break;
        }
    }
}

BENCHMARK(PortRequest_VsFloor)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(ApduRoundTrip_KeyPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(OnKeySha256Signature_KeyPath)->Unit(benchmark::kMillisecond);

}  // namespace
