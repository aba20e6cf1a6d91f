// The key speaks the mass-storage bulk-only framing with a vendor command block: a 31-byte command
// block wrapper (CBW) announces each data phase and a 13-byte command status wrapper (CSW) closes it.
#pragma once

#include <chrono>
#include <cstdint>

class BulkOnlyWrapper {
  public:
    static constexpr int kCbwLength = 31;
    static constexpr int kCswLength = 13;
    // The length field of a CBW carries one byte of data length.
    static constexpr int kMaxDataLength = 255;

    // Writes the CBW for a data phase of `dataLength` bytes to the key (`write` non-zero) or from it.
    // False, and nothing written, when the length does not fit.
    static bool packCBW(std::uint8_t write, int dataLength, std::uint8_t* output, int* outLength);

    // Whether a received block is a CSW of ours. `expected` is not examined.
    static bool checkCSW(const std::uint8_t* bytes, int length, int expected);
};

// The key's two bulk endpoints as one exchange sees them; each call is one bulk transfer.
class BulkPipe {
  public:
    virtual ~BulkPipe() = default;
    virtual bool out(const std::uint8_t* data, int length) = 0;
    virtual bool in(std::uint8_t* data, int capacity, int* transferred) = 0;
};

struct BulkExchangeLimits {
    // How long the read phase may keep answering with bare status wrappers ("not ready yet") before
    // the exchange gives up; a key that never produces data must not hold the monitor for good.
    std::chrono::milliseconds pollBudget{30000};
};

// One command to the key and its response back: write CBW, command, CSW; then read CBWs until the
// key has data, the data, and the closing CSW. `*responseLength` is the capacity on entry and the
// response's length on success; a response that does not fit fails the exchange.
bool bulkOnlyExchange(BulkPipe& pipe,
                      const std::uint8_t* command,
                      int commandLength,
                      std::uint8_t* response,
                      int* responseLength,
                      const BulkExchangeLimits& limits = {});
