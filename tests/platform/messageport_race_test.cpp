// A socket swapped for a link to another file at the moment it appears, as another user could in a
// directory that others may write to: setting up the port must not change that file's mode.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/messageport.h"
#include "platform/settings.h"
#include "testdir.h"

namespace {

// The file the next bound socket is swapped for; empty: no swap.
std::string gSwapTarget;

}  // namespace

// Stands in for the C library's bind in this program: binds, then swaps.
extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
    using Bind = int (*)(int, const sockaddr*, socklen_t);
    static Bind real = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    int rc = real(fd, address, length);
    if (rc == 0 && !gSwapTarget.empty() && address->sa_family == AF_UNIX) {
        const char* path = reinterpret_cast<const sockaddr_un*>(address)->sun_path;
        unlink(path);
        EXPECT_EQ(symlink(gSwapTarget.c_str(), path), 0);
    }
    return rc;
}

namespace {

TEST(MessagePortRace, SocketSwappedForALinkChangesNoOtherFile) {
    TestDir dir;
    const std::string target = dir.path() + "/secret";
    std::ofstream(target) << "root's";
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    std::filesystem::create_directories(platform::runtimeDir());

    gSwapTarget = target;
    platform::EventLoop loop;
    std::string error;
    auto port = platform::LocalPort::create(loop, "RACE_PORT", nullptr, &error);
    gSwapTarget.clear();

    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // What stands at the path is no socket of ours: the port is not up.
    EXPECT_EQ(port, nullptr);
    EXPECT_NE(error.find("RACE_PORT"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(target));
}

}  // namespace
