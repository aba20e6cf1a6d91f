// The uninstaller program run as its own process: its exit status and what it says (nothing on
// success, one line on stderr for each failure).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/childwait.h"
#include "tests/tools/install_tree.h"

extern char** environ;

namespace {

struct Outcome {
    int status = -1;
    std::string errors;
};

// Runs the program with the current environment; its standard error is kept.
Outcome runUninstaller(const fs::path& errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = VOKT_UNINSTALLER_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    Outcome run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) {
        // Bounded: a program that hangs is killed (as the watch ends) and fails the test.
        platform::ChildWatch child(pid);
        const std::optional<platform::ChildExit> end = child.waitFor(std::chrono::seconds(60));
        run.status = end && end->exited ? end->code : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(errFile);
    run.errors.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

TEST(UninstallerProgram, ExitStatusOneMeansEverythingIsGone) {
    InstallTree tree;
    tree.installAll();
    auto outsideBefore = InstallTree::snapshot(tree.outside());

    Outcome run = runUninstaller(tree.outside().parent_path() / "stderr");

    EXPECT_EQ(run.status, 1);
    for (const std::string& item : InstallTree::items()) {
        EXPECT_FALSE(tree.exists(item)) << item;
    }
    EXPECT_EQ(InstallTree::snapshot(tree.outside()), outsideBefore);
    EXPECT_EQ(run.errors, "");

    // Run again over the emptied root: nothing left to remove is success too.
    EXPECT_EQ(runUninstaller(tree.outside().parent_path() / "stderr").status, 1);
}

TEST(UninstallerProgram, ExitStatusZeroWhenARemovalFails) {
    InstallTree tree;
    tree.installAll();
    if (!tree.block("usr/lib/ZORV_VOKT_UKEY/ZORVVOKTBundle")) {
        GTEST_SKIP() << "no item can be made unremovable here";
    }

    Outcome run = runUninstaller(tree.outside().parent_path() / "stderr");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(
        run.errors.find("cannot remove " + tree.at("usr/lib/ZORV_VOKT_UKEY/ZORVVOKTBundle").string() + ": "),
        std::string::npos)
        << run.errors;
    EXPECT_TRUE(tree.exists("usr/lib/ZORV_VOKT_UKEY/ZORVVOKTBundle"));
    EXPECT_FALSE(tree.exists("usr/lib/ZORV_VOKT_UKEY/ZORV_VOKT_Proc"));
}

}  // namespace
