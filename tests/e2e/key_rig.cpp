/*
 * Builds the rig and drives it from a test. The constructor puts every path under one temporary
 * directory, writes the monitor's config into the private root, and starts the virtual key's
 * program, which runs the supervisor script and the monitor. The rig counts as ready once the
 * control socket exists and the monitor's port accepts a connection while the key program still
 * runs. Clients get the same root and runtime directory and their own output file, which is read
 * again from disk on every query. Monitor faults go through files in the supervisor directory:
 * "hold" keeps it down, "monitor.pid" names the current monitor, and "ended" lists the ids the
 * supervisor has reaped.
 */
#include "tests/e2e/key_rig.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vokt::resilience {

namespace {

// The same ids go both into the monitor's config file and into the key program's environment.
constexpr const char* kVendorId = "0xF055";
constexpr const char* kProductId = "0x564B";

using e2e::isSocket;
using e2e::writeFile;

// Splits on whitespace, so runs of blanks collapse, and an empty or blank line gives no words.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

}  // namespace

std::string keyClientProgram() {
    return VOKT_KEY_CLIENT_PROGRAM;
}

// A missing status (still running) or a death by signal never matches, whatever the code.
bool exitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string describeStatus(const std::optional<int>& status) {
    if (!status) {
        return "still running";
    }
    if (WIFEXITED(*status)) {
        return "exit " + std::to_string(WEXITSTATUS(*status));
    }
    if (WIFSIGNALED(*status)) {
        return "signal " + std::to_string(WTERMSIG(*status));
    }
    // Neither exited nor signalled, for example a stopped process: the raw waitpid value.
    return "status " + std::to_string(*status);
}

// ---- clients -------------------------------------------------------------------------------------

KeyClient::KeyClient(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     std::string outputPath)
    : outputPath_(std::move(outputPath)), process_(argv, env, outputPath_) {}

std::string KeyClient::output() const {
    return e2e::readFile(outputPath_);
}

// Re-reads the whole file on each call, so a last line still being written can show up half done.
// Each word holding '=' is split at its first '=': "code=0x1100" gives code → 0x1100, and "a=b=c"
// gives a → "b=c". When a key repeats, the last word wins.
std::vector<ClientLine> KeyClient::lines() const {
    std::vector<ClientLine> result;
    std::istringstream in(output());
    for (std::string line; std::getline(in, line);) {
        ClientLine l;
        l.words = splitWords(line);
        for (const std::string& w : l.words) {
            if (auto eq = w.find('='); eq != std::string::npos) {
                l.fields[w.substr(0, eq)] = w.substr(eq + 1);
            }
        }
        result.push_back(std::move(l));
    }
    return result;
}

// Copies the matching lines, since lines() builds a fresh vector on every call.
std::vector<ClientLine> KeyClient::opLines() const {
    std::vector<ClientLine> ops;
    for (auto& l : lines()) {
        if (l.isOp()) {
            ops.push_back(l);
        }
    }
    return ops;
}

bool KeyClient::waitForLine(const std::string& prefix, milliseconds timeout) const {
    return e2e::waitFor(
        [&] {
            std::istringstream in(output());
            for (std::string line; std::getline(in, line);) {
                // rfind at position 0 is a starts-with test. Any earlier line counts, not only the
                // newest.
                if (line.rfind(prefix, 0) == 0) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

// ---- the rig -------------------------------------------------------------------------------------

KeyRig::KeyRig(RigOptions options) : temp_("vokt-resilience") {
    root_ = temp_.path() + "/root";
    runtimeDir_ = temp_.path() + "/run";
    controlPath_ = temp_.path() + "/keysim.sock";
    outputPath_ = temp_.path() + "/output.log";
    commandLog_ = temp_.path() + "/commands.log";
    supervisorDir_ = temp_.path() + "/supervisor";
    std::filesystem::create_directories(runtimeDir_);
    std::filesystem::create_directories(supervisorDir_);
    writeFile(root_ + "/etc/ZORV_VOKT_UKEY/monitor.conf",
              std::string("KEY_VENDOR_ID=") + kVendorId + "\nKEY_PRODUCT_ID=" + kProductId + "\n");

    std::map<std::string, std::string> env = {{"VOKT_ROOT", root_},
                                              {"VOKT_RUNTIME_DIR", runtimeDir_},
                                              {"KEY_VENDOR_ID", kVendorId},
                                              {"KEY_PRODUCT_ID", kProductId}};
    std::vector<std::string> argv = {e2e::keysimProgram(), "--control", controlPath_, "--command-log",
                                     commandLog_};
    // Key options must come before "--". Everything after it is the command the key program
    // starts: the shell running the supervisor script with its directory and the monitor program.
    argv.insert(argv.end(), options.keyOptions.begin(), options.keyOptions.end());
    argv.insert(argv.end(), {"--", "/bin/sh", VOKT_SUPERVISOR_SCRIPT, supervisorDir_, e2e::monitorProgram()});
    keysim_ = std::make_unique<e2e::Process>(argv, env, outputPath_);

    // The wait also ends when the key program exits early. The final running() check then makes
    // that case not ready, rather than sitting out the whole startTimeout.
    ready_ = e2e::waitFor([&] { return (isSocket(controlPath_) && monitorListens()) || !keysim_->running(); },
                          options.startTimeout) &&
             keysim_->running();
}

KeyRig::~KeyRig() {
    if (keysim_) {
        keysim_->stop(milliseconds(5000));
    }
}

std::string KeyRig::error() const {
    return ready_ ? std::string() : "the monitor did not come up; output:\n" + output();
}

std::string KeyRig::output() const {
    return e2e::readFile(outputPath_);
}

std::string KeyRig::control(const std::string& request, milliseconds timeout) {
    return e2e::controlRequest(controlPath_, request, timeout);
}

std::string KeyRig::statusField(const std::string& name) {
    return e2e::statusFieldOf(control("status"), name);
}

bool KeyRig::confirmUntil(const std::function<bool()>& done, milliseconds timeout) {
    return e2e::waitFor(
        [&] {
            if (done()) {
                return true;
            }
            // Each poll costs one status request. Confirm is sent only while a signature waits,
            // and its answer is ignored.
            if (statusField("pending") == "sign") {
                control("confirm");
            }
            return false;
        },
        timeout);
}

std::unique_ptr<KeyClient> KeyRig::startClient(int id, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {keyClientProgram(), "--id", std::to_string(id), "--marks", commandLog_};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::map<std::string, std::string> env = {{"VOKT_ROOT", root_}, {"VOKT_RUNTIME_DIR", runtimeDir_}};
    // The counter is shared by all rigs in the process, so repeated ids get distinct files: two
    // starts of client 1 give client-1-1.out and then client-1-2.out.
    static int serial = 0;
    const std::string output =
        temp_.path() + "/client-" + std::to_string(id) + "-" + std::to_string(++serial) + ".out";
    return std::make_unique<KeyClient>(argv, env, output);
}

pid_t KeyRig::monitorPid() const {
    const std::string text = e2e::readFile(supervisorDir_ + "/monitor.pid");
    // An empty or missing file gives 0. std::stol throws on text that is not a number.
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

bool KeyRig::killMonitorAndHold(milliseconds timeout) {
    // The hold file goes down before the kill, so the supervisor finds it when the monitor dies.
    writeFile(supervisorDir_ + "/hold", "");
    const pid_t pid = monitorPid();
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) {
        return false;
    }
    // Gone once the supervisor has reaped it and noted its end.
    return e2e::waitFor(
        [&] {
            const std::string ended = e2e::readFile(supervisorDir_ + "/ended");
            // Looks for the id followed by a newline in the supervisor's "ended" file.
            return ended.find(std::to_string(pid) + "\n") != std::string::npos;
        },
        timeout);
}

bool KeyRig::restartMonitor(milliseconds timeout) {
    const pid_t old = monitorPid();
    std::filesystem::remove(supervisorDir_ + "/hold");
    // A changed id is required as well, so the old monitor's pid file alone never passes. The port
    // must also accept a connection.
    return e2e::waitFor([&] { return monitorPid() != old && monitorListens(); }, timeout);
}

// A connection that is accepted and closed without a word: it leaves the monitor's one handshake
// state alone, which a probe handshake would take from a client in the middle of its exchange.
bool KeyRig::monitorListens() {
    const int fd = e2e::portConnect(portPath());
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace vokt::resilience
