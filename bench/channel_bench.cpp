// The client's CPU per APDU through the secure channel, beside the same APDU sent plain, in one run:
// GET CHALLENGE from this process through the monitor's port to the virtual key (each in a process
// of its own), and back. The plain APDU takes the same client path with the channel switched off
// for it; the key, whose channel stands, refuses it in one status word, which costs the client the
// same exchange without enciphering or deciphering anything.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "bench/side_by_side.h"
#include "keyaccess/devicesession.h"
#include "keyaccess/keycommand.h"
#include "keyaccess/keydevice.h"
#include "tests/support/e2e_support.h"

namespace {

constexpr int kSecurityNotSatisfied = 0x6982;

// One monitor under the virtual key, its key opened with the secure channel set up.
class ChannelRig {
  public:
    ChannelRig() : monitor_(vokt::e2e::MonitorOptions{}) {
        if (!monitor_.ready()) {
            std::fprintf(stderr, "monitor did not start: %s\n", monitor_.error().c_str());
            return;
        }
        for (const auto& [name, value] : monitor_.clientEnv()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::int64_t handle = 0;
        ready_ = device_.openKeyPath(ByteArray("3VOKT ZORV UKEY 02"), handle) == RESULT_OK &&
                 device_.cell() != nullptr && device_.cell()->secureMessaging() == 1;
    }
    ~ChannelRig() { device_.closeKey(); }
    ChannelRig(const ChannelRig&) = delete;
    ChannelRig& operator=(const ChannelRig&) = delete;

    bool ready() const { return ready_; }

    bool wrapped(const ByteArray& apdu) {
        ByteArray response;
        return VOKTKeyCommand::transmitApdu(device_.cell(), apdu, &response) == kKeyStatusOk &&
               response.length() == 16;
    }

    bool plain(const ByteArray& apdu) {
        VOKTDeviceSession* session = device_.cell();
        ByteArray response;
        session->setSecureMessaging(0);
        const int status = VOKTKeyCommand::transmitApdu(session, apdu, &response);
        session->setSecureMessaging(1);
        return status == kSecurityNotSatisfied;
    }

  private:
    vokt::e2e::MonitorUnderKey monitor_;
    VOKTKeyDevice device_;
    bool ready_ = false;
};

void GetChallenge_WrappedVsPlain(benchmark::State& state) {
    ChannelRig rig;
    if (!rig.ready()) {
        state.SkipWithError("key with a secure channel not ready");
        return;
    }
    const unsigned char getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x10};
    const ByteArray apdu(getChallenge, sizeof getChallenge);
    bench::sideBySide(
        state, "wrapped", "plain", 10, [&] { return rig.wrapped(apdu); }, [&] { return rig.plain(apdu); });
    state.counters["channel_us"] = state.counters["wrapped_us"] - state.counters["plain_us"];
}

}  // namespace

BENCHMARK(GetChallenge_WrappedVsPlain)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
