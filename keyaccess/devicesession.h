// What a process knows about the one key it has open: the monitor's device handle, the list entry
// it was opened under, the state of the secure channel with its masked session key, and the key's
// RSA public modulus for PIN blocks.
//
// The record gives up no key material unwiped: every data field is zeroed before it is emptied or
// released. It has no lock of its own; its users run one key operation at a time under the key
// lock (keyaccess/keylock.h).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/bytearray.h"

// deviceHandle of a session without an open key.
inline constexpr std::uint64_t kNoDeviceHandle = ~std::uint64_t{0};

class VOKTDeviceSession {
  public:
    // No handle (all ones), both flags 0, every field empty.
    VOKTDeviceSession();
    // Wipes and releases the data fields.
    virtual ~VOKTDeviceSession();
    VOKTDeviceSession(const VOKTDeviceSession&) = delete;
    VOKTDeviceSession& operator=(const VOKTDeviceSession&) = delete;

    // Both flags 0; the three data fields wiped and emptied; openPath emptied; the handle set to
    // all ones only when clearHandle is true.
    void reset(bool clearHandle);

    // The key's RSA-1024 public modulus, 128 bytes, least significant byte first; empty until a
    // secure session has been opened on a key that gives it.
    ByteArray& publicKeyModulus() { return publicKeyModulus_; }
    const ByteArray& publicKeyModulus() const { return publicKeyModulus_; }
    void setPublicKeyModulus(const ByteArray& value);
    // 16 bytes: rev(session key) XOR rev(mask); empty without secure messaging.
    ByteArray& maskedSessionKey() { return maskedSessionKey_; }
    const ByteArray& maskedSessionKey() const { return maskedSessionKey_; }
    void setMaskedSessionKey(const ByteArray& value);
    // 16 bytes: rev(mask).
    ByteArray& sessionKeyMask() { return sessionKeyMask_; }
    const ByteArray& sessionKeyMask() const { return sessionKeyMask_; }
    void setSessionKeyMask(const ByteArray& value);

    std::uint64_t deviceHandle() const { return deviceHandle_; }
    void setDeviceHandle(std::uint64_t value) { deviceHandle_ = value; }
    // The list entry the key was opened under; emptied again when the secure channel is set up.
    const std::string& openPath() const { return openPath_; }
    void setOpenPath(const std::string& value) { openPath_ = value; }
    // 1 when every command except GET RESPONSE travels wrapped.
    std::uint8_t secureMessaging() const { return secureMessaging_; }
    void setSecureMessaging(std::uint8_t value) { secureMessaging_ = value; }
    // 1 once the channel set-up has finished, with or without secure messaging.
    std::uint8_t established() const { return established_; }
    void setEstablished(std::uint8_t value) { established_ = value; }

  private:
    ByteArray publicKeyModulus_;
    ByteArray maskedSessionKey_;
    ByteArray sessionKeyMask_;
    std::uint64_t deviceHandle_ = kNoDeviceHandle;
    std::string openPath_;
    std::uint8_t secureMessaging_ = 0;
    std::uint8_t established_ = 0;
};
