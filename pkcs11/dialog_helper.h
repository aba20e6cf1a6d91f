// The module's windows, run by the dialog helper program (one process per dialog, see
// dialog_protocol.h). No GUI toolkit is loaded into the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // From starting the helper until its window is up (or it says it cannot show one).
    std::chrono::milliseconds start{30000};
    // From the end of a dialog until the helper has gone; then it is killed.
    std::chrono::milliseconds finish{5000};
};

class HelperDialogs : public Dialogs {
  public:
    using Timeouts = HelperTimeouts;

    // An empty path looks the helper up at every dialog with dialogHelperPath().
    explicit HelperDialogs(std::string helperPath = {}, Timeouts timeouts = {});

    // The user's own answers (typing the PIN, pressing the alert's button) have no time limit;
    // a helper that dies meanwhile ends the wait at once.
    PinSheetResult askPin(std::string& pin) override;
    bool showAlert(const std::string& text) override;
    std::int32_t confirmWhile(const ConfirmTexts& texts,
                              const std::function<std::int32_t()>& work,
                              std::int32_t failed) override;

    // The confirm-on-key window in the module's own form (with the key's animated image); runs
    // like confirmWhile.
    std::int32_t displayWhile(const ConfirmTexts& texts,
                              const std::function<std::int32_t()>& work,
                              std::int32_t failed);

    void setCancelled(bool cancelled) override;

    // The sockets of the helpers whose windows are up, each as a copy of its own, so that a
    // cancel can shut them down (which ends every wait on them) without racing their closing.
    class OpenWindows {
      public:
        // The copy to hand back to remove(); -1 while cancelled: the window must not open.
        int add(int fd);
        void remove(int copy);
        void setCancelled(bool cancelled);

      private:
        std::mutex mutex_;
        std::vector<int> copies_;
        bool cancelled_ = false;
    };

  private:
    std::string helper() const;
    std::int32_t runConfirm(std::string_view window,
                            const ConfirmTexts& texts,
                            const std::function<std::int32_t()>& work,
                            std::int32_t failed);

    std::string helperPath_;
    Timeouts timeouts_;
    OpenWindows open_;
};

// Zeroes a string's characters (the optimiser may not drop it) and empties it.
void wipeString(std::string& text);

}  // namespace p11
