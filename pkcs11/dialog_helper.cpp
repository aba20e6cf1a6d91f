#include "pkcs11/dialog_helper.h"

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "pkcs11/dialog_process.h"
#include "pkcs11/dialog_protocol.h"
#include "platform/installed.h"
#include "platform/settings.h"

namespace p11 {

namespace {

namespace proto = dialogproto;

constexpr const char* kBundleDir = installed::kModuleBundle;
constexpr const char* kSupportDir = installed::kSupportFolder;
constexpr const char* kHelperName = "vokt-p11-dialog";
constexpr const char* kHelperVariable = "VOKT_P11_DIALOG_HELPER";

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int millis(std::chrono::milliseconds value) {
    return static_cast<int>(value.count());
}

// A helper's window from its start to its end; its socket is known to the cancel meanwhile.
class Window {
  public:
    Window(HelperDialogs::OpenWindows& open, std::unique_ptr<HelperProcess> process)
        : open_(open), process_(std::move(process)), copy_(process_ ? open.add(process_->fd()) : -1) {}
    ~Window() {
        if (copy_ >= 0) {
            open_.remove(copy_);
        }
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // False when no helper runs or the windows are cancelled.
    bool usable() const { return copy_ >= 0; }
    int fd() const { return process_->fd(); }
    void finish(std::chrono::milliseconds grace) {
        if (process_) {
            process_->finish(grace);
        }
    }

  private:
    HelperDialogs::OpenWindows& open_;
    std::unique_ptr<HelperProcess> process_;
    int copy_;
};

// Starts the helper, sends the request and waits until the window is up. nullptr when the
// window cannot be shown; the helper is gone by then.
std::unique_ptr<Window> openWindow(HelperDialogs::OpenWindows& open,
                                   const std::string& path,
                                   std::initializer_list<std::string_view> request,
                                   const HelperDialogs::Timeouts& timeouts,
                                   proto::Packet& answer) {
    auto window = std::make_unique<Window>(open, HelperProcess::start(path));
    if (!window->usable() || proto::send(window->fd(), request) != proto::Io::Ok ||
        proto::receive(window->fd(), millis(timeouts.start), answer) != proto::Io::Ok ||
        answer.verb() != proto::kShown) {
        window->finish(timeouts.finish);
        return nullptr;
    }
    return window;
}

}  // namespace

void wipeString(std::string& text) {
    if (!text.empty()) {
        explicit_bzero(text.data(), text.size());
    }
    text.clear();
}

std::optional<std::string> ZORVBaseObject::resourceBundle() {
    if (!isDirectory(platform::rootPath(kSupportDir))) {
        return std::nullopt;
    }
    std::string bundle = platform::rootPath(kBundleDir);
    if (!isDirectory(bundle)) {
        return std::nullopt;
    }
    return bundle;
}

std::string dialogHelperPath() {
    if (const char* chosen = std::getenv(kHelperVariable); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    if (auto bundle = ZORVBaseObject::resourceBundle()) {
        return *bundle + "/" + kHelperName;
    }
    return {};
}

HelperDialogs::HelperDialogs(std::string helperPath, Timeouts timeouts)
    : helperPath_(std::move(helperPath)), timeouts_(timeouts) {}

std::string HelperDialogs::helper() const {
    return helperPath_.empty() ? dialogHelperPath() : helperPath_;
}

PinSheetResult HelperDialogs::askPin(std::string& pin) {
    proto::Packet answer;
    auto process = openWindow(open_, helper(), {proto::kPin}, timeouts_, answer);
    if (!process) {
        return PinSheetResult::Failed;
    }
    PinSheetResult result = PinSheetResult::Failed;
    if (proto::receive(process->fd(), -1, answer) == proto::Io::Ok) {
        const auto fields = answer.fields();
        if (fields.size() == 2 && fields[0] == proto::kPin) {
            wipeString(pin);
            pin.reserve(fields[1].size());  // reserved once, so no copy is left behind by growth
            pin.append(fields[1]);
            result = PinSheetResult::Pin;
        } else if (fields.size() == 1 && fields[0] == proto::kCancel) {
            result = PinSheetResult::Cancelled;
        }
    }
    answer.wipe();
    process->finish(timeouts_.finish);
    return result;
}

bool HelperDialogs::showAlert(const std::string& text) {
    proto::Packet answer;
    auto process = openWindow(open_, helper(), {proto::kAlert, text}, timeouts_, answer);
    if (!process) {
        return false;
    }
    const bool done =
        proto::receive(process->fd(), -1, answer) == proto::Io::Ok && answer.verb() == proto::kDone;
    process->finish(timeouts_.finish);
    return done;
}

std::int32_t HelperDialogs::confirmWhile(const ConfirmTexts& texts,
                                         const std::function<std::int32_t()>& work,
                                         std::int32_t failed) {
    return runConfirm(proto::kWindowSign, texts, work, failed);
}

std::int32_t HelperDialogs::displayWhile(const ConfirmTexts& texts,
                                         const std::function<std::int32_t()>& work,
                                         std::int32_t failed) {
    return runConfirm(proto::kWindowDisplay, texts, work, failed);
}

std::int32_t HelperDialogs::runConfirm(std::string_view window,
                                       const ConfirmTexts& texts,
                                       const std::function<std::int32_t()>& work,
                                       std::int32_t failed) {
    proto::Packet answer;
    auto process =
        openWindow(open_, helper(), {proto::kConfirm, window, texts.title, texts.message, texts.hint},
                   timeouts_, answer);
    if (!process) {
        return failed;
    }
    // The key's buttons decide, not the window: once the work has started its result stands,
    // even if the helper dies meanwhile.
    std::int32_t result = failed;
    std::thread worker([&] {
        try {
            result = work();
        } catch (...) {
            result = failed;
        }
    });
    worker.join();
    if (proto::send(process->fd(), {proto::kClose}) == proto::Io::Ok) {
        proto::receive(process->fd(), millis(timeouts_.finish), answer);
    }
    process->finish(timeouts_.finish);
    return result;
}

void HelperDialogs::setCancelled(bool cancelled) {
    open_.setCancelled(cancelled);
}

int HelperDialogs::OpenWindows::add(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (cancelled_) {
        return -1;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
        copies_.push_back(copy);
    }
    return copy;
}

void HelperDialogs::OpenWindows::remove(int copy) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::erase(copies_, copy);
    ::close(copy);
}

void HelperDialogs::OpenWindows::setCancelled(bool cancelled) {
    std::lock_guard<std::mutex> hold(mutex_);
    cancelled_ = cancelled;
    if (cancelled) {
        for (const int copy : copies_) {
            ::shutdown(copy, SHUT_RDWR);
        }
    }
}

DialogsHolder& moduleDialogsHolder() {
    static DialogsHolder* const holder =
        std::make_unique<DialogsHolder>([] { return std::make_unique<HelperDialogs>(); }).release();
    return *holder;
}

}  // namespace p11
