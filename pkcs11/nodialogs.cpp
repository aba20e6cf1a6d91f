// Dialogs for a build without the dialog helper, and the seam that tests fill with scripted ones:
// every window fails cleanly, so the signing flow ends with an error instead of hanging.
#include "pkcs11/dialogs.h"

namespace p11 {
namespace {

class NoDialogs : public Dialogs {
  public:
    PinSheetResult askPin(std::string&) override { return PinSheetResult::Failed; }
    bool showAlert(const std::string&) override { return false; }
    std::int32_t confirmWhile(const ConfirmTexts&,
                              const std::function<std::int32_t()>&,
                              std::int32_t failed) override {
        return failed;
    }
};

}  // namespace

DialogsHolder& moduleDialogsHolder() {
    static DialogsHolder* const holder =
        std::make_unique<DialogsHolder>([] { return std::make_unique<NoDialogs>(); }).release();
    return *holder;
}

}  // namespace p11
