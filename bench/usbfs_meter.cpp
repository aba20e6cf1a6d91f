// A meter for the emulated USB device, preloaded into the monitor by p11_bench ahead of umockdev's
// preload library: it counts the usbfs requests (ioctl type 'U') the process makes and the CPU time
// its threads spend inside them. Under umockdev each of these requests is a conversation over a
// socket with the virtual key's process (the request, reads and writes of the caller's memory, the
// answer, and signal masks and a yield around it); on a real machine it is one system call. The
// counters live in the file named by VOKT_USBFS_METER (created by the benchmark, at least one page),
// so the benchmark reads them while the monitor runs. Without that file the meter only passes calls on.
#include "bench/usbfs_meter.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>

namespace {

using IoctlFunction = int (*)(int, unsigned long, void*);

vokt::bench::UsbfsMeterCounters* counters = nullptr;

IoctlFunction nextIoctl() {
    static const auto next = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    return next;
}

std::uint64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

__attribute__((constructor)) void openCounters() {
    const char* path = std::getenv(vokt::bench::kUsbfsMeterVariable);
    if (path == nullptr) {
        return;
    }
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    void* shared =
        ::mmap(nullptr, sizeof(vokt::bench::UsbfsMeterCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (shared != MAP_FAILED) {
        counters = static_cast<vokt::bench::UsbfsMeterCounters*>(shared);
    }
}

}  // namespace

// glibc declares ioctl with a variable argument; every request passes at most one pointer or integer.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const IoctlFunction next = nextIoctl();
    if (counters == nullptr || _IOC_TYPE(request) != 'U') {
        return next(fd, request, arg);
    }
    const std::uint64_t start = threadCpuNs();
    const int result = next(fd, request, arg);
    const int error = errno;
    const std::uint64_t end = threadCpuNs();
    counters->calls.fetch_add(1, std::memory_order_relaxed);
    counters->cpuNs.fetch_add(end - start, std::memory_order_relaxed);
    errno = error;
    return result;
}
