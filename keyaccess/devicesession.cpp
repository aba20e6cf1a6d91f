/*
 * Keeps the session record's three key-material fields wiped: setters and reset zero the old bytes
 * before storing or dropping them, and the destructor runs a full reset, handle included.
 */
#include "keyaccess/devicesession.h"

namespace {

void wipeAndEmpty(ByteArray& b) {
    b.clear();  // zeroes the whole storage
}

void replaceWiped(ByteArray& field, const ByteArray& value) {
    // Zeroing the old bytes first means a shorter new value leaves none of the previous key
    // material behind.
    field.clear();
    field.append(value);
}

}  // namespace

VOKTDeviceSession::VOKTDeviceSession() = default;

VOKTDeviceSession::~VOKTDeviceSession() {
    reset(true);
}

void VOKTDeviceSession::reset(bool clearHandle) {
    secureMessaging_ = 0;
    wipeAndEmpty(publicKeyModulus_);
    wipeAndEmpty(maskedSessionKey_);
    wipeAndEmpty(sessionKeyMask_);
    openPath_.clear();
    established_ = 0;
    if (clearHandle) {
        deviceHandle_ = kNoDeviceHandle;
    }
}

void VOKTDeviceSession::setPublicKeyModulus(const ByteArray& value) {
    replaceWiped(publicKeyModulus_, value);
}

void VOKTDeviceSession::setMaskedSessionKey(const ByteArray& value) {
    replaceWiped(maskedSessionKey_, value);
}

void VOKTDeviceSession::setSessionKeyMask(const ByteArray& value) {
    replaceWiped(sessionKeyMask_, value);
}
