/*
 * Forwards each KeyOperations call to the shared key-access facade, converting the interface's int
 * and QRect types to the facade's int32 and QRectF ones and back. keyOperations() hands out either
 * the replacement installed by setKeyOperations() or one function-local facade, so callers reach
 * the key through one pointer.
 */
#include "keytool/app/keyoperations.h"

#include <atomic>

#include "keytool/common/keyaccess.h"

namespace {

// The shared key-access facade.
class FacadeOperations : public KeyOperations {
  public:
    int openFirstKey(std::int64_t& handle) override { return access().openFirstKey(handle); }
    int readPinRetries(std::int64_t handle, int& retries) override {
        // retries is in-out: its current value goes to the facade, and whatever the facade leaves
        // in it is copied back, whether or not the call succeeded.
        std::int32_t count = retries;
        int result = access().readPinRetries(handle, count);
        retries = count;
        return result;
    }
    int applyKeyOption(std::int64_t handle, int option) override {
        return access().applyKeyOption(handle, option);
    }
    int checkDefaultPin(std::int64_t handle, bool& flag) override {
        return access().checkDefaultPin(handle, flag);
    }
    int changePinWithTip(std::int64_t handle,
                         const ByteArray& oldPin,
                         const ByteArray& newPin,
                         const QRect& position,
                         bool center,
                         int wordingType,
                         int keyType) override {
        // The integer rectangle becomes a QRectF; wordingType and keyType pass through unchanged.
        return access().changePinWithTip(handle, oldPin, newPin, QRectF(position), center, wordingType,
                                         keyType);
    }
    int readCertList(std::int64_t handle, int& count) override {
        std::int32_t n = 0;
        int result = access().readCertList(handle, n);
        // Unlike the other reads, count is written only on result 0; on failure the caller's value
        // stands.
        if (result == 0) {
            count = n;
        }
        return result;
    }
    int readCert(std::int64_t handle, int index, ByteArray& data, bool& isSM2) override {
        return access().readCert(handle, index, data, isSM2);
    }
    int readKeySN(std::int64_t handle, std::string& serial) override {
        return access().readKeySN(handle, &serial);
    }
    int certCommonName(const ByteArray& der, std::string& holder) override {
        return VOKTKeyAccess::certCommonName(der, holder);
    }
    int certDisplayInfo(const ByteArray& der,
                        std::string& holder,
                        std::string& issuer,
                        std::string& startTime,
                        std::string& endTime) override {
        return VOKTKeyAccess::certDisplayInfo(der, holder, issuer, startTime, endTime);
    }
    int readRandom(std::int64_t handle, ByteArray& value) override {
        return access().readRandom(handle, value);
    }
    int queryKeyType(std::int64_t handle, int& type) override {
        std::int32_t t = type;
        int result = access().queryKeyType(handle, t);
        type = t;
        return result;
    }

  private:
    static VOKTKeyAccess& access() { return VOKTKeyAccess::sharedKeyAccess(); }
};

// Atomic so that a replacement stored on one thread is read whole on another; the object it points
// to stays owned by whoever set it.
std::atomic<KeyOperations*> replaced{nullptr};

}  // namespace

KeyOperations* keyOperations() {
    // Built on the first call. A replacement does not destroy it, so passing nullptr later returns
    // callers to this same facade.
    static FacadeOperations facade;
    KeyOperations* current = replaced.load();
    return current != nullptr ? current : &facade;
}

void setKeyOperations(KeyOperations* operations) {
    replaced.store(operations);
}
