// What the message-port server asks of the key: list, open, close and one command exchange.
// Results are the monitor's statuses: 0x9000 success, -1 no open key or a handle that is not the
// open one, 0 the USB layer failed.
#pragma once

#include <cstdint>

#include "foundation/bytearray.h"

constexpr int kKeyStatusOk = 0x9000;
constexpr int kKeyStatusNotOpen = -1;
constexpr int kKeyStatusUsbFailed = 0;

// The response capacity of one exchange with the key.
constexpr u32 kKeyResponseCapacity = 1024;

class KeyService {
  public:
    virtual ~KeyService() = default;
    virtual int listKeys(ByteArray& list, int& count) = 0;
    virtual int openKey(const ByteArray& entry, std::int64_t& handle) = 0;
    virtual int closeKey(std::int64_t handle) = 0;
    virtual int transmitHandle(std::int64_t handle, const ByteArray& apdu, ByteArray& response) = 0;
};
