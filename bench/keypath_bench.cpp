// The key path's latency: one APDU from this client through the monitor's port, the monitor, the
// emulated USB device and the virtual key, beside the floor of this machine (a bare SOCK_SEQPACKET
// ping-pong between two processes), and a whole on-key SHA-256 signature confirmed at once.
//
// The monitor and the virtual key run as their own processes (the end-to-end support starts them).
// Read the medians: --benchmark_repetitions is preset to 9 with aggregates only.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "keyaccess/keycommand.h"
#include "keyaccess/keydevice.h"
#include "tests/support/e2e_support.h"

namespace {

// Sizes of the GET CHALLENGE exchange below as it crosses the port: a wrapped command of 16 bytes
// plus the header, a reply of 24 enciphered bytes plus the status and header.
constexpr std::size_t kRequestBytes = 40;
constexpr std::size_t kReplyBytes = 48;

// ---- the floor -----------------------------------------------------------------------------------

class EchoProcess {
  public:
    EchoProcess() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            unsigned char buffer[2048];
            for (;;) {
                const ssize_t n = recv(fds[1], buffer, sizeof buffer, 0);
                if (n <= 0 || send(fds[1], buffer, kReplyBytes, 0) < 0) {
                    _exit(0);
                }
            }
        }
        close(fds[1]);
        fd_ = pid_ > 0 ? fds[0] : -1;
        if (fd_ < 0) {
            close(fds[0]);
        }
    }
    ~EchoProcess() {
        if (fd_ >= 0) {
            close(fd_);  // the child sees the end and leaves
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
        }
    }
    int fd() const { return fd_; }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

void SeqpacketPingPong_Floor(benchmark::State& state) {
    EchoProcess echo;
    if (echo.fd() < 0) {
        state.SkipWithError("no echo process");
        return;
    }
    unsigned char request[kRequestBytes] = {0x80, 0x74};
    unsigned char reply[2048];
    for (auto _ : state) {
        if (send(echo.fd(), request, sizeof request, 0) < 0 || recv(echo.fd(), reply, sizeof reply, 0) <= 0) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
}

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
        vokt::e2e::MonitorOptions options;
        options.keyOptions = {"--auto-confirm", "0"};
        monitor_ = std::make_unique<vokt::e2e::MonitorUnderKey>(options);
        if (!monitor_->ready()) {
            std::fprintf(stderr, "monitor did not start: %s\n", monitor_->error().c_str());
            return;
        }
        for (const auto& [name, value] : monitor_->clientEnv()) {
            setenv(name.c_str(), value.c_str(), 1);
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

// The port alone: one handshake with the monitor, no USB. Splits the APDU's time into port and key.
void PortHandshake_KeyPath(benchmark::State& state) {
    KeyPath& path = KeyPath::instance();
    if (!path.ready()) {
        state.SkipWithError("key path not ready");
        return;
    }
    for (auto _ : state) {
        if (!path.device().VOKT_JudgeExistService()) {
            state.SkipWithError("handshake failed");
            break;
        }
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

BENCHMARK(SeqpacketPingPong_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(PortHandshake_KeyPath)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ApduRoundTrip_KeyPath)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(OnKeySha256Signature_KeyPath)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
