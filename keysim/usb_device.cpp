#include "keysim/usb_device.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <umockdev.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "keysim/usb_transfers.h"

namespace keysim {

namespace {

constexpr const char* kRootHubPath = "/devices/pci0000:00/0000:00:14.0/usb1";

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr) {
            g_object_unref(p);
        }
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// A value for a sysfs attribute line of a umockdev record: printable ASCII only.
std::string attributeText(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += (c >= 0x20 && c < 0x7F) ? c : '_';
    }
    return out;
}

template <typename... Args>
std::string format(const char* fmt, Args... args) {
    std::array<char, 64> buf{};
    std::snprintf(buf.data(), buf.size(), fmt, args...);
    return buf.data();
}

// The device node is a regular file under umockdev, which poll() always reports writable, so libusb
// would spin reaping. As a FIFO that is kept full it reports writable only while a page is free:
// one page is freed exactly while a finished URB (or the news of an unplug) waits to be reaped.
class FifoDoorbell {
  public:
    ~FifoDoorbell() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Replaces the node at `path` by a FIFO; 0 or an errno.
    int install(const std::string& path) {
        std::lock_guard lock(mutex_);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return errno;
        }
        if (::mkfifo(path.c_str(), 0666) != 0) {
            return errno;
        }
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            return errno;
        }
        fill();
        applyLocked();
        return 0;
    }

    void set(bool ready) {
        std::lock_guard lock(mutex_);
        ready_ = ready;
        applyLocked();
    }

  private:
    static constexpr std::size_t kPage = 4096;

    static const std::array<std::uint8_t, kPage>& zeros() {
        static const std::array<std::uint8_t, kPage> page{};
        return page;
    }

    // Whole pages, each write atomic (at most PIPE_BUF), until the pipe refuses more.
    void fill() {
        while (::write(fd_, zeros().data(), kPage) == static_cast<ssize_t>(kPage)) {
        }
        full_ = true;
    }

    // One page in or out. readv/writev, because this process runs under umockdev's preload too, whose
    // read() and write() wrappers set the signal mask twice around every call to see whether the
    // descriptor is an emulated device; the FIFO never is.
    ssize_t movePage(bool in) {
        iovec page{in ? sink_.data() : const_cast<std::uint8_t*>(zeros().data()), kPage};
        return in ? ::readv(fd_, &page, 1) : ::writev(fd_, &page, 1);
    }

    // Runs on every completion and every reap, so it uses as few system calls as it can.
    void applyLocked() {
        if (fd_ < 0) {
            return;
        }
        if (ready_ && full_) {
            if (movePage(true) == static_cast<ssize_t>(kPage)) {
                full_ = false;
            }
        } else if (!ready_ && !full_) {
            // Nobody else reads the FIFO: only the page taken out above is missing.
            if (movePage(false) != static_cast<ssize_t>(kPage)) {
                fill();
            }
            full_ = true;
        }
    }

    std::mutex mutex_;
    std::array<std::uint8_t, kPage> sink_{};  // what a page taken out is read into
    int fd_ = -1;
    bool ready_ = false;
    bool full_ = false;
};

}  // namespace

struct UsbKeyDevice::Testbed {
    GPtr<UMockdevTestbed> bed;
    std::string root;

    // The threads umockdev ran our handlers on. They end shortly after the testbed goes away; the
    // target may have left per-thread state there (a crypto library's), freed only as they end.
    std::mutex threadMutex;
    std::set<pid_t> handlerThreads;

    void noteHandlerThread() {
        thread_local const pid_t tid = ::gettid();  // one system call per thread, not per request
        std::lock_guard lock(threadMutex);
        handlerThreads.insert(tid);
    }

    // Bounded: a thread that does not end in time is left alone.
    void awaitHandlerThreads() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (pid_t tid : handlerThreads) {
            const std::string task = "/proc/self/task/" + std::to_string(tid);
            while (::access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
};

// One plug of the key: its device node, its usbfs request handler and its transfers. Kept after
// unplugging, so that hosts still holding the old node get ENODEV instead of silence.
struct UsbKeyDevice::Attachment {
    struct InFlight {
        GPtr<UMockdevIoctlData> urb;
        GPtr<UMockdevIoctlData> buffer;  // null for a zero-length buffer
    };

    Attachment(Testbed& bed, BulkTarget& target, const UsbIdentity& identity)
        : testbed(bed), transfers(target, identity, [this](bool ready) { doorbell.set(ready); }) {}

    Testbed& testbed;
    std::string devnode;
    std::string syspath;
    GPtr<UMockdevIoctlBase> handler;
    FifoDoorbell doorbell;
    UsbTransfers transfers;

    // A URB is named by the connection that submitted it and its address in that process.
    using UrbKey = std::pair<std::uint64_t, std::uint64_t>;
    static std::uint64_t ownerOf(UMockdevIoctlClient* client) {
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(client));
    }

    std::mutex urbMutex;
    std::map<UrbKey, InFlight> inFlight;
    // The last reaped URB stays referenced until the next reap: umockdev writes it back to the host
    // after the reap request has been completed.
    InFlight lastReaped;

    // A host process closed the device file or died: usbfs kills its URBs, and so do we, so that a
    // read it left waiting cannot take the key's answer from the next process.
    static void onClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* a = static_cast<Attachment*>(self);
        const std::uint64_t owner = ownerOf(client);
        const std::vector<std::uint64_t> dropped = a->transfers.forgetOwner(owner);
        std::lock_guard lock(a->urbMutex);
        for (std::uint64_t id : dropped) {
            a->inFlight.erase(UrbKey{owner, id});
        }
    }

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* a = static_cast<Attachment*>(self);
        a->testbed.noteHandlerThread();
        a->handle(client);
        return TRUE;
    }

    static void complete(UMockdevIoctlClient* client, int error) {
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
    }

    // The ioctl's argument memory, `size` bytes at the address the host passed.
    static GPtr<UMockdevIoctlData> argument(UMockdevIoctlClient* client, std::size_t size) {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        return GPtr<UMockdevIoctlData>(umockdev_ioctl_data_resolve(arg, 0, size, nullptr));
    }

    // The ioctl's argument read as a `T`; the memory it came from goes to *memory, for an answer to be
    // written back. False when the host's memory cannot be read.
    template <typename T>
    static bool readArgument(UMockdevIoctlClient* client, T* out, GPtr<UMockdevIoctlData>* memory = nullptr) {
        auto data = argument(client, sizeof(T));
        if (!data || data->data_len < static_cast<gint>(sizeof(T))) {
            return false;
        }
        std::memcpy(out, data->data, sizeof(T));
        if (memory != nullptr) {
            *memory = std::move(data);
        }
        return true;
    }

    void handle(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        unsigned value = 0;
        switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                if (int e = transfers.presence(); e != 0) {
                    return complete(client, e);
                }
                auto data = argument(client, sizeof(std::uint32_t));
                if (!data) {
                    return complete(client, EFAULT);
                }
                const std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                           USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
                std::memcpy(data->data, &caps, sizeof(caps));
                return complete(client, 0);
            }
            case USBDEVFS_GETDRIVER:
                return getDriver(client);
            case USBDEVFS_IOCTL:
                return driverIoctl(client);
            case USBDEVFS_DISCONNECT_CLAIM:
                return disconnectClaim(client);
            case USBDEVFS_SETCONFIGURATION:
                if (!readArgument(client, &value)) {
                    return complete(client, EFAULT);
                }
                return complete(client, transfers.setConfiguration(static_cast<int>(value)));
            case USBDEVFS_CLAIMINTERFACE:
                if (!readArgument(client, &value)) {
                    return complete(client, EFAULT);
                }
                return complete(client, transfers.claimInterface(value));
            case USBDEVFS_RELEASEINTERFACE:
                if (!readArgument(client, &value)) {
                    return complete(client, EFAULT);
                }
                return complete(client, transfers.releaseInterface(value));
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
                if (!readArgument(client, &value)) {
                    return complete(client, EFAULT);
                }
                return complete(client, transfers.endpointReset(value));
            case USBDEVFS_RESET:
                return complete(client, transfers.presence());
            case USBDEVFS_SUBMITURB:
                return complete(client, submit(client));
            case USBDEVFS_REAPURBNDELAY:
                return reap(client);
            case USBDEVFS_DISCARDURB: {
                UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
                std::uint64_t id = 0;
                std::memcpy(&id, arg->data, std::min<std::size_t>(sizeof(id), arg->data_len));
                return complete(client, transfers.discard(id, ownerOf(client)));
            }
            default: {
                const int e = transfers.presence();
                return complete(client, e != 0 ? e : ENOTTY);
            }
        }
    }

    void getDriver(UMockdevIoctlClient* client) {
        usbdevfs_getdriver request{};
        GPtr<UMockdevIoctlData> data;
        if (!readArgument(client, &request, &data)) {
            return complete(client, EFAULT);
        }
        const UsbTransfers::Driver driver = transfers.driver(request.interface);
        if (driver.error != 0) {
            return complete(client, driver.error);
        }
        std::snprintf(request.driver, sizeof(request.driver), "%s", driver.name.c_str());
        std::memcpy(data->data, &request, sizeof(request));
        complete(client, 0);
    }

    // A request for the interface's kernel driver, passed through usbfs.
    void driverIoctl(UMockdevIoctlClient* client) {
        usbdevfs_ioctl command{};
        if (!readArgument(client, &command)) {
            return complete(client, EFAULT);
        }
        const auto interfaceNumber = static_cast<unsigned>(command.ifno);
        switch (static_cast<unsigned long>(command.ioctl_code)) {
            case USBDEVFS_DISCONNECT:
                return complete(client, transfers.disconnectDriver(interfaceNumber));
            case USBDEVFS_CONNECT: {
                bool bound = false;
                if (int e = transfers.connectDriver(interfaceNumber, &bound); e != 0) {
                    return complete(client, e);
                }
                // As the kernel's device_attach(): 1 when a driver took the interface.
                return umockdev_ioctl_client_complete(client, bound ? 1 : 0, 0);
            }
            default: {
                // usb-storage takes no requests of its own.
                const int e = transfers.presence();
                return complete(client, e != 0 ? e : ENOTTY);
            }
        }
    }

    void disconnectClaim(UMockdevIoctlClient* client) {
        usbdevfs_disconnect_claim request{};
        if (!readArgument(client, &request)) {
            return complete(client, EFAULT);
        }
        const std::string_view name(request.driver, strnlen(request.driver, sizeof(request.driver)));
        complete(client, transfers.disconnectAndClaim(request.interface, request.flags, name));
    }

    int submit(UMockdevIoctlClient* client) {
        auto urbData = argument(client, sizeof(usbdevfs_urb));
        if (!urbData || urbData->data_len < static_cast<gint>(sizeof(usbdevfs_urb))) {
            return EFAULT;
        }
        usbdevfs_urb header{};
        std::memcpy(&header, urbData->data, sizeof(header));
        if (header.buffer_length < 0) {
            return EINVAL;
        }
        UrbSubmission urb;
        urb.id = urbData->client_addr;
        urb.owner = ownerOf(client);
        urb.type = static_cast<UrbType>(header.type);
        urb.endpoint = header.endpoint;
        urb.length = static_cast<std::size_t>(header.buffer_length);

        GPtr<UMockdevIoctlData> buffer;
        if (header.buffer_length > 0) {
            buffer.reset(umockdev_ioctl_data_resolve(urbData.get(), offsetof(usbdevfs_urb, buffer),
                                                     static_cast<gsize>(header.buffer_length), nullptr));
            if (!buffer) {
                return EFAULT;
            }
            const bool in = (header.endpoint & 0x80) != 0;
            if (urb.type == UrbType::Control) {
                // The setup packet and, for a transfer to the device, its data.
                urb.data.assign(buffer->data, buffer->data + buffer->data_len);
            } else if (!in) {
                urb.data.assign(buffer->data, buffer->data + buffer->data_len);
            }
        }
        const UrbKey key{urb.owner, urb.id};
        {
            std::lock_guard lock(urbMutex);
            inFlight[key] = InFlight{std::move(urbData), std::move(buffer)};
        }
        const int e = transfers.submit(std::move(urb));
        if (e != 0) {
            std::lock_guard lock(urbMutex);
            inFlight.erase(key);
        }
        return e;
    }

    void reap(UMockdevIoctlClient* client) {
        // Every finished URB is followed by a reap that finds nothing (the host reaps until
        // EAGAIN). Reading the slot costs a round trip to the host, so it is read only when there
        // is something to put in it. Like usbfs, a URB taken here is gone even if the slot is bad.
        UsbTransfers::Reaped r = transfers.reap(ownerOf(client));
        if (r.error != 0) {
            return complete(client, r.error);
        }
        auto slot = argument(client, sizeof(void*));
        std::lock_guard lock(urbMutex);
        auto it = inFlight.find(UrbKey{r.completion.owner, r.completion.id});
        if (it == inFlight.end()) {
            return complete(client, EAGAIN);  // cannot happen: every finished URB was submitted here
        }
        InFlight urb = std::move(it->second);
        inFlight.erase(it);
        if (!slot) {
            return complete(client, EFAULT);
        }

        auto* header = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
        header->status = r.completion.status;
        header->actual_length = static_cast<int>(r.completion.actualLength);
        if (urb.buffer && !r.completion.data.empty()) {
            const std::size_t offset = header->type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
            const std::size_t room = static_cast<std::size_t>(urb.buffer->data_len) - offset;
            std::memcpy(urb.buffer->data + offset, r.completion.data.data(),
                        std::min(room, r.completion.data.size()));
        }
        umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.urb.get());
        lastReaped = std::move(urb);
        complete(client, 0);
    }
};

UsbKeyDevice::UsbKeyDevice(BulkTarget& target, UsbDeviceOptions options)
    : target_(target), options_(std::move(options)), testbed_(std::make_unique<Testbed>()) {
    testbed_->bed.reset(umockdev_testbed_new());
    std::unique_ptr<gchar, GFree> root(umockdev_testbed_get_root_dir(testbed_->bed.get()));
    testbed_->root = root.get();

    // The root hub: libusb finds the key's parent by its sysfs name, and takes the port number from
    // the key's name under it ("1-<port>").
    const std::vector<std::uint8_t> hubDescriptors = {
        0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b, 0x1d, 0x02, 0x00, 0x06, 0x06, 0x03,
        0x02, 0x01, 0x01, 0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00, 0x09, 0x04, 0x00,
        0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c};
    std::string hub = std::string("P: ") + kRootHubPath +
                      "\n"
                      "N: bus/usb/001/001\n"
                      "E: DEVNAME=/dev/bus/usb/001/001\n"
                      "E: DEVTYPE=usb_device\n"
                      "E: DRIVER=usb\n"
                      "E: PRODUCT=1d6b/2/606\n"
                      "E: BUSNUM=001\n"
                      "E: DEVNUM=001\n"
                      "E: SUBSYSTEM=usb\n"
                      "A: idVendor=1d6b\n"
                      "A: idProduct=0002\n"
                      "A: busnum=1\n"
                      "A: devnum=1\n"
                      "A: speed=480\n"
                      "A: bConfigurationValue=1\n"
                      "A: bNumConfigurations=1\n"
                      "A: bDeviceClass=09\n"
                      "A: maxchild=" +
                      std::to_string(std::max<int>(4, options_.port)) +
                      "\n"
                      "A: dev=189:0\n"
                      "H: descriptors=" +
                      hex(hubDescriptors) + "\n";
    GError* raw = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_->bed.get(), hub.c_str(), &raw)) {
        GErrorPtr err(raw);
        throw std::runtime_error(std::string("umockdev refused the root hub: ") + err->message);
    }
}

UsbKeyDevice::~UsbKeyDevice() {
    for (auto& a : attachments_) {
        umockdev_testbed_detach_ioctl(testbed_->bed.get(), a->devnode.c_str(), nullptr);
        g_signal_handlers_disconnect_by_data(a->handler.get(), a.get());
    }
    attachments_.clear();
    auto bed = std::move(testbed_);
    bed->bed.reset();  // removes the testbed's folder and stops its threads
    bed->awaitHandlerThreads();
}

bool UsbKeyDevice::preloadActive() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

std::string UsbKeyDevice::rootDir() const {
    return testbed_->root;
}

bool UsbKeyDevice::plugged() const {
    return plugged_;
}

int UsbKeyDevice::deviceNumber() const {
    return deviceNumber_;
}

bool UsbKeyDevice::plug(std::string* error) {
    auto fail = [&](std::string why) {
        if (error != nullptr) {
            *error = std::move(why);
        }
        return false;
    };
    if (plugged_) {
        return fail("already plugged in");
    }
    // Each plug gets a new device number, as the kernel gives a re-plugged device.
    const int devnum = deviceNumber_ == 0 ? 2 : deviceNumber_ + 1;
    if (devnum > 127) {
        return fail("out of device numbers");
    }
    const auto& id = options_.identity;
    auto a = std::make_unique<Attachment>(*testbed_, target_, id);
    a->transfers.refuseDetach(options_.detachRefused);
    const std::string node = format("bus/usb/001/%03u", static_cast<unsigned>(devnum));
    a->devnode = "/dev/" + node;
    const std::string path = std::string(kRootHubPath) + "/1-" + std::to_string(options_.port);
    a->syspath = "/sys" + path;

    a->handler.reset(umockdev_ioctl_base_new());
    g_signal_connect(a->handler.get(), "handle-ioctl", G_CALLBACK(&Attachment::onIoctl), a.get());
    g_signal_connect(a->handler.get(), "client-vanished", G_CALLBACK(&Attachment::onClientVanished), a.get());
    GError* raw = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_->bed.get(), a->devnode.c_str(), a->handler.get(), &raw)) {
        GErrorPtr err(raw);
        return fail(std::string("cannot attach the usbfs handler: ") + err->message);
    }

    std::vector<std::uint8_t> descriptors = deviceDescriptor(id);
    const auto config = configurationDescriptor(id);
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    const unsigned dn = static_cast<unsigned>(devnum);
    std::string record;
    auto line = [&record](const std::string& text) { record += text + "\n"; };
    line("P: " + path);
    line("N: " + node);
    line("E: DEVNAME=" + a->devnode);
    line("E: DEVTYPE=usb_device");
    line("E: DRIVER=usb");
    line("E: PRODUCT=" + format("%x/%x/100", id.vendorId, id.productId));
    line("E: BUSNUM=001");
    line("E: DEVNUM=" + format("%03u", dn));
    line("E: SUBSYSTEM=usb");
    line("A: idVendor=" + format("%04x", id.vendorId));
    line("A: idProduct=" + format("%04x", id.productId));
    line("A: busnum=1");
    line("A: devnum=" + std::to_string(dn));
    line("A: devpath=" + std::to_string(options_.port));
    line("A: speed=480");
    line("A: bConfigurationValue=1");
    line("A: bNumConfigurations=1");
    line("A: bNumInterfaces= 1");
    line("A: bMaxPacketSize0=64");
    line("A: manufacturer=" + attributeText(id.manufacturer));
    line("A: product=" + attributeText(id.product));
    line("A: serial=" + attributeText(id.serial));
    line("A: dev=189:" + std::to_string(dn - 1));
    line("H: descriptors=" + hex(descriptors));
    if (!umockdev_testbed_add_from_string(testbed_->bed.get(), record.c_str(), &raw)) {
        GErrorPtr err(raw);
        umockdev_testbed_detach_ioctl(testbed_->bed.get(), a->devnode.c_str(), nullptr);
        return fail(std::string("umockdev refused the device: ") + err->message);
    }
    if (int e = a->doorbell.install(testbed_->root + a->devnode); e != 0) {
        // Still usable; hosts would only poll busily.
        std::fprintf(stderr, "keysim: cannot make %s a FIFO: %s\n", a->devnode.c_str(), std::strerror(e));
    }
    deviceNumber_ = devnum;
    plugged_ = true;
    attachments_.push_back(std::move(a));
    return true;
}

bool UsbKeyDevice::unplug() {
    if (!plugged_) {
        return false;
    }
    Attachment& a = *attachments_.back();
    a.transfers.disconnect();
    target_.powerCycle();
    // The event needs the device's properties, so it goes out before the removal.
    umockdev_testbed_uevent(testbed_->bed.get(), a.syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_->bed.get(), a.syspath.c_str());
    plugged_ = false;
    return true;
}

void UsbKeyDevice::retryPendingIn() {
    if (plugged_) {
        attachments_.back()->transfers.retryPendingIn();
    }
}

}  // namespace keysim
