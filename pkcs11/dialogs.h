// The module's windows (PIN sheet, alerts, sign-confirmation window) as the signing flow sees
// them. The module links no GUI toolkit: the real implementation runs the windows in a small
// helper program over a private socket pair; tests put a scripted implementation in its place.
// Every call blocks the calling thread until the window has ended; failures come back as
// values, never as signals or exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace p11 {

enum class PinSheetResult {
    Pin,        // the user gave a PIN (OK)
    Cancelled,  // the user cancelled
    Failed,     // the sheet could not be shown (no display, helper missing or crashed)
};

struct ConfirmTexts {
    std::string title;
    std::string message;
    std::string hint;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // The PIN sheet. On Pin, `pin` holds the PIN; the caller wipes it after use.
    virtual PinSheetResult askPin(std::string& pin) = 0;

    // A modal alert with the given text and a single button; returns when it is dismissed
    // (false when it could not be shown).
    virtual bool showAlert(const std::string& text) = 0;

    // As askPin and showAlert, and runs `shown` on the calling thread once the window is up: from
    // then on the call waits for the user, before it for the machine. Windows that cannot tell run
    // it first.
    virtual PinSheetResult askPinOnShown(std::string& pin, const std::function<void()>& shown) {
        shown();
        return askPin(pin);
    }
    virtual bool showAlertOnShown(const std::string& text, const std::function<void()>& shown) {
        shown();
        return showAlert(text);
    }

    // Shows the sign-confirmation window and runs `work` on a worker thread while it is up;
    // the window closes when `work` returns and its result is returned. When the window cannot
    // be shown, `work` is not run and `failed` is returned.
    virtual std::int32_t confirmWhile(const ConfirmTexts& texts,
                                      const std::function<std::int32_t()>& work,
                                      std::int32_t failed) = 0;

    // While cancelled, the windows that are up end as failed and new ones fail at once: the
    // module is being finalized, and a flow waiting on a window must end.
    virtual void setCancelled(bool cancelled) { (void)cancelled; }

    // The windows that one thread asks for between beginWindows and endWindows belong to one
    // signature and may share one helper process; it is gone when the last endWindows returns.
    // Pairs nest.
    virtual void beginWindows() {}
    virtual void endWindows() {}
};

// beginWindows and endWindows for a scope.
class WindowGroup {
  public:
    explicit WindowGroup(Dialogs& dialogs) : dialogs_(dialogs) { dialogs_.beginWindows(); }
    ~WindowGroup() { dialogs_.endWindows(); }
    WindowGroup(const WindowGroup&) = delete;
    WindowGroup& operator=(const WindowGroup&) = delete;

  private:
    Dialogs& dialogs_;
};

// The installed dialogs of the module, made with `makeDefault` on first use, and the cancel state
// that C_Finalize sets and C_Initialize clears.
class DialogsHolder {
  public:
    explicit DialogsHolder(std::function<std::unique_ptr<Dialogs>()> makeDefault)
        : makeDefault_(std::move(makeDefault)) {}

    Dialogs& get() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!dialogs_) {
            dialogs_ = makeDefault_();
            dialogs_->setCancelled(cancelled_);
        }
        return *dialogs_;
    }
    void set(std::unique_ptr<Dialogs> dialogs) {
        std::lock_guard<std::mutex> hold(mutex_);
        dialogs_ = std::move(dialogs);
        if (dialogs_) {
            dialogs_->setCancelled(cancelled_);
        }
    }
    void setCancelled(bool cancelled) {
        std::lock_guard<std::mutex> hold(mutex_);
        cancelled_ = cancelled;
        if (dialogs_) {
            dialogs_->setCancelled(cancelled);
        }
    }

  private:
    std::function<std::unique_ptr<Dialogs>()> makeDefault_;
    std::mutex mutex_;
    std::unique_ptr<Dialogs> dialogs_;
    bool cancelled_ = false;
};

// The holder of this build of the module (the helper program's windows, or windows that always
// fail). Never destroyed: C_Finalize may run from an exit handler after the statics are gone.
DialogsHolder& moduleDialogsHolder();

// The dialogs the module uses, unless a test has installed others.
inline Dialogs& moduleDialogs() {
    return moduleDialogsHolder().get();
}
inline void setModuleDialogs(std::unique_ptr<Dialogs> dialogs) {
    moduleDialogsHolder().set(std::move(dialogs));
}
// C_Finalize cancels the module's windows (those up now and those asked for later) until
// C_Initialize resumes them.
inline void cancelModuleDialogs() {
    moduleDialogsHolder().setCancelled(true);
}
inline void resumeModuleDialogs() {
    moduleDialogsHolder().setCancelled(false);
}

}  // namespace p11
