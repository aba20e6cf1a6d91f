#include "platform/descriptorbudget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "descriptorlimit.h"

namespace {

using platform::detail::descriptorsLeft;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// Descriptors placed at given numbers, closed at the end.
class Placed {
  public:
    Placed() : source_(open("/dev/null", O_RDONLY | O_CLOEXEC)) {}
    ~Placed() {
        for (int fd : fds_) {
            close(fd);
        }
        close(source_);
    }
    bool at(int fd) {
        if (source_ < 0 || dup2(source_, fd) != fd) {
            return false;
        }
        fds_.push_back(fd);
        return true;
    }

  private:
    int source_;
    std::vector<int> fds_;
};

// Counted in runs of descriptors from the top: limits at and around a run's size, the edges of a
// run and the limit's last place free or taken, and descriptors beyond the limit (which take none
// of its places).
TEST(DescriptorsLeft, CountsTheFreeOnesBelowTheLimitAsFcntlFindsThem) {
    struct Case {
        rlim_t limit;
        std::vector<int> placed;
    };
    const Case cases[] = {
        {40, {}},
        {40, {39, 40, 45}},
        {1024, {1023, 1024, 1030}},
        {1025, {1023, 1024, 1025}},
        {2100, {}},
        {2100, {1075, 1076, 2047, 2048, 2099, 2100}},
    };
    SoftDescriptorLimit saved;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        if (c.limit + 10 > saved.hard()) {
            continue;  // above what this process may raise its limit to
        }
        ASSERT_TRUE(saved.set(c.limit + 10));
        Placed placed;
        for (int fd : c.placed) {
            ASSERT_TRUE(placed.at(fd)) << fd;
        }
        ASSERT_TRUE(saved.set(c.limit));
        const std::size_t free = freeBelow(c.limit);
        EXPECT_EQ(descriptorsLeft(kAll), free);
        // Asked for only so many, it finds at least that many, never more than there are.
        for (std::size_t enough : {std::size_t{1}, free - 1, free, free + 1}) {
            const std::size_t found = descriptorsLeft(enough);
            EXPECT_GE(found, std::min(enough, free)) << enough;
            EXPECT_LE(found, free) << enough;
        }
    }
}

// Where /proc is missing (here: an empty one in a mount namespace of a child's own) the count is
// the same.
TEST(DescriptorsLeft, NeedsNoProc) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a mount namespace of its own needs root";
    }
    SoftDescriptorLimit saved;
    ASSERT_TRUE(saved.set(std::min<rlim_t>(saved.hard(), 1500)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            _exit(2);
        }
        if (access("/proc/self/fd", F_OK) == 0) {
            _exit(3);
        }
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const std::size_t free = freeBelow(limit.rlim_cur);
        _exit(free > 0 && descriptorsLeft(kAll) == free ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: miscounted, 2: no namespace, 3: /proc still there";
}

}  // namespace
