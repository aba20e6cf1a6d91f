#include "keysim/bulk_only.h"

#include <algorithm>
#include <cstring>

namespace keysim {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr std::uint8_t kWriteBlock[] = {0xFF, 0x01, 0x00, 0x00, 0x1D, 0x04};
constexpr std::uint8_t kReadBlock[] = {0xFF, 0x02, 0x00, 0x00, 0x1D, 0x04};
// Answer to a read that has no command behind it: "conditions of use not satisfied". A bare status
// wrapper here would make the host poll for ever.
constexpr std::uint8_t kNoCommand[] = {0x69, 0x85};

}  // namespace

BulkOnlyEndpoint::BulkOnlyEndpoint(Executor executor, std::function<unsigned()> bareReads)
    : executor_(std::move(executor)), bareReads_(std::move(bareReads)) {}

void BulkOnlyEndpoint::reset() {
    inQueue_.clear();
    writeExpected_.reset();
    command_.clear();
    response_.reset();
    bareLeft_ = 0;
}

void BulkOnlyEndpoint::hostOut(std::span<const std::uint8_t> data) {
    // A host that went away in the middle of a command (its process killed between the wrapper
    // and the data) leaves the key waiting for data; the next host starts with a wrapper of its
    // own, which must not be swallowed as that data, or every later exchange would be out of step.
    if (writeExpected_ && command_.empty() && isOurCbw(data)) {
        writeExpected_.reset();
    }
    if (writeExpected_) {
        command_.insert(command_.end(), data.begin(), data.end());
        if (command_.size() < *writeExpected_) {
            return;
        }
        command_.resize(*writeExpected_);  // a longer data phase is cut to what the CBW announced
        writeExpected_.reset();
        response_ = executor_(command_);
        command_.clear();
        bareLeft_ = bareReads_();
        queueCsw(0, 0);
        return;
    }
    onCbw(data);
}

bool BulkOnlyEndpoint::isOurCbw(std::span<const std::uint8_t> cbw) {
    if (cbw.size() != kCbwLength || std::memcmp(cbw.data(), "USBC", 4) != 0 || cbw[14] < 6) {
        return false;
    }
    const auto block = cbw.subspan(15, 6);
    return (cbw[12] == 0x00 && std::equal(block.begin(), block.end(), kWriteBlock)) ||
           (cbw[12] == 0x80 && std::equal(block.begin(), block.end(), kReadBlock));
}

void BulkOnlyEndpoint::onCbw(std::span<const std::uint8_t> cbw) {
    // Anything that is not a well-formed CBW of ours is dropped, as a device would stall it.
    if (cbw.size() != kCbwLength || std::memcmp(cbw.data(), "USBC", 4) != 0 || cbw[14] < 6) {
        return;
    }
    const std::uint32_t length = le32(cbw.data() + 8);
    const std::uint8_t flags = cbw[12];
    std::memcpy(tag_, cbw.data() + 4, 4);
    const auto block = cbw.subspan(15, 6);
    if (flags == 0x00 && std::equal(block.begin(), block.end(), kWriteBlock)) {
        // A new command starts afresh: whatever the host did not collect is gone.
        inQueue_.clear();
        response_.reset();
        command_.clear();
        if (length > kMaxCommand) {
            return;
        }
        if (length == 0) {
            response_ = executor_({});
            bareLeft_ = bareReads_();
            queueCsw(0, 0);
            return;
        }
        writeExpected_ = length;
        return;
    }
    if (flags == 0x80 && std::equal(block.begin(), block.end(), kReadBlock)) {
        const std::uint32_t announced = std::min<std::uint32_t>(length, 0xFF);
        if (response_ && bareLeft_ > 0) {
            --bareLeft_;
            queueCsw(announced, 0);
            return;
        }
        Bytes data = response_ ? std::move(*response_) : Bytes(std::begin(kNoCommand), std::end(kNoCommand));
        response_.reset();
        const std::uint32_t residue =
            data.size() < announced ? announced - static_cast<std::uint32_t>(data.size()) : 0;
        inQueue_.push_back(std::move(data));
        queueCsw(residue, 0);
    }
}

void BulkOnlyEndpoint::queueCsw(std::uint32_t residue, std::uint8_t status) {
    Bytes csw(kCswLength);
    std::memcpy(csw.data(), "USBS", 4);
    std::memcpy(csw.data() + 4, tag_, 4);
    csw[8] = static_cast<std::uint8_t>(residue);
    csw[9] = static_cast<std::uint8_t>(residue >> 8);
    csw[10] = static_cast<std::uint8_t>(residue >> 16);
    csw[11] = static_cast<std::uint8_t>(residue >> 24);
    csw[12] = status;
    inQueue_.push_back(std::move(csw));
}

std::optional<BulkOnlyEndpoint::Bytes> BulkOnlyEndpoint::hostIn(std::size_t maxLength) {
    if (inQueue_.empty()) {
        return std::nullopt;
    }
    Bytes packet = std::move(inQueue_.front());
    inQueue_.pop_front();
    if (packet.size() > maxLength) {
        packet.resize(maxLength);  // the host asked for less: the rest is lost, as on the wire
    }
    return packet;
}

}  // namespace keysim
