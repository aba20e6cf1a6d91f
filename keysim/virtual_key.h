// The virtual key: the key's firmware stand-in. It takes the bulk-only traffic that the monitor writes
// (command block wrapper, command, status wrapper, then the read phase) and answers it with the key's
// command set: secure channel, files and containers, device information, the user PIN with its retry
// counter, on-key hashing and signing, and the operations that wait for a button on the key.
//
// The buttons and the time-out of a waiting operation are driven from outside (pressConfirm(),
// pressCancel(), timeOutPending()) or by the auto-confirm policy of the profile.
//
// Thread safety: every public member may be called from any thread; one internal mutex serialises them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keysim/bulk_target.h"

namespace keysim {

// Which containers the key holds.
enum class ContainerSet {
    // Record 0: "SIGN_RSA2048" with an RSA-2048 signing key (key number 1).
    // Record 1: "DUAL_RSA1024" with an RSA-1024 signing key (2) and exchange key (3).
    // Record 2: "SIGN_SM2" with an SM2 signing key (4).
    Standard,
    Rsa2048Only,  // record 0 only
    Sm2Only,      // the SM2 record only (as record 0)
    Empty,        // no container in use
};

struct KeyProfile {
    ContainerSet containers = ContainerSet::Standard;
    std::string userPin = "12345678";               // the factory default user PIN
    std::string adminPin = "88888888";              // unlocks RESET of the user PIN
    bool mustChangePin = false;                     // device information byte 41
    std::string serialNumber = "VOKT000000000001";  // truncated or zero-padded to 16 bytes
    int pinTriesLeft = 10;                          // 0 = blocked
    int pinMaxTries = 10;
    bool secureChannel = true;        // false: 80 71 and 80 B1 02 62 answer 6D00, commands travel plain
    std::uint8_t keyModel = 0x16;     // device information byte 3 (0x16 = model 2)
    std::string label = "VOKT UKEY";  // the 32-byte label of file "P2"

    // A waiting operation ends as timed out (6987) once it has waited this long; zero = never.
    std::chrono::milliseconds pendingTimeout{60000};
    // Auto-confirm: a waiting operation is confirmed once it has waited this long; empty = off.
    std::optional<std::chrono::milliseconds> autoConfirmAfter;

    // Bare status wrappers: every `bareCswEvery`-th command (0 = never, 1 = every command) answers the
    // first `bareCswRounds` read requests of its read phase with a bare CSW before the data.
    unsigned bareCswEvery = 0;
    unsigned bareCswRounds = 1;
};

// One APDU as the key executed it (after unwrapping from the secure channel).
struct CommandLogEntry {
    std::uint64_t sequence = 0;      // counts every executed APDU since the key was made
    std::uint64_t channelEpoch = 0;  // bumped by each secure-channel set-up (80 72) and power cycle
    bool wrapped = false;            // arrived inside 80 74
    std::vector<std::uint8_t> apdu;  // the plain command
    std::uint16_t statusWord = 0;    // the status word the key answered
};

using CommandLog = std::function<void(const CommandLogEntry&)>;

// Fixed test material: the maker's RSA-1024 key (PEM) whose signature over each key's channel modulus
// the host checks with its maker modulus setting.
const char* makerPrivateKeyPem();
// The maker's public modulus as the host setting spells it: 256 hex digits, least significant byte first.
std::string makerModulusHexLsbFirst();

class VirtualKey : public BulkTarget {
  public:
    explicit VirtualKey(KeyProfile profile = {});
    ~VirtualKey() override;
    VirtualKey(const VirtualKey&) = delete;
    VirtualKey& operator=(const VirtualKey&) = delete;

    // BulkTarget
    void hostOut(std::span<const std::uint8_t> data) override;
    std::optional<std::vector<std::uint8_t>> hostIn(std::size_t maxLength) override;
    void powerCycle() override;

    // Buttons and the key's own time-out. Each returns false when no operation was waiting.
    bool pressConfirm();
    bool pressCancel();
    bool timeOutPending();

    // "change-pin", "reset-pin" or "sign" while an operation waits for a button; empty otherwise.
    std::string pendingOperation() const;
    int pinTriesLeft() const;
    bool mustChangePin() const;
    // The certificate (DER) of a key number; empty when there is no such key.
    std::vector<std::uint8_t> certificate(std::uint8_t keyNumber) const;

    // Called with the key's lock held, in execution order, for every APDU; must not call back into the key.
    void setCommandLog(CommandLog log);

    // One APDU without the bulk-only framing (as the framing layer hands it on); for tests and tools.
    std::vector<std::uint8_t> execute(std::span<const std::uint8_t> apdu);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace keysim
