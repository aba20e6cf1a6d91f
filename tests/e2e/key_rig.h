// The rig of the load and fault tests: the virtual key's program with the monitor under it, and key
// clients, each its own process, in a private install root and runtime directory.
//
// The monitor runs under a small supervisor script (monitor_supervisor.sh), so a test can kill it
// with SIGKILL and start it again while the virtual key stays plugged in. The virtual key writes its
// command log, into which the clients put their operation marks. The clients take the key lock that
// the rig's monitor keeps in the rig's runtime folder, so other tests on the machine neither wait
// for nor disturb these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyaccess/keylock.h"
#include "tests/support/e2e_support.h"

namespace vokt::resilience {

using std::chrono::milliseconds;

std::string keyClientProgram();

struct RigOptions {
    // Options of the virtual key's program (e.g. "--auto-confirm", "0").
    std::vector<std::string> keyOptions;
    milliseconds startTimeout{30000};
};

// One line a client printed, split into its words; "op" lines also by their key=value fields.
struct ClientLine {
    std::vector<std::string> words;
    std::map<std::string, std::string> fields;
    bool isOp() const { return !words.empty() && words[0] == "op"; }
    bool ok() const { return isOp() && words.size() > 2 && words[2] == "ok"; }
    std::string field(const std::string& name) const {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    }
};

class KeyClient {
  public:
    KeyClient(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env,
              std::string outputPath);
    pid_t pid() const { return process_.pid(); }
    std::string output() const;
    std::vector<ClientLine> lines() const;
    std::vector<ClientLine> opLines() const;
    // True once a line starting with `prefix` has been printed (within the bound).
    bool waitForLine(const std::string& prefix, milliseconds timeout) const;
    // The exit status (as waitpid reports it) within the bound, nothing when still running.
    std::optional<int> wait(milliseconds timeout) { return process_.wait(timeout); }
    void kill(int sig) { process_.signal(sig); }

  private:
    std::string outputPath_;
    e2e::Process process_;
};

// WIFEXITED with that code.
bool exitedWith(const std::optional<int>& status, int code);
std::string describeStatus(const std::optional<int>& status);

class KeyRig {
  public:
    explicit KeyRig(RigOptions options = {});
    ~KeyRig();
    KeyRig(const KeyRig&) = delete;
    KeyRig& operator=(const KeyRig&) = delete;

    bool ready() const { return ready_; }
    std::string error() const;
    bool running() { return keysim_ && keysim_->running(); }
    std::string output() const;

    // One request to the virtual key's control socket; its answer line (empty on failure).
    std::string control(const std::string& request, milliseconds timeout = milliseconds(5000));
    std::string statusField(const std::string& name);
    // Presses confirm whenever a signature waits, until `done` holds or the bound passes.
    bool confirmUntil(const std::function<bool()>& done, milliseconds timeout);

    // A client with this rig's environment and marks; `args` are its further options.
    std::unique_ptr<KeyClient> startClient(int id, const std::vector<std::string>& args);

    // The monitor: its process id (0 when unknown), kill it with SIGKILL and keep it down, start it
    // again. restartMonitor waits until the new monitor listens on its port.
    pid_t monitorPid() const;
    bool killMonitorAndHold(milliseconds timeout = milliseconds(15000));
    bool restartMonitor(milliseconds timeout = milliseconds(30000));
    // True when the monitor's port accepts a connection (a stale socket file refuses it).
    bool monitorListens();

    const std::string& commandLogPath() const { return commandLog_; }
    std::string commandLog() const { return e2e::readFile(commandLog_); }
    std::string portPath() const { return runtimeDir_ + "/VOKT_ZORV_ZADERUR_KEY"; }
    std::string lockPath() const { return runtimeDir_ + "/" + kKeyLockFileName; }
    const std::string& dir() const { return temp_.path(); }

  private:
    e2e::TempDir temp_;
    std::string root_;
    std::string runtimeDir_;
    std::string controlPath_;
    std::string outputPath_;
    std::string commandLog_;
    std::string supervisorDir_;
    std::unique_ptr<e2e::Process> keysim_;
    bool ready_ = false;
};

}  // namespace vokt::resilience
