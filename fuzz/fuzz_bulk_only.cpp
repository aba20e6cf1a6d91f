// One bulk-only exchange with a key whose every IN block, and whether each transfer succeeds, come
// from the input. The key may answer with well-formed status wrappers (so the read phase's polling
// is reached), with arbitrary blocks, or with blocks that only nearly look like a status wrapper.
//
// Checked besides memory safety: a command over 255 bytes causes no transfer; the OUT side is always
// CBW, command, then read CBWs; a successful exchange hands out exactly the first read-phase block
// that is not a bare status wrapper, within the capacity the caller gave.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "monitor/bulk_only_wrapper.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vokt::fuzz::Input;
using vokt::fuzz::require;

Bytes statusWrapper(std::uint8_t residueLow, std::uint8_t status) {
    return {'U', 'S', 'B', 'S', 0x11, 0x11, 0x11, 0x11, residueLow, 0, 0, 0, status};
}

class FuzzPipe : public BulkPipe {
  public:
    explicit FuzzPipe(Input& input) : input_(input) {}

    bool out(const std::uint8_t* data, int length) override {
        require(length >= 0 && (length == 0 || data != nullptr));
        outs.emplace_back(data, data + length);
        // One transfer in 64 fails, as a time-out or an unplugged key would.
        return (input_.byte() & 0x3F) != 0x3F;
    }

    bool in(std::uint8_t* data, int capacity, int* transferred) override {
        require(capacity > 0 && transferred != nullptr);
        *transferred = 0;
        if (input_.empty()) {
            return false;  // the key went away
        }
        const std::uint8_t kind = input_.byte();
        Bytes block;
        switch (kind % 5) {
            case 0:
                return false;
            case 1:
            case 2:
                block = statusWrapper(input_.byte(), input_.byte());
                break;
            case 3: {
                // A status wrapper with one byte changed: it must not pass for one unless the change
                // is in a byte the check ignores.
                block = statusWrapper(0, 0);
                const std::uint8_t at = input_.byte() % 13;
                block[at] = input_.byte();
                break;
            }
            default: {
                const std::size_t n = (static_cast<std::size_t>(input_.byte()) << 8 | input_.byte()) % 1100;
                block = input_.take(n);
                break;
            }
        }
        // libusb never transfers more than the buffer holds.
        const std::size_t n = block.size() < static_cast<std::size_t>(capacity) ? block.size() : capacity;
        if (n > 0) {
            std::memcpy(data, block.data(), n);
        }
        *transferred = static_cast<int>(n);
        ins.emplace_back(block.begin(), block.begin() + static_cast<long>(n));
        return true;
    }

    std::vector<Bytes> outs;
    std::vector<Bytes> ins;

  private:
    Input& input_;
};

Bytes cbw(bool write, int length) {
    Bytes b(BulkOnlyWrapper::kCbwLength);
    int n = 0;
    require(BulkOnlyWrapper::packCBW(write ? 1 : 0, length, b.data(), &n));
    return b;
}

bool isStatusWrapper(const Bytes& b) {
    return BulkOnlyWrapper::checkCSW(b.data(), static_cast<int>(b.size()), 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input{data, size};
    // Command length 0 to 256 (256 must be refused), capacity 0 to 1100.
    const int commandLength = (input.byte() << 1 | (input.byte() & 1)) % 257;
    const int capacity = (input.byte() << 8 | input.byte()) % 1101;
    BulkExchangeLimits limits;
    if (input.byte() & 1) {
        limits.pollBudget = std::chrono::milliseconds(0);
    }

    Bytes command(static_cast<std::size_t>(commandLength));
    for (int i = 0; i < commandLength; ++i) {
        command[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // Exactly the capacity, so that ASan sees any write beyond it.
    auto response = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(capacity));
    int responseLength = capacity;

    FuzzPipe pipe(input);
    const bool ok =
        bulkOnlyExchange(pipe, command.data(), commandLength, response.get(), &responseLength, limits);

    if (commandLength > BulkOnlyWrapper::kMaxDataLength) {
        require(!ok && pipe.outs.empty() && pipe.ins.empty());
        return 0;
    }
    // The OUT side: write CBW, command, then read CBWs only.
    const Bytes writeCbw = cbw(true, commandLength);
    const Bytes readCbw = cbw(false, BulkOnlyWrapper::kMaxDataLength);
    for (std::size_t i = 0; i < pipe.outs.size(); ++i) {
        const Bytes& expected = i == 0 ? writeCbw : i == 1 ? command : readCbw;
        require(pipe.outs[i] == expected);
    }
    if (!ok) {
        require(responseLength == capacity);
        return 0;
    }
    // ins: the write phase's CSW, the read phase's bare CSWs, the data, the closing CSW.
    require(pipe.ins.size() >= 3);
    require(isStatusWrapper(pipe.ins.front()));
    const Bytes& answer = pipe.ins[pipe.ins.size() - 2];
    require(!isStatusWrapper(answer));
    for (std::size_t i = 1; i + 2 < pipe.ins.size(); ++i) {
        require(isStatusWrapper(pipe.ins[i]));
    }
    require(pipe.outs.size() == 2 + (pipe.ins.size() - 2));
    require(responseLength >= 0 && responseLength <= capacity);
    require(static_cast<std::size_t>(responseLength) == answer.size());
    require(responseLength == 0 || std::memcmp(response.get(), answer.data(), answer.size()) == 0);
    return 0;
}
