// The transfers of one plugged-in key as the host's usbfs sees them: URBs are submitted, finish, and
// are reaped; IN transfers wait until the key has data; unplugging fails whatever is in flight. This
// is the device side of usbfs without any umockdev plumbing, so it can be exercised on its own.
//
// Thread safety: every member may be called from any thread; one mutex serialises them. The
// `reapable` callback runs with that mutex held and must not call back into this object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keysim/bulk_target.h"
#include "keysim/usb_descriptors.h"

namespace keysim {

enum class UrbType : std::uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

struct UrbSubmission {
    std::uint64_t id = 0;  // the host's URB address: names the URB when it is discarded or reaped
    UrbType type = UrbType::Bulk;
    std::uint8_t endpoint = 0;
    std::size_t length = 0;          // the buffer's length (control: setup packet included)
    std::vector<std::uint8_t> data;  // what the host sends (OUT, or a control setup packet and data)
    std::uint64_t owner = 0;         // the host connection (open device file) that submitted it
};

struct UrbCompletion {
    std::uint64_t id = 0;
    int status = 0;  // 0 or a negative errno, as usbfs reports it
    std::size_t actualLength = 0;
    // What goes back into the host's buffer, from its start (control: after the setup packet).
    std::vector<std::uint8_t> data;
    std::uint64_t owner = 0;
};

class UsbTransfers {
  public:
    // `reapable(true)` when a finished URB (or the news of the unplug) waits to be reaped,
    // `reapable(false)` when nothing does any more.
    UsbTransfers(BulkTarget& target, UsbIdentity identity, std::function<void(bool)> reapable = {});

    // Each returns 0 or a positive errno, as the usbfs ioctl would fail.
    int submit(UrbSubmission urb);
    int discard(std::uint64_t id, std::optional<std::uint64_t> owner = std::nullopt);
    int setConfiguration(int value);
    int claimInterface(unsigned interfaceNumber);
    int releaseInterface(unsigned interfaceNumber);
    int endpointReset(unsigned endpoint);
    // 0 while the device is present, ENODEV once unplugged: for the requests that need no state.
    int presence() const;

    // The kernel driver on the key's interface, as usbfs reports and changes it. A mass-storage key
    // has the kernel's usb-storage bound from the plug on; until a host detaches it, configuring the
    // device, claiming the interface and transfers on its endpoints fail with EBUSY. Claims by hosts
    // are not tracked: an interface without a kernel driver reads as having none, claimed or not.
    struct Driver {
        int error = 0;     // ENODATA when no driver is bound
        std::string name;  // the bound driver's
    };
    Driver driver(unsigned interfaceNumber) const;   // GETDRIVER
    int disconnectDriver(unsigned interfaceNumber);  // IOCTL with DISCONNECT
    // IOCTL with CONNECT: the kernel probes the interface again; *bound tells whether a driver took it.
    int connectDriver(unsigned interfaceNumber, bool* bound);
    // DISCONNECT_CLAIM: `flags` (IF_DRIVER, EXCEPT_DRIVER) compare the bound driver with `name`.
    int disconnectAndClaim(unsigned interfaceNumber, unsigned flags, std::string_view name);
    // The bound driver cannot be detached (EACCES), as for a host that dropped its usbfs privileges.
    void refuseDetach(bool refuse);

    // The next finished URB (of `owner` only, when given), in order of completion; otherwise the
    // error: EAGAIN while connected, ENODEV once unplugged and every finished URB has been reaped.
    struct Reaped {
        int error = 0;
        UrbCompletion completion;
    };
    Reaped reap(std::optional<std::uint64_t> owner = std::nullopt);

    // The host connection `owner` closed its device file (its process may have died): its URBs,
    // waiting or finished, go with it, as usbfs kills them, so that none of them takes data meant
    // for another connection. Returns the ids dropped.
    std::vector<std::uint64_t> forgetOwner(std::uint64_t owner);

    // Offers the waiting IN transfers to the key again (its state changed from outside).
    void retryPendingIn();

    // Unplugged: every URB in flight finishes with -ESHUTDOWN; later requests fail with ENODEV.
    void disconnect();

  private:
    struct PendingIn {
        std::uint64_t id;
        std::size_t length;
        std::uint64_t owner;
    };

    // What usbfs checks before a request for the interface's driver: 0 or the errno.
    int driverRequestLocked(unsigned interfaceNumber) const;
    void serveControl(const UrbSubmission& urb);
    void serveInLocked();
    void finishLocked(UrbCompletion completion);
    void updateReapableLocked();

    BulkTarget& target_;
    const UsbIdentity identity_;
    std::function<void(bool)> reapable_;

    mutable std::mutex mutex_;
    bool connected_ = true;
    bool goneReported_ = false;  // a reap has told the host the device is gone
    bool lastReapable_ = false;
    int configuration_ = kConfigurationValue;  // the kernel configures a device when it is plugged in
    std::string driver_;                       // the kernel driver bound to the interface, if any
    bool detachRefused_ = false;
    std::deque<PendingIn> pendingIn_;
    std::deque<UrbCompletion> finished_;
};

}  // namespace keysim
