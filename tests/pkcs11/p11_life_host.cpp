// A long-running PKCS#11 host for the end-to-end tests of the module's life in a host: it loads the
// module as hosts do and prints one fact per line ("name value ..."), so the test can follow it.
//
//   p11_life_host busy MODULE DIALOG_LOG
//       Reads the token once, then has a child process of its own sign, whose PIN sheet stays up
//       (the dialog script says "pin wait") while the child holds the key; meanwhile a thread of
//       this host asks for the token information five times, then the slot list and a session.
//       Prints "token <rv> <ms>", "slots <rv> <count> <ms>", "session <rv> <ms>".
//   p11_life_host survive MODULE DIR
//       Signs, then waits for the file DIR/go1 (the test meanwhile kills and restarts the monitor),
//       and for DIR/go2 (the key is pulled and plugged): after each it tries its old session, then
//       finds the key again and signs, without C_Finalize. Prints "round <n>", "old <rv>",
//       "slots <count>", "token <rv>", "signed <rv>".
//   p11_life_host signer MODULE DIR COUNT
//       Opens a session, prints "ready", waits for the file DIR/go, then signs COUNT times in that
//       session. Prints "signed <rv>" for each.
//   p11_life_host lister MODULE DIR
//       Round after round until the file DIR/stop stands: initializes, lists the slots, opens and
//       closes a session on the slot, finalizes. Prints "listed <rv> <count>", "session <rv>",
//       "closed <rv>", "finalized <rv>".
//   p11_life_host hosts MODULE COUNT
//       COUNT times a host's whole life, as a command-line tool's: initializes, lists, reads the
//       token, opens a session, logs in, signs, finalizes. Prints "signed <rv>" for each, the code
//       of the first call that failed.
//   p11_life_host steady MODULE DIR COUNT
//       A long-running host: prints "ready", waits for the file DIR/go (the test releases every
//       host at once with it), then initializes, lists, opens a session, logs in and signs COUNT
//       times, one signature every 2 s. Prints "session <rv> <ms>", then "signed <rv>" for each.
//   p11_life_host watch MODULE DIR
//       A host's start (initialize, the slot list's count, then the list), then for each file
//       DIR/go1, DIR/go2... (until DIR/end) a round: the token information, a session opened and
//       closed, the slot list. Prints "start <count> <ms>", then per round "token <rv> <ms>",
//       "session <rv> <ms>", "listed <count> <ms>".
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

CK_FUNCTION_LIST_PTR p11 = nullptr;

bool load(const char* path) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    auto getList =
        module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    return getList != nullptr && getList(&p11) == CKR_OK;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Waits (bounded) until `done` holds, checking every 50 ms.
template <class F>
bool until(F done, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Whether the file DIR/name stands, waiting for it up to `bound`.
bool awaitFile(const std::string& dir, const std::string& name, std::chrono::seconds bound) {
    return until([&] { return exists(dir + "/" + name); }, bound);
}

CK_ULONG slotCount() {
    CK_ULONG count = 0;
    return p11->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK ? count : 0;
}

CK_OBJECT_HANDLE signingKey(CK_SESSION_HANDLE session) {
    const std::string id = "ZORV_VOKT_SIGN_RSA2048_0";
    CK_OBJECT_CLASS type = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &type, sizeof type},
                            {CKA_ID, const_cast<char*>(id.data()), id.size()}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    if (p11->C_FindObjectsInit(session, match, 2) != CKR_OK) {
        return CK_INVALID_HANDLE;
    }
    p11->C_FindObjects(session, &found, 1, &count);
    p11->C_FindObjectsFinal(session);
    return count == 1 ? found : CK_INVALID_HANDLE;
}

CK_RV sign(CK_SESSION_HANDLE session) {
    const CK_OBJECT_HANDLE key = signingKey(session);
    if (key == CK_INVALID_HANDLE) {
        return CKR_KEY_HANDLE_INVALID;
    }
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_RV rv = p11->C_SignInit(session, &mechanism, key);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_BYTE data[] = "pay 42.00";
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    return p11->C_Sign(session, data, sizeof data - 1, signature, &length);
}

// A new session, logged in; 0 when it cannot be had.
CK_SESSION_HANDLE openSession(CK_RV* rv = nullptr) {
    CK_SESSION_HANDLE session = 0;
    const CK_RV opened = p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != nullptr) {
        *rv = opened;
    }
    if (opened != CKR_OK || p11->C_Login(session, CKU_USER, nullptr, 0) != CKR_OK) {
        return 0;
    }
    return session;
}

int busy(const std::string& dialogLog) {
    if (p11->C_Initialize(nullptr) != CKR_OK || slotCount() != 1) {
        return 2;
    }
    CK_TOKEN_INFO info;
    say("first " + std::to_string(p11->C_GetTokenInfo(1, &info)));
    std::fflush(nullptr);
    const pid_t holder = ::fork();
    if (holder == 0) {
        // Another process: a module of its own, signing; its PIN sheet waits for the user.
        if (p11->C_Initialize(nullptr) != CKR_OK || slotCount() != 1) {
            ::_exit(3);
        }
        const CK_SESSION_HANDLE session = openSession();
        ::_exit(session != 0 && sign(session) == CKR_OK ? 0 : 4);
    }
    const bool held = until(
        [&] {
            std::ifstream in(dialogLog);
            std::stringstream text;
            text << in.rdbuf();
            return text.str().find("pin shown") != std::string::npos;
        },
        std::chrono::seconds(60));
    say(std::string("held ") + (held ? "yes" : "no"));
    std::thread host([] {
        for (int i = 0; i < 5; ++i) {
            CK_TOKEN_INFO token;
            const auto start = Clock::now();
            const CK_RV rv = p11->C_GetTokenInfo(1, &token);
            say("token " + std::to_string(rv) + " " + std::to_string(msSince(start)));
        }
        auto start = Clock::now();
        CK_ULONG count = 0;
        const CK_RV listed = p11->C_GetSlotList(CK_TRUE, nullptr, &count);
        say("slots " + std::to_string(listed) + " " + std::to_string(count) + " " +
            std::to_string(msSince(start)));
        start = Clock::now();
        CK_SESSION_HANDLE session = 0;
        const CK_RV opened = p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        say("session " + std::to_string(opened) + " " + std::to_string(msSince(start)));
    });
    host.join();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    p11->C_Finalize(nullptr);
    return 0;
}

int survive(const std::string& dir) {
    if (p11->C_Initialize(nullptr) != CKR_OK || slotCount() != 1) {
        return 2;
    }
    CK_SESSION_HANDLE session = openSession();
    say("round 0");
    say("signed " + std::to_string(session != 0 ? sign(session) : CKR_SESSION_HANDLE_INVALID));
    for (int round = 1; round <= 2; ++round) {
        if (!awaitFile(dir, "go" + std::to_string(round), std::chrono::seconds(120))) {
            return 5;
        }
        say("round " + std::to_string(round));
        // The session of before: a standard answer, whatever it is.
        say("old " + std::to_string(sign(session)));
        p11->C_CloseSession(session);
        // The key comes back within a bound (the monitor registers a plugged key after a while).
        until([] { return slotCount() == 1; }, std::chrono::seconds(30));
        say("slots " + std::to_string(slotCount()));
        CK_TOKEN_INFO info;
        say("token " + std::to_string(p11->C_GetTokenInfo(1, &info)));
        CK_RV opened = CKR_OK;
        session = openSession(&opened);
        say("session " + std::to_string(opened));
        say("signed " + std::to_string(session != 0 ? sign(session) : CKR_SESSION_HANDLE_INVALID));
    }
    p11->C_Finalize(nullptr);
    return 0;
}

int signer(const std::string& dir, int count) {
    if (p11->C_Initialize(nullptr) != CKR_OK || slotCount() != 1) {
        return 2;
    }
    const CK_SESSION_HANDLE session = openSession();
    if (session == 0) {
        return 3;
    }
    say("ready");
    if (!awaitFile(dir, "go", std::chrono::seconds(120))) {
        return 5;
    }
    for (int i = 0; i < count; ++i) {
        say("signed " + std::to_string(sign(session)));
    }
    p11->C_Finalize(nullptr);
    return 0;
}

int lister(const std::string& dir) {
    const auto end = Clock::now() + std::chrono::minutes(10);
    while (!exists(dir + "/stop") && Clock::now() < end) {
        if (p11->C_Initialize(nullptr) != CKR_OK) {
            return 2;
        }
        CK_ULONG count = 0;
        const CK_RV listed = p11->C_GetSlotList(CK_TRUE, nullptr, &count);
        say("listed " + std::to_string(listed) + " " + std::to_string(count));
        if (listed == CKR_OK && count == 1) {
            CK_SESSION_HANDLE session = 0;
            const CK_RV opened = p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
            say("session " + std::to_string(opened));
            if (opened == CKR_OK) {
                say("closed " + std::to_string(p11->C_CloseSession(session)));
            }
        }
        say("finalized " + std::to_string(p11->C_Finalize(nullptr)));
    }
    return 0;
}

// One host's life; the code of the first call that failed, CKR_OK when it signed.
CK_RV hostLife() {
    CK_RV rv = p11->C_Initialize(nullptr);
    if (rv != CKR_OK) {
        return rv;
    }
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    CK_TOKEN_INFO info;
    CK_SESSION_HANDLE session = 0;
    if ((rv = p11->C_GetSlotList(CK_TRUE, &slot, &count)) == CKR_OK &&
        (rv = count == 1 ? CKR_OK : CKR_TOKEN_NOT_PRESENT) == CKR_OK &&
        (rv = p11->C_GetTokenInfo(slot, &info)) == CKR_OK &&
        (rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session)) == CKR_OK &&
        (rv = p11->C_Login(session, CKU_USER, nullptr, 0)) == CKR_OK) {
        rv = sign(session);
    }
    const CK_RV finalized = p11->C_Finalize(nullptr);
    return rv != CKR_OK ? rv : finalized;
}

int hosts(int count) {
    for (int i = 0; i < count; ++i) {
        say("signed " + std::to_string(hostLife()));
    }
    return 0;
}

int steady(const std::string& dir, int count) {
    say("ready");
    // Polled often, so the hosts start within a few milliseconds of each other.
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (!exists(dir + "/go")) {
        if (Clock::now() > end) {
            return 5;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (p11->C_Initialize(nullptr) != CKR_OK || slotCount() != 1) {
        return 2;
    }
    const auto start = Clock::now();
    CK_RV opened = CKR_OK;
    const CK_SESSION_HANDLE session = openSession(&opened);
    say("session " + std::to_string(session != 0 ? CKR_OK : opened) + " " + std::to_string(msSince(start)));
    if (session == 0) {
        p11->C_Finalize(nullptr);
        return 0;
    }
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::seconds(2);
        say("signed " + std::to_string(sign(session)));
    }
    p11->C_Finalize(nullptr);
    return 0;
}

// Prints "<name> <rv> <ms>" for one timed call.
void timed(const std::string& name, const std::function<CK_RV()>& call) {
    const auto start = Clock::now();
    const CK_RV rv = call();
    say(name + " " + std::to_string(rv) + " " + std::to_string(msSince(start)));
}

int watch(const std::string& dir) {
    if (p11->C_Initialize(nullptr) != CKR_OK) {
        return 2;
    }
    // As hosts list: the count, then the list.
    auto list = [] {
        CK_SLOT_ID slots[4];
        CK_ULONG count = slotCount();
        if (count <= 4) {
            p11->C_GetSlotList(CK_TRUE, slots, &count);
        }
        return count;
    };
    timed("start", list);
    for (int round = 1;; ++round) {
        if (!until([&] { return exists(dir + "/go" + std::to_string(round)) || exists(dir + "/end"); },
                   std::chrono::seconds(120))) {
            return 5;
        }
        if (!exists(dir + "/go" + std::to_string(round))) {
            break;
        }
        CK_TOKEN_INFO info;
        timed("token", [&] { return p11->C_GetTokenInfo(1, &info); });
        timed("session", [] {
            CK_SESSION_HANDLE session = 0;
            const CK_RV rv = p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
            if (rv == CKR_OK) {
                p11->C_CloseSession(session);
            }
            return rv;
        });
        timed("listed", list);
    }
    p11->C_Finalize(nullptr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int arguments = mode == "signer" || mode == "steady" ? 5 : 4;
    if (argc != arguments || !load(argv[2])) {
        std::fprintf(stderr,
                     "usage: p11_life_host busy|survive|lister|watch MODULE DIALOG_LOG|DIR\n"
                     "       p11_life_host signer|steady MODULE DIR COUNT\n"
                     "       p11_life_host hosts MODULE COUNT\n");
        return 1;
    }
    if (mode == "busy") {
        return busy(argv[3]);
    }
    if (mode == "survive") {
        return survive(argv[3]);
    }
    if (mode == "signer") {
        return signer(argv[3], std::atoi(argv[4]));
    }
    if (mode == "lister") {
        return lister(argv[3]);
    }
    if (mode == "hosts") {
        return hosts(std::atoi(argv[3]));
    }
    if (mode == "steady") {
        return steady(argv[3], std::atoi(argv[4]));
    }
    if (mode == "watch") {
        return watch(argv[3]);
    }
    return 1;
}
