// The module's code in this process against the virtual key behind a fake monitor, with scripted
// windows in place of the dialog helper. OpenSSL (test-only) checks certificates and signatures.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keyaccess/devicesession.h"
#include "keyaccess/securechannel.h"
#include "keysim/virtual_key.h"
#include "pkcs11/cryptoki.h"
#include "pkcs11/dialogs.h"
#include "pkcs11/keyaccess.h"
#include "tests/keyaccess/channel_fake_monitor.h"
#include "tests/support/openssl_checks.h"

namespace p11_test {

using namespace vokt::openssl_checks;
using channel_test::FakeMonitor;
using channel_test::text;

// The one reader name the fake monitor lists by default, as listed_ starts with it; setListed
// replaces it.
inline const std::string kEntry = "3VOKT ZORV UKEY 02";
inline const std::string kPin = "12345678";

// A CK_ULONG attribute value as the module writes it.
inline Bytes ulongBytes(CK_ULONG value) {
    // The value's own bytes in host order and width, e.g. 1 gives 01 00 00 00 00 00 00 00 where
    // CK_ULONG is 8 bytes, little-endian.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    return Bytes(p, p + sizeof value);
}

// a is taken by value, so the caller's bytes stay as they were and the result is a fresh copy with
// b appended.
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Windows that answer from a script and record what they were asked to show.
class ScriptedDialogs : public p11::Dialogs {
  public:
    // Shared by the test and the dialogs through a shared_ptr; every field is read and written
    // under mutex, and changed is signalled on it.
    struct Script {
        std::mutex mutex;
        // One entry is taken from the front per PIN sheet.
        std::deque<std::optional<std::string>> pins;  // nothing = the user cancels
        std::vector<std::string> alerts;
        int pinSheets = 0;
        int confirmWindows = 0;
        p11::ConfirmTexts lastTexts;
        bool confirmFails = false;
        // Runs beside the confirmation window's worker (a button pressed on the key).
        std::function<void()> whileConfirming;
        // The PIN sheet stays up (the user taking their time) until this is cleared or the windows
        // are cancelled; `changed` tells of both, and of each sheet shown.
        bool holdPinSheet = false;
        bool pinSheetUp = false;
        bool cancelled = false;
        std::condition_variable changed;
        // The PIN sheet throws instead of answering.
        bool pinSheetThrows = false;
    };

    explicit ScriptedDialogs(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    // The checks run in a fixed order: cancelled gives Failed, then pinSheetThrows throws, then an
    // empty queue or a nothing entry gives Cancelled. For example, pins {"1234", nothing} answer
    // Pin "1234", then Cancelled, then Cancelled again once the queue is empty.
    p11::PinSheetResult askPin(std::string& pin) override {
        std::unique_lock<std::mutex> hold(script_->mutex);
        ++script_->pinSheets;
        script_->pinSheetUp = true;
        // Notified before waiting, so a test waiting on changed sees pinSheetUp while the sheet is
        // held.
        script_->changed.notify_all();
        // Blocks while holdPinSheet is set; setCancelled or clearing the flag (with a notify) lets
        // it go.
        script_->changed.wait(hold, [this] { return !script_->holdPinSheet || script_->cancelled; });
        script_->pinSheetUp = false;
        if (script_->cancelled) {
            return p11::PinSheetResult::Failed;
        }
        if (script_->pinSheetThrows) {
            throw std::runtime_error("the sheet broke");
        }
        if (script_->pins.empty()) {
            return p11::PinSheetResult::Cancelled;
        }
        auto next = script_->pins.front();
        script_->pins.pop_front();
        if (!next) {
            return p11::PinSheetResult::Cancelled;
        }
        pin = *next;
        return p11::PinSheetResult::Pin;
    }
    bool showAlert(const std::string& text) override {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->alerts.push_back(text);
        // Once the windows are cancelled, each alert is still recorded but answers false.
        return !script_->cancelled;
    }
    void setCancelled(bool cancelled) override {
        std::lock_guard<std::mutex> hold(script_->mutex);
        script_->cancelled = cancelled;
        script_->changed.notify_all();
    }
    // The window is counted and its texts recorded even when it fails at once. Otherwise work runs
    // on its own thread while whileConfirming runs on this one, so a scripted button press can
    // reach the key while work waits for it.
    std::int32_t confirmWhile(const p11::ConfirmTexts& texts,
                              const std::function<std::int32_t()>& work,
                              std::int32_t failed) override {
        std::function<void()> beside;
        {
            std::lock_guard<std::mutex> hold(script_->mutex);
            ++script_->confirmWindows;
            script_->lastTexts = texts;
            if (script_->confirmFails || script_->cancelled) {
                return failed;
            }
            // Copied under the lock and run after it is released, so whileConfirming may itself
            // lock script->mutex.
            beside = script_->whileConfirming;
        }
        std::int32_t result = failed;
        std::thread worker([&] { result = work(); });
        if (beside) {
            beside();
        }
        // The join comes before result is read, since the worker writes it through the reference
        // capture.
        worker.join();
        return result;
    }

  private:
    std::shared_ptr<Script> script_;
};

// The virtual key behind a fake monitor, the module initialized, and scripted windows.
class P11Module : public ::testing::Test {
  protected:
    using Hook = std::function<std::optional<Bytes>(const Bytes& apdu)>;

    void SetUp() override { start({}); }
    // The module is finalized while its dialogs and monitor still exist; only then are they
    // removed.
    void TearDown() override {
        C_Finalize(nullptr);
        p11::setModuleDialogs(nullptr);
        monitor_.reset();
        VOKTDeviceChannel::sharedDeviceSession()->reset(true);
    }

    // It finalizes and resets first, so a test may call it again to restart with another key
    // profile. C_Initialize comes after the monitor and dialogs are in place, and the polling is
    // set only after it.
    void start(keysim::KeyProfile profile) {
        C_Finalize(nullptr);
        monitor_.reset();
        VOKTDeviceChannel::sharedDeviceSession()->reset(true);
        key_ = std::make_unique<keysim::VirtualKey>(profile);
        key_->setCommandLog([this](const keysim::CommandLogEntry& e) {
            std::lock_guard<std::mutex> hold(logMutex_);
            executed_.push_back(e.apdu);
        });
        monitor_ = std::make_unique<FakeMonitor>(
            [this](std::uint32_t msgid, const Bytes& body) { return serve(msgid, body); });
        script_ = std::make_shared<ScriptedDialogs::Script>();
        p11::setModuleDialogs(std::make_unique<ScriptedDialogs>(script_));
        // On failure ASSERT_EQ returns from start, and the polling below is not set.
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        p11::VOKTKeyAccess::sharedKeyAccess(false)->setConfirmPolling(std::chrono::milliseconds(5), 2000);
    }

    FakeMonitor::Reply serve(std::uint32_t msgid, const Bytes& body) {
        // Every reply begins with the same fixed text, followed by the message's own part.
        auto ok = [](const Bytes& rest) { return FakeMonitor::Reply{cat(text("00036864"), rest), false}; };
        switch (msgid) {
            case kMsgListReaders: {
                std::lock_guard<std::mutex> hold(logMutex_);
                // With no readers, the count alone is sent.
                if (listed_.empty()) {
                    return ok(text("00000000"));
                }
                Bytes names;
                for (const std::string& n : listed_) {
                    names = cat(names, cat(text(n), {0}));
                }
                char head[16];
                // A 4-digit count, then a 4-digit byte length of the NUL-ended names. For kEntry
                // alone (18 characters plus NUL) this is "00010019".
                std::snprintf(head, sizeof head, "%04zu%04zu", listed_.size(), names.size());
                return ok(cat(text(head), names));
            }
            case kMsgConnect:
                return ok(text("00000007"));
            case kMsgDisconnect:
                return ok({});
            case kMsgGetChannelKey:
                return ok(text("CHANNEL-KEY-0123"));
            case kMsgTransmit: {
                // The first 12 bytes of a transmit body come before the APDU.
                const Bytes apdu(body.begin() + 12, body.end());
                Hook hook;
                {
                    std::lock_guard<std::mutex> hold(logMutex_);
                    // The hook is copied and called outside logMutex_, because key_->execute runs
                    // the command log, which takes that mutex.
                    hook = hook_;
                }
                std::optional<Bytes> answer = hook ? hook(apdu) : std::nullopt;
                // An APDU the hook answers never reaches the key, so it does not appear in
                // executed_.
                const Bytes response = answer ? *answer : key_->execute(apdu);
                char m[8];
                // The response length in 4 digits, e.g. "0002" for a bare 2-byte status.
                std::snprintf(m, sizeof m, "%04zu", response.size());
                return ok(cat(text(m), response));
            }
            default:
                // Unknown message ids get a default Reply.
                return {};
        }
    }

    void setListed(std::vector<std::string> names) {
        std::lock_guard<std::mutex> hold(logMutex_);
        listed_ = std::move(names);
    }
    void setHook(Hook hook) {
        std::lock_guard<std::mutex> hold(logMutex_);
        hook_ = std::move(hook);
    }
    // The plain APDUs the key executed since the last call.
    std::vector<Bytes> takeExecuted() {
        std::lock_guard<std::mutex> hold(logMutex_);
        // Leaves executed_ empty, so each call returns only what ran since the one before.
        return std::exchange(executed_, {});
    }

    // Slot bound, session open (read-only unless flags say otherwise), optionally logged in.
    CK_SESSION_HANDLE openSession(bool login, CK_FLAGS flags = CKF_SERIAL_SESSION) {
        CK_ULONG count = 0;
        // The slot list is asked for first, with a null buffer, so the slot is bound; then slot 1
        // is opened.
        EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(1, flags, nullptr, nullptr, &h), CKR_OK);
        if (login) {
            // EXPECT failures do not stop the test; the handle comes back either way, 0 if opening
            // failed.
            EXPECT_EQ(C_Login(h, CKU_USER, nullptr, 0), CKR_OK);
        }
        return h;
    }

    // Waits (bounded) until the key shows a signature for its buttons.
    bool waitPending() {
        // Polls every 5 ms for at most 10 s.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (key_->pendingOperation() != "sign") {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> tmpl) {
        // An empty template is passed as null with length 0.
        EXPECT_EQ(C_FindObjectsInit(h, tmpl.empty() ? nullptr : tmpl.data(), tmpl.size()), CKR_OK);
        // One C_FindObjects call returns at most 64 handles; the vector is cut to the count found.
        std::vector<CK_OBJECT_HANDLE> out(64);
        CK_ULONG n = 0;
        EXPECT_EQ(C_FindObjects(h, out.data(), out.size(), &n), CKR_OK);
        out.resize(n);
        EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
        return out;
    }

    Bytes attribute(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        // The first call, with a null pValue, asks only for the length; if it fails, empty bytes
        // come back.
        if (C_GetAttributeValue(h, o, &a, 1) != CKR_OK) {
            return {};
        }
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        EXPECT_EQ(C_GetAttributeValue(h, o, &a, 1), CKR_OK);
        return value;
    }

    std::unique_ptr<keysim::VirtualKey> key_;
    std::unique_ptr<FakeMonitor> monitor_;
    std::shared_ptr<ScriptedDialogs::Script> script_;
    // Guards listed_, hook_ and executed_, which the monitor's and key's threads touch.
    std::mutex logMutex_;
    std::vector<std::string> listed_ = {kEntry};
    Hook hook_;
    std::vector<Bytes> executed_;

  private:
    TestDir dir_;
};

}  // namespace p11_test
