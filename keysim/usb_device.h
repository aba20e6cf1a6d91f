// The emulated USB device that carries a BulkTarget: a umockdev testbed with a root hub (bus 1) and the
// key on one of its ports, reached by unmodified libusb code in this process (when it runs under the
// umockdev preload) and in child processes, which inherit UMOCKDEV_DIR and LD_PRELOAD.
//
// Plugging adds the device (with its "add" uevent) under a new device number; unplugging fails the
// transfers in flight, power-cycles the target and removes the device (with its "remove" uevent).
// usbfs requests are answered on umockdev's worker thread; plug(), unplug() and retryPendingIn() are
// meant for one controlling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "keysim/bulk_target.h"
#include "keysim/usb_descriptors.h"

namespace keysim {

struct UsbDeviceOptions {
    UsbIdentity identity;
    std::uint8_t port = 2;  // libusb_get_port_number() of the key
    // With a mass-storage identity: the kernel refuses to detach usb-storage from the key.
    bool detachRefused = false;
};

class UsbKeyDevice {
  public:
    // Creates the testbed; this sets UMOCKDEV_DIR in this process's environment.
    UsbKeyDevice(BulkTarget& target, UsbDeviceOptions options);
    ~UsbKeyDevice();
    UsbKeyDevice(const UsbKeyDevice&) = delete;
    UsbKeyDevice& operator=(const UsbKeyDevice&) = delete;

    // False (with a reason) when already plugged in or when umockdev refuses the device.
    bool plug(std::string* error = nullptr);
    // False when not plugged in.
    bool unplug();
    bool plugged() const;
    // Device number on bus 1 of the current (or last) plug; 0 before the first.
    int deviceNumber() const;
    // The testbed's root (UMOCKDEV_DIR).
    std::string rootDir() const;

    // The target's state changed from outside (a button): offer it the waiting IN transfers again.
    void retryPendingIn();

    // True when this process runs under the umockdev preload (children inherit LD_PRELOAD).
    static bool preloadActive();

  private:
    struct Attachment;
    struct Testbed;

    BulkTarget& target_;
    UsbDeviceOptions options_;
    std::unique_ptr<Testbed> testbed_;
    std::vector<std::unique_ptr<Attachment>> attachments_;  // every plug's; only the last may be live
    bool plugged_ = false;
    int deviceNumber_ = 0;
};

}  // namespace keysim
