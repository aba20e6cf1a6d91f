// The module's windows as a host sees them: the shared library loaded into this process signs
// against the real monitor under the virtual key, and the scripted dialog helper answers its windows.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/pkcs11/p11dialog_log.h"
#include "tests/support/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using testing::Contains;

// Gone and reaped: a zombie would still take the signal.
bool reaped(pid_t pid) {
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

class ModuleWindows : public testing::Test {
  protected:
    void SetUp() override {
        vokt::e2e::MonitorOptions options;
        options.keyOptions = {"--auto-confirm", "0"};
        monitor_ = std::make_unique<vokt::e2e::MonitorUnderKey>(options);
        ASSERT_TRUE(monitor_->ready()) << monitor_->error();
        for (const auto& [name, value] : monitor_->clientEnv()) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        ::setenv("VOKT_P11_DIALOG_HELPER", VOKT_DIALOG_SCRIPT_HELPER, 1);
        ::setenv("VOKT_P11_DIALOG_SCRIPT", script().c_str(), 1);
        ::setenv("VOKT_P11_DIALOG_LOG", log().c_str(), 1);

        module_ = ::dlopen(VOKT_P11_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << ::dlerror();
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module_, "C_GetFunctionList"));
        ASSERT_NE(getList, nullptr);
        ASSERT_EQ(getList(&p11_), CKR_OK);
        ASSERT_TRUE(readyToSign());
    }
    // Initialized, logged in, the RSA key found.
    bool readyToSign() {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        if (p11_->C_Initialize(nullptr) != CKR_OK || p11_->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK ||
            p11_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK ||
            p11_->C_Login(session_, CKU_USER, nullptr, 0) != CKR_OK) {
            return false;
        }
        key_ = privateKey("ZORV_VOKT_SIGN_RSA2048_0");
        return key_ != CK_INVALID_HANDLE;
    }
    void TearDown() override {
        if (p11_ != nullptr) {
            p11_->C_Finalize(nullptr);
        }
        if (module_ != nullptr) {
            ::dlclose(module_);
        }
    }

    std::string script() const { return monitor_->tempDir() + "/dialogs.script"; }
    std::string log() const { return monitor_->tempDir() + "/dialogs.log"; }
    std::vector<std::string> logLines() const { return readLines(log()); }

    CK_OBJECT_HANDLE privateKey(const std::string& id) {
        CK_OBJECT_CLASS type = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE match[] = {{CKA_CLASS, &type, sizeof type},
                                {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        if (p11_->C_FindObjectsInit(session_, match, 2) != CKR_OK) {
            return CK_INVALID_HANDLE;
        }
        p11_->C_FindObjects(session_, &found, 1, &count);
        p11_->C_FindObjectsFinal(session_);
        return count == 1 ? found : CK_INVALID_HANDLE;
    }

    // C_SignInit and C_Sign on a thread of their own, as a host that keeps its user interface going.
    std::future<CK_RV> signLater() {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (p11_->C_SignInit(session_, &mechanism, key_) != CKR_OK) {
            return std::async(std::launch::deferred, [] { return CK_RV(CKR_FUNCTION_FAILED); });
        }
        return std::async(std::launch::async, [this] {
            CK_BYTE data[] = "pay 42.00";
            CK_BYTE signature[512];
            CK_ULONG length = sizeof signature;
            return p11_->C_Sign(session_, data, sizeof data - 1, signature, &length);
        });
    }

    std::unique_ptr<vokt::e2e::MonitorUnderKey> monitor_;
    void* module_ = nullptr;
    CK_FUNCTION_LIST_PTR p11_ = nullptr;
    CK_SESSION_HANDLE session_ = 0;
    CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
};

// A wrong PIN, its alert, the right PIN and the confirmation: one helper, gone when C_Sign returns.
TEST_F(ModuleWindows, ASignatureHasOneHelperThatEndsWithIt) {
    std::ofstream(script()) << "pin ok 00000000\npin ok 12345678\n";
    auto sign = signLater();
    ASSERT_EQ(sign.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(sign.get(), CKR_OK);
    const auto log = logLines();
    const auto started = startedHelpers(log);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(reaped(started[0]));
    EXPECT_EQ(std::count(log.begin(), log.end(), "pin shown"), 2);
    EXPECT_THAT(log, Contains(testing::HasSubstr("再输错9次")));
    EXPECT_THAT(log, Contains("confirm closed"));
}

// C_Finalize from another thread while the PIN sheet waits for the user: the sheet goes, C_Sign
// returns, and no helper is left behind. (C_Finalize waits for the flow to give the key back, so a
// sheet left up would hold it for as long as the user is away.)
TEST_F(ModuleWindows, FinalizeWhileThePinSheetIsUpEndsTheSignature) {
    std::ofstream(script()) << "pin wait\n";
    auto sign = signLater();
    ASSERT_TRUE(vokt::e2e::waitFor(
        [&] {
            const auto log = logLines();
            return std::find(log.begin(), log.end(), "pin shown") != log.end();
        },
        10s));
    auto finalize = std::async(std::launch::async, [this] { return p11_->C_Finalize(nullptr); });
    const bool ended = finalize.wait_for(10s) == std::future_status::ready &&
                       sign.wait_for(10s) == std::future_status::ready;
    const auto started = startedHelpers(logLines());
    if (!ended) {
        for (pid_t pid : started) {
            ::kill(pid, SIGKILL);  // so that the test fails instead of hanging
        }
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(finalize.get(), CKR_OK);
    EXPECT_NE(sign.get(), CKR_OK);
    EXPECT_THAT(logLines(), Contains("pin abandoned"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(reaped(started[0]));
}

// A host that finalizes the module from a static destructor, made before the module's first window
// (so that it runs after the module's own static destructors would have): it ends cleanly.
TEST_F(ModuleWindows, FinalizeFromAStaticDestructorAfterASignature) {
    std::ofstream(script()) << "pin ok 12345678\n";
    struct FinalizeAtExit {
        CK_FUNCTION_LIST_PTR p11;
        ~FinalizeAtExit() { p11->C_Finalize(nullptr); }
    };
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static FinalizeAtExit finalize{p11_};
        const bool ready = readyToSign();  // the module starts afresh in a forked child
        auto sign = signLater();
        std::exit(ready && sign.get() == CKR_OK ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
