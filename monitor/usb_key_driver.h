// The monitor's USB layer: one record for the one key the monitor serves, the scan that finds and
// registers it, opening and closing its device, and one command exchange over the bulk-only framing.
// Everything runs on the monitor's loop thread.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {
class EventLoop;
}

struct UsbDeviceUnref {
    void operator()(libusb_device* device) const { libusb_unref_device(device); }
};
using UsbDeviceRef = std::unique_ptr<libusb_device, UsbDeviceUnref>;

// Closing an open key gives its interface back first.
struct UsbHandleClose {
    void operator()(libusb_device_handle* handle) const {
        libusb_release_interface(handle, 0);
        libusb_close(handle);
    }
};
using UsbHandle = std::unique_ptr<libusb_device_handle, UsbHandleClose>;

// The registered key.
struct DEVLIST {
    std::uint8_t used = 0;
    std::uint8_t present = 0;
    char keyLabel[256] = {};
    UsbDeviceRef usbDevice;
    int inEndpoint = -1;
    int outEndpoint = -1;
    int handleId = -1;
    int maxPacket = -1;
    int mode = -1;
};

// The size of a key's list entry (keyEntry): the mode's digit, then the label (at most 255
// characters) and its NUL.
inline constexpr std::size_t kKeyEntrySize = 1 + sizeof(DEVLIST::keyLabel);

struct DEVTYPE {
    UsbHandle usbHandle;
    DEVLIST entry;
    int openId = -1;  // the handle id clients hold while the key is open
    std::uint8_t busy = 0;
};

class UsbKeyDriver {
  public:
    // Vendor command blocks ride the mass-storage bulk-only transport.
    static constexpr int kModeBulkOnly = 3;
    static constexpr unsigned kBulkTimeoutMs = 30000;  // KEY_BULK_TIMEOUT
    static constexpr int kMaxCommandLength = 255;

    enum class RecordOp { Attach = 0, Read = 1, Verify = 2, Close = 3 };
    enum class RegistryOp { Register = 0, Get = 1 };

    // The identifiers the scan matches; set once at start from the settings.
    static void setKeyIds(std::uint16_t vendorId, std::uint16_t productId);

    // Made on first use; `loop` serves the busy wait of a transmit. Null when libusb-independent
    // set-up fails.
    static UsbKeyDriver* sharedDevice(platform::EventLoop* loop = nullptr);
    // Ends the shared instance: the record is reset, an open key closed.
    static void releaseShared();

    ~UsbKeyDriver();
    UsbKeyDriver(const UsbKeyDriver&) = delete;
    UsbKeyDriver& operator=(const UsbKeyDriver&) = delete;

    static void resetRecord();
    static DEVTYPE* recordOp(RecordOp op, libusb_device_handle* handle, int* handleId);
    static libusb_device* registryOp(RegistryOp op,
                                     const char* name,
                                     libusb_device* device,
                                     int* inEndpoint,
                                     int* outEndpoint,
                                     int* handleId,
                                     int* maxPacket,
                                     int* mode);

    static bool closeHandle(std::int64_t handleId);
    static bool openDevice(const char* keyName, std::int64_t* handleId);
    static void initUsbOnce();
    // Ends libusb (the record is reset first); the next initUsbOnce starts it afresh, listing
    // the devices anew.
    static void exitUsb();
    // The key's list entry ('0' + mode, then the name and its NUL) into `buffer` (kKeyEntrySize bytes).
    static bool keyEntry(std::uint8_t* buffer, int* length, int* count);
    static bool scanDevices(bool arrival);
    static bool findEndpointsOfDevice(libusb_device* device,
                                      int* inEndpoint,
                                      int* outEndpoint,
                                      int* maxPacket);
    static bool transmit(std::int64_t handleId,
                         const std::uint8_t* apdu,
                         int length,
                         std::uint8_t* response,
                         int* responseLength);
    static bool massStorageTransmit(std::int64_t handleId,
                                    const std::uint8_t* apdu,
                                    int length,
                                    std::uint8_t* response,
                                    int* responseLength);

    // The libusb context every call uses (the default one).
    static libusb_context* context() { return nullptr; }
    static bool usbReady();

  private:
    // The id is the one the open device record holds (ids out of int range never are).
    static bool handleIsOpen(std::int64_t handleId);
    explicit UsbKeyDriver(platform::EventLoop* loop);

    static std::unique_ptr<UsbKeyDriver> shareComment;
    static std::mutex deviceLock;
    static DEVTYPE deviceRecord;
    static platform::EventLoop* runLoop;
    static bool isSet;
    static bool initOk;
    static int lastHandleId;
    static std::uint16_t vendorId_;
    static std::uint16_t productId_;
};
