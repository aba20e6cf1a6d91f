// A key-access client for the end-to-end tests: one process that runs complete key operations through
// the key-device facade, each under the key lock, the way the app and the PKCS#11 module do.
//
// One operation: take the lock; list the keys and open the first; read the serial number and a
// certificate; verify the PIN; sign on the key and poll until the key has been confirmed; check the
// signature against the certificate's public key (OpenSSL); close the key; give the lock back.
// Even operations sign with the RSA-2048 key (SHA-256), odd ones with the SM2 key (SM3).
//
// It reports one line per operation on stdout:
//   op <n> ok handle=<h> lock-ms=<ms> start=<ms> end=<ms>
//   op <n> fail stage=<stage> code=<code> handle=<h> start=<ms> end=<ms>
// (times on CLOCK_MONOTONIC, comparable between processes), and for the fault tests
//   repeating <stage>    holding <stage>    waiting confirm
// and at the end "done ok=<n> failed=<n>".
//
// With --keep-open the key session stays open from one operation to the next, as a long-running app
// keeps it: the next open finds the process's live channel and goes on with it when it still answers.
//
// Exit status: 0 when the run ended as asked; 1 when an operation failed without --tolerant; 2 for a
// usage error; 3 when the lock was not obtained within --lock-bound; 4 for a signature that does not
// verify or a certificate that does not parse (never tolerated); 5 when --max-seconds passed.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytearray.h"
#include "keyaccess/keydevice.h"
#include "keyaccess/keylock.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLockBound = 3;
constexpr int kExitBadData = 4;
constexpr int kExitRunBound = 5;

constexpr int kRsaKeyNumber = 1;  // the RSA-2048 signing key of the standard containers
constexpr int kSm2KeyNumber = 4;  // the SM2 signing key

struct Options {
    int id = 0;
    int ops = 1;  // 0: until the stop file appears
    std::string stopFile;
    int maxSeconds = 120;
    std::string marks;
    int lockBoundMs = 0;  // 0: wait as long as it takes
    int pollMs = 20;
    int confirmBoundMs = 30000;
    bool tolerant = false;
    bool keepOpen = false;  // keep the key session from one operation to the next
    std::string hold;
    std::string repeat;
    std::string pin = "12345678";
    int pauseMs = 0;  // between operations, without the lock
};

long long monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::mutex outputMutex;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    std::lock_guard lock(outputMutex);
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Ends the process with a code when a deadline passes: the lock take and the whole run are bounded
// here, so a test never waits on a client that cannot finish.
class Watchdog {
  public:
    Watchdog() : thread_([this] { run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void arm(int slot, milliseconds after, int exitCode, std::string what) {
        std::lock_guard lock(mutex_);
        slots_[slot] = Slot{Clock::now() + after, exitCode, std::move(what)};
        wake_.notify_all();
    }
    void disarm(int slot) {
        std::lock_guard lock(mutex_);
        slots_[slot].reset();
    }

  private:
    struct Slot {
        Clock::time_point deadline;
        int exitCode;
        std::string what;
    };
    void run() {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            for (auto& slot : slots_) {
                if (slot && Clock::now() >= slot->deadline) {
                    say("watchdog %s", slot->what.c_str());
                    std::_Exit(slot->exitCode);
                }
            }
            wake_.wait_for(lock, milliseconds(20));
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Slot> slots_[2];
    bool quit_ = false;
    std::thread thread_;
};

constexpr int kRunSlot = 0;
constexpr int kLockSlot = 1;

// ---- OpenSSL checks ------------------------------------------------------------------------------

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EcSigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> certificateKey(const ByteArray& der) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.length())));
    if (!cert || p != der.data() + der.length()) {
        return nullptr;
    }
    return std::unique_ptr<EVP_PKEY, PkeyFree>(X509_get_pubkey(cert.get()));
}

// RSA: PKCS#1 v1.5 with SHA-256, the key giving the signature least significant byte first.
// SM2: r || s (32 bytes each) over SM3 with the default identity.
bool signatureVerifies(EVP_PKEY* key, bool sm2, const ByteArray& data, const ByteArray& signature) {
    std::vector<unsigned char> sig(signature.data(), signature.data() + signature.length());
    const EVP_MD* md = EVP_sha256();
    if (sm2) {
        if (sig.size() != 64) {
            return false;
        }
        std::unique_ptr<ECDSA_SIG, EcSigFree> rs(ECDSA_SIG_new());
        BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
        BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
        if (!rs || r == nullptr || s == nullptr || ECDSA_SIG_set0(rs.get(), r, s) != 1) {
            BN_free(r);
            BN_free(s);
            return false;
        }
        unsigned char* der = nullptr;
        const int length = i2d_ECDSA_SIG(rs.get(), &der);
        if (length <= 0) {
            return false;
        }
        sig.assign(der, der + length);
        OPENSSL_free(der);
        md = EVP_sm3();
    } else {
        std::reverse(sig.begin(), sig.end());
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) {
        return false;
    }
    if (sm2 && EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.length()) == 1;
}

// ---- one operation -------------------------------------------------------------------------------

class Marks {
  public:
    explicit Marks(const std::string& path) {
        if (!path.empty()) {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        }
    }
    ~Marks() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;
    bool ok(const std::string& path) const { return path.empty() || fd_ >= 0; }
    // One write per line on an O_APPEND descriptor, in the key's command log.
    void mark(const char* what, int client, int op) const {
        if (fd_ < 0) {
            return;
        }
        char line[96];
        const int n = std::snprintf(line, sizeof line, "%s %d %d %d\n", what, client, op, ::getpid());
        if (::write(fd_, line, static_cast<std::size_t>(n)) != n) {
            say("cannot write a mark: %s", std::strerror(errno));
        }
    }

  private:
    int fd_ = -1;
};

struct Outcome {
    bool ok = false;
    std::string stage;
    std::string code;
    std::int64_t handle = -1;
};

std::string hexCode(KeyErrorCode code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04llX", static_cast<unsigned long long>(code));
    return text;
}

class Client {
  public:
    Client(const Options& options, Watchdog& watchdog, const Marks& marks, int lock)
        : o_(options), watchdog_(watchdog), marks_(marks), lock_(lock) {}

    // Runs operation n; a signature or certificate that is wrong ends the process.
    Outcome operation(int n, long long& lockMs) {
        const bool first = n == 0;
        const long long before = monotonicMs();
        if (o_.lockBoundMs > 0) {
            watchdog_.arm(kLockSlot, milliseconds(o_.lockBoundMs), kExitLockBound, "lock not obtained");
        }
        LockGuard guard(lock_);
        watchdog_.disarm(kLockSlot);
        lockMs = monotonicMs() - before;
        if (!guard.held()) {
            return fail("lock", "not-taken");
        }
        marks_.mark("begin", o_.id, n);
        Outcome outcome = steps(n, first);
        if (!o_.keepOpen || !outcome.ok) {
            close();
        }
        marks_.mark("end", o_.id, n);
        return outcome;
    }

    void close() {
        device_.closeKey();
        device_.resetSession();
    }

  private:
    Outcome fail(const std::string& stage, const std::string& code) {
        Outcome o;
        o.stage = stage;
        o.code = code;
        o.handle = handle_;
        return o;
    }
    Outcome fail(const std::string& stage, KeyErrorCode code) { return fail(stage, hexCode(code)); }

    void holdIf(bool first, const char* stage) {
        if (first && o_.hold == stage) {
            say("holding %s", stage);
            for (;;) {
                std::this_thread::sleep_for(milliseconds(1000));  // until killed or the watchdog ends it
            }
        }
    }

    Outcome steps(int n, bool first) {
        handle_ = -1;
        holdIf(first, "lock");
        ByteArray names;
        int count = 0;
        if (!VOKTKeyDevice::enumerateKeys(names, count)) {
            return fail("list", "list-failed");
        }
        if (count < 1) {
            return fail("list", "no-key");
        }
        if (KeyErrorCode r = device_.openKeyPath(names, handle_); r != RESULT_OK) {
            return fail("open", r);
        }
        holdIf(first, "open");
        std::string serial;
        if (KeyErrorCode r = device_.getSerialNumber(serial); r != RESULT_OK) {
            return fail("serial", r);
        }
        if (serial.size() != 16) {
            say("serial number of %zu bytes", serial.size());
            std::exit(kExitBadData);
        }
        const bool sm2 = n % 2 == 1;
        const int keyNumber = sm2 ? kSm2KeyNumber : kRsaKeyNumber;
        ByteArray certificate;
        const bool repeatCert = first && o_.repeat == "cert";
        if (repeatCert) {
            say("repeating cert");
        }
        KeyErrorCode r = RESULT_OK;
        do {
            r = device_.getCertificate(keyNumber, certificate);
        } while (repeatCert && r == RESULT_OK);
        if (r != RESULT_OK) {
            return fail("cert", r);
        }
        auto publicKey = certificateKey(certificate);
        if (!publicKey) {
            say("op %d: the certificate of key %d does not parse", n, keyNumber);
            std::exit(kExitBadData);
        }
        const bool repeatPin = first && o_.repeat == "pin";
        if (repeatPin) {
            say("repeating pin");
        }
        do {
            r = device_.verifyPin(o_.pin);
        } while (repeatPin && r == RESULT_OK);
        if (r != RESULT_OK) {
            return fail("pin", r);
        }
        holdIf(first, "pin");

        char text[96];
        std::snprintf(text, sizeof text, "client %d operation %d process %d at %lld", o_.id, n, ::getpid(),
                      monotonicMs());
        ByteArray data(text);
        if (r = device_.signOnKey(data, keyNumber, sm2 ? kHashSm3 : kHashSha256); r != RESULT_OK) {
            return fail("sign", r);
        }
        ByteArray signature;
        const auto deadline = Clock::now() + milliseconds(o_.confirmBoundMs);
        bool announced = false;
        for (;;) {
            r = device_.getConfirmState(signature);
            if (r == RESULT_OK) {
                break;
            }
            if (r != RESULT_WAIT_CONFIRM) {
                return fail("confirm", r);
            }
            if (!announced) {
                announced = true;
                say("waiting confirm");
                holdIf(first, "confirm");
            }
            if (Clock::now() >= deadline) {
                return fail("confirm", "client-bound");
            }
            std::this_thread::sleep_for(milliseconds(o_.pollMs));
        }
        if (!signatureVerifies(publicKey.get(), sm2, data, signature)) {
            say("op %d: the %s signature (%u bytes) does not verify", n, sm2 ? "SM2" : "RSA",
                signature.length());
            std::exit(kExitBadData);
        }
        Outcome ok;
        ok.ok = true;
        ok.handle = handle_;
        return ok;
    }

    const Options& o_;
    Watchdog& watchdog_;
    const Marks& marks_;
    int lock_;
    VOKTKeyDevice device_;
    std::int64_t handle_ = -1;
};

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "vokt_e2e_key_client: %s\n"
                 "usage: vokt_e2e_key_client [--id N] [--ops N] [--stop-file PATH] [--max-seconds S]\n"
                 "       [--marks FILE] [--lock-bound MS] [--poll-ms MS]\n"
                 "       [--confirm-bound MS] [--tolerant] [--keep-open] [--hold STAGE] [--repeat cert|pin]\n"
                 "       [--pin PIN] [--pause-ms MS]\n"
                 "  --ops 0 runs until the stop file exists. --hold STAGE (lock, open, pin, confirm)\n"
                 "  stops the first operation after that stage, holding the lock, until killed.\n",
                 why.c_str());
    std::exit(kExitUsage);
}

long number(const std::string& option, const char* text) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 0);
    if (errno != 0 || *end != '\0' || v < 0) {
        usage("bad value for " + option);
    }
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tolerant") {
            o.tolerant = true;
            continue;
        }
        if (a == "--keep-open") {
            o.keepOpen = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage("missing value or unknown option: " + a);
        }
        const char* v = argv[++i];
        if (a == "--id") {
            o.id = static_cast<int>(number(a, v));
        } else if (a == "--ops") {
            o.ops = static_cast<int>(number(a, v));
        } else if (a == "--stop-file") {
            o.stopFile = v;
        } else if (a == "--max-seconds") {
            o.maxSeconds = static_cast<int>(number(a, v));
        } else if (a == "--marks") {
            o.marks = v;
        } else if (a == "--lock-bound") {
            o.lockBoundMs = static_cast<int>(number(a, v));
        } else if (a == "--poll-ms") {
            o.pollMs = static_cast<int>(number(a, v));
        } else if (a == "--confirm-bound") {
            o.confirmBoundMs = static_cast<int>(number(a, v));
        } else if (a == "--hold") {
            o.hold = v;
        } else if (a == "--repeat") {
            o.repeat = v;
        } else if (a == "--pin") {
            o.pin = v;
        } else if (a == "--pause-ms") {
            o.pauseMs = static_cast<int>(number(a, v));
        } else {
            usage("unknown option: " + a);
        }
    }
    if (o.ops == 0 && o.stopFile.empty()) {
        usage("--ops 0 needs --stop-file");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    Watchdog watchdog;
    watchdog.arm(kRunSlot, std::chrono::seconds(o.maxSeconds), kExitRunBound, "run bound passed");

    Marks marks(o.marks);
    if (!marks.ok(o.marks)) {
        usage("cannot open " + o.marks);
    }
    int lock = -1;
    Lock_Initialize(lock);
    Client client(o, watchdog, marks, lock);
    int ok = 0;
    int failed = 0;
    for (int n = 0; o.ops == 0 ? !fileExists(o.stopFile) : n < o.ops; ++n) {
        long long lockMs = 0;
        const long long start = monotonicMs();
        const Outcome outcome = client.operation(n, lockMs);
        const long long end = monotonicMs();
        if (outcome.ok) {
            ++ok;
            say("op %d ok handle=%lld lock-ms=%lld start=%lld end=%lld", n,
                static_cast<long long>(outcome.handle), lockMs, start, end);
        } else {
            ++failed;
            say("op %d fail stage=%s code=%s handle=%lld start=%lld end=%lld", n, outcome.stage.c_str(),
                outcome.code.c_str(), static_cast<long long>(outcome.handle), start, end);
            if (!o.tolerant) {
                say("done ok=%d failed=%d", ok, failed);
                return kExitFailed;
            }
        }
        if (o.pauseMs > 0) {
            std::this_thread::sleep_for(milliseconds(o.pauseMs));
        }
    }
    if (o.keepOpen) {
        LockGuard guard(lock);
        client.close();
    }
    say("done ok=%d failed=%d", ok, failed);
    return 0;
}
