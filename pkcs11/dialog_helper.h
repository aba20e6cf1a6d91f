// The module's windows, run by the dialog helper program (one process for the windows of a
// group, see dialogs.h and dialog_protocol.h). No GUI toolkit is loaded into the host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkcs11/dialogs.h"

namespace p11 {

// Finds the module's resource bundle, afresh at every call: the directory
// <root>/usr/lib/ZORV_VOKT_UKEY/ZORVVOKTBundle, or nothing when it is missing.
class ZORVBaseObject {
  public:
    static std::optional<std::string> resourceBundle();
};

// The helper to start: VOKT_P11_DIALOG_HELPER when set (tests put the scripted helper there),
// else vokt-p11-dialog in the resource bundle; empty when there is none.
std::string dialogHelperPath();

struct HelperTimeouts {
    // From asking for a window (starting the helper first, if need be) until it is up, or the
    // helper says it cannot show one.
    std::chrono::milliseconds start{30000};
    // From the end of a dialog until the helper has closed it, and from the end of its last
    // dialog until it has gone; then it is killed.
    std::chrono::milliseconds finish{5000};
};

class HelperDialogs : public Dialogs {
  public:
    using Timeouts = HelperTimeouts;

    // An empty path looks the helper up at every start with dialogHelperPath().
    explicit HelperDialogs(std::string helperPath = {}, Timeouts timeouts = {});
    ~HelperDialogs() override;
    HelperDialogs(const HelperDialogs&) = delete;
    HelperDialogs& operator=(const HelperDialogs&) = delete;

    // The user's own answers (typing the PIN, pressing the alert's button) have no time limit;
    // a helper that dies meanwhile ends the wait at once.
    PinSheetResult askPin(std::string& pin) override;
    bool showAlert(const std::string& text) override;
    // `shown` runs once the helper says that the window is up.
    PinSheetResult askPinOnShown(std::string& pin, const std::function<void()>& shown) override;
    bool showAlertOnShown(const std::string& text, const std::function<void()>& shown) override;
    std::int32_t confirmWhile(const ConfirmTexts& texts,
                              const std::function<std::int32_t()>& work,
                              std::int32_t failed) override;

    // The confirm-on-key window in the module's own form (with the key's animated image); runs
    // like confirmWhile.
    std::int32_t displayWhile(const ConfirmTexts& texts,
                              const std::function<std::int32_t()>& work,
                              std::int32_t failed);

    // A group keeps its helper between its windows; a window asked for outside a group has a
    // helper of its own. A kept helper found gone when the next window is asked for is replaced.
    void beginWindows() override;
    void endWindows() override;
    void setCancelled(bool cancelled) override;

  private:
    class Window;
    struct Groups;

    Groups& groups();
    std::string helper() const;
    std::int32_t runConfirm(std::string_view window,
                            const ConfirmTexts& texts,
                            const std::function<std::int32_t()>& work,
                            std::int32_t failed);

    std::string helperPath_;
    Timeouts timeouts_;
    // This process's groups; a forked child leaves its parent's behind and starts afresh.
    std::atomic<Groups*> groups_{nullptr};
    // Set and read under the groups' lock; inherited by a forked child with the holder's state.
    bool cancelled_ = false;
};

// Zeroes a string's characters (the optimiser may not drop it) and empties it.
void wipeString(std::string& text);

}  // namespace p11
