/*
 * Support code for end-to-end tests: file and folder helpers, temporary folders, child processes
 * run as their own process groups, and MonitorUnderKey, which runs the virtual key program with
 * the monitor under it. MonitorUnderKey writes a settings tree and login records under a temporary
 * root, starts one Process whose argv chains the key program, the jail and the monitor, and waits
 * until the monitor's port and the control socket both answer. Tests then talk to it through
 * controlRequest, which sends one text line per stream connection, and portExchange, which sends
 * one packet per seqpacket connection. Its stop() ends the whole group with SIGTERM, waits out the
 * grace period, then sends SIGKILL and reaps the leader.
 */
#include "tests/support/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/files.h"

namespace vokt::e2e {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = platform::FileDescriptor;

// Clamped to 0, because a negative poll timeout would wait forever once the deadline has passed.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

int connectUnix(const std::string& path, int type) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL; on Linux it is 108 bytes, so paths of 108
    // characters or more give -1 before any socket is made.
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Fd closes the socket on every early return; release() at the end hands ownership to the
    // caller.
    Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return -1;
    }
    // A server that never accepts fills its queue; the connect then waits no longer than this.
    timeval bound{20, 0};
    // A zero send timeout means none, so later sends on the returned socket block as usual.
    const timeval unbounded{0, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &unbounded, sizeof unbounded) != 0) {
        return -1;
    }
    return fd.release();
}

// For example 0x1D99 gives "0x1D99" and 7 gives "0x0007"; the six characters and the NUL fit in
// the buffer.
std::string hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

}  // namespace

// stat follows symlinks, and a missing path gives false.
bool isSocket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Folders are created as needed, any existing file is truncated, and a failed stream throws.
void writeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The copy keeps the program's file name; both the folder and the copy get mode 0755 so any user
// can reach and run it.
std::string runnableCopy(const std::string& program, const std::string& folder) {
    const std::string copy = folder + "/" + std::filesystem::path(program).filename().string();
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    if (::chmod(folder.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot open " + copy + " to every user");
    }
    return copy;
}

// Makes an empty file at path and opens it for reading and writing to every user.
std::string sharedFile(const std::string& path) {
    writeFile(path, "");
    if (::chmod(path.c_str(), 0666) != 0) {
        throw std::runtime_error("cannot open " + path + " to every user");
    }
    return path;
}

std::string monitorProgram() {
    return VOKT_MONITOR_PROGRAM;
}

std::string keysimProgram() {
    return VOKT_KEYSIM_PROGRAM;
}

std::string standinAppProgram() {
    return VOKT_STANDIN_PROGRAM;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Captures only the command's standard output; the exit status is not checked, and a failed popen
// gives an empty string.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

// Opened in binary mode so no bytes are translated; a file that cannot be opened gives an empty
// result.
Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// getline drops each newline, so "a\nb\n" gives {"a", "b"} while "a\n\nb" keeps the empty middle
// line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs 3 times in "aaaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Two lowercase hex digits per byte, so "A\n" becomes "410a".
std::string hexOf(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The process id separates concurrent test processes, and the atomic counter separates calls
// within one, for example prefix.4242.0 then prefix.4242.1.
std::string uniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

TempDir::TempDir(const std::string& prefix) {
    // An unset or empty TMPDIR falls back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Starts argv[0] by its path with the inherited environment merged with env, sending stdout and
// stderr to outputFile when one is named.
Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env,
                 const std::string& outputFile) {
    if (argv.empty()) {
        throw std::invalid_argument("no program");
    }
    // Everything the child needs is made before fork.
    std::vector<std::string> environment;
    // Inherited entries whose names appear in env are dropped before env is appended, so overrides
    // replace a variable instead of duplicating it: with HOME=/a inherited and env {HOME: /b},
    // only HOME=/b is passed.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (env.find(name) == env.end()) {
            environment.push_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        environment.push_back(name + "=" + value);
    }
    // args and envp point into argv and environment, which stay alive in this frame until execve;
    // execve does not write through them, so the const_cast is only for its signature.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int output = -1;
    if (!outputFile.empty()) {
        // O_APPEND lets stdout and stderr share the file without overwriting each other; O_CLOEXEC
        // does not affect the dup2 copies, which become the child's outputs.
        output = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }

    // Taken before fork so the child can tell whether its parent has already exited.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        if (output >= 0) {
            ::close(output);
        }
        throw std::runtime_error("fork failed");
    }
    // In the child, the process becomes leader of its own group so that signals sent to -pid reach
    // everything it starts.
    if (pid == 0) {
        ::setpgid(0, 0);
        // A test that crashes takes its processes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal will ever arrive, so the
        // child quits instead of running orphaned.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    if (output >= 0) {
        ::close(output);
    }
    pid_ = pid;
}

Process::~Process() {
    stop();
}

// Once the leader is reaped its status is kept, and later calls answer from it; waitpid returns 0
// while the child lives, and an error also counts as not running.
bool Process::running() {
    if (pid_ < 0 || status_) {
        return false;
    }
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = status;
        return false;
    }
    return r == 0;
}

// Returns the raw wait status if the process ended within timeout, otherwise nullopt.
std::optional<int> Process::wait(milliseconds timeout) {
    if (pid_ < 0) {
        return std::nullopt;
    }
    waitFor([this] { return !running(); }, timeout);
    return status_;
}

// Signals the whole group, and the leader by its own id too while it is unreaped; after stop()
// nothing is sent, because the id may be reused.
void Process::signal(int sig) {
    if (pid_ > 0 && !stopped_) {
        ::kill(-pid_, sig);
        if (!status_) {
            ::kill(pid_, sig);
        }
    }
}

// SIGTERM first with grace to end cleanly, then SIGKILL for the group and a blocking waitpid, so
// the leader is reaped even if it ignored SIGTERM.
void Process::stop(milliseconds grace) {
    if (pid_ < 0 || stopped_) {
        return;
    }
    if (running()) {
        signal(SIGTERM);
        wait(grace);
    }
    // Whatever is left of the group (children of the leader included) goes now.
    ::kill(-pid_, SIGKILL);
    if (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
        }
    }
    // The id may belong to another process from now on: never signal it again.
    stopped_ = true;
}

// Checks every 20 ms; the condition is tested before the deadline, so a zero timeout still checks
// once.
bool waitFor(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
}

// An empty installRoot means this object builds its own root under the temporary folder; otherwise
// the given tree is used as it stands and no settings are written.
MonitorUnderKey::MonitorUnderKey(MonitorOptions options) : temp_("vokt-e2e") {
    const bool ownRoot = options.installRoot.empty();
    root_ = ownRoot ? temp_.path() + "/root" : options.installRoot;
    runtimeDir_ = options.runtimeDir.empty() ? temp_.path() + "/run" : options.runtimeDir;
    controlPath_ = temp_.path() + "/keysim.sock";
    outputPath_ = temp_.path() + "/output.log";
    // An unpacked package's root keeps its own tree as it stands.
    loginRecords_ = ownRoot ? root_ + "/run/systemd" : temp_.path() + "/systemd";
    std::filesystem::create_directories(runtimeDir_);

    std::map<std::string, std::string> env = options.env;
    // The child and everything it starts resolve paths through these two variables.
    env["VOKT_ROOT"] = root_;
    env["VOKT_RUNTIME_DIR"] = runtimeDir_;
    if (ownRoot) {
        // Ids are written as four-digit hex, for example vendor 0x1D99 as KEY_VENDOR_ID=0x1D99,
        // followed by the extra settings.
        std::string conf =
            "KEY_VENDOR_ID=" + hex4(options.vendorId) + "\nKEY_PRODUCT_ID=" + hex4(options.productId) + "\n";
        for (const auto& [name, value] : options.settings) {
            conf += name + "=" + value + "\n";
        }
        writeFile(root_ + "/etc/ZORV_VOKT_UKEY/monitor.conf", conf);
        for (const auto& [path, content] : options.files) {
            writeFile(root_ + path, content);
        }
        // The same values in the environment, so that one inherited from outside cannot override the file.
        env.try_emplace("KEY_VENDOR_ID", hex4(options.vendorId));
        env.try_emplace("KEY_PRODUCT_ID", hex4(options.productId));
        for (const auto& [name, value] : options.settings) {
            env.try_emplace(name, value);
        }
    }
    // This test's own user is logged in somewhere (an app that the monitor starts as root listens
    // in root's runtime folder).
    userRuntimeDir(::geteuid());
    // Sessions and the beforeStart hook act on the tree before any program starts, so the monitor
    // finds them at start-up.
    setSessions(options.sessions);
    if (options.beforeStart) {
        options.beforeStart(*this);
    }

    // The layout is: key program --control path [keyOptions] -- [monitorPrefix] jail --unit unit
    // --login-records folder -- monitor.
    std::vector<std::string> argv = {keysimProgram(), "--control", controlPath_};
    argv.insert(argv.end(), options.keyOptions.begin(), options.keyOptions.end());
    argv.push_back("--");
    argv.insert(argv.end(), options.monitorPrefix.begin(), options.monitorPrefix.end());
    argv.insert(argv.end(),
                {VOKT_MONITOR_JAIL, "--unit", VOKT_MONITOR_UNIT, "--login-records", loginRecords_});
    argv.push_back("--");
    argv.push_back(options.monitorProgram.empty() ? monitorProgram() : options.monitorProgram);
    process_ = std::make_unique<Process>(argv, env, outputPath_);

    // Ready once the monitor serves its port, i.e. its start-up is over. The probe is a message id
    // outside the protocol, which changes nothing and gets no reply: the connection just closes.
    const std::string port = portPath();
    auto serving = [&port] {
        if (!isSocket(port)) {
            return false;
        }
        Fd fd(portConnect(port));
        const std::uint8_t probe[4] = {0x95, 0x57, 0x44, 0x05};
        if (fd.get() < 0 || ::send(fd.get(), probe, sizeof probe, MSG_NOSIGNAL) != 4) {
            return false;
        }
        pollfd p{fd.get(), POLLIN, 0};
        std::uint8_t byte = 0;
        // A readable socket on which recv returns 0 means the peer closed the connection, which is
        // the answer expected once the monitor is serving.
        return ::poll(&p, 1, 500) == 1 && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
    };
    // Waiting also ends when the process exits; ready_ is true only if both sockets answered and
    // the process still runs.
    ready_ = waitFor([&] { return (serving() && isSocket(controlPath_)) || !process_->running(); },
                     options.startTimeout) &&
             process_->running();
}

MonitorUnderKey::~MonitorUnderKey() {
    stop();
}

std::optional<int> MonitorUnderKey::stop() {
    if (!process_) {
        return std::nullopt;
    }
    // Prints output only for a process that had come up and then ended; one that never came up
    // reports through error().
    if (ready_ && !process_->running()) {
        // It ended on its own: whatever it said is the test's best clue.
        std::fprintf(stderr,
                     "vokt e2e: the virtual key's program and the monitor ended early (status %d):\n%s\n",
                     process_->exitStatus().value_or(-1), output().c_str());
    }
    process_->stop(milliseconds(5000));
    return process_->exitStatus();
}

// Reads the first pid in /proc/<pid>/task/<pid>/children of the key program's main thread, or -1
// when there is none.
pid_t MonitorUnderKey::monitorPid() const {
    if (!process_) {
        return -1;
    }
    const std::string pid = std::to_string(process_->pid());
    std::istringstream children(readFile("/proc/" + pid + "/task/" + pid + "/children"));
    pid_t child = -1;
    children >> child;
    return child > 0 ? child : -1;
}

bool MonitorUnderKey::running() {
    return process_ && process_->running();
}

std::string MonitorUnderKey::error() const {
    return ready_ ? std::string() : "the monitor did not come up; its output:\n" + output();
}

std::string MonitorUnderKey::output() const {
    return readFile(outputPath_);
}

std::string MonitorUnderKey::portPath() const {
    return runtimeDir_ + "/VOKT_ZORV_ZADERUR_KEY";
}

std::map<std::string, std::string> MonitorUnderKey::clientEnv() const {
    return {{"VOKT_ROOT", root_}, {"VOKT_RUNTIME_DIR", runtimeDir_}};
}

void MonitorUnderKey::setSessions(const std::vector<LoginSession>& sessions) {
    for (const LoginSession& session : sessions) {
        userRuntimeDir(session.uid);
    }
    writeLoginRecords(loginRecords_, sessions);
}

// Parent folders get mode 0755; a new user folder gets 0700 and is given to uid, while an existing
// one is left unchanged.
std::string MonitorUnderKey::userRuntimeDir(uid_t uid) const {
    const std::string users = root_ + "/run/user";
    const std::string dir = users + "/" + std::to_string(uid);
    std::filesystem::create_directories(users);
    for (const std::string& folder : {root_ + "/run", users}) {
        ::chmod(folder.c_str(), 0755);
    }
    if (::mkdir(dir.c_str(), 0700) == 0 && ::chown(dir.c_str(), uid, uid) != 0) {
        throw std::runtime_error("cannot give " + dir + " to uid " + std::to_string(uid));
    }
    return dir;
}

std::string MonitorUnderKey::control(const std::string& request, milliseconds timeout) {
    return controlRequest(controlPath_, request, timeout);
}

std::string MonitorUnderKey::statusField(const std::string& name) {
    return statusFieldOf(control("status"), name);
}

// Retries connecting for up to 2 s while the server starts, sends one line, and returns the first
// reply line without its newline; it returns empty on connect, send or poll failure, and what was
// read so far if the peer closes.
std::string controlRequest(const std::string& path, const std::string& request, milliseconds timeout) {
    int connected = -1;
    waitFor([&] { return (connected = connectUnix(path, SOCK_STREAM)) >= 0; }, milliseconds(2000));
    Fd fd(connected);
    if (fd.get() < 0) {
        return {};
    }
    std::string line = request + "\n";
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        return {};
    }
    const auto deadline = Clock::now() + timeout;
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, remainingMs(deadline)) <= 0) {
            return {};
        }
        char buffer[512];
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find('\n'));
}

// Padding both ends lets a field at the start or end match, and the leading space keeps "id" from
// matching inside "uid": in "uid=3 id=7" the name id gives "7"; a missing field gives an empty
// string.
std::string statusFieldOf(const std::string& status, const std::string& name) {
    const std::string padded = " " + status + " ";
    const std::string key = " " + name + "=";
    std::size_t at = padded.find(key);
    if (at == std::string::npos) {
        return {};
    }
    at += key.size();
    return padded.substr(at, padded.find(' ', at) - at);
}

int portConnect(const std::string& path) {
    return connectUnix(path, SOCK_SEQPACKET);
}

// The seqpacket socket delivers one whole message per recv, so a single read of up to 64 KiB plus
// 16 bytes takes the reply; a timeout, close or error gives nullopt.
std::optional<Bytes> portRawExchange(const std::string& path, const Bytes& packet, milliseconds timeout) {
    Fd fd(portConnect(path));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    if (::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
        return std::nullopt;
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    Bytes reply(64 * 1024 + 16);
    ssize_t n = ::recv(fd.get(), reply.data(), reply.size(), 0);
    if (n <= 0) {
        return std::nullopt;
    }
    reply.resize(static_cast<std::size_t>(n));
    return reply;
}

std::optional<Bytes> portExchange(const std::string& path,
                                  std::uint32_t msgid,
                                  const Bytes& body,
                                  milliseconds timeout) {
    Bytes packet(4 + body.size());
    for (int i = 0; i < 4; ++i) {
        // msgid goes first, high byte first: 0x01020304 becomes 01 02 03 04, followed by the body.
        packet[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(msgid >> (24 - 8 * i));
    }
    std::copy(body.begin(), body.end(), packet.begin() + 4);
    return portRawExchange(path, packet, timeout);
}

}  // namespace vokt::e2e
