// The module's key-access class: its single point of key access. Every key operation holds an
// in-process gate and the machine-wide key lock for its whole run (an operation that cannot have the
// lock fails and sends nothing); the signing flow holds both across the PIN sheet, the alerts and the
// confirmation window.
//
// No other thread of the host waits behind a signing flow: while one holds the key, the other
// operations answer RESULT_KEY_IN_USE at once. cancelWaits (C_Finalize) ends every wait: for the
// gate, for the key semaphore, between confirmation polls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/bytearray.h"
#include "keyaccess/keydevice.h"
#include "pkcs11/cryptoki.h"

namespace p11 {

// One element of a confirmation window's argument array: missing, a text, or the buffer that
// receives the key's reply.
using TipArg = std::variant<std::monostate, std::string, ByteArray*>;

// Texts the flow shows.
extern const char* const kTextPinNotSet;
extern const char* const kTextPinLocked;
extern const char* const kTextPinWrongFormat;  // one %d: the tries left
extern const char* const kTextConfirmTitle;
extern const char* const kTextConfirmMessage;
extern const char* const kTextConfirmHint;

// The flow's PIN buffers hold this many bytes, the last one a terminator.
inline constexpr std::size_t kPinBufferSize = 128;

class VOKTKeyAccess {
  public:
    // destroy true: drops the instance, answers null. Otherwise the instance, made on first use.
    // Callers keep the shared pointer for the length of their call, so a release meanwhile never
    // pulls the object from under them.
    static std::shared_ptr<VOKTKeyAccess> sharedKeyAccess(bool destroy);

    // cancelWaits on the instance, when there is one.
    static void cancelShared();

    VOKTKeyAccess();
    ~VOKTKeyAccess();
    VOKTKeyAccess(const VOKTKeyAccess&) = delete;
    VOKTKeyAccess& operator=(const VOKTKeyAccess&) = delete;

    bool isKeyOpen(std::int64_t handle) const;

    // ---- locked key operations ----
    // RESULT_OK with the monitor's entries, RESULT_FAILED when the listing fails, or the gate's code.
    Code enumKeys(ByteArray& names, int& count);
    Code openKeyNamed(ByteArray entry);
    Code closeCurrentKey();
    Code readPinRetries(int& count);
    Code readKeySN(std::string* serial);
    Code enumContainers(int& count);
    Code getKeyStrings(int index, std::string& id, std::string& label, int& keyNo);
    Code readCertificate(int index, ByteArray& cert);
    Code getKeyInfo(int index, ByteArray* publicKey, bool& isSign, bool& isSM2);

    // Host digest (no key, no lock).
    static Code makeHash(std::int32_t hashAlg, const ByteArray& data, ByteArray& digest);

    // ---- the signing flow ----
    Code ZORVSign(const ByteArray* data, int keyNo, std::int32_t hashAlg, ByteArray& signature);

    // Parts of the flow, run inside its lock.
    void showAlert(const std::string& text);
    bool askPin(std::string& pin);
    Code verifyPinWithDialog(std::array<char, kPinBufferSize>& pin, int& length);
    Code confirmOnKey(ByteArray& signature);
    // The confirmation window's worker: ["1", PIN] verifies, ["2", buffer] polls for the key's reply.
    Code handleTipAction(const std::vector<TipArg>& args);

    // Ends every wait of a running flow as cancelled (the module is being finalized); later flows
    // of this instance end at once.
    void cancelWaits();

    // The pause between confirmation polls and their number; tests shorten both.
    void setConfirmPolling(std::chrono::milliseconds interval, int limit);
    VOKTKeyDevice& device() { return *device_; }

  private:
    // How an operation takes the key: a short operation, the signing flow, or closing the key
    // (which still runs once cancelled, without the semaphore if need be).
    enum class Hold { Operation, Flow, Close };
    enum class LockTake { Taken, Cancelled, Failed };
    class KeyHold;

    Code enterGate(Hold kind);
    void leaveGate();
    LockTake takeKeyLock();
    Code lockedOpen(const std::function<Code()>& operation);
    bool entry(int index, std::vector<std::string>& parts) const;
    // Another key, or none: what was read of the last one no longer holds.
    void forgetAttributes();
    // Sleeps `interval`; false when cancelled meanwhile (or before).
    bool sleepOrCancel(std::chrono::milliseconds interval);

    std::unique_ptr<VOKTKeyDevice> device_;
    std::vector<std::string> containerList_;
    // Per entry of containerList_: the container attribute that getKeyStrings read, until
    // readCertificate of the same entry uses it (both need it; the key is asked once per load).
    std::vector<std::optional<ATTR_FILE>> attributes_;
    std::int64_t devHandle_ = 0;
    int hLock_ = -1;

    std::mutex stateMutex_;
    std::condition_variable stateCv_;
    bool held_ = false;       // an operation holds the key
    bool flowHolds_ = false;  // ... and it is the signing flow
    std::atomic<bool> cancelled_{false};
    std::chrono::milliseconds pollInterval_{1000};
    int pollLimit_ = kConfirmPollLimit;
};

}  // namespace p11
