/*
 * Emulates the usbfs side of the key: configuration, interface claims, the driver bound to the
 * interface, and URB submission, discard and reaping. All state sits behind mutex_, and methods
 * ending in Locked expect it held. Control URBs are answered at once from the descriptors. Bulk
 * OUT data goes to the BulkTarget and completes immediately, while bulk IN URBs wait in pendingIn_
 * until the target yields data. Completions queue in finished_ until reaped, and reapable_ hears
 * each flip of whether anything is reapable.
 */
#include "keysim/usb_transfers.h"

#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace keysim {

namespace {

// Every control URB begins with the 8-byte setup packet.
constexpr std::size_t kSetupLength = 8;

// Standard requests (USB 2.0, chapter 9).
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;

constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfiguration = 2;
constexpr std::uint8_t kDescriptorString = 3;

// Reads a little-endian 16-bit value, so bytes 0x02, 0x03 give 0x0302. Callers keep at + 1 in
// range.
std::uint16_t le16(const std::vector<std::uint8_t>& d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

}  // namespace

// A mass-storage identity starts with its driver bound. Until that driver is detached, claims,
// bulk endpoint resets, bulk transfers and setConfiguration answer EBUSY.
UsbTransfers::UsbTransfers(BulkTarget& target, UsbIdentity identity, std::function<void(bool)> reapable)
    : target_(target), identity_(std::move(identity)), reapable_(std::move(reapable)) {
    if (identity_.massStorage) {
        driver_ = kMassStorageDriver;
    }
}

int UsbTransfers::presence() const {
    std::lock_guard lock(mutex_);
    return connected_ ? 0 : ENODEV;
}

int UsbTransfers::setConfiguration(int value) {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return ENODEV;
    }
    // The kernel does not reconfigure a device under a driver.
    if (!driver_.empty()) {
        return EBUSY;
    }
    // -1 and 0 unconfigure; the only configuration is number 1.
    if (value != -1 && value != 0 && value != kConfigurationValue) {
        return EINVAL;
    }
    // -1 maps to 0, so both ways of unconfiguring store the same value.
    const int next = value < 0 ? 0 : value;
    // A new configuration brings a new interface, which the kernel's drivers probe.
    if (next != configuration_ && next == kConfigurationValue && identity_.massStorage) {
        driver_ = kMassStorageDriver;
    }
    configuration_ = next;
    return 0;
}

// No claim is recorded, so claiming succeeds repeatedly while no driver is bound.
int UsbTransfers::claimInterface(unsigned interfaceNumber) {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return ENODEV;
    }
    if (interfaceNumber != kInterfaceNumber) {
        return ENOENT;
    }
    return driver_.empty() ? 0 : EBUSY;
}

int UsbTransfers::releaseInterface(unsigned interfaceNumber) {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return ENODEV;
    }
    return interfaceNumber == kInterfaceNumber ? 0 : ENOENT;
}

int UsbTransfers::endpointReset(unsigned endpoint) {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return ENODEV;
    }
    // Endpoint 0 is the control pipe and is not blocked by a bound driver.
    if (endpoint == 0) {
        return 0;
    }
    if (endpoint != kBulkInEndpoint && endpoint != kBulkOutEndpoint) {
        return ENOENT;
    }
    return driver_.empty() ? 0 : EBUSY;
}

// ENODATA covers a wrong interface, an unconfigured device or no bound driver.
UsbTransfers::Driver UsbTransfers::driver(unsigned interfaceNumber) const {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return {ENODEV, {}};
    }
    if (interfaceNumber != kInterfaceNumber || configuration_ == 0 || driver_.empty()) {
        return {ENODATA, {}};
    }
    return {0, driver_};
}

// Shared by connectDriver and disconnectDriver. EHOSTUNREACH means the device is unconfigured, and
// that is checked before the interface number.
int UsbTransfers::driverRequestLocked(unsigned interfaceNumber) const {
    if (!connected_) {
        return ENODEV;
    }
    if (configuration_ == 0) {
        return EHOSTUNREACH;
    }
    return interfaceNumber == kInterfaceNumber ? 0 : EINVAL;
}

int UsbTransfers::disconnectDriver(unsigned interfaceNumber) {
    std::lock_guard lock(mutex_);
    if (int e = driverRequestLocked(interfaceNumber); e != 0) {
        return e;
    }
    if (driver_.empty()) {
        return ENODATA;
    }
    if (detachRefused_) {
        return EACCES;
    }
    driver_.clear();
    return 0;
}

// *bound is cleared first so that it is false on every error path. Only a mass-storage identity
// gets a driver; other identities succeed with nothing bound.
int UsbTransfers::connectDriver(unsigned interfaceNumber, bool* bound) {
    std::lock_guard lock(mutex_);
    *bound = false;
    if (int e = driverRequestLocked(interfaceNumber); e != 0) {
        return e;
    }
    if (!driver_.empty()) {
        return EBUSY;
    }
    if (identity_.massStorage) {
        driver_ = kMassStorageDriver;
        *bound = true;
    }
    return 0;
}

// Detaches any driver and succeeds, recording no claim. IF_DRIVER detaches only when `name`
// matches the bound driver, EXCEPT_DRIVER only when it differs, and a refused detach overrides
// both.
int UsbTransfers::disconnectAndClaim(unsigned interfaceNumber, unsigned flags, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return ENODEV;
    }
    if (interfaceNumber != kInterfaceNumber || configuration_ == 0) {
        return EINVAL;
    }
    if (!driver_.empty()) {
        if (detachRefused_) {
            return EACCES;
        }
        const bool same = name == driver_;
        if (((flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0 && !same) ||
            ((flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0 && same)) {
            return EBUSY;
        }
        driver_.clear();
    }
    return 0;
}

void UsbTransfers::refuseDetach(bool refuse) {
    std::lock_guard lock(mutex_);
    detachRefused_ = refuse;
}

int UsbTransfers::submit(UrbSubmission urb) {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return ENODEV;
    }
    if (urb.type == UrbType::Control) {
        if (urb.endpoint != 0 && urb.endpoint != 0x80) {
            return ENOENT;
        }
        // Guarantees serveControl can read all eight setup bytes and that length - 8 cannot
        // underflow.
        if (urb.length < kSetupLength || urb.data.size() < kSetupLength) {
            return EINVAL;
        }
        serveControl(urb);
        return 0;
    }
    if (urb.type != UrbType::Bulk) {
        return ENOENT;
    }
    if ((urb.endpoint == kBulkOutEndpoint || urb.endpoint == kBulkInEndpoint) && !driver_.empty()) {
        return EBUSY;  // usbfs would claim the interface for the transfer, and cannot
    }
    if (urb.endpoint == kBulkOutEndpoint) {
        // Only the first urb.length bytes count: with 100 bytes and length 64, the target gets 64
        // and the URB reports 64 done.
        urb.data.resize(std::min(urb.data.size(), urb.length));
        target_.hostOut(urb.data);
        finishLocked({urb.id, 0, urb.data.size(), {}, urb.owner});
        // What the host just wrote may be what a waiting read was waiting for.
        serveInLocked();
        return 0;
    }
    if (urb.endpoint == kBulkInEndpoint) {
        // Queued behind earlier reads; it completes at once if the target already has data.
        pendingIn_.push_back({urb.id, urb.length, urb.owner});
        serveInLocked();
        return 0;
    }
    return ENOENT;
}

// Class and vendor requests, and standard ones not handled, leave reply empty and stall. This runs
// under submit's lock.
void UsbTransfers::serveControl(const UrbSubmission& urb) {
    const auto& s = urb.data;
    const std::uint8_t requestType = s[0];
    const std::uint8_t request = s[1];
    const std::uint16_t value = le16(s, 2);
    const std::uint16_t wLength = le16(s, 6);
    // Bit 7 gives the direction and bits 5-6 the type, where 0 means standard; 0x80 is a standard
    // device-to-host request.
    const bool deviceToHost = (requestType & 0x80) != 0;
    const bool standard = (requestType & 0x60) == 0;

    std::optional<std::vector<std::uint8_t>> reply;
    if (standard && deviceToHost) {
        switch (request) {
            case kGetDescriptor: {
                // 0x0302 asks for string descriptor 2.
                const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
                const std::uint8_t index = static_cast<std::uint8_t>(value & 0xFF);
                if (type == kDescriptorDevice) {
                    reply = deviceDescriptor(identity_);
                } else if (type == kDescriptorConfiguration && index == 0) {
                    reply = configurationDescriptor(identity_);
                } else if (type == kDescriptorString) {
                    reply = stringDescriptor(index, identity_);
                }
                break;
            }
            case kGetStatus:
                reply = std::vector<std::uint8_t>{0, 0};
                break;
            case kGetConfiguration:
                reply = std::vector<std::uint8_t>{static_cast<std::uint8_t>(configuration_)};
                break;
            case kGetInterface:
                reply = std::vector<std::uint8_t>{0};
                break;
            default:
                break;
        }
    } else if (standard) {
        switch (request) {
            case kSetConfiguration:
                if (value == 0 || value == kConfigurationValue) {
                    configuration_ = value;
                    reply = std::vector<std::uint8_t>{};
                }
                break;
            case kSetInterface:
            case kClearFeature:
            case kSetFeature:
                reply = std::vector<std::uint8_t>{};
                break;
            default:
                break;
        }
    }

    if (!reply) {
        finishLocked({urb.id, -EPIPE, 0, {}, urb.owner});  // the device stalls what it does not know
        return;
    }
    // No data goes back to the host. The reported length is wLength, capped by the buffer space
    // after the setup packet.
    if (!deviceToHost) {
        finishLocked({urb.id, 0, std::min<std::size_t>(wLength, urb.length - kSetupLength), {}, urb.owner});
        return;
    }
    // With an 18-byte descriptor and length 8 + 255, wLength 64 returns 18 bytes and wLength 9
    // returns 9.
    const std::size_t room = std::min<std::size_t>(wLength, urb.length - kSetupLength);
    if (reply->size() > room) {
        reply->resize(room);
    }
    const std::size_t n = reply->size();
    finishLocked({urb.id, 0, n, std::move(*reply), urb.owner});
}

// Reads are served strictly in order, so one the target cannot answer blocks every read behind it.
void UsbTransfers::serveInLocked() {
    while (!pendingIn_.empty()) {
        const PendingIn in = pendingIn_.front();
        std::optional<std::vector<std::uint8_t>> data;
        // A zero-length read completes empty without asking the target.
        if (in.length > 0) {
            data = target_.hostIn(in.length);
            if (!data) {
                return;  // the key has nothing yet: the transfer keeps waiting
            }
        } else {
            data.emplace();
        }
        pendingIn_.pop_front();
        if (data->size() > in.length) {
            data->resize(in.length);  // a real device could not overrun the host's buffer either
        }
        const std::size_t n = data->size();
        finishLocked({in.id, 0, n, std::move(*data), in.owner});
    }
}

// Only waiting reads can be discarded. A match completes with -ENOENT and still has to be reaped;
// with no owner given, any id matches.
int UsbTransfers::discard(std::uint64_t id, std::optional<std::uint64_t> owner) {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return ENODEV;
    }
    for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
        if (it->id == id && (!owner || it->owner == *owner)) {
            const std::uint64_t from = it->owner;
            pendingIn_.erase(it);
            finishLocked({id, -ENOENT, 0, {}, from});
            return 0;
        }
    }
    return EINVAL;  // already finished (the host reaps it as it is) or never submitted
}

// Takes the oldest completion of `owner`, or of anyone when no owner is given.
UsbTransfers::Reaped UsbTransfers::reap(std::optional<std::uint64_t> owner) {
    std::lock_guard lock(mutex_);
    Reaped out;
    auto mine = std::find_if(finished_.begin(), finished_.end(),
                             [&](const UrbCompletion& c) { return !owner || c.owner == *owner; });
    if (mine != finished_.end()) {
        out.completion = std::move(*mine);
        finished_.erase(mine);
    } else if (connected_) {
        out.error = EAGAIN;
    } else {
        // goneReported_ lets the reapable signal drop once the host has been told the device is
        // gone.
        out.error = ENODEV;
        goneReported_ = true;
    }
    updateReapableLocked();
    return out;
}

// The owner's waiting reads and unreaped completions vanish without completions; their ids are
// returned.
std::vector<std::uint64_t> UsbTransfers::forgetOwner(std::uint64_t owner) {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> dropped;
    std::erase_if(pendingIn_, [&](const PendingIn& in) {
        if (in.owner != owner) {
            return false;
        }
        dropped.push_back(in.id);
        return true;
    });
    std::erase_if(finished_, [&](const UrbCompletion& c) {
        if (c.owner != owner) {
            return false;
        }
        dropped.push_back(c.id);
        return true;
    });
    updateReapableLocked();
    if (connected_) {
        serveInLocked();  // a read that waited behind the dropped ones may be served now
    }
    return dropped;
}

void UsbTransfers::retryPendingIn() {
    std::lock_guard lock(mutex_);
    if (connected_) {
        serveInLocked();
    }
}

void UsbTransfers::disconnect() {
    std::lock_guard lock(mutex_);
    if (!connected_) {
        return;
    }
    connected_ = false;
    while (!pendingIn_.empty()) {
        // Waiting reads complete with -ESHUTDOWN so the host can reap them.
        finished_.push_back({pendingIn_.front().id, -ESHUTDOWN, 0, {}, pendingIn_.front().owner});
        pendingIn_.pop_front();
    }
    updateReapableLocked();
}

void UsbTransfers::finishLocked(UrbCompletion completion) {
    finished_.push_back(std::move(completion));
    updateReapableLocked();
}

void UsbTransfers::updateReapableLocked() {
    // The callback fires only on change, so three queued completions signal true once.
    const bool now = !finished_.empty() || (!connected_ && !goneReported_);
    if (now != lastReapable_) {
        lastReapable_ = now;
        if (reapable_) {
            reapable_(now);
        }
    }
}

}  // namespace keysim
