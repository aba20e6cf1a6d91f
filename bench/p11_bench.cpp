// The PKCS#11 module as a host sees it, each figure beside its anchor in the same run:
//   - C_Sign (SHA256-RSA-PKCS, RSA-2048, the key confirming at once, the scripted dialog helper):
//     CPU of the module (this process) and of the monitor, beside the virtual key's own, and the
//     key's commands per signature (`apdus`, from the virtual key's command log);
//   - the real Qt dialog helper's CPU for one signature's windows (PIN sheet and confirmation
//     window, offscreen), beside one bare Qt Widgets process start in the same iterations;
//   - C_OpenSession, which loads the key's objects;
//   - C_GetSlotList while another program signs in a loop and the app refreshes: how long the
//     monitor takes to answer while the key is busy.
// The monitor and the virtual key run as their own processes (the end-to-end support starts them)
// and the shared library is loaded as hosts load it. CPU figures are counters in ms per iteration;
// read the medians (--benchmark_repetitions is preset with aggregates only).
//
// Under the emulated key most of the monitor's CPU is umockdev's: each usbfs request the monitor's
// libusb makes is a socket conversation with the virtual key's process, where a real machine makes
// one system call. A meter preloaded into the monitor counts those requests and the CPU spent in
// them (`usbfs_calls`, `usbfs_ms`); `host_less_usbfs_ms` is the host's CPU without them.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/usbfs_meter.h"
#include "pkcs11/dialog_helper.h"
#include "tests/support/e2e_support.h"

extern char** environ;

namespace {

// ---- CPU of processes ----------------------------------------------------------------------------

double selfCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Of the children reaped so far.
double childrenCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval& v) {
        return static_cast<double>(v.tv_sec) * 1e3 + static_cast<double>(v.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Time on the CPU of another process's threads, from the scheduler's own count (nanoseconds).
double processCpuMs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    double total = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        double ns = 0;
        if (in >> ns) {
            total += ns / 1e6;
        }
    }
    closedir(dir);
    return total;
}

// The first process whose parent is `parent` and that runs the program `name` (by its file: the
// virtual key's program renames its process).
pid_t childRunning(pid_t parent, const std::string& name) {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return -1;
    }
    pid_t found = -1;
    while (dirent* entry = readdir(dir)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        const std::string proc = "/proc/" + std::to_string(pid);
        std::ifstream in(proc + "/stat");
        std::string line;
        std::getline(in, line);
        const auto close = line.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close == std::string::npos ||
            std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) {
            continue;
        }
        char target[4096];
        const ssize_t length = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
        const std::string program(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        if (program.size() > name.size() &&
            program.compare(program.size() - name.size() - 1, std::string::npos, "/" + name) == 0) {
            found = pid;
            break;
        }
    }
    closedir(dir);
    return found;
}

// ---- the usbfs meter in the monitor ---------------------------------------------------------------

// The counters of the meter preloaded into the monitor, mapped from a file in a private folder.
class UsbfsMeter {
  public:
    UsbfsMeter() : dir_("vokt-bench-meter") {
        path_ = dir_.path() + "/usbfs";
        const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            return;
        }
        void* shared = ftruncate(fd, 4096) == 0 ? mmap(nullptr, sizeof(vokt::bench::UsbfsMeterCounters),
                                                       PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                                                : MAP_FAILED;
        close(fd);
        if (shared != MAP_FAILED) {
            counters_ = static_cast<vokt::bench::UsbfsMeterCounters*>(shared);
        }
    }
    ~UsbfsMeter() {
        if (counters_ != nullptr) {
            munmap(counters_, sizeof(*counters_));
        }
    }
    UsbfsMeter(const UsbfsMeter&) = delete;
    UsbfsMeter& operator=(const UsbfsMeter&) = delete;

    // For the monitor's environment; empty when the counters could not be made.
    std::map<std::string, std::string> env() const {
        if (counters_ == nullptr) {
            return {};
        }
        return {{"LD_PRELOAD", VOKT_USBFS_METER_LIB}, {vokt::bench::kUsbfsMeterVariable, path_}};
    }
    double calls() const { return counters_ ? static_cast<double>(counters_->calls.load()) : 0; }
    double cpuMs() const { return counters_ ? static_cast<double>(counters_->cpuNs.load()) / 1e6 : 0; }

  private:
    vokt::e2e::TempDir dir_;
    std::string path_;
    vokt::bench::UsbfsMeterCounters* counters_ = nullptr;
};

// ---- the module against the monitor and the virtual key ------------------------------------------

// One monitor under the virtual key for the whole run, confirming at once, and the module loaded
// with the scripted helper typing the right PIN.
class ModuleRig {
  public:
    static ModuleRig& instance() {
        static ModuleRig rig;
        return rig;
    }
    bool ready() const { return p11_ != nullptr; }
    CK_FUNCTION_LIST& p11() { return *p11_; }
    pid_t monitor() const { return monitor_; }
    pid_t key() const { return key_; }
    const UsbfsMeter& meter() const { return meter_; }
    // The script starts again from its first line.
    void rewindScript() { unlink((script_ + ".state").c_str()); }
    // How many commands the key has executed so far.
    double commandsExecuted() const {
        std::ifstream in(commandLog_);
        double lines = 0;
        for (std::string line; std::getline(in, line);) {
            lines += line.rfind("cmd ", 0) == 0 ? 1 : 0;
        }
        return lines;
    }

    CK_SESSION_HANDLE openSession() {
        CK_SESSION_HANDLE session = 0;
        return p11_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK ? session
                                                                                                    : 0;
    }

  private:
    ModuleRig() {
        // The virtual key's program puts umockdev's preload behind the meter, for itself and the
        // monitor; it confirms every operation at once and logs every command it executes.
        commandLog_ = logDir_.path() + "/commands.log";
        vokt::e2e::MonitorOptions options;
        options.keyOptions = {"--auto-confirm", "0", "--command-log", commandLog_};
        options.env = meter_.env();
        underKey_ = std::make_unique<vokt::e2e::MonitorUnderKey>(options);
        if (!underKey_->ready()) {
            std::fprintf(stderr, "monitor did not start: %s\n", underKey_->error().c_str());
            underKey_.reset();
            return;
        }
        for (const auto& [name, value] : underKey_->clientEnv()) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        key_ = childRunning(getpid(), "vokt-keysim");
        monitor_ = key_ > 0 ? childRunning(key_, "zaderur_ZORV_VOKT") : -1;
        script_ = underKey_->tempDir() + "/dialogs.script";
        std::ofstream(script_) << "pin ok 12345678\n";
        setenv("VOKT_P11_DIALOG_HELPER", VOKT_DIALOG_SCRIPT_HELPER, 1);
        setenv("VOKT_P11_DIALOG_SCRIPT", script_.c_str(), 1);

        // VOKT_BENCH_P11_MODULE measures another build of the module (another branch's, say) on the
        // same rig.
        const char* other = getenv("VOKT_BENCH_P11_MODULE");
        module_ = dlopen(other != nullptr && *other != '\0' ? other : VOKT_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto getList =
            module_ ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList")) : nullptr;
        CK_FUNCTION_LIST_PTR list = nullptr;
        CK_ULONG count = 1;
        if (getList == nullptr || getList(&list) != CKR_OK || list->C_Initialize(nullptr) != CKR_OK ||
            list->C_GetSlotList(CK_TRUE, &slot_, &count) != CKR_OK || count != 1 || monitor_ <= 0) {
            std::fprintf(stderr, "module not ready (key %d, monitor %d)\n", key_, monitor_);
            return;
        }
        p11_ = list;
    }
    ~ModuleRig() {
        if (p11_ != nullptr) {
            p11_->C_Finalize(nullptr);
        }
        if (module_ != nullptr) {
            dlclose(module_);
        }
    }

    UsbfsMeter meter_;
    vokt::e2e::TempDir logDir_{"vokt-bench-commands"};
    std::string commandLog_;
    std::unique_ptr<vokt::e2e::MonitorUnderKey> underKey_;
    void* module_ = nullptr;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    pid_t key_ = -1;
    pid_t monitor_ = -1;
    std::string script_;
};

// CPU of this process, the monitor, the virtual key and reaped children, over the measured calls.
class CpuCounters {
  public:
    explicit CpuCounters(ModuleRig& rig) : rig_(rig) {}
    // This process's clock is read last at the start and first at the end, so that reading the
    // others' is not counted as the module's.
    void start() {
        at_ = others();
        at_.self = selfCpuMs();
    }
    void stop() {
        const double self = selfCpuMs();
        Sample end = others();
        end.self = self;
        module_ += end.self - at_.self;
        monitor_ += end.monitor - at_.monitor;
        key_ += end.key - at_.key;
        helper_ += end.children - at_.children;
        usbfsCalls_ += end.usbfsCalls - at_.usbfsCalls;
        usbfs_ += end.usbfs - at_.usbfs;
    }
    void report(benchmark::State& state) const {
        auto perIteration = [](double total) {
            return benchmark::Counter(total, benchmark::Counter::kAvgIterations);
        };
        state.counters["module_ms"] = perIteration(module_);
        state.counters["monitor_ms"] = perIteration(monitor_);
        state.counters["host_ms"] = perIteration(module_ + monitor_);
        state.counters["key_ms"] = perIteration(key_);
        state.counters["helper_ms"] = perIteration(helper_);
        state.counters["host_per_key"] = key_ > 0 ? (module_ + monitor_) / key_ : 0;
        state.counters["usbfs_calls"] = perIteration(usbfsCalls_);
        state.counters["usbfs_ms"] = perIteration(usbfs_);
        state.counters["host_less_usbfs_ms"] = perIteration(module_ + monitor_ - usbfs_);
    }

  private:
    struct Sample {
        double self, monitor, key, children, usbfsCalls, usbfs;
    };
    Sample others() const {
        return {0,
                processCpuMs(rig_.monitor()),
                processCpuMs(rig_.key()),
                childrenCpuMs(),
                rig_.meter().calls(),
                rig_.meter().cpuMs()};
    }
    ModuleRig& rig_;
    Sample at_{};
    double module_ = 0, monitor_ = 0, key_ = 0, helper_ = 0, usbfsCalls_ = 0, usbfs_ = 0;
};

CK_OBJECT_HANDLE privateKey(CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, const std::string& id) {
    CK_OBJECT_CLASS type = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &type, sizeof type},
                            {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (p11.C_FindObjectsInit(session, match, 2) != CKR_OK) {
        return CK_INVALID_HANDLE;
    }
    p11.C_FindObjects(session, &found, 1, &count);
    p11.C_FindObjectsFinal(session);
    return count == 1 ? found : CK_INVALID_HANDLE;
}

void CSign_Sha256Rsa2048(benchmark::State& state) {
    ModuleRig& rig = ModuleRig::instance();
    if (!rig.ready()) {
        state.SkipWithError("module rig not ready");
        return;
    }
    CK_FUNCTION_LIST& p11 = rig.p11();
    const CK_SESSION_HANDLE session = rig.openSession();
    const CK_OBJECT_HANDLE key = session != 0 && p11.C_Login(session, CKU_USER, nullptr, 0) == CKR_OK
                                     ? privateKey(p11, session, "ZORV_VOKT_SIGN_RSA2048_0")
                                     : CK_INVALID_HANDLE;
    if (key == CK_INVALID_HANDLE) {
        state.SkipWithError("no session or key");
        p11.C_CloseSession(session);
        return;
    }
    CpuCounters cpu(rig);
    CK_BYTE data[] = "pay 42.00 to 6222 0000 1111 2222";
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    double commands = 0;
    for (auto _ : state) {
        rig.rewindScript();
        state.PauseTiming();
        const double before = rig.commandsExecuted();
        state.ResumeTiming();
        cpu.start();
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        const bool signedIt = p11.C_SignInit(session, &mechanism, key) == CKR_OK &&
                              p11.C_Sign(session, data, sizeof data - 1, signature, &length) == CKR_OK &&
                              length == 256;
        cpu.stop();
        state.PauseTiming();
        commands += rig.commandsExecuted() - before;
        state.ResumeTiming();
        if (!signedIt) {
            state.SkipWithError("C_Sign failed");
            break;
        }
    }
    cpu.report(state);
    // The key's commands per signature (C_SignInit sends none).
    state.counters["apdus"] = benchmark::Counter(commands, benchmark::Counter::kAvgIterations);
    p11.C_CloseSession(session);
}

// Opening the session reads the key's container records, names, public keys and certificates.
void COpenSession(benchmark::State& state) {
    ModuleRig& rig = ModuleRig::instance();
    if (!rig.ready()) {
        state.SkipWithError("module rig not ready");
        return;
    }
    CpuCounters cpu(rig);
    for (auto _ : state) {
        cpu.start();
        const CK_SESSION_HANDLE session = rig.openSession();
        cpu.stop();
        state.PauseTiming();
        const bool closed = session != 0 && rig.p11().C_CloseSession(session) == CKR_OK;
        state.ResumeTiming();
        if (!closed) {
            state.SkipWithError("C_OpenSession failed");
            break;
        }
    }
    cpu.report(state);
}

// ---- the monitor's answers while the key is busy -------------------------------------------------

#if defined(VOKT_P11_LIFE_HOST) && defined(VOKT_APP_REFRESHER)
// Beside the measured calls, each its own process until the benchmark ends: a host signing in a loop
// (each signature a host's whole life: list, read the token, open a session, sign, finalize) and the
// app's refresh in a loop.
class BusyKey {
  public:
    BusyKey() : dir_("vokt-bench-busy") {
        std::string script;
        for (int i = 0; i < 10000; ++i) {
            script += "pin ok 12345678\n";
        }
        std::ofstream(dir_.path() + "/signer.script") << script;
        std::map<std::string, std::string> env{{"VOKT_P11_DIALOG_SCRIPT", dir_.path() + "/signer.script"}};
        signer_ = std::make_unique<vokt::e2e::Process>(
            std::vector<std::string>{VOKT_P11_LIFE_HOST, "hosts", VOKT_P11_MODULE, "10000"}, env,
            dir_.path() + "/signer.out");
        app_ = std::make_unique<vokt::e2e::Process>(std::vector<std::string>{VOKT_APP_REFRESHER, dir_.path()},
                                                    std::map<std::string, std::string>{},
                                                    dir_.path() + "/app.out");
    }
    ~BusyKey() {
        std::ofstream(dir_.path() + "/stop") << "";
        app_->stop();
        signer_->stop();
    }
    BusyKey(const BusyKey&) = delete;
    BusyKey& operator=(const BusyKey&) = delete;

    // Both at work: a signature and a refresh done.
    bool working() {
        return vokt::e2e::waitFor(
            [&] { return signatures() > 0 && occurrences(dir_.path() + "/app.out", "refresh 0") > 0; },
            std::chrono::seconds(60));
    }
    double signatures() const { return occurrences(dir_.path() + "/signer.out", "signed 0"); }
    double refreshes() const { return occurrences(dir_.path() + "/app.out", "refresh 0"); }

  private:
    static double occurrences(const std::string& path, const std::string& text) {
        return static_cast<double>(vokt::e2e::occurrences(vokt::e2e::readFile(path), text));
    }
    vokt::e2e::TempDir dir_;
    std::unique_ptr<vokt::e2e::Process> signer_;
    std::unique_ptr<vokt::e2e::Process> app_;
};

// C_GetSlotList on a bound slot while another program signs in a loop and the app refreshes: the
// key list is the monitor's answer to two exchanges (a handshake and the listing), which wait for
// their turn behind what the monitor is serving. What a bound on the monitor's answers must leave
// room for: the slowest listing (`max_ms`) and the 99th percentile (`p99_ms`), beside the median
// (`p50_ms`); `signatures` and `refreshes` done meanwhile tell that the key was busy.
void CGetSlotList_BesideABusyKey(benchmark::State& state) {
    ModuleRig& rig = ModuleRig::instance();
    if (!rig.ready()) {
        state.SkipWithError("module rig not ready");
        return;
    }
    BusyKey busy;
    if (!busy.working()) {
        state.SkipWithError("the signing host or the app's refresh did not get to work");
        return;
    }
    const double signaturesBefore = busy.signatures();
    const double refreshesBefore = busy.refreshes();
    std::vector<double> ms;
    for (auto _ : state) {
        CK_ULONG count = 0;
        const auto start = std::chrono::steady_clock::now();
        const CK_RV listed = rig.p11().C_GetSlotList(CK_TRUE, nullptr, &count);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (listed != CKR_OK || count != 1) {
            state.SkipWithError("C_GetSlotList failed");
            break;
        }
    }
    if (ms.empty()) {
        return;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.back();
    state.counters["signatures"] = busy.signatures() - signaturesBefore;
    state.counters["refreshes"] = busy.refreshes() - refreshesBefore;
}
BENCHMARK(CGetSlotList_BesideABusyKey)->Unit(benchmark::kMillisecond)->Iterations(1000)->Repetitions(3);
#endif

// ---- the real dialog helper ----------------------------------------------------------------------

#ifdef VOKT_DIALOG_BUNDLE
// CPU of one bare Qt Widgets process start (the anchor); negative when it failed.
double bareQtStartMs() {
    const double before = childrenCpuMs();
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(VOKT_BARE_QT), nullptr};
    int status = 0;
    if (posix_spawn(&pid, VOKT_BARE_QT, nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return childrenCpuMs() - before;
}

// One signature's windows in the real helper: the PIN sheet (typed into, OK) and the confirmation
// window, closed as soon as it is up. Each iteration also starts the bare Qt program (untimed), so
// that the two share the machine's state of the moment.
void QtHelper_SignatureWindows(benchmark::State& state) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("VOKT_P11_DIALOG_TEST_INPUT", "type:12345678,ok", 1);
    p11::HelperDialogs dialogs(VOKT_DIALOG_BUNDLE "/vokt-p11-dialog");
    const p11::ConfirmTexts texts{
        "澄川银行安钥盾",
        "尊敬的客户，请核对安钥盾屏幕中显示的信息是否正确。\r\n•如果正确请点击安钥盾的“确认”按键；\r\n•"
        "如有疑问请点击安钥盾的“取消”按键。",
        "温馨提示：\r\n•您可以通过安钥盾中的“上翻”、“下翻”按键翻页阅读交易信息。"};
    double helper = 0;
    double bare = 0;
    for (auto _ : state) {
        const double before = childrenCpuMs();
        bool shown = false;
        {
            p11::WindowGroup windows(dialogs);
            std::string pin;
            shown = dialogs.askPin(pin) == p11::PinSheetResult::Pin && dialogs.confirmWhile(
                                                                           texts, [] { return 0; }, -1) == 0;
            p11::wipeString(pin);
        }
        helper += childrenCpuMs() - before;
        state.PauseTiming();
        const double start = bareQtStartMs();
        state.ResumeTiming();
        if (!shown || start < 0) {
            state.SkipWithError(shown ? "the bare Qt program failed" : "the helper's windows failed");
            break;
        }
        bare += start;
    }
    unsetenv("VOKT_P11_DIALOG_TEST_INPUT");
    state.counters["helper_ms"] = benchmark::Counter(helper, benchmark::Counter::kAvgIterations);
    state.counters["bare_qt_ms"] = benchmark::Counter(bare, benchmark::Counter::kAvgIterations);
    state.counters["helper_per_bare"] = bare > 0 ? helper / bare : 0;
}

BENCHMARK(QtHelper_SignatureWindows)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
#endif

BENCHMARK(CSign_Sha256Rsa2048)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(COpenSession)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
