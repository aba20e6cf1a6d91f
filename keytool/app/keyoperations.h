// What the app's router and dialog flows ask of the key: the app's key-access facade, behind an
// interface so that the flows can be exercised without a key. Handles are the factory's 64-bit
// key session handles; every result is a 16-bit result code in an int.
#pragma once

#include <QRect>
#include <cstdint>
#include <string>

#include "foundation/bytearray.h"

class KeyOperations {
  public:
    virtual ~KeyOperations() = default;

    virtual int openFirstKey(std::int64_t& handle) = 0;
    virtual int readPinRetries(std::int64_t handle, int& retries) = 0;
    virtual int applyKeyOption(std::int64_t handle, int option) = 0;
    // flag: the key still carries its factory PIN and asks for a new one.
    virtual int checkDefaultPin(std::int64_t handle, bool& flag) = 0;
    // Changes the PIN behind the confirm-on-key window. wordingType 3: changing; 2: first PIN.
    virtual int changePinWithTip(std::int64_t handle,
                                 const ByteArray& oldPin,
                                 const ByteArray& newPin,
                                 const QRect& position,
                                 bool center,
                                 int wordingType,
                                 int keyType) = 0;
    virtual int readCertList(std::int64_t handle, int& count) = 0;
    virtual int readCert(std::int64_t handle, int index, ByteArray& data, bool& isSM2) = 0;
    virtual int readKeySN(std::int64_t handle, std::string& serial) = 0;
    virtual int certCommonName(const ByteArray& der, std::string& holder) = 0;
    virtual int certDisplayInfo(const ByteArray& der,
                                std::string& holder,
                                std::string& issuer,
                                std::string& startTime,
                                std::string& endTime) = 0;
    virtual int readRandom(std::int64_t handle, ByteArray& value) = 0;
    virtual int queryKeyType(std::int64_t handle, int& type) = 0;
};

// The process's key operations: the shared key-access facade unless replaced.
KeyOperations* keyOperations();
// Replaces them (tests); nullptr restores the facade.
void setKeyOperations(KeyOperations* operations);
