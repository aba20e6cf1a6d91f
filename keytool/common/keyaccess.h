// The app's one way to the key. Every key command runs under the machine-wide key lock (an operation
// that cannot have it fails and sends nothing: RESULT_KEY_BUSY when another program keeps the key,
// RESULT_FAILED otherwise); results
// are reshaped for the windows; the PIN operations that need the user's consent on the key run
// behind the confirm-on-key window while the lock is held. Called on the GUI thread, the take of
// the lock and the key commands run where no window waits for them (keywait.h).
//
// Result codes are the key-device facade's (keyaccess/keydevice.h), returned as 32-bit values.
// Each operation that names a key handle only asks whether a session is open; the handle is not
// compared with anything.
#pragma once

#include <QRectF>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bytearray.h"
#include "keyaccess/keydevice.h"
#include "keytool/common/tipdisplay.h"

// The key is busy: another program holds it and has waited for its user (a PIN sheet, the key's
// own confirmation) for kBusyWait while this operation waited, or kept it past kKeyWorkWait. The
// module's code for the same answer.
inline constexpr std::int32_t RESULT_KEY_BUSY = 0x7103;

// Operation numbers the confirm-on-key window passes back.
inline constexpr std::int32_t kTipChangePin = 1;  // old PIN, new PIN
inline constexpr std::int32_t kTipVerifyPin = 2;  // PIN

class VOKTKeyAccess : public VOKTTipDisplayDelegate {
  public:
    // The process's instance, made on first use.
    static VOKTKeyAccess& sharedKeyAccess();

    // For its scope, this thread's key operations wait for the key lock for as long as the lock
    // allows, also behind a holder that waits for its user: work that holds up no window (the
    // background refresh of the key list) waits its turn rather than hearing "busy".
    class PatientWaits {
      public:
        PatientWaits();
        ~PatientWaits();
        PatientWaits(const PatientWaits&) = delete;
        PatientWaits& operator=(const PatientWaits&) = delete;
    };

    // For its scope, this thread's waits for the key lock end once `cancelled` is set: the
    // operation then fails (RESULT_FAILED) and sends nothing.
    class CancelWaits {
      public:
        explicit CancelWaits(const std::atomic<bool>& cancelled);
        ~CancelWaits();
        CancelWaits(const CancelWaits&) = delete;
        CancelWaits& operator=(const CancelWaits&) = delete;

      private:
        const std::atomic<bool>* outer_;
    };

    // Names the key lock, which each key operation takes.
    VOKTKeyAccess();
    ~VOKTKeyAccess() override;
    VOKTKeyAccess(const VOKTKeyAccess&) = delete;
    VOKTKeyAccess& operator=(const VOKTKeyAccess&) = delete;

    // Opens the first key the monitor lists. RESULT_FAILED when the list cannot be had,
    // RESULT_NOT_OPEN when it names no key.
    std::int32_t openFirstKey(std::int64_t& handle);
    bool isKeyOpen(std::int64_t handle) const;
    std::int32_t closeKeyHandle(std::int64_t handle);
    // 16 random bytes of the key.
    std::int32_t readRandom(std::int64_t handle, ByteArray& value);
    // Sends the option's low 8 bits.
    std::int32_t applyKeyOption(std::int64_t handle, std::int32_t option);
    // flag: the key still asks for its first PIN.
    std::int32_t checkDefaultPin(std::int64_t handle, bool& flag);
    // One poll of the key's confirmation state (no lock); the mode is not used.
    std::int32_t readConfirmState(std::int64_t handle, std::int32_t mode, ByteArray& response);
    std::int32_t readPinRetries(std::int64_t handle, std::int32_t& retries);
    // The key model (1 or 2).
    std::int32_t queryKeyType(std::int64_t handle, std::int32_t& type);

    // The confirm-on-key window's operation (no lock: its caller holds it). kTipVerifyPin with one
    // parameter, kTipChangePin with two; RESULT_BAD_OPERATION otherwise, nothing sent.
    std::int32_t runOperation(std::int32_t operation, const TipParams& params) override;

    // Verifies the PIN behind the confirm-on-key window (text: tries left).
    std::int32_t verifyPinWithTip(std::int64_t handle,
                                  const ByteArray& pin,
                                  const QRectF& position,
                                  std::int32_t retries,
                                  std::int32_t keyType);
    // Changes the PIN behind the confirm-on-key window. wordingType 1 or 3: the change texts;
    // anything else: the first-PIN texts. RESULT_FAILED, nothing sent, when the window's layout
    // cannot be loaded.
    std::int32_t changePinWithTip(std::int64_t handle,
                                  const ByteArray& oldPin,
                                  const ByteArray& newPin,
                                  const QRectF& position,
                                  bool center,
                                  std::int32_t wordingType,
                                  std::int32_t keyType);

    // Rebuilds the certificate list from the key's container records: "<key number>|RSA", "|SM2"
    // or "|error", the signing key before the exchange key. count = its length (0 to 16).
    std::int32_t readCertList(std::int64_t handle, std::int32_t& count);
    // The DER of entry `index` of the last list; isSM2 from the entry's type word.
    std::int32_t readCert(std::int64_t handle, std::int32_t index, ByteArray& data, bool& isSM2);
    // The 16-character serial number; RESULT_FAILED for any other length or no out place.
    std::int32_t readKeySN(std::int64_t handle, std::string* serial);

    // Texts of a DER certificate (no key needed). UTF-8. RESULT_CERT_PARSE_FAILED when it cannot be
    // decoded or a text is empty or not UTF-8; the outs are filled in order until the first failure.
    static std::int32_t certCommonName(const ByteArray& der, std::string& holder);
    static std::int32_t certDisplayInfo(const ByteArray& der,
                                        std::string& holder,
                                        std::string& issuer,
                                        std::string& startTime,
                                        std::string& endTime);

    // The last certificate list.
    std::vector<std::string> certIds() const;
    // "RSA" for the states 0xD1 and 0xD2, "SM2" for 0xD3, "error" for any other.
    static const char* containerTypeWord(std::int32_t state);
    // The verify window's text: every "%d" of its table entry replaced by the tries left.
    static QString verifyTipMessage(std::int32_t retries);
    // Where the confirm-on-key window's layout comes from (default: keyToolLayoutDir()).
    void setLayoutDir(const QString& dir) { layoutDir_ = dir; }
    // The key-device facade, for tests that shorten its confirmation polling.
    VOKTKeyDevice& device() { return *device_; }

  private:
    template <class Operation>
    std::int32_t withOpenKey(std::int64_t handle, Operation&& operation);
    template <class Operation>
    std::int32_t underLock(Operation&& operation);
    template <class Window>
    std::int32_t withOpenKeyAcrossWindow(std::int64_t handle, Window&& runWindow);
    std::int32_t runTip(TipParams params,
                        const QString& title,
                        const QString& message,
                        const QRectF& position,
                        bool center,
                        std::int32_t type,
                        std::int32_t keyType);

    std::unique_ptr<VOKTKeyDevice> device_;
    mutable std::mutex certLock_;  // certIds_ is read from the main thread and the refresh queue
    std::vector<std::string> certIds_;
    int hLock_ = -1;
    QString layoutDir_;
};
