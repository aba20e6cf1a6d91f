// A plain libusb program that plays the host against the emulated key: it knows nothing of umockdev
// and is run as a child of vokt-keysim. Each command prints its findings as "name=value" lines.
//
//   usb_test_client describe VID PID             descriptors, port and device number
//   usb_test_client exchange VID PID APDU-HEX     one bulk-only command exchange; prints the response
//   usb_test_client watch VID PID COUNT SECONDS   hot-plug events, until COUNT were seen
//   usb_test_client pending-in VID PID SECONDS    an IN transfer that nothing answers, and its end
//   usb_test_client raw-reap VID PID              usbfs reaps with a bad slot, beside libusb's handle
//   usb_test_client detach VID PID explicit|auto  takes the interface from its kernel driver, then one
//                                                 exchange (GET CHALLENGE)
#include <errno.h>
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
// Acts as a libusb host against the emulated key and reports what it sees as name=value lines on
// stdout. main picks one command from argv and passes it a libusb context, and each command finds
// the device by vendor and product identifiers through findKey. exchangeOn performs the bulk-only
// command exchange used by exchange and detach, and openClaimed gives a configured handle with
// interface 0 claimed. watch and pendingIn pump libusb events on this thread, with the callbacks
// reporting through the globals hotplugEvents and inDone. rawReap bypasses libusb and talks to the
// usbfs node with ioctls.
constexpr unsigned kTimeoutMs = 30000;

// Prints the failing step and libusb's error name, and returns 1 so callers can return its result
// directly.
int fail(const char* what, int rc) {
    std::printf("error=%s:%s\n", what, libusb_error_name(rc));
    return 1;
}

// Returns the first matching device with a reference of its own taken before the list is freed, so
// it stays valid afterwards; the caller must unref it. A negative count means the list was not
// allocated and is not freed.
libusb_device* findKey(libusb_context* ctx, unsigned vid, unsigned pid) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == vid && d.idProduct == pid) {
            found = libusb_ref_device(list[i]);
            break;
        }
    }
    if (n >= 0) {
        libusb_free_device_list(list, 1);
    }
    return found;
}

// Upper-case hex, two digits per byte.
std::string hex(const unsigned char* p, std::size_t n) {
    std::string s;
    char b[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

// Reads two characters at a time, so "0084000008" becomes 00 84 00 00 08; an odd trailing digit is
// ignored.
Bytes unhex(const char* s) {
    Bytes out;
    for (std::size_t i = 0; s[i] != '\0' && s[i + 1] != '\0'; i += 2) {
        out.push_back(static_cast<unsigned char>(std::strtoul(std::string(s + i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

// Prints the device and configuration descriptors first, then opens, configures and claims
// interface 0 so that it can read the serial number string.
int describe(libusb_context* ctx, unsigned vid, unsigned pid) {
    libusb_device* dev = findKey(ctx, vid, pid);
    if (dev == nullptr) {
        std::printf("found=0\n");
        return 1;
    }
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(dev, &d);
    std::printf("found=1\nbus=%u\nport=%u\naddress=%u\nconfigurations=%u\n", libusb_get_bus_number(dev),
                libusb_get_port_number(dev), libusb_get_device_address(dev), d.bNumConfigurations);
    libusb_device* parent = libusb_get_parent(dev);
    std::printf("parent=%s\n", parent != nullptr ? "1" : "0");
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_config_descriptor(dev, 0, &config); rc != 0) {
        return fail("config", rc);
    }
    std::printf("config_value=%u\ninterfaces=%u\n", config->bConfigurationValue, config->bNumInterfaces);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        // Only the first alternate setting of each interface is described.
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        std::printf("interface=%u class=%02x endpoints=%u\n", alt.bInterfaceNumber, alt.bInterfaceClass,
                    alt.bNumEndpoints);
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            // The low two bits of bmAttributes are the transfer type, 2 meaning bulk.
            std::printf("endpoint=%02x type=%u max_packet=%u\n", alt.endpoint[e].bEndpointAddress,
                        alt.endpoint[e].bmAttributes & 3, alt.endpoint[e].wMaxPacketSize);
        }
    }
    libusb_free_config_descriptor(config);

    libusb_device_handle* h = nullptr;
    if (int rc = libusb_open(dev, &h); rc != 0) {
        return fail("open", rc);
    }
    if (int rc = libusb_set_configuration(h, 1); rc != 0) {
        return fail("set_configuration", rc);
    }
    if (int rc = libusb_claim_interface(h, 0); rc != 0) {
        return fail("claim_interface", rc);
    }
    unsigned char text[128];
    // n is the string's length in bytes, or a negative libusb error, in which case serial is
    // printed empty.
    const int n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text);
    std::printf("serial=%s\n", n > 0 ? std::string(reinterpret_cast<char*>(text), n).c_str() : "");
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_unref_device(dev);
    return 0;
}

// Builds a 31-byte bulk-only command wrapper: signature "USBC", tag 0x11111111, the transfer
// length in its low byte only (so at most 255), and direction flag 0x00 for host-to-device or 0x80
// for device-to-host.
Bytes cbw(bool write, unsigned length) {
    Bytes b = {'U',
               'S',
               'B',
               'C',
               0x11,
               0x11,
               0x11,
               0x11,
               static_cast<unsigned char>(length),
               0,
               0,
               0,
               static_cast<unsigned char>(write ? 0x00 : 0x80),
               0,
               6,
               0xFF,
               static_cast<unsigned char>(write ? 1 : 2),
               0,
               0,
               0x1D,
               0x04};
    b.resize(31, 0);
    return b;
}

// Accepts only 13-byte status wrappers with signature "USBS" and the tag cbw() sets; bytes 9 to 11
// must be zero, while byte 8 and the status in byte 12 are not checked.
bool isCsw(const unsigned char* p, int n) {
    return n == 13 && std::memcmp(p, "USBS", 4) == 0 && std::memcmp(p + 4, "\x11\x11\x11\x11", 4) == 0 &&
           p[9] == 0 && p[10] == 0 && p[11] == 0;
}

// One bulk-only command exchange on a handle whose interface is claimed; prints the response.
int exchangeOn(libusb_device_handle* h, Bytes apdu) {
    auto out = [&](Bytes b) {
        int done = 0;
        return libusb_bulk_transfer(h, 0x02, b.data(), static_cast<int>(b.size()), &done, kTimeoutMs);
    };
    unsigned char in[1026];
    int got = 0;
    auto input = [&] { return libusb_bulk_transfer(h, 0x81, in, sizeof in, &got, kTimeoutMs); };

    if (int rc = out(cbw(true, static_cast<unsigned>(apdu.size()))); rc != 0) {
        return fail("out_cbw", rc);
    }
    if (int rc = out(apdu); rc != 0) {
        return fail("out_apdu", rc);
    }
    if (int rc = input(); rc != 0 || !isCsw(in, got)) {
        return fail("in_csw", rc);
    }
    int rounds = 0;
    do {
        ++rounds;
        if (int rc = out(cbw(false, 255)); rc != 0) {
            return fail("out_read_cbw", rc);
        }
        if (int rc = input(); rc != 0) {
            return fail("in_response", rc);
        }
    } while (isCsw(in, got) && rounds < 100);
    std::printf("response=%s\nread_rounds=%d\n", hex(in, static_cast<std::size_t>(got)).c_str(), rounds);
    unsigned char tail[256];
    int tailGot = 0;
    // tail has its own buffer so the printed response in in stays as it was.
    if (int rc = libusb_bulk_transfer(h, 0x81, tail, sizeof tail, &tailGot, kTimeoutMs); rc != 0) {
        return fail("in_final_csw", rc);
    }
    std::printf("final_csw=%s\n", hex(tail, static_cast<std::size_t>(tailGot)).c_str());
    return 0;
}

// The key opened, configured and its interface claimed; null, after saying why, when it cannot be.
libusb_device_handle* openClaimed(libusb_context* ctx, unsigned vid, unsigned pid) {
    libusb_device* dev = findKey(ctx, vid, pid);
    if (dev == nullptr) {
        std::printf("found=0\n");
        return nullptr;
    }
    libusb_device_handle* h = nullptr;
    const int opened = libusb_open(dev, &h);
    libusb_unref_device(dev);  // an open handle holds its own reference
    if (opened != 0) {
        fail("open", opened);
        return nullptr;
    }
    libusb_set_configuration(h, 1);
    if (int rc = libusb_claim_interface(h, 0); rc != 0) {
        fail("claim_interface", rc);
        libusb_close(h);
        return nullptr;
    }
    return h;
}

int exchange(libusb_context* ctx, unsigned vid, unsigned pid, const Bytes& apdu) {
    libusb_device_handle* h = openClaimed(ctx, vid, pid);
    if (h == nullptr) {
        return 1;
    }
    const int code = exchangeOn(h, apdu);
    libusb_release_interface(h, 0);
    libusb_close(h);
    return code;
}

// A libusb result as a name, or the number it counts.
std::string result(int rc) {
    return rc >= 0 ? std::to_string(rc) : libusb_error_name(rc);
}

// Takes interface 0 from a kernel driver the way libusb hosts do: "explicit" asks and detaches
// before configuring and claiming; "auto" has libusb detach while claiming and re-attach on release.
int detach(libusb_context* ctx, unsigned vid, unsigned pid, const std::string& how) {
    libusb_device* dev = findKey(ctx, vid, pid);
    if (dev == nullptr) {
        std::printf("found=0\n");
        return 1;
    }
    libusb_config_descriptor* config = nullptr;
    if (int rc = libusb_get_config_descriptor(dev, 0, &config); rc != 0) {
        return fail("config", rc);
    }
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    std::printf("interface=%02x/%02x/%02x\n", alt.bInterfaceClass, alt.bInterfaceSubClass,
                alt.bInterfaceProtocol);
    libusb_free_config_descriptor(config);
    libusb_device_handle* h = nullptr;
    if (int rc = libusb_open(dev, &h); rc != 0) {
        return fail("open", rc);
    }
    std::printf("driver_active=%s\n", result(libusb_kernel_driver_active(h, 0)).c_str());
    if (how == "auto") {
        std::printf("auto_detach=%s\n", result(libusb_set_auto_detach_kernel_driver(h, 1)).c_str());
    } else {
        std::printf("configure_first=%s\n", result(libusb_set_configuration(h, 1)).c_str());
        std::printf("detach=%s\n", result(libusb_detach_kernel_driver(h, 0)).c_str());
        std::printf("configure=%s\n", result(libusb_set_configuration(h, 1)).c_str());
    }
    const int claimed = libusb_claim_interface(h, 0);
    std::printf("claim=%s\n", result(claimed).c_str());
    if (claimed == 0) {
        std::printf("driver_while_claimed=%s\n", result(libusb_kernel_driver_active(h, 0)).c_str());
        exchangeOn(h, {0x00, 0x84, 0x00, 0x00, 0x08});
        std::printf("release=%s\n", result(libusb_release_interface(h, 0)).c_str());
    }
    std::printf("driver_at_end=%s\n", result(libusb_kernel_driver_active(h, 0)).c_str());
    libusb_close(h);
    libusb_unref_device(dev);
    return 0;
}

// Counted by onHotplug, which libusb calls from inside the event handling in watch on this same
// thread.
int hotplugEvents = 0;

// Returning 0 keeps the callback registered for further events.
int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void*) {
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        std::printf("arrived port=%u address=%u\n", libusb_get_port_number(dev),
                    libusb_get_device_address(dev));
    } else {
        std::printf("left address=%u\n", libusb_get_device_address(dev));
    }
    // stdout is a pipe, so each event is flushed at once for the test reading it as it happens.
    std::fflush(stdout);
    ++hotplugEvents;
    return 0;
}

// Only the given vendor and product are reported. Without LIBUSB_HOTPLUG_ENUMERATE in the flags,
// devices already present produce no arrival event. "watching" is printed only after registration
// succeeds, and the exit code is 0 only when count events were seen before the deadline.
int watch(libusb_context* ctx, unsigned vid, unsigned pid, int count, int seconds) {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        std::printf("error=no hotplug\n");
        return 1;
    }
    libusb_hotplug_callback_handle handle = 0;
    const auto events = static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    if (int rc = libusb_hotplug_register_callback(ctx, events, LIBUSB_HOTPLUG_NO_FLAGS, static_cast<int>(vid),
                                                  static_cast<int>(pid), LIBUSB_HOTPLUG_MATCH_ANY, onHotplug,
                                                  nullptr, &handle);
        rc != 0) {
        return fail("hotplug_register", rc);
    }
    std::printf("watching\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Events are handled in 200 ms slices so that the count and the deadline are rechecked
    // regularly.
    while (hotplugEvents < count && std::chrono::steady_clock::now() < deadline) {
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    libusb_hotplug_deregister_callback(ctx, handle);
    return hotplugEvents >= count ? 0 : 1;
}

bool inDone = false;

// names follows libusb's transfer status order, from COMPLETED up to OVERFLOW; any higher status
// prints "?".
void LIBUSB_CALL onIn(libusb_transfer* t) {
    static const char* names[] = {"COMPLETED", "ERROR",     "TIMED_OUT", "CANCELLED",
                                  "STALL",     "NO_DEVICE", "OVERFLOW"};
    std::printf("in_status=%s\n", t->status <= LIBUSB_TRANSFER_OVERFLOW ? names[t->status] : "?");
    inDone = true;
}

// Submits one asynchronous IN transfer with no command before it, so the key has nothing to answer
// and the transfer stays pending until something ends it. "waiting" is printed once it is
// submitted. After it ends, a synchronous 31-byte OUT transfer with a 1 s timeout shows what the
// handle now reports.
int pendingIn(libusb_context* ctx, unsigned vid, unsigned pid, int seconds) {
    libusb_device_handle* h = openClaimed(ctx, vid, pid);
    if (h == nullptr) {
        return 1;
    }
    unsigned char buf[1026];
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, buf, sizeof buf, onIn, nullptr, kTimeoutMs);
    if (int rc = libusb_submit_transfer(t); rc != 0) {
        return fail("submit", rc);
    }
    std::printf("waiting\n");
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!inDone && std::chrono::steady_clock::now() < deadline) {
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    // The transfer never ended within the allotted seconds.
    if (!inDone) {
        std::printf("in_status=PENDING\n");
        return 1;
    }
    unsigned char b[31] = {};
    int done = 0;
    const int rc = libusb_bulk_transfer(h, 0x02, b, sizeof b, &done, 1000);
    std::printf("after=%s\n", libusb_error_name(rc));
    libusb_free_transfer(t);
    libusb_close(h);
    return 0;
}

// What usbfs answers a reap whose slot pointer is bad: with nothing finished, EAGAIN (the slot is
// never touched); with a finished URB, EFAULT, and that URB is gone.
int rawReap(libusb_context* ctx, unsigned vid, unsigned pid) {
    libusb_device* dev = findKey(ctx, vid, pid);
    if (dev == nullptr) {
        std::printf("found=0\n");
        return 1;
    }
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(dev),
                  libusb_get_device_address(dev));
    libusb_unref_device(dev);
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("error=open:%d\n", errno);
        return 1;
    }
    auto reapErrno = [fd](void* slot) { return ::ioctl(fd, USBDEVFS_REAPURBNDELAY, slot) == 0 ? 0 : errno; };
    unsigned interface = 0;
    ::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface);
    std::printf("idle_bad_slot=%d\n", reapErrno(nullptr));

    unsigned char cbw[31] = {'U', 'S', 'B', 'C'};
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = 0x02;
    urb.buffer = cbw;
    urb.buffer_length = sizeof cbw;
    const int submitted = ::ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0 ? 0 : errno;
    std::printf("submit=%d\n", submitted);
    std::printf("finished_bad_slot=%d\n", reapErrno(nullptr));
    void* reaped = nullptr;
    std::printf("after=%d\n", reapErrno(&reaped));
    ::close(fd);
    return 0;
}

}  // namespace

// Every command needs a command name, vendor and product identifiers; fewer arguments give the
// usage message and exit code 2.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s describe|exchange|watch|pending-in|raw-reap|detach VID PID [...]\n",
                     argv[0]);
        return 2;
    }
    const std::string cmd = argv[1];
    // Base 0 lets the identifiers be given in hex with a 0x prefix, or in decimal.
    const unsigned vid = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0));
    const unsigned pid = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0));
    libusb_context* ctx = nullptr;
    if (int rc = libusb_init(&ctx); rc != 0) {
        return fail("init", rc);
    }
    // Stays 2 for an unknown command or one given too few arguments.
    int code = 2;
    if (cmd == "describe") {
        code = describe(ctx, vid, pid);
    } else if (cmd == "exchange" && argc >= 5) {
        code = exchange(ctx, vid, pid, unhex(argv[4]));
    } else if (cmd == "watch" && argc >= 6) {
        code = watch(ctx, vid, pid, std::atoi(argv[4]), std::atoi(argv[5]));
    } else if (cmd == "pending-in" && argc >= 5) {
        code = pendingIn(ctx, vid, pid, std::atoi(argv[4]));
    } else if (cmd == "raw-reap") {
        code = rawReap(ctx, vid, pid);
    } else if (cmd == "detach" && argc >= 5) {
        code = detach(ctx, vid, pid, argv[4]);
    }
    // Flushed before libusb_exit so that every printed line reaches the pipe even if shutting down
    // libusb fails.
    std::fflush(stdout);
    libusb_exit(ctx);
    return code;
}
