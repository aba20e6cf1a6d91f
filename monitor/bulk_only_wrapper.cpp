/*
 * Frames one command and its response over the key's two bulk endpoints. packCBW builds the
 * 31-byte wrapper that announces a data phase, checkCSW recognises the 13-byte status wrapper by
 * its signature and tag, and bulkOnlyExchange strings them together: a write phase (CBW, command,
 * CSW), then a read phase that re-sends a read CBW until something other than a bare CSW comes
 * back, then the closing CSW. Every CBW carries the same tag, which checkCSW expects back.
 */
#include "monitor/bulk_only_wrapper.h"

#include <array>
#include <cstring>

namespace {

constexpr std::uint8_t kTag[4] = {0x11, 0x11, 0x11, 0x11};
constexpr std::uint8_t kCbwSignature[4] = {'U', 'S', 'B', 'C'};
constexpr std::uint8_t kCswSignature[4] = {'U', 'S', 'B', 'S'};
constexpr std::uint8_t kWriteCommand[6] = {0xFF, 0x01, 0x00, 0x00, 0x1D, 0x04};
constexpr std::uint8_t kReadCommand[6] = {0xFF, 0x02, 0x00, 0x00, 0x1D, 0x04};

// Both IN phases accept more than a CBW announces, as the key may send more than asked.
constexpr int kInBlockLength = 1026;
constexpr int kClosingCswLength = 256;

}  // namespace

bool BulkOnlyWrapper::packCBW(std::uint8_t write, int dataLength, std::uint8_t* output, int* outLength) {
    if (dataLength < 0 || dataLength > kMaxDataLength || output == nullptr || outLength == nullptr) {
        return false;
    }
    std::memset(output, 0, kCbwLength);
    std::memcpy(output, kCbwSignature, 4);
    std::memcpy(output + 4, kTag, 4);
    // Only the low byte of the four-byte length field is set; lengths above 255 were refused
    // above.
    output[8] = static_cast<std::uint8_t>(dataLength);
    // Direction flag: 0x80 asks for data from the key, 0x00 sends data to it.
    output[12] = write ? 0x00 : 0x80;
    output[13] = 0;
    // The command block length, matching the six bytes copied next.
    output[14] = 6;
    std::memcpy(output + 15, write ? kWriteCommand : kReadCommand, 6);
    *outLength = kCbwLength;
    return true;
}

bool BulkOnlyWrapper::checkCSW(const std::uint8_t* bytes, int length, int /*expected*/) {
    if (bytes == nullptr || length != kCswLength) {
        return false;
    }
    // Bytes 9 to 11 must be zero, while bytes 8 and 12 are not examined.
    return std::memcmp(bytes, kCswSignature, 4) == 0 && std::memcmp(bytes + 4, kTag, 4) == 0 &&
           bytes[9] == 0 && bytes[10] == 0 && bytes[11] == 0;
}

bool bulkOnlyExchange(BulkPipe& pipe,
                      const std::uint8_t* command,
                      int commandLength,
                      std::uint8_t* response,
                      int* responseLength,
                      const BulkExchangeLimits& limits) {
    if (responseLength == nullptr || (commandLength > 0 && command == nullptr)) {
        return false;
    }
    std::uint8_t cbw[BulkOnlyWrapper::kCbwLength];
    int cbwLength = 0;
    if (!BulkOnlyWrapper::packCBW(1, commandLength, cbw, &cbwLength)) {
        return false;
    }
    if (!pipe.out(cbw, cbwLength) || !pipe.out(command, commandLength)) {
        return false;
    }
    std::array<std::uint8_t, kInBlockLength> block{};
    int got = 0;
    // The write phase must end with a CSW; a data block here fails the exchange.
    if (!pipe.in(block.data(), kInBlockLength, &got) || !BulkOnlyWrapper::checkCSW(block.data(), got, 0)) {
        return false;
    }

    // The read CBW announces the maximum of 255, while the block accepts up to 1026 bytes.
    if (!BulkOnlyWrapper::packCBW(0, BulkOnlyWrapper::kMaxDataLength, cbw, &cbwLength)) {
        return false;
    }
    const auto giveUpAt = std::chrono::steady_clock::now() + limits.pollBudget;
    for (;;) {
        if (!pipe.out(cbw, cbwLength) || !pipe.in(block.data(), kInBlockLength, &got)) {
            return false;
        }
        if (!BulkOnlyWrapper::checkCSW(block.data(), got, 0)) {
            // Any block that fails checkCSW (another length or signature) is taken as the response
            // data.
            break;
        }
        // A bare CSW: the key has no data yet; ask again at once, but not for ever.
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            return false;
        }
    }
    // The closing CSW is read even when the response will be refused, so that the next exchange
    // does not meet it in place of its own status wrapper.
    std::array<std::uint8_t, kClosingCswLength> closing{};
    int closingLength = 0;
    if (!pipe.in(closing.data(), kClosingCswLength, &closingLength)) {
        return false;
    }
    // The capacity is checked only after the closing CSW is consumed: 40 bytes against a capacity
    // of 32 fails here with the pipe already in step.
    if (got < 0 || got > *responseLength || (got > 0 && response == nullptr)) {
        return false;
    }
    if (got > 0) {
        std::memcpy(response, block.data(), static_cast<std::size_t>(got));
    }
    *responseLength = got;
    return true;
}
