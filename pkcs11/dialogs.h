// The module's windows (PIN sheet, alerts, sign-confirmation window) as the signing flow sees
// them. The module links no GUI toolkit: the real implementation runs each window in a small
// helper program over a private socket pair; tests put a scripted implementation in its place.
// Every call blocks the calling thread until the window has ended; failures come back as
// values, never as signals or exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

    // Shows the sign-confirmation window and runs `work` on a worker thread while it is up;
    // the window closes when `work` returns and its result is returned. When the window cannot
    // be shown, `work` is not run and `failed` is returned.
    virtual std::int32_t confirmWhile(const ConfirmTexts& texts, const std::function<std::int32_t()>& work,
                                      std::int32_t failed) = 0;
};

// The dialogs the module uses: the helper program found in the module's resource directory,
// unless a test has installed others.
Dialogs& moduleDialogs();
void setModuleDialogs(std::unique_ptr<Dialogs> dialogs);

}  // namespace p11
