/*
 * Finds the one USB key with the configured vendor and product ids, registers it in a single
 * static record, opens it through libusb and carries commands to it over bulk transfers.
 * scanDevices registers a key on arrival and clears the registration on removal. openDevice takes
 * the registered device, detaches any kernel driver, sets configuration 1, claims interface 0 and
 * attaches the handle to the record, whose open id is the registration's id. transmit checks that
 * id, waits while another exchange is marked busy, then hands a LibusbPipe to bulkOnlyExchange.
 * deviceLock guards the record; initUsbOnce sets libusb up once and exitUsb tears it down.
 */
#include "monitor/usb_key_driver.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "monitor/bulk_only_wrapper.h"
#include "monitor/wait.h"
#include "platform/log.h"

// The one instance, made by sharedDevice and destroyed by releaseShared.
std::unique_ptr<UsbKeyDriver> UsbKeyDriver::shareComment;
std::mutex UsbKeyDriver::deviceLock;
// entry holds the registration (label, device, endpoints, id, mode); usbHandle and openId hold the
// open state on top of it.
DEVTYPE UsbKeyDriver::deviceRecord;
platform::EventLoop* UsbKeyDriver::runLoop = nullptr;
bool UsbKeyDriver::isSet = false;
bool UsbKeyDriver::initOk = false;
// The id given to the latest registration, so the next one can avoid it.
int UsbKeyDriver::lastHandleId = -1;
std::uint16_t UsbKeyDriver::vendorId_ = 0;
std::uint16_t UsbKeyDriver::productId_ = 0;

namespace {

struct DeviceListFree {
    // The second argument 1 drops each listed device's reference; the registered device survives
    // through the reference taken in Register.
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListFree>;

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const { libusb_free_config_descriptor(config); }
};

// An open that fails is tried again by every client's connect: each cause is reported once per
// registration, so that a key that cannot be opened does not flood the journal.
std::string reportedOpenFailure;

// The full text is compared, so the same step and error on the same port is logged once and any
// other cause is logged. A successful open or a new registration clears the memory.
void reportOpenFailure(int port, const char* step, int rc) {
    char text[256];
    std::snprintf(text, sizeof text, "key on USB port %d not opened: %s: %s (%s)", port, step,
                  libusb_error_name(rc), libusb_strerror(static_cast<libusb_error>(rc)));
    if (reportedOpenFailure != text) {
        reportedOpenFailure = text;
        platform::log::info("%s", text);
    }
}

// A real key may present its interface as mass storage; the kernel's usb-storage then holds it, and
// configuring the device and claiming the interface fail with EBUSY until the driver lets go.
// libusb's automatic detach acts only when claiming, after configuring has already failed, so the
// driver is detached here, first.
bool detachKernelDriver(libusb_device_handle* handle, int port) {
    // Only 1 means a driver holds interface 0; 0 or an error goes on to configuring.
    if (libusb_kernel_driver_active(handle, 0) != 1) {
        return true;  // none, or libusb cannot tell: configuring and claiming will say
    }
    const int rc = libusb_detach_kernel_driver(handle, 0);
    if (rc == LIBUSB_SUCCESS) {
        platform::log::info("key on USB port %d: kernel driver detached from its interface", port);
        return true;
    }
    if (rc == LIBUSB_ERROR_NOT_FOUND) {
        return true;  // it went meanwhile
    }
    reportOpenFailure(port, "cannot detach the kernel driver from its interface", rc);
    return false;
}

int portOf(libusb_device* device) {
    return static_cast<int>(libusb_get_port_number(device));
}

// How long a transmit waits for another exchange to finish before it gives up.
constexpr auto kBusyWaitLimit = std::chrono::milliseconds(UsbKeyDriver::kBulkTimeoutMs);
constexpr auto kBusyWaitStep = std::chrono::milliseconds(100);

class LibusbPipe : public BulkPipe {
  public:
    LibusbPipe(libusb_device_handle* handle, int inEndpoint, int outEndpoint)
        : handle_(handle),
          in_(static_cast<unsigned char>(inEndpoint)),
          out_(static_cast<unsigned char>(outEndpoint)) {}

    bool out(const std::uint8_t* data, int length) override {
        int transferred = 0;
        // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
        return succeeded("OUT", libusb_bulk_transfer(handle_, out_, const_cast<std::uint8_t*>(data), length,
                                                     &transferred, UsbKeyDriver::kBulkTimeoutMs));
    }

    bool in(std::uint8_t* data, int capacity, int* transferred) override {
        *transferred = 0;
        return succeeded("IN", libusb_bulk_transfer(handle_, in_, data, capacity, transferred,
                                                    UsbKeyDriver::kBulkTimeoutMs));
    }

  private:
    // A failed transfer is a failed request: only reported at the detail level.
    static bool succeeded(const char* direction, int rc) {
        if (rc != 0) {
            platform::log::detail("USB %s transfer to the key failed: %s", direction, libusb_error_name(rc));
        }
        return rc == 0;
    }

    libusb_device_handle* handle_;
    unsigned char in_;
    unsigned char out_;
};

}  // namespace

// scanDevices matches against these; until they are set both are 0.
void UsbKeyDriver::setKeyIds(std::uint16_t vendorId, std::uint16_t productId) {
    vendorId_ = vendorId;
    productId_ = productId;
}

UsbKeyDriver::UsbKeyDriver(platform::EventLoop* loop) {
    resetRecord();
    // transmit's busy waits run on this loop.
    runLoop = loop;
}

UsbKeyDriver::~UsbKeyDriver() {
    resetRecord();
    runLoop = nullptr;
}

// Only the first call's loop is used; later calls get the existing instance whatever loop they
// pass.
UsbKeyDriver* UsbKeyDriver::sharedDevice(platform::EventLoop* loop) {
    static std::mutex classLock;
    std::lock_guard guard(classLock);
    if (!shareComment) {
        shareComment.reset(new UsbKeyDriver(loop));
    }
    return shareComment.get();
}

void UsbKeyDriver::releaseShared() {
    shareComment.reset();
}

// Clears the registration and the open state together under deviceLock, leaving the record as if
// no key had been seen.
void UsbKeyDriver::resetRecord() {
    std::lock_guard guard(deviceLock);
    DEVLIST& entry = deviceRecord.entry;
    entry.used = 0;
    entry.present = 0;
    std::memset(entry.keyLabel, 0, sizeof entry.keyLabel);
    entry.usbDevice.reset();
    entry.inEndpoint = -1;
    entry.outEndpoint = -1;
    entry.handleId = -1;
    entry.maxPacket = -1;
    entry.mode = -1;
    deviceRecord.usbHandle.reset();
    deviceRecord.openId = -1;
    deviceRecord.busy = 0;
}

// All under deviceLock, and null when nothing is registered. Attach takes the libusb handle into
// the record and makes the registration's id the open id. Read and Verify give the record back,
// Verify only for a matching open id. Close drops the handle and returns null.
DEVTYPE* UsbKeyDriver::recordOp(RecordOp op, libusb_device_handle* handle, int* handleId) {
    std::lock_guard guard(deviceLock);
    if (!deviceRecord.entry.used) {
        return nullptr;
    }
    switch (op) {
        case RecordOp::Attach:
            deviceRecord.usbHandle.reset(handle);
            deviceRecord.openId = deviceRecord.entry.handleId;
            deviceRecord.busy = 0;
            return &deviceRecord;
        case RecordOp::Read:
            if (handleId != nullptr) {
                *handleId = deviceRecord.openId;
            }
            return &deviceRecord;
        case RecordOp::Verify:
            // -1 marks "not open": it never verifies, so nothing reaches a key nobody opened.
            if (handleId != nullptr && deviceRecord.openId != -1 && *handleId == deviceRecord.openId) {
                return &deviceRecord;
            }
            return nullptr;
        case RecordOp::Close:
            deviceRecord.openId = -1;
            if (deviceRecord.usbHandle) {
                deviceRecord.usbHandle.reset();
                deviceRecord.busy = 0;
            }
            return nullptr;
    }
    return nullptr;
}

// Get copies the registration's endpoints, id, packet size and mode out and returns its device, or
// null. Register copies the name, truncated to keyLabel, and takes a reference on the device.
libusb_device* UsbKeyDriver::registryOp(RegistryOp op,
                                        const char* name,
                                        libusb_device* device,
                                        int* inEndpoint,
                                        int* outEndpoint,
                                        int* handleId,
                                        int* maxPacket,
                                        int* mode) {
    std::lock_guard guard(deviceLock);
    DEVLIST& entry = deviceRecord.entry;
    switch (op) {
        case RegistryOp::Get:
            if (!entry.used) {
                return nullptr;
            }
            *inEndpoint = entry.inEndpoint;
            *outEndpoint = entry.outEndpoint;
            *handleId = entry.handleId;
            *maxPacket = entry.maxPacket;
            *mode = entry.mode;
            return entry.usbDevice.get();
        case RegistryOp::Register:
            std::memset(entry.keyLabel, 0, sizeof entry.keyLabel);
            std::snprintf(entry.keyLabel, sizeof entry.keyLabel, "%s", name);
            entry.usbDevice.reset(libusb_ref_device(device));
            entry.used = 1;
            entry.present = 1;
            entry.inEndpoint = *inEndpoint;
            entry.outEndpoint = *outEndpoint;
            entry.handleId = *handleId;
            entry.maxPacket = *maxPacket;
            entry.mode = *mode;
            return device;
    }
    return nullptr;
}

bool UsbKeyDriver::handleIsOpen(std::int64_t handleId) {
    // Checked before narrowing, so 2^32 + 42 cannot become 42 and match a registration with id 42.
    if (handleId < INT32_MIN || handleId > INT32_MAX) {
        return false;
    }
    int id = static_cast<int>(handleId);
    return recordOp(RecordOp::Verify, nullptr, &id) != nullptr;
}

bool UsbKeyDriver::closeHandle(std::int64_t handleId) {
    if (!handleIsOpen(handleId)) {
        return false;
    }
    // Only the open state goes; the registration stays, so the key can be opened again under the
    // same id.
    recordOp(RecordOp::Close, nullptr, nullptr);
    return true;
}

// The name is not consulted: whatever device is registered is opened.
bool UsbKeyDriver::openDevice(const char* /*keyName*/, std::int64_t* handleId) {
    int in = 0, out = 0, id = 0, maxPacket = 0, mode = 0;
    libusb_device* device = registryOp(RegistryOp::Get, nullptr, nullptr, &in, &out, &id, &maxPacket, &mode);
    if (device == nullptr) {
        return false;
    }
    {
        // A second handle on a device whose interface the open handle holds cannot be configured
        // or claimed; refuse it here instead of relying on the kernel to say so.
        std::lock_guard guard(deviceLock);
        // Only one libusb handle at a time: a second open while one is attached fails here.
        if (deviceRecord.usbHandle) {
            return false;
        }
    }
    const int port = portOf(device);
    libusb_device_handle* raw = nullptr;
    // A success with no handle is reported as LIBUSB_ERROR_OTHER.
    if (int rc = libusb_open(device, &raw); rc != 0 || raw == nullptr) {
        reportOpenFailure(port, "cannot open its device", rc != 0 ? rc : LIBUSB_ERROR_OTHER);
        return false;
    }
    if (!detachKernelDriver(raw, port)) {
        libusb_close(raw);
        return false;
    }
    if (int rc = libusb_set_configuration(raw, 1); rc != 0) {
        reportOpenFailure(port, "cannot set its configuration", rc);
        libusb_close(raw);
        return false;
    }
    if (int rc = libusb_claim_interface(raw, 0); rc != 0) {
        reportOpenFailure(port, "cannot claim its interface", rc);
        libusb_close(raw);
        return false;
    }
    // Null when the registration was cleared since Get; the new handle is then released and
    // closed.
    DEVTYPE* record = recordOp(RecordOp::Attach, raw, nullptr);
    if (record == nullptr) {
        libusb_release_interface(raw, 0);
        libusb_close(raw);
        return false;
    }
    int openId = -1;
    // The open id read back is the registration's id, which the caller then passes to transmit and
    // closeHandle.
    recordOp(RecordOp::Read, nullptr, &openId);
    if (handleId != nullptr) {
        *handleId = openId;
    }
    // A later failure is then logged even if its text matches the last one.
    reportedOpenFailure.clear();
    platform::log::info("key on USB port %d opened (device handle %d, shared by all clients)", port, openId);
    return true;
}

void UsbKeyDriver::initUsbOnce() {
    static std::mutex classLock;
    // A failed init is remembered and not retried until exitUsb clears isSet.
    std::lock_guard guard(classLock);
    if (!isSet) {
        const int rc = libusb_init(nullptr);
        initOk = rc == 0;
        isSet = true;
        if (!initOk) {
            platform::log::info("cannot initialise libusb: %s: no key can be found", libusb_error_name(rc));
        }
    }
}

void UsbKeyDriver::exitUsb() {
    resetRecord();
    if (isSet && initOk) {
        libusb_exit(nullptr);
    }
    isSet = false;
    initOk = false;
}

bool UsbKeyDriver::usbReady() {
    return isSet && initOk;
}

// Writes the mode digit ('0' + mode), then the label and its NUL, so the buffer needs label length
// + 2 bytes. length counts the digit and the label but not the NUL: a 19-char label gives 20. The
// function always returns true.
bool UsbKeyDriver::keyEntry(std::uint8_t* buffer, int* length, int* count) {
    std::lock_guard guard(deviceLock);
    const DEVLIST& entry = deviceRecord.entry;
    if (entry.used) {
        std::size_t labelLength = std::strlen(entry.keyLabel);
        buffer[0] = static_cast<std::uint8_t>('0' + entry.mode);
        std::memcpy(buffer + 1, entry.keyLabel, labelLength + 1);
        *length = static_cast<int>(labelLength + 1);
        *count = 1;
    } else {
        *length = 0;
        *count = 0;
    }
    return true;
}

// Returns true when the registration was cleared or a key was registered, false when it stayed as
// it was.
bool UsbKeyDriver::scanDevices(bool arrival) {
    initUsbOnce();
    libusb_device** raw = nullptr;
    ssize_t n = usbReady() ? libusb_get_device_list(context(), &raw) : ssize_t{LIBUSB_ERROR_OTHER};
    // An unready libusb counts as a failed listing: the registration is cleared.
    if (n < 0) {
        if (usbReady()) {
            platform::log::info("cannot list the USB devices: %s", libusb_error_name(static_cast<int>(n)));
        }
        resetRecord();
        return true;
    }
    DeviceList list(raw);

    int in = -1, out = -1, id = -1, maxPacket = -1, mode = -1;
    // On removal the registered device is looked for in the current list by identity; if it is
    // still there, the registration stands.
    if (!arrival) {
        libusb_device* registered =
            registryOp(RegistryOp::Get, nullptr, nullptr, &in, &out, &id, &maxPacket, &mode);
        if (registered != nullptr) {
            for (ssize_t i = 0; i < n; ++i) {
                if (raw[i] == registered) {
                    return false;
                }
            }
            platform::log::info("key on USB port %d removed", portOf(registered));
        }
        resetRecord();
        return true;
    }

    // On arrival the first device with matching ids and both endpoint directions is registered.
    // Matches seen while another device is registered are skipped, so at most one key is held.
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device* device = raw[i];
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0 || descriptor.idProduct != productId_ ||
            descriptor.idVendor != vendorId_) {
            continue;
        }
        libusb_device* registered =
            registryOp(RegistryOp::Get, nullptr, nullptr, &in, &out, &id, &maxPacket, &mode);
        if (registered == device) {
            return false;
        }
        if (registered != nullptr) {
            continue;
        }
        if (!findEndpointsOfDevice(device, &in, &out, &maxPacket)) {
            continue;
        }
        char name[256];
        // The port number follows a 0, so port 2 gives a name ending in 02.
        std::snprintf(name, sizeof name, "VOKT ZORV UKEY 0%d",
                      static_cast<int>(libusb_get_port_number(device)));
        mode = kModeBulkOnly;
        // A new registration never reuses the id of the one before: a client still holding the old
        // handle must not reach the newly plugged key.
        do {
            // Ids run from 0 to 9999, drawn again while equal to the last one.
            id = static_cast<int>(arc4random() % 10000);
        } while (id == lastHandleId);
        lastHandleId = id;
        registryOp(RegistryOp::Register, name, device, &in, &out, &id, &maxPacket, &mode);
        reportedOpenFailure.clear();
        return true;
    }
    return false;
}

bool UsbKeyDriver::findEndpointsOfDevice(libusb_device* device,
                                         int* inEndpoint,
                                         int* outEndpoint,
                                         int* maxPacket) {
    // Only the first configuration is read. Every interface and alternate setting is walked,
    // keeping the first IN and the first OUT endpoint that is not a control endpoint.
    libusb_config_descriptor* rawConfig = nullptr;
    if (libusb_get_config_descriptor(device, 0, &rawConfig) != 0 || rawConfig == nullptr) {
        return false;
    }
    std::unique_ptr<libusb_config_descriptor, ConfigFree> config(rawConfig);
    int in = -1, out = -1, packet = -1;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[e];
                libusb_ss_endpoint_companion_descriptor* companion = nullptr;
                if (libusb_get_ss_endpoint_companion_descriptor(context(), &endpoint, &companion) == 0) {
                    libusb_free_ss_endpoint_companion_descriptor(companion);
                }
                // The low two bits of bmAttributes give the transfer type.
                if ((endpoint.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_CONTROL) {
                    continue;
                }
                // Bit 7 of the address set means the IN direction.
                if (endpoint.bEndpointAddress & 0x80) {
                    if (in == -1) {
                        in = endpoint.bEndpointAddress;
                    }
                } else {
                    if (out == -1) {
                        out = endpoint.bEndpointAddress;
                    }
                    // Taken from each OUT endpoint seen, so the last one wins, keeping only the
                    // low 8 bits: 64 stays 64.
                    packet = endpoint.wMaxPacketSize & 0xFF;
                }
            }
        }
    }
    if (in == -1 || out == -1) {
        return false;
    }
    *inEndpoint = in;
    *outEndpoint = out;
    *maxPacket = packet;
    return true;
}

bool UsbKeyDriver::transmit(std::int64_t handleId,
                            const std::uint8_t* apdu,
                            int length,
                            std::uint8_t* response,
                            int* responseLength) {
    if (!handleIsOpen(handleId)) {
        return false;
    }
    const auto giveUpAt = std::chrono::steady_clock::now() + kBusyWaitLimit;
    // Example: with another exchange marked busy, this waits in 100 ms steps on runLoop and gives
    // up once kBulkTimeoutMs has passed.
    while (deviceRecord.busy) {
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            return false;
        }
        monitorWait(runLoop, kBusyWaitStep);
    }
    // Marked busy for the whole exchange, so a second transmit waits instead of interleaving its
    // transfers.
    deviceRecord.busy = 1;
    bool ok = massStorageTransmit(handleId, apdu, length, response, responseLength);
    deviceRecord.busy = 0;
    return ok;
}

bool UsbKeyDriver::massStorageTransmit(std::int64_t handleId,
                                       const std::uint8_t* apdu,
                                       int length,
                                       std::uint8_t* response,
                                       int* responseLength) {
    if (!handleIsOpen(handleId)) {
        return false;
    }
    // Commands longer than kMaxCommandLength, or with a negative length, are refused before any
    // transfer.
    if (length < 0 || length > kMaxCommandLength) {
        return false;
    }
    libusb_device_handle* handle = nullptr;
    int in = -1, out = -1;
    {
        // The handle and endpoints are read under the lock, and the transfers then run without it.
        std::lock_guard guard(deviceLock);
        handle = deviceRecord.usbHandle.get();
        in = deviceRecord.entry.inEndpoint;
        out = deviceRecord.entry.outEndpoint;
    }
    if (handle == nullptr) {
        return false;
    }
    LibusbPipe pipe(handle, in, out);
    return bulkOnlyExchange(pipe, apdu, length, response, responseLength);
}
