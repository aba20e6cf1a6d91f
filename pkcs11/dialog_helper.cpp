#include "pkcs11/dialog_helper.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkcs11/dialog_process.h"
#include "pkcs11/dialog_protocol.h"
#include "pkcs11/journal.h"
#include "platform/files.h"
#include "platform/installed.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace p11 {

namespace {

namespace proto = dialogproto;

constexpr const char* kBundleDir = installed::kModuleBundle;
constexpr const char* kSupportDir = installed::kSupportFolder;
constexpr const char* kHelperName = "vokt-p11-dialog";
constexpr const char* kHelperVariable = "VOKT_P11_DIALOG_HELPER";

int millis(std::chrono::milliseconds value) {
    return static_cast<int>(value.count());
}

// The windows of one thread's group.
struct Group {
    int depth = 0;
    std::unique_ptr<HelperProcess> kept;  // the helper between two windows
};

}  // namespace

void wipeString(std::string& text) {
    if (!text.empty()) {
        explicit_bzero(text.data(), text.size());
    }
    text.clear();
}

std::optional<std::string> ZORVBaseObject::resourceBundle() {
    if (!platform::isDirectory(platform::rootPath(kSupportDir))) {
        return std::nullopt;
    }
    std::string bundle = platform::rootPath(kBundleDir);
    if (!platform::isDirectory(bundle)) {
        return std::nullopt;
    }
    return bundle;
}

std::string dialogHelperPath() {
    // A host started with raised rights (su, sudo and their PAM modules) takes the installed helper
    // only, never a program its user names.
    if (const char* chosen = ::secure_getenv(kHelperVariable); chosen != nullptr && *chosen != '\0') {
        return chosen;
    }
    if (auto bundle = ZORVBaseObject::resourceBundle()) {
        return *bundle + "/" + kHelperName;
    }
    return {};
}

struct HelperDialogs::Groups {
    pid_t owner = ::getpid();
    std::mutex mutex;
    std::map<std::thread::id, Group> open;  // by the thread that asks for the windows
    std::vector<HelperProcess*> showing;    // helpers asked for a window that has not ended yet

    Group* mine() {
        auto found = open.find(std::this_thread::get_id());
        return found == open.end() ? nullptr : &found->second;
    }
    void unshow(HelperProcess* process) {
        std::lock_guard<std::mutex> guard(mutex);
        showing.erase(std::remove(showing.begin(), showing.end(), process), showing.end());
    }
    // Called in a forked child on the parent's groups: closes the child's copies of the parent's
    // sockets, so that the parent's helpers see the end when the parent closes them. The lock is
    // never waited for (a thread of the parent that does not exist here may hold it, with the
    // groups half changed); it stays taken, for nothing here uses these groups again.
    void abandon() {
        if (!mutex.try_lock()) {
            return;
        }
        for (auto& entry : open) {
            if (entry.second.kept) {
                entry.second.kept->abandon();
            }
        }
        for (HelperProcess* process : showing) {
            process->abandon();
        }
    }
};

// One window's hold on a helper: the group's kept helper or a new one, visible to a cancel while
// the window is up, handed back to the group (or ended) when the window is over.
class HelperDialogs::Window {
  public:
    explicit Window(HelperDialogs& owner) : owner_(owner), groups_(owner.groups()) {}
    ~Window() {
        if (!process_) {
            return;
        }
        groups_.unshow(process_.get());
        if (reusable_) {
            std::lock_guard<std::mutex> guard(groups_.mutex);
            Group* group = groups_.mine();
            if (group != nullptr && !owner_.cancelled_ && !group->kept) {
                group->kept = std::move(process_);
                return;
            }
        }
        process_->finish(owner_.timeouts_.finish);
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Sends the request and waits until the window is up; false when it cannot be shown.
    bool open(std::initializer_list<std::string_view> request, proto::Packet& answer) {
        // A kept helper that has died since its last window is replaced once.
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool reused = false;
            {
                std::lock_guard<std::mutex> guard(groups_.mutex);
                if (owner_.cancelled_) {
                    return false;
                }
                Group* group = groups_.mine();
                if (group != nullptr && group->kept) {
                    process_ = std::move(group->kept);
                    reused = true;
                }
            }
            if (!process_) {
                const std::string path = owner_.helper();
                process_ = HelperProcess::start(path);
                if (!process_) {
                    why_ = path.empty() ? "the dialog helper is not installed"
                                        : "the dialog helper " + platform::log::printable(path) +
                                              " is missing or cannot be started";
                    return false;
                }
            }
            {
                std::lock_guard<std::mutex> guard(groups_.mutex);
                if (owner_.cancelled_) {
                    break;
                }
                groups_.showing.push_back(process_.get());
            }
            proto::Io io = proto::send(process_->fd(), request);
            if (io == proto::Io::Ok) {
                io = proto::receive(process_->fd(), millis(owner_.timeouts_.start), answer);
            }
            if (io == proto::Io::Ok && answer.verb() == proto::kShown) {
                return true;
            }
            groups_.unshow(process_.get());
            process_->finish(owner_.timeouts_.finish);
            if (io == proto::Io::Ok) {
                const auto fields = answer.fields();
                why_ = fields.size() == 2 && fields[0] == proto::kFailed
                           ? platform::log::printable(fields[1])  // e.g. "no display"
                           : "the dialog helper answered out of turn";
            } else {
                why_ = (io == proto::Io::TimedOut ? "the dialog helper did not answer and was stopped ("
                                                  : "the dialog helper died (") +
                       process_->ending() + ")";
            }
            process_.reset();
            if (!reused || io != proto::Io::Closed) {
                return false;
            }
        }
        if (process_) {
            process_->finish(owner_.timeouts_.finish);
            process_.reset();
        }
        return false;
    }

    int fd() const { return process_->fd(); }
    // The window has ended as the protocol says: the helper may serve the group's next one.
    void ended() { reusable_ = true; }
    // Why the window could not be shown, or went without an answer; empty when the module's own
    // cancel ended it (it is being finalized).
    std::string why() {
        {
            std::lock_guard<std::mutex> guard(groups_.mutex);
            if (owner_.cancelled_) {
                return {};
            }
        }
        if (why_.empty() && process_) {
            process_->finish(owner_.timeouts_.finish);
            why_ = "the dialog helper died (" + process_->ending() + ")";
        }
        return why_;
    }

  private:
    HelperDialogs& owner_;
    Groups& groups_;
    std::unique_ptr<HelperProcess> process_;
    bool reusable_ = false;
    std::string why_;
};

HelperDialogs::HelperDialogs(std::string helperPath, Timeouts timeouts)
    : helperPath_(std::move(helperPath)), timeouts_(timeouts) {}

HelperDialogs::~HelperDialogs() {
    std::unique_ptr<Groups> groups(groups_.exchange(nullptr));
    if (groups && groups->owner != ::getpid()) {
        groups->abandon();
        groups.release();  // inherited: its lock may be held by a thread that is not here
        return;
    }
    if (groups) {
        for (auto& entry : groups->open) {
            if (entry.second.kept) {
                entry.second.kept->finish(timeouts_.finish);
            }
        }
    }
}

HelperDialogs::Groups& HelperDialogs::groups() {
    Groups* current = groups_.load(std::memory_order_acquire);
    if (current != nullptr && current->owner == ::getpid()) {
        return *current;
    }
    auto fresh = std::make_unique<Groups>();
    if (groups_.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) {
        if (current != nullptr) {
            current->abandon();  // the parent's, never freed here (see ~HelperDialogs)
        }
        return *fresh.release();
    }
    return *current;  // another thread of this process was first
}

std::string HelperDialogs::helper() const {
    return helperPath_.empty() ? dialogHelperPath() : helperPath_;
}

void HelperDialogs::beginWindows() {
    Groups& groups = this->groups();
    std::lock_guard<std::mutex> guard(groups.mutex);
    ++groups.open[std::this_thread::get_id()].depth;
}

void HelperDialogs::endWindows() {
    Groups& groups = this->groups();
    std::unique_ptr<HelperProcess> ending;
    {
        std::lock_guard<std::mutex> guard(groups.mutex);
        const auto found = groups.open.find(std::this_thread::get_id());
        if (found == groups.open.end() || --found->second.depth > 0) {
            return;
        }
        ending = std::move(found->second.kept);
        groups.open.erase(found);
    }
    if (ending) {
        ending->finish(timeouts_.finish);
    }
}

void HelperDialogs::setCancelled(bool cancelled) {
    Groups& groups = this->groups();
    std::lock_guard<std::mutex> guard(groups.mutex);
    cancelled_ = cancelled;
    if (!cancelled) {
        return;
    }
    for (auto& entry : groups.open) {
        if (entry.second.kept) {
            entry.second.kept->interrupt();
        }
    }
    for (HelperProcess* process : groups.showing) {
        process->interrupt();
    }
}

// A signature whose PIN sheet cannot be asked for, or goes without an answer, ends; the journal
// says why (the host shows only a failed signature).
PinSheetResult HelperDialogs::askPin(std::string& pin) {
    return askPinOnShown(pin, [] {});
}

PinSheetResult HelperDialogs::askPinOnShown(std::string& pin, const std::function<void()>& shown) {
    proto::Packet answer;
    Window window(*this);
    const auto failed = [&] {
        const std::string why = window.why();
        if (!why.empty()) {
            journal("a signature could not ask for the PIN: %s", why.c_str());
        }
        return PinSheetResult::Failed;
    };
    if (!window.open({proto::kPin}, answer)) {
        return failed();
    }
    shown();
    PinSheetResult result = PinSheetResult::Failed;
    if (proto::receive(window.fd(), -1, answer) == proto::Io::Ok) {
        const auto fields = answer.fields();
        if (fields.size() == 2 && fields[0] == proto::kPin) {
            wipeString(pin);
            pin.reserve(fields[1].size());  // reserved once, so no copy is left behind by growth
            pin.append(fields[1]);
            result = PinSheetResult::Pin;
            window.ended();
        } else if (fields.size() == 1 && fields[0] == proto::kCancel) {
            result = PinSheetResult::Cancelled;
            window.ended();
        }
    }
    answer.wipe();
    return result == PinSheetResult::Failed ? failed() : result;
}

bool HelperDialogs::showAlert(const std::string& text) {
    return showAlertOnShown(text, [] {});
}

bool HelperDialogs::showAlertOnShown(const std::string& text, const std::function<void()>& shown) {
    proto::Packet answer;
    Window window(*this);
    if (!window.open({proto::kAlert, text}, answer)) {
        return false;
    }
    shown();
    const bool done =
        proto::receive(window.fd(), -1, answer) == proto::Io::Ok && answer.verb() == proto::kDone;
    if (done) {
        window.ended();
    }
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

std::int32_t HelperDialogs::runConfirm(std::string_view kind,
                                       const ConfirmTexts& texts,
                                       const std::function<std::int32_t()>& work,
                                       std::int32_t failed) {
    proto::Packet answer;
    Window window(*this);
    if (!window.open({proto::kConfirm, kind, texts.title, texts.message, texts.hint}, answer)) {
        return failed;
    }
    // The key's buttons decide, not the window: once the work has started its result stands, even
    // if the helper dies meanwhile. The work runs on the calling thread (the helper shows the
    // window meanwhile), so the module starts no thread of its own.
    std::int32_t result = failed;
    try {
        result = work();
    } catch (...) {
        result = failed;
    }
    if (proto::send(window.fd(), {proto::kClose}) == proto::Io::Ok &&
        proto::receive(window.fd(), millis(timeouts_.finish), answer) == proto::Io::Ok &&
        answer.verb() == proto::kClosed) {
        window.ended();
    }
    return result;
}

DialogsHolder& moduleDialogsHolder() {
    static DialogsHolder* const holder =
        std::make_unique<DialogsHolder>([] { return std::make_unique<HelperDialogs>(); }).release();
    return *holder;
}

}  // namespace p11
