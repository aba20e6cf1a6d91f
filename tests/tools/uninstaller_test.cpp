// The uninstaller's removals against a private install root.
#include "tools/uninstaller/uninstaller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/tools/install_tree.h"

namespace {

using uninstaller::removeAllFile;

const std::string kUnit = InstallTree::item(installed::kMonitorUnit);
const std::string kUdevRule = InstallTree::item(installed::kUdevRule);
const std::string kSettings = InstallTree::item(installed::kMonitorSettings);
const std::string kSettingsFolder = InstallTree::item(installed::kSettingsFolder);

TEST(Uninstaller, NothingInstalledIsSuccess) {
    InstallTree tree;
    EXPECT_TRUE(removeAllFile());

    // A root that does not exist at all holds nothing either.
    setenv("VOKT_ROOT", (tree.root() / "absent").c_str(), 1);
    EXPECT_TRUE(removeAllFile());
}

TEST(Uninstaller, RemovesEveryItemAndTheProductFoldersOnly) {
    InstallTree tree;
    tree.installAll();
    // The monitor's runtime folder with its key lock, which systemd keeps when the monitor stops.
    const std::string runtime = InstallTree::item(installed::kRuntimeFolder);
    InstallTree::write(tree.at(runtime + "/VOKT_ZORV_ZADERUR_KEY.lock"), "");
    auto outsideBefore = InstallTree::snapshot(tree.outside());

    EXPECT_TRUE(removeAllFile());

    for (const std::string& item : InstallTree::items()) {
        EXPECT_FALSE(tree.exists(item)) << item;
    }
    // The support folder goes with what no step named; the product's other folders as well.
    EXPECT_FALSE(tree.exists("usr/lib/ZORV_VOKT_UKEY"));
    EXPECT_FALSE(tree.exists("usr/share/ZORV_VOKT_UKEY"));
    EXPECT_FALSE(tree.exists(kSettingsFolder));
    EXPECT_FALSE(tree.exists(runtime));
    for (const std::string& folder : InstallTree::systemFolders()) {
        EXPECT_TRUE(fs::is_directory(tree.at(folder))) << folder;
    }
    for (const std::string& kept : InstallTree::keptItems()) {
        EXPECT_TRUE(tree.exists(kept)) << kept;
    }
    EXPECT_TRUE(tree.exists("usr/bin/other-program"));
    EXPECT_EQ(InstallTree::snapshot(tree.outside()), outsideBefore);
}

TEST(Uninstaller, MissingItemIsNoFailure) {
    for (const std::string& missing : InstallTree::items()) {
        InstallTree tree;
        tree.installAll();
        fs::remove_all(tree.at(missing));

        EXPECT_TRUE(removeAllFile()) << missing;
        for (const std::string& item : InstallTree::items()) {
            EXPECT_FALSE(tree.exists(item)) << item << " with " << missing << " missing";
        }
    }
}

// One item that cannot be removed fails the run; every other item still goes.
TEST(Uninstaller, ItemThatCannotBeRemovedFailsTheRunOnly) {
    struct Case {
        std::string blocked;
        bool supportFolderStays;
    };
    const Case cases[] = {
        {kUdevRule, false},
        {kUnit, false},
        {"usr/lib/ZORV_VOKT_UKEY/ZORVVOKTBundle", true},
        {"usr/lib/ZORV_VOKT_UKEY/libVOKTP11_ZORV.so", true},
    };
    int tried = 0;
    for (const Case& c : cases) {
        InstallTree tree;
        tree.installAll();
        if (!tree.block(c.blocked)) {
            continue;  // cannot be made unremovable here (not root, or no immutable flag)
        }
        ++tried;

        EXPECT_FALSE(removeAllFile()) << c.blocked;

        EXPECT_TRUE(tree.exists(c.blocked)) << c.blocked;
        for (const std::string& item : InstallTree::items()) {
            if (item != c.blocked) {
                EXPECT_FALSE(tree.exists(item)) << item << " with " << c.blocked << " blocked";
            }
        }
        EXPECT_EQ(tree.exists("usr/lib/ZORV_VOKT_UKEY"), c.supportFolderStays) << c.blocked;
        EXPECT_FALSE(tree.exists("usr/lib/ZORV_VOKT_UKEY/left-over.log")) << c.blocked;
    }
    if (tried == 0) {
        GTEST_SKIP() << "no item can be made unremovable here";
    }
}

// Links are removed as links: what they point at, outside the root, stays as it was.
TEST(Uninstaller, LinksAreNeverFollowed) {
    struct Case {
        const char* what;
        std::function<void(InstallTree&)> place;
        std::string keptLink = {};  // a system folder's link stays, and what lies behind it
    };
    // Replaces an installed item (or folder) by a link.
    auto relink = [](InstallTree& t, const char* item, const fs::path& target) {
        fs::remove_all(t.at(item));
        fs::create_symlink(target, t.at(item));
    };
    const Case cases[] = {
        {"item linking to a file outside",
         [&](InstallTree& t) {
             relink(t, "usr/lib/ZORV_VOKT_UKEY/libVOKTP11_ZORV.so", t.outside() / "victim");
         }},
        {"item folder linking to a folder outside",
         [&](InstallTree& t) { relink(t, "usr/lib/ZORV_VOKT_UKEY/ZORVVOKTBundle", t.outside() / "dir"); }},
        {"link inside an item folder",
         [&](InstallTree& t) { relink(t, "usr/share/ZORV_VOKT_UKEY/keytool/images", t.outside() / "dir"); }},
        {"relative link climbing out of the root",
         [&](InstallTree& t) {
             relink(t, "usr/lib/ZORV_VOKT_UKEY/ZORV_VOKT_Proc", "../../../../outside/victim");
         }},
        {"support folder itself linking outside",
         [&](InstallTree& t) { relink(t, "usr/lib/ZORV_VOKT_UKEY", t.outside() / "dir"); }},
        {"system folder linking outside",
         [&](InstallTree& t) { relink(t, "usr/share/applications", t.outside() / "dir"); },
         "usr/share/applications/"},
        {"dangling link as an item",
         [&](InstallTree& t) { relink(t, "usr/bin/ZORVVOKTKeyTool", t.outside() / "nothing"); }},
    };
    for (const Case& c : cases) {
        InstallTree tree;
        tree.installAll();
        c.place(tree);
        auto outsideBefore = InstallTree::snapshot(tree.outside());

        EXPECT_TRUE(removeAllFile()) << c.what;

        EXPECT_EQ(InstallTree::snapshot(tree.outside()), outsideBefore) << c.what;
        for (const std::string& item : InstallTree::items()) {
            if (c.keptLink.empty() || !item.starts_with(c.keptLink)) {
                EXPECT_FALSE(tree.exists(item)) << item << ": " << c.what;
            }
        }
        EXPECT_FALSE(tree.exists("usr/lib/ZORV_VOKT_UKEY")) << c.what;
    }
}

// The unit is the one installed with the product: nothing in the settings or the environment
// renames it, and settings that cannot be read stop no removal.
TEST(Uninstaller, UnitIsTheInstalledOneWhateverTheSettingsSay) {
    const char* settings[] = {"MONITOR_LAUNCHD_LABEL=../../../outside/victim\n", "not a setting line\n"};
    for (const char* text : settings) {
        InstallTree tree;
        tree.installAll();
        InstallTree::write(tree.at(kSettings), text);
        setenv("MONITOR_LAUNCHD_LABEL", "cn.zorv.monitor", 1);
        auto outsideBefore = InstallTree::snapshot(tree.outside());

        EXPECT_TRUE(removeAllFile()) << text;
        EXPECT_FALSE(tree.exists(kUnit)) << text;
        EXPECT_FALSE(tree.exists(kSettings)) << text;
        EXPECT_EQ(InstallTree::snapshot(tree.outside()), outsideBefore) << text;
        unsetenv("MONITOR_LAUNCHD_LABEL");
    }
}

// The settings folder goes once the installed settings are gone, unless settings were written
// there by hand.
TEST(Uninstaller, SettingsFolderStaysWhileItHoldsHandWrittenSettings) {
    InstallTree tree;
    tree.installAll();
    InstallTree::write(tree.at(kSettingsFolder + "/keytool.conf"), "KEY_TOOL_DEFAULT_PIN=87654321\n");

    EXPECT_TRUE(removeAllFile());
    EXPECT_FALSE(tree.exists(kSettings));
    EXPECT_TRUE(tree.exists(kSettingsFolder + "/keytool.conf"));

    fs::remove(tree.at(kSettingsFolder + "/keytool.conf"));
    EXPECT_TRUE(removeAllFile());
    EXPECT_FALSE(tree.exists(kSettingsFolder));
}

// The service manager steps of the plan: the monitor's service stops just before its unit goes,
// and systemd and udev reload after the last removal; never for a private root.
TEST(Uninstaller, ServiceStepsOnlyOnTheRealSystem) {
    using uninstaller::Action;
    auto actions = [](const std::vector<uninstaller::Step>& plan, Action action) {
        return std::count_if(plan.begin(), plan.end(), [&](const auto& s) { return s.action == action; });
    };
    const std::string unitName = fs::path(kUnit).filename();

    auto system = uninstaller::removalPlan(true);
    auto stop = std::find_if(system.begin(), system.end(),
                             [](const auto& s) { return s.action == Action::StopService; });
    ASSERT_NE(stop, system.end());
    EXPECT_EQ(stop->name, unitName);
    EXPECT_EQ(stop->folder, "/" + kUnit);
    ASSERT_NE(stop + 1, system.end());
    EXPECT_EQ((stop + 1)->action, Action::RemoveFile);
    EXPECT_EQ((stop + 1)->folder + (stop + 1)->name, "/" + kUnit);
    EXPECT_EQ(system.back().action, Action::ReloadServices);
    EXPECT_EQ(actions(system, Action::StopService), 1);
    EXPECT_EQ(actions(system, Action::ReloadServices), 1);

    auto privateRoot = uninstaller::removalPlan(false);
    EXPECT_EQ(privateRoot.size() + 2, system.size());
    EXPECT_EQ(actions(privateRoot, Action::StopService) + actions(privateRoot, Action::ReloadServices), 0);
}

// Service managers that run, and whose tool calls `answer` decides; every call is kept in `calls`.
uninstaller::ServiceManagers managersAnswering(std::vector<std::string>& calls,
                                               std::function<bool(const std::vector<std::string>&)> answer) {
    uninstaller::ServiceManagers managers;
    managers.systemdRuns = true;
    managers.udevRuns = true;
    managers.systemctl = "systemctl";
    managers.udevadm = "udevadm";
    managers.run = [&calls, answer](const std::vector<std::string>& argv) {
        calls.push_back(argv.at(0) + " " + argv.at(1));
        return answer(argv);
    };
    return managers;
}

// While the monitor's service may still run (its stop or its disable failed), its unit and its
// runtime folder stay and the run fails, saying why; every other item still goes.
TEST(Uninstaller, ServiceThatMayStillRunKeepsItsUnitAndRuntimeFolder) {
    const std::string runtimeLock =
        InstallTree::item(installed::kRuntimeFolder) + "/VOKT_ZORV_ZADERUR_KEY.lock";
    const std::string unitName = fs::path(kUnit).filename();
    const struct {
        const char* failing;  // the systemctl command that fails; none: all succeed
        bool serviceMayRun;
    } cases[] = {{"stop", true}, {"disable", true}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("failing: ") + c.failing);
        InstallTree tree;
        tree.installAll();
        InstallTree::write(tree.at(runtimeLock), "");
        std::vector<std::string> calls;
        auto managers = managersAnswering(calls, [&](const auto& argv) { return argv.at(1) != c.failing; });

        testing::internal::CaptureStderr();
        const bool removed =
            uninstaller::removeAll(uninstaller::InstallRoot(), uninstaller::removalPlan(true), managers);
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_EQ(removed, !c.serviceMayRun);
        EXPECT_EQ(tree.exists(kUnit), c.serviceMayRun);
        EXPECT_EQ(tree.exists(runtimeLock), c.serviceMayRun);
        EXPECT_EQ(said.find(unitName) != std::string::npos, c.serviceMayRun) << said;
        for (const std::string& item : InstallTree::items()) {
            if (item != kUnit) {
                EXPECT_FALSE(tree.exists(item)) << item;
            }
        }
        const std::vector<std::string> asked = {"systemctl stop", "systemctl disable",
                                                "systemctl daemon-reload", "udevadm control"};
        EXPECT_EQ(calls, asked);
    }
}

// A service manager step that fails, or that is needed but cannot be run, fails the run and is said,
// each in its own words; the removals still happen. Without systemctl the monitor's service is taken
// to run still. A step with nothing to do (nothing installed, nothing running) is no failure.
TEST(Uninstaller, ServiceManagerStepThatFailsOrCannotRunFailsTheRun) {
    const std::string unitName = fs::path(kUnit).filename();
    const std::vector<std::string> everyCall = {"systemctl stop", "systemctl disable",
                                                "systemctl daemon-reload", "udevadm control"};
    // What the machine has: which managers run, which tools are installed.
    enum : unsigned { kSystemd = 1, kUdev = 2, kSystemctl = 4, kUdevadm = 8, kTools = 12, kAll = 15 };
    const struct {
        const char* name;
        bool installed;
        unsigned machine;
        std::vector<std::string> failing;  // the calls that fail
        std::vector<std::string> said;     // what the run says, a part for each failed step; none: success
        bool unitStays;
        std::vector<std::string> asked;
    } cases[] = {
        {"every step succeeds", true, kAll, {}, {}, false, everyCall},
        {"systemd's reload fails",
         true,
         kAll,
         {"systemctl daemon-reload"},
         {"systemctl daemon-reload failed"},
         false,
         everyCall},
        {"udev's reload fails",
         true,
         kAll,
         {"udevadm control"},
         {"udevadm control --reload failed"},
         false,
         everyCall},
        {"both reloads fail",
         true,
         kAll,
         {"systemctl daemon-reload", "udevadm control"},
         {"systemctl daemon-reload failed", "udevadm control --reload failed"},
         false,
         everyCall},
        {"systemd runs without systemctl",
         true,
         kAll & ~kSystemctl,
         {},
         {"systemd runs but systemctl is not installed: " + unitName + " is neither stopped nor disabled",
          "systemd was not told to forget the removed unit"},
         true,
         {"udevadm control"}},
        {"no service manager",
         true,
         0,
         {},
         {"no service manager: systemctl is not installed, so " + unitName +
          " is neither stopped nor disabled"},
         true,
         {}},
        {"udev runs without udevadm",
         true,
         kAll & ~kUdevadm,
         {},
         {"udev runs but udevadm is not installed: udev was not told to forget the removed rules"},
         false,
         {"systemctl stop", "systemctl disable", "systemctl daemon-reload"}},
        {"neither runs", true, kTools, {}, {}, false, {"systemctl disable"}},
        {"nothing installed, no service manager", false, 0, {}, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallTree tree;
        if (c.installed) {
            tree.installAll();
        }
        std::vector<std::string> calls;
        auto managers = managersAnswering(calls, [&](const auto& argv) {
            const std::string call = argv.at(0) + " " + argv.at(1);
            return std::find(c.failing.begin(), c.failing.end(), call) == c.failing.end();
        });
        managers.systemdRuns = (c.machine & kSystemd) != 0;
        managers.udevRuns = (c.machine & kUdev) != 0;
        if ((c.machine & kSystemctl) == 0) {
            managers.systemctl.reset();
        }
        if ((c.machine & kUdevadm) == 0) {
            managers.udevadm.reset();
        }

        testing::internal::CaptureStderr();
        const bool removed =
            uninstaller::removeAll(uninstaller::InstallRoot(), uninstaller::removalPlan(true), managers);
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_EQ(removed, c.said.empty()) << said;
        EXPECT_EQ(said.empty(), c.said.empty()) << said;
        for (const std::string& part : c.said) {
            EXPECT_NE(said.find(part), std::string::npos) << part << "\n" << said;
        }
        EXPECT_EQ(tree.exists(kUnit), c.unitStays);
        for (const std::string& item : InstallTree::items()) {
            if (item != kUnit) {
                EXPECT_FALSE(tree.exists(item)) << item;
            }
        }
        EXPECT_EQ(calls, c.asked);
    }
}

// The root is looked up once: when it is swapped for a link to another tree during the run (only
// someone who may write above the root can), the removals stay in the root the run began with.
TEST(Uninstaller, RootSwappedForALinkDuringTheRunRedirectsNothing) {
    InstallTree decoy;
    decoy.installAll();
    const auto decoyBefore = InstallTree::snapshot(decoy.root());
    InstallTree tree;
    tree.installAll();
    const fs::path moved = tree.root().string() + ".moved";
    std::vector<std::string> calls;
    // The swap happens between the steps: while the monitor's service is being stopped.
    auto managers = managersAnswering(calls, [&](const auto& argv) {
        if (argv.at(1) == "stop") {
            fs::rename(tree.root(), moved);
            fs::create_symlink(decoy.root(), tree.root());
        }
        return true;
    });

    EXPECT_TRUE(uninstaller::removeAll(uninstaller::InstallRoot(), uninstaller::removalPlan(true), managers));

    EXPECT_EQ(InstallTree::snapshot(decoy.root()), decoyBefore);
    for (const std::string& item : InstallTree::items()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(moved / item))) << item;
    }
    EXPECT_FALSE(fs::exists(moved / "usr/lib/ZORV_VOKT_UKEY"));
}

// The service manager is only asked when the root is the real system, however it is spelt.
TEST(Uninstaller, OnlyTheRealRootIsTheSystem) {
    InstallTree tree;
    EXPECT_FALSE(uninstaller::rootIsSystem());
    setenv("VOKT_ROOT", (tree.root() / "../..").c_str(), 1);
    EXPECT_FALSE(uninstaller::rootIsSystem());  // still below /tmp
    setenv("VOKT_ROOT", "/tmp/../", 1);
    EXPECT_TRUE(uninstaller::rootIsSystem());
}

}  // namespace
