// The module's key-access class: its single point of key access. Every key operation holds an
// in-process gate and the machine-wide key lock for its whole run (an operation that cannot have the
// lock fails and sends nothing); the signing flow holds both across the PIN sheet, the alerts and the
// confirmation window. Listing the keys and closing the key only ask the monitor, which keeps each
// program's handshake apart from every other's: they hold the gate alone, which keeps this process's
// exchanges one at a time.
//
// Only the signing flow waits for the key as long as its holder keeps it. Every other operation
// waits its turn behind work (this process's other operations, other programs' holds) for at most
// kKeyWorkWait, and answers RESULT_KEY_IN_USE ("busy, try later") when that runs out, or once another
// program's holder has waited for its user (a PIN sheet, an alert, the key's own confirmation) for
// kBusyWait while the operation waited; while this process's own signing flow holds the key it
// answers so at once. The signing flow marks its own waits for the user on the key lock, so that
// other programs tell them from its work. Each of its exchanges then waits for the monitor at most
// kMonitorAnswerBound to send and as long for the reply (keyaccess/portclient.h); the signing flow's
// exchanges wait 30 s each, which leaves the user time to act on the key. cancelWaits (C_Finalize)
// ends every wait: for the gate, for the key lock, between confirmation polls.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/bytearray.h"
#include "keyaccess/keydevice.h"
#include "pkcs11/cryptoki.h"
#include "pkcs11/dialogs.h"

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

// Whether a failed key operation says that the key session is gone: the key did not answer it with
// a status word of its own (a transport failure, the monitor's "no such key open", no session).
bool withoutTheKeysAnswer(Code code);

// What recoverKey found.
enum class KeyCheck {
    Alive,     // the key session answers: the failure was the key's own answer
    Reopened,  // it did not; the key is open again, in a new session
    Gone,      // it did not, and the key cannot be opened again
    Busy,      // the key was busy: its holder waits for its user, or kept it past kKeyWorkWait
};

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
    // The monitor's key list entries: RESULT_OK, RESULT_FAILED when the listing fails (no monitor,
    // one that refuses this user or does not answer), or the gate's code (RESULT_KEY_IN_USE: this
    // process's signing flow holds the key, or another of its operations kept it past kKeyWorkWait).
    // Waits for nothing of another process.
    Code enumKeys(ByteArray& names, int& count);
    // On success `opened` (when given) names this open of the key, for holds and closeCurrentKey.
    Code openKeyNamed(ByteArray entry, std::uint64_t* opened = nullptr);
    // Closes the open key; with `opened` given, only when it is still that open. Waits for nothing
    // of another process (closing only tells the monitor), and leaves a key alone that this
    // process's signing flow is using (unless the module is being finalized).
    Code closeCurrentKey(std::uint64_t opened = 0);
    // Whether the key is still open as `opened` named it.
    bool holds(std::uint64_t opened) const { return opened != 0 && opened_.load() == opened; }
    // After an operation failed withoutTheKeysAnswer: asks the key session for a sign of life and,
    // when it gives none, closes it and opens the key of `entry` again (`opened` then names the new
    // open, or 0 when the key is gone).
    KeyCheck recoverKey(const ByteArray& entry, std::uint64_t& opened);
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
    // The PIN sheet's answer (a sheet that cannot be shown has told the journal why).
    PinSheetResult askPin(std::string& pin);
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
    // How an operation takes the key: a short operation, the listing (no key lock), the signing
    // flow, or closing the key (which still runs once cancelled, without the key lock).
    enum class Hold { Operation, Listing, Flow, Close };
    static bool waitsBriefly(Hold kind) { return kind == Hold::Operation || kind == Hold::Listing; }
    enum class LockTake { Taken, Cancelled, Busy, Failed };
    class KeyHold;

    Code enterGate(Hold kind, std::chrono::steady_clock::time_point deadline);
    void leaveGate();
    LockTake takeKeyLock(Hold kind, std::chrono::steady_clock::time_point deadline);
    Code lockedOpen(const std::function<Code()>& operation);
    // The PIN loop; `triesRead` tells that the tries were read under this hold and cannot have
    // changed since, so the first round need not ask again.
    Code verifyPinLoop(std::array<char, kPinBufferSize>& pin, int& length, bool triesRead);
    // A step of the flow failed with `code`: RESULT_NOT_OPEN when the key session no longer answers
    // (the key is gone), else RESULT_FAILED.
    Code flowFailure(Code code);
    // The key session answers a harmless command (under the caller's hold).
    bool keySessionAnswers();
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
    // Names the current open of the key (0: none); changed under the gate.
    std::atomic<std::uint64_t> opened_{0};
    std::uint64_t opens_ = 0;

    std::mutex stateMutex_;
    std::condition_variable stateCv_;
    bool held_ = false;       // an operation holds the key
    bool flowHolds_ = false;  // ... and it is the signing flow
    std::atomic<bool> cancelled_{false};
    std::chrono::milliseconds pollInterval_{1000};
    int pollLimit_ = kConfirmPollLimit;
};

}  // namespace p11
