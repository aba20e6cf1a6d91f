// vokt-p11-dialog-script: a stand-in for the dialog helper that shows nothing. It speaks the
// helper's protocol and answers from a script, so the module can be driven end to end without
// a display. Like the helper, it serves dialogs until the module closes its socket.
//
// VOKT_P11_DIALOG_SCRIPT  a file, one line per dialog; each dialog takes the next line of its
//                         own kind ('#' starts a comment):
//                           pin ok <PIN> | pin cancel | pin fail | pin crash | pin hang | pin wait
//                           alert ok | alert fail | alert crash
//                           confirm show | confirm fail | confirm crash | confirm stuck
//                         fail answers FAILED (as without a display); crash says the window is
//                         up, then closes its socket and dies; hang never even says the window
//                         is up; stuck ignores CLOSE; wait shows the sheet and never answers (until
//                         the module goes). A line may end in "die": once that dialog has ended,
//                         the helper dies. With no line left: pin cancel, alert ok, confirm show.
// VOKT_P11_DIALOG_STATE   where the positions in the script are kept between dialogs (default:
//                         the script's path with ".state" added)
// VOKT_P11_DIALOG_LOG     a file to which one line per event is appended (never the PIN):
//                           helper started <pid> | helper died
//                           pin shown | pin answered | pin cancelled | pin failed | pin crashed
//                           pin abandoned
//                           alert shown <text> | alert failed | alert crashed
//                           confirm shown <window>\t<title>\t<message>\t<hint>
//                           confirm closed | confirm abandoned | confirm failed | confirm crashed
//                           leaked fd <n>  (a descriptor of the host that reached the helper)
//                         Texts are escaped: \n, \r, \t and \\.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkcs11/dialog_protocol.h"

namespace {

namespace proto = p11::dialogproto;

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void log(const std::string& line) {
    const std::string path = env("VOKT_P11_DIALOG_LOG");
    if (path.empty()) {
        return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());  // one write: lines stay whole
    ::close(fd);
}

// Takes the next script line of `kind` (its words after the kind), or nothing.
std::vector<std::string> nextStep(const std::string& kind) {
    const std::string script = env("VOKT_P11_DIALOG_SCRIPT");
    if (script.empty()) {
        return {};
    }
    std::string statePath = env("VOKT_P11_DIALOG_STATE");
    if (statePath.empty()) {
        statePath = script + ".state";
    }
    const int stateFd = ::open(statePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (stateFd < 0) {
        return {};
    }
    ::flock(stateFd, LOCK_EX);
    std::map<std::string, int> used;
    {
        std::string text;
        char buffer[512];
        ssize_t got;
        while ((got = ::read(stateFd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        std::istringstream lines(text);
        std::string name;
        int count = 0;
        while (lines >> name >> count) {
            used[name] = count;
        }
    }
    std::vector<std::string> step;
    std::ifstream in(script);
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        if (!(words >> first) || first[0] == '#' || first != kind) {
            continue;
        }
        if (seen++ == used[kind]) {
            for (std::string word; words >> word;) {
                step.push_back(word);
            }
            used[kind] += 1;
            break;
        }
    }
    std::string state;
    for (const auto& [name, count] : used) {
        state += name + " " + std::to_string(count) + "\n";
    }
    if (::ftruncate(stateFd, 0) == 0 && ::lseek(stateFd, 0, SEEK_SET) == 0) {
        [[maybe_unused]] ssize_t written = ::write(stateFd, state.data(), state.size());
    }
    ::close(stateFd);  // drops the lock
    return step;
}

void reportLeakedDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    std::vector<int> leaked;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd <= 2 || fd == proto::kChildFd || fd == ::dirfd(dir)) {
            continue;
        }
        leaked.push_back(fd);
    }
    ::closedir(dir);
    for (int fd : leaked) {
        log("leaked fd " + std::to_string(fd));
    }
}

[[noreturn]] void die(int fd, const std::string& logged) {
    ::close(fd);  // the module sees the end at once, and the next send to us finds no reader
    log(logged);
    ::signal(SIGKILL, SIG_DFL);
    ::kill(::getpid(), SIGKILL);
    std::_Exit(9);
}

[[noreturn]] void crash(int fd, const std::string& what) {
    die(fd, what + " crashed");
}

// A step's words without a trailing "die", and whether it had one.
bool takeDie(std::vector<std::string>& step) {
    if (!step.empty() && step.back() == "die") {
        step.pop_back();
        return true;
    }
    return false;
}

[[noreturn]] void hang() {
    for (;;) {
        ::pause();
    }
}

// Each run* answers one dialog; true when the helper is to die afterwards.
bool runPin(int fd) {
    auto step = nextStep("pin");
    const bool dies = takeDie(step);
    const std::string action = step.empty() ? "cancel" : step[0];
    if (action == "fail") {
        log("pin failed");
        proto::send(fd, {proto::kFailed, "scripted"});
        return dies;
    }
    if (action == "hang") {
        hang();
    }
    log("pin shown");  // before the module hears of it, so its own records come after
    proto::send(fd, {proto::kShown});
    if (action == "crash") {
        crash(fd, "pin");
    }
    if (action == "wait") {
        proto::Packet ignored;
        proto::receive(fd, -1, ignored);
        log("pin abandoned");
        return dies;
    }
    if (action == "ok" && step.size() == 2) {
        proto::send(fd, {proto::kPin, step[1]});
        log("pin answered");
    } else {
        proto::send(fd, {proto::kCancel});
        log("pin cancelled");
    }
    return dies;
}

bool runAlert(int fd, const std::vector<std::string_view>& request) {
    auto step = nextStep("alert");
    const bool dies = takeDie(step);
    const std::string action = step.empty() ? "ok" : step[0];
    if (action == "fail" || request.size() != 2) {
        log("alert failed");
        proto::send(fd, {proto::kFailed, "scripted"});
        return dies;
    }
    log("alert shown " + escape(request[1]));
    proto::send(fd, {proto::kShown});
    if (action == "crash") {
        crash(fd, "alert");
    }
    proto::send(fd, {proto::kDone});
    return dies;
}

bool runConfirm(int fd, const std::vector<std::string_view>& request) {
    auto step = nextStep("confirm");
    const bool dies = takeDie(step);
    const std::string action = step.empty() ? "show" : step[0];
    if (action == "fail" || request.size() != 5) {
        log("confirm failed");
        proto::send(fd, {proto::kFailed, "scripted"});
        return dies;
    }
    log("confirm shown " + escape(request[1]) + "\t" + escape(request[2]) + "\t" + escape(request[3]) + "\t" +
        escape(request[4]));
    proto::send(fd, {proto::kShown});
    if (action == "crash") {
        crash(fd, "confirm");
    }
    proto::Packet packet;
    if (proto::receive(fd, -1, packet) == proto::Io::Ok && packet.verb() == proto::kClose) {
        if (action == "stuck") {
            hang();
        }
        log("confirm closed");
        proto::send(fd, {proto::kClosed});
    } else {
        log("confirm abandoned");
    }
    return dies;
}

bool serve(int fd, const std::vector<std::string_view>& request) {
    if (request[0] == proto::kPin) {
        return runPin(fd);
    }
    if (request[0] == proto::kAlert) {
        return runAlert(fd, request);
    }
    if (request[0] == proto::kConfirm) {
        return runConfirm(fd, request);
    }
    proto::send(fd, {proto::kFailed, "unknown request"});
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int fd = proto::childChannel(argc, argv);
    reportLeakedDescriptors();
    log("helper started " + std::to_string(::getpid()));
    proto::Packet request;
    for (int wait = 10000; proto::receive(fd, wait, request) == proto::Io::Ok; wait = -1) {
        if (serve(fd, request.fields())) {
            die(fd, "helper died");
        }
    }
    return 0;
}
