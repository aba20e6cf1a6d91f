// The Debian package as a user gets it, unpacked with dpkg-deb into a private root: its monitor runs
// under the virtual key with no path or id set but VOKT_ROOT and VOKT_RUNTIME_DIR, reads the packaged
// settings, serves the key and starts the packaged app; the packaged module finds its packaged
// dialog helper and signs; the packaged uninstaller leaves the module at its install name alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/installed.h"
#include "tests/support/e2e_support.h"
#include "tests/support/openssl_checks.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vokt::e2e::MonitorOptions;
using vokt::e2e::MonitorUnderKey;
using vokt::e2e::Process;
using vokt::e2e::readFile;
using vokt::e2e::TempDir;
using vokt::e2e::waitFor;

// The app and the module take the machine's key lock, which other key users may hold meanwhile.
constexpr auto kBound = 60s;

// Runs a program to its end (bounded); its exit status, and what it wrote to `output`.
int run(const std::vector<std::string>& argv,
        const std::map<std::string, std::string>& env,
        const std::string& output) {
    Process process(argv, env, output);
    std::optional<int> status = process.wait(120s);
    EXPECT_TRUE(status.has_value()) << argv[0] << " did not finish";
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Path below the root ("/usr/bin") -> whether it is a folder, for everything in the tree.
std::map<std::string, bool> treeOf(const std::string& root) {
    std::map<std::string, bool> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const bool folder = it->is_directory() && !it->is_symlink();
        out["/" + fs::relative(it->path(), root).string()] = folder;
    }
    return out;
}

// The package unpacked into a temporary root.
class UnpackedPackage {
  public:
    UnpackedPackage() : dir_("vokt-package") {
        root_ = dir_.path() + "/root";
        EXPECT_EQ(run({"/usr/bin/dpkg-deb", "-x", VOKT_DEB_FILE, root_}, {}, dir_.path() + "/dpkg-deb.out"),
                  0)
            << readFile(dir_.path() + "/dpkg-deb.out");
    }

    const std::string& root() const { return root_; }
    const std::string& workDir() const { return dir_.path(); }
    // A place of the package, e.g. at("/usr/bin/x").
    std::string at(const std::string& place) const { return root_ + place; }

    // A setting as the packaged monitor.conf has it.
    std::string setting(const std::string& name) const {
        std::istringstream in(readFile(at(installed::kMonitorSettings)));
        std::string value;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(name + "=", 0) == 0) {
                value = line.substr(name.size() + 1);
            }
        }
        return value;
    }

    // The files of the package in a folder of it.
    std::vector<std::string> filesIn(const std::string& folder) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(at(folder), ec)) {
            out.push_back(entry.path().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    TempDir dir_;
    std::string root_;
};

// The environment of this test names no setting: the programs find everything in the root.
void clearSettingsFromEnvironment() {
    for (const char* name :
         {"VOKT_ROOT", "VOKT_RUNTIME_DIR", "KEY_VENDOR_ID", "KEY_PRODUCT_ID", "KEY_TOOL_BUNDLE_ID",
          "KEY_TOOL_LAUNCH_COMMAND", "KEY_TOOL_RESOURCE_DIR", "VOKT_P11_DIALOG_HELPER"}) {
        unsetenv(name);
    }
}

// Processes running the program (by the file they execute).
std::vector<pid_t> processesRunning(const std::string& program) {
    std::vector<pid_t> out;
    std::error_code ec;
    const fs::path wanted = fs::canonical(program, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        std::error_code readError;
        if (fs::read_symlink(entry.path() / "exe", readError) == wanted) {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

// Ends what is left of the program, through pid file descriptors, so that a process that has
// gone meanwhile cannot be mistaken for another one with its number.
void stopProgram(const std::string& program) {
    for (pid_t pid : processesRunning(program)) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            continue;
        }
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == fs::canonical(program, ec)) {
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
        }
        ::close(fd);
    }
}

TEST(Package, ProgramsFindEachOtherInTheUnpackedRoot) {
    clearSettingsFromEnvironment();
    UnpackedPackage package;
    ASSERT_FALSE(HasFailure());
    const std::string app = package.at(installed::kKeyToolProgram);
    struct AppStopper {
        std::string program;
        ~AppStopper() { stopProgram(program); }
    } appStopper{app};

    // The desktop the app shows on: offscreen, with a URL opener that records what it is given.
    const std::string desktop = package.workDir() + "/desktop";
    const std::string opened = desktop + "/opened";
    vokt::e2e::writeFile(desktop + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n");
    fs::permissions(desktop + "/bin/xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");

    MonitorOptions options;
    options.installRoot = package.root();
    // This test's user in front at the seat: a monitor run as root starts the app for that user.
    options.sessions = {vokt::e2e::loginSession(geteuid())};
    options.monitorProgram = package.at(installed::kMonitorProgram);
    options.keyOptions = {"--vendor-id",    package.setting("KEY_VENDOR_ID"),
                          "--product-id",   package.setting("KEY_PRODUCT_ID"),
                          "--auto-confirm", "300"};
    // The app's name on the machine is this run's own, so that no other run's app answers for it;
    // every path still comes from the package.
    options.env = {{"QT_QPA_PLATFORM", "offscreen"},
                   {"PATH", desktop + "/bin:" + (path ? path : "/usr/bin:/bin")},
                   {"XDG_RUNTIME_DIR", desktop},
                   {"KEY_TOOL_BUNDLE_ID", vokt::e2e::uniqueName("test.vokt.package")}};
    MonitorUnderKey monitor(options);
    ASSERT_TRUE(monitor.ready()) << monitor.error();

    // The launcher found the packaged app and started it; the app read the key through the
    // monitor (it opens the online-banking site only after a refresh that read the key).
    ASSERT_TRUE(waitFor([&] { return !processesRunning(app).empty(); }, kBound)) << monitor.output();
    EXPECT_TRUE(waitFor([&] { return !readFile(opened).empty(); }, kBound)) << monitor.output();

    // A host loads the packaged module, which shows its PIN sheet through the packaged dialog
    // helper (typing the PIN itself) and signs on the key.
    const std::string dir = package.workDir();
    const std::string id = vokt::e2e::hexOf("ZORV_VOKT_SIGN_RSA2048_0");
    auto env = monitor.clientEnv();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["VOKT_P11_DIALOG_TEST_INPUT"] = "type:12345678,ok";
    const std::vector<std::string> tool = {"/usr/bin/pkcs11-tool", "--module",
                                           package.at(installed::kModule)};
    auto withTool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), tool.begin(), tool.end());
        return args;
    };
    ASSERT_EQ(
        run(withTool({"--read-object", "--type", "cert", "--id", id, "--output-file", dir + "/cert.der"}),
            env, dir + "/host.out"),
        0)
        << readFile(dir + "/host.out");
    const std::string message = "pay 42.00 to 6222 0000 1111 2222";
    std::ofstream(dir + "/data.bin") << message;
    ASSERT_EQ(run(withTool({"--login", "--pin", "unused", "--sign", "--mechanism", "SHA256-RSA-PKCS", "--id",
                            id, "--input-file", dir + "/data.bin", "--output-file", dir + "/sig.bin"}),
                  env, dir + "/host.out"),
              0)
        << readFile(dir + "/host.out");
    auto key = vokt::openssl_checks::publicKeyOf(vokt::e2e::readBytes(dir + "/cert.der"));
    ASSERT_TRUE(key);
    EXPECT_TRUE(vokt::openssl_checks::verifies(key.get(), EVP_sha256(),
                                               vokt::openssl_checks::Bytes(message.begin(), message.end()),
                                               vokt::e2e::readBytes(dir + "/sig.bin")));

    // The monitor tells the app that the key is gone, and the app ends.
    ASSERT_EQ(monitor.control("unplug"), "ok unplugged");
    EXPECT_TRUE(waitFor([&] { return processesRunning(app).empty(); }, kBound)) << monitor.output();
}

// What the package holds, less what its uninstaller removes, is exactly the module that its
// p11-kit registration names, and the system's own folders.
TEST(Package, UninstallerLeavesOnlyTheModuleAtItsInstallName) {
    clearSettingsFromEnvironment();
    UnpackedPackage package;
    ASSERT_FALSE(HasFailure());
    const std::map<std::string, bool> packaged = treeOf(package.root());

    std::set<std::string> kept;
    for (const std::string& registration : package.filesIn("/usr/share/p11-kit/modules")) {
        std::istringstream in(readFile(registration));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("module:", 0) == 0) {
                std::string module = line.substr(line.find_first_not_of(" \t", 7));
                EXPECT_EQ(packaged.count(module), 1u)
                    << "the registration names a module the package has: " << module;
                kept.insert(module);
            }
        }
    }
    ASSERT_EQ(kept.size(), 1u);

    // A folder named after the product is the product's; the others are the system's.
    auto products = [](const std::string& path) {
        std::string lower = path;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        return lower.find("zorv") != std::string::npos;
    };
    std::map<std::string, bool> expected;
    for (const auto& [path, folder] : packaged) {
        if (kept.count(path) != 0 || (folder && !products(path))) {
            expected[path] = folder;
        }
    }

    const std::string errors = package.workDir() + "/uninstaller.err";
    EXPECT_EQ(run({package.at(installed::kUninstallerProgram)}, {{"VOKT_ROOT", package.root()}}, errors), 1);
    EXPECT_EQ(readFile(errors), "");
    EXPECT_EQ(treeOf(package.root()), expected);
}

// The udev rule and the usb-storage quirk carry the ids of the packaged monitor.conf; the settings
// are a conffile; the dependencies name the libraries the programs link.
TEST(Package, RuleQuirkConffilesAndDependenciesAgreeWithTheContents) {
    clearSettingsFromEnvironment();
    UnpackedPackage package;
    ASSERT_FALSE(HasFailure());
    auto usbId = [](const std::string& setting) {
        char text[8];
        std::snprintf(text, sizeof text, "%04lx", std::strtoul(setting.c_str(), nullptr, 0));
        return std::string(text);
    };
    const std::string vendor = usbId(package.setting("KEY_VENDOR_ID"));
    const std::string product = usbId(package.setting("KEY_PRODUCT_ID"));
    ASSERT_NE(vendor, "0000");

    const std::string rule = readFile(package.at(installed::kUdevRule));
    EXPECT_NE(rule.find("ATTR{idVendor}==\"" + vendor + "\", ATTR{idProduct}==\"" + product + "\""),
              std::string::npos)
        << rule;
    const std::string unit = fs::path(installed::kMonitorUnit).filename();
    EXPECT_NE(rule.find("SYSTEMD_WANTS}+=\"" + unit + "\""), std::string::npos) << rule;
    EXPECT_TRUE(fs::exists(package.at(installed::kMonitorUnit)));
    EXPECT_NE(readFile(package.at(installed::kKernelQuirk))
                  .find("usb-storage quirks=" + vendor + ":" + product + ":i"),
              std::string::npos);

    const std::string dir = package.workDir();
    ASSERT_EQ(run({"/usr/bin/dpkg-deb", "--info", VOKT_DEB_FILE, "conffiles"}, {}, dir + "/conffiles"), 0);
    std::string etcFiles;
    for (const auto& [path, folder] : treeOf(package.root())) {
        if (!folder && path.rfind("/etc/", 0) == 0) {
            etcFiles += path + "\n";
        }
    }
    EXPECT_EQ(readFile(dir + "/conffiles"), etcFiles);

    ASSERT_EQ(run({"/usr/bin/dpkg-deb", "--field", VOKT_DEB_FILE, "Depends"}, {}, dir + "/depends"), 0);
    const std::string depends = readFile(dir + "/depends");
    for (const char* library : {"libc6", "libusb-1.0-0", "libmbedcrypto", "libqt6widgets6"}) {
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
    }
}

}  // namespace
