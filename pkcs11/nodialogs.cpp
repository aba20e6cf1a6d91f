// Dialogs for a build without the dialog helper, and the seam that tests fill with scripted ones:
// every window fails cleanly, so the signing flow ends with an error instead of hanging.
#include <mutex>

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

std::mutex gMutex;
std::unique_ptr<Dialogs> gDialogs;

}  // namespace

Dialogs& moduleDialogs() {
    std::lock_guard<std::mutex> hold(gMutex);
    if (!gDialogs) {
        gDialogs = std::make_unique<NoDialogs>();
    }
    return *gDialogs;
}

void setModuleDialogs(std::unique_ptr<Dialogs> dialogs) {
    std::lock_guard<std::mutex> hold(gMutex);
    gDialogs = std::move(dialogs);
}

}  // namespace p11
