// End-to-end test support: the real monitor running under the virtual key's program, each in its own
// process, in a private install root and runtime directory that vanish with the fixture. The monitor
// runs as its service unit runs it (the unit's capabilities only, its file mask, no_new_privs) and
// reads the test's login records, never the machine's (monitor_jail.cpp).
//
//   vokt::e2e::MonitorUnderKey monitor;              // key plugged in, monitor started
//   ASSERT_TRUE(monitor.ready()) << monitor.error();  // its port is served
//   monitor.control("unplug");                        // "ok unplugged"
//   auto reply = vokt::e2e::portExchange(monitor.portPath(), msgid, body);
//
// Destruction stops every process it started (SIGTERM, then SIGKILL after a bound), reaps them and
// removes the temporary tree. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/login_records.h"

namespace vokt::e2e {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// Paths of the built programs.
std::string monitorProgram();
std::string keysimProgram();
// The stand-in for the key-management app (standin_app.cpp): "--launched <file> [words]" records a
// launch; "--descriptors <file>" records the descriptors it was started with; "--listen <bundle-id>
// <file>" takes app commands and records each.
std::string standinAppProgram();

// A private directory under the temporary directory, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "vokt-e2e");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A child process in its own process group; the group is stopped and the child reaped on destruction.
class Process {
  public:
    // argv[0] is the program's path. `env` entries (NAME=value) are added to this process's environment.
    Process(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& env = {},
            const std::string& outputFile = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the exit (bounded); the exit status as waitpid reports it, nothing on time-out.
    std::optional<int> wait(milliseconds timeout);
    // SIGTERM to the group, then SIGKILL after `grace`; reaps. Safe to call twice.
    void stop(milliseconds grace = milliseconds(3000));
    // The exit status as waitpid reported it, once the process has been reaped.
    std::optional<int> exitStatus() const { return status_; }
    void signal(int sig);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool stopped_ = false;
};

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, milliseconds timeout);

class MonitorUnderKey;

struct MonitorOptions {
    // Options of the virtual key's program, before its "--" (e.g. "--unplugged", "--auto-confirm").
    std::vector<std::string> keyOptions;
    // The ids the monitor matches; written to its monitor.conf.
    std::uint16_t vendorId = 0xF055;
    std::uint16_t productId = 0x564B;
    // More NAME=value lines for monitor.conf (KEY_TOOL_LAUNCH_COMMAND, KEY_TOOL_BUNDLE_ID, ...).
    std::map<std::string, std::string> settings;
    // Files written below the install root before the monitor starts: path from the root, and content.
    std::map<std::string, std::string> files;
    // Who is logged in, as the monitor's login manager records it; none: nobody. Each user's runtime
    // folder (<root>/run/user/UID) is made too, as at a login.
    std::vector<LoginSession> sessions;
    // Environment of the virtual key's program and the monitor, added to this process's.
    std::map<std::string, std::string> env;
    // A command that the monitor runs under (e.g. prlimit and its options, ending in "--").
    std::vector<std::string> monitorPrefix;
    // How long start-up may take until the monitor serves its port.
    milliseconds startTimeout{30000};
    // An install root to run in as it stands (an unpacked package): nothing is written into it, and
    // neither the ids nor `settings` are passed; the monitor reads the root's own monitor.conf.
    std::string installRoot;
    // The monitor program; empty: the one built here.
    std::string monitorProgram;
    // Run after the tree is made and before anything starts (a running app, say).
    std::function<void(MonitorUnderKey&)> beforeStart;
    // The runtime folder (the port's socket, the key lock); empty: one in the private tree. A later
    // monitor given the same folder finds what an earlier one left there.
    std::string runtimeDir;
};

class MonitorUnderKey {
  public:
    explicit MonitorUnderKey(MonitorOptions options = {});
    ~MonitorUnderKey();
    MonitorUnderKey(const MonitorUnderKey&) = delete;
    MonitorUnderKey& operator=(const MonitorUnderKey&) = delete;

    // True when the monitor served its port (its start-up done) within the start-up bound.
    bool ready() const { return ready_; }
    std::string error() const;

    // One request to the virtual key's control socket; its one-line answer (empty on failure).
    std::string control(const std::string& request, milliseconds timeout = milliseconds(5000));
    // The "status" answer's field, e.g. statusField("plugged") -> "1".
    std::string statusField(const std::string& name);

    const std::string& root() const { return root_; }
    const std::string& runtimeDir() const { return runtimeDir_; }
    const std::string& tempDir() const { return temp_.path(); }
    std::string portPath() const;
    const std::string& controlPath() const { return controlPath_; }
    // What the virtual key's program and the monitor wrote to stdout and stderr.
    std::string output() const;
    // VOKT_ROOT and VOKT_RUNTIME_DIR for a client process of this monitor.
    std::map<std::string, std::string> clientEnv() const;

    // The folder that the monitor sees at /run/systemd.
    const std::string& loginRecords() const { return loginRecords_; }
    // From now on exactly these sessions are logged in (their users' runtime folders made).
    void setSessions(const std::vector<LoginSession>& sessions);
    // A user's runtime folder under the root (/run/user/UID there), made as a login makes it: the
    // user's, mode 0700, its parents passable by all.
    std::string userRuntimeDir(uid_t uid) const;
    // Where the app of `uid` listens (in that user's runtime folder).
    std::string appSocketPath(const std::string& bundleId, uid_t uid) const {
        return userRuntimeDir(uid) + "/" + bundleId;
    }

    // Whether the processes still run (the monitor is the virtual key's child; its exit ends both).
    bool running();
    // The monitor's process id (the virtual key program's child); -1 when there is none.
    pid_t monitorPid() const;
    // Stops everything now (as the destructor does). The exit status of the virtual key's program, which
    // passes on the monitor's: 0 after a clean stop on SIGTERM.
    std::optional<int> stop();

  private:
    TempDir temp_;
    std::string root_;
    std::string runtimeDir_;
    std::string controlPath_;
    std::string outputPath_;
    std::string loginRecords_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// One message-port exchange on the socket at `path`: the message id (big-endian) and the body in one
// packet, then one packet back. Nothing when the server closed without a reply, could not be
// reached, or did not answer within `timeout`.
std::optional<Bytes> portExchange(const std::string& path,
                                  std::uint32_t msgid,
                                  const Bytes& body,
                                  milliseconds timeout = milliseconds(30000));

// A connection to the port that sends `packet` as it stands (any bytes, even fewer than an id) and
// waits for the server to answer or close. Nothing when it did not within `timeout`.
std::optional<Bytes> portRawExchange(const std::string& path,
                                     const Bytes& packet,
                                     milliseconds timeout = milliseconds(30000));

// One request to the virtual key's control socket at `path` (connecting as soon as the socket takes
// connections, within 2 s); its one-line answer, empty on failure or when none came within `timeout`.
std::string controlRequest(const std::string& path, const std::string& request, milliseconds timeout);
// A field of the virtual key's "status" answer: statusFieldOf("ok plugged=1 devnum=2", "plugged") is
// "1"; empty when the answer has none.
std::string statusFieldOf(const std::string& status, const std::string& name);

// A connected socket to the port, for tests that stall or vanish; -1 on failure. The caller closes it.
int portConnect(const std::string& path);

std::string readFile(const std::string& path);
// What a shell command writes to its standard output (empty when it cannot be run).
std::string commandOutput(const std::string& command);
// Writes the file, making its folders; throws std::runtime_error when it cannot.
void writeFile(const std::string& path, const std::string& content);
// A copy of the program in `folder` that any user may run (the build tree may lie in a folder that
// other users cannot enter); the folder is made passable. The copy's path.
std::string runnableCopy(const std::string& program, const std::string& folder);
// An empty file at `path` that any user may write; its path.
std::string sharedFile(const std::string& path);
// Whether a Unix socket stands at `path`.
bool isSocket(const std::string& path);
// The file's bytes as they stand; empty when it cannot be read.
Bytes readBytes(const std::string& path);
// The text's lines, without their line feeds.
std::vector<std::string> linesOf(const std::string& text);
// How often `what` stands in the text (overlapping ones counted).
std::size_t occurrences(const std::string& text, const std::string& what);
// Lower-case hex of the string's bytes (host tools take object ids so).
std::string hexOf(const std::string& s);
// A name no other test of this run uses (bundle ids, say): "<prefix>.<pid>.<n>".
std::string uniqueName(const std::string& prefix);

}  // namespace vokt::e2e
