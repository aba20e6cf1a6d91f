/*
 * Tests the stderr log. printable turns control bytes, backslashes and a leading byte order mark
 * into \xNN escapes and cuts text past a limit. Lines carry a "program: " prefix, which is left
 * out when JOURNAL_STREAM names stderr's own device and inode. Detail lines appear only at
 * Level::Detail, and an overlong report is cut to a single terminated line. captured() swaps
 * stderr for a pipe around one call and returns the bytes written.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace {

// One input for printable, the length limit to cut at, and the exact expected output.
struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
};

// Escapes use lowercase \xNN. The backslash itself is escaped (\x5c), so an escape already in the
// input cannot pass for one printable made. Input longer than the limit keeps its first limit
// characters and gains "...", as "abcdef" at 3 becomes "abc...". Input exactly at the limit, as
// "abc" at 3, stays whole.
TEST(LogPrintable, EscapesWhatCouldForgeOrHideALineAndCutsLongText) {
    const Case cases[] = {
        {"KEY_VENDOR_ID=0xF055", 120, "KEY_VENDOR_ID=0xF055"},
        {"a\nzaderur_ZORV_VOKT: forged", 120, "a\\x0azaderur_ZORV_VOKT: forged"},
        {"\x1b[2J\r", 120, "\\x1b[2J\\x0d"},
        {"\xef\xbb\xbfKEY=1", 120, "\\xef\\xbb\\xbfKEY=1"},
        {"back\\slash", 120, "back\\x5cslash"},
        {std::string("nul\0byte", 8), 120, "nul\\x00byte"},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"", 5, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::log::printable(c.in, c.limit), c.out) << c.in;
    }
}

// Runs `report` with stderr sent to a pipe and returns what was written.
template <typename F>
std::string captured(F report) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The real stderr is saved so that it can be restored after report runs.
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    // Nothing reads the pipe until report returns, so everything report writes must fit in the
    // pipe's buffer.
    report();
    // Restoring stderr closes the pipe's last write end, so the read loop below ends at
    // end-of-file instead of blocking.
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    return out;
}

// At Info, detail() writes nothing; at Detail it writes a line. The level is put back to Info so
// later tests start from it.
TEST(LogLines, OneLineWithTheProgramAndDetailOnlyWhenAsked) {
    platform::log::setProgram("prog");
    platform::log::setLevel(platform::log::Level::Info);
    EXPECT_EQ(captured([] {
                  platform::log::info("port %s up", "/run/x");
                  platform::log::detail("not shown");
              }),
              "prog: port /run/x up\n");
    platform::log::setLevel(platform::log::Level::Detail);
    EXPECT_EQ(captured([] { platform::log::detail("shown %d", 2); }), "prog: shown 2\n");
    platform::log::setLevel(platform::log::Level::Info);
}

// The journal names the program on each of its lines: where stderr is the journal's stream that
// systemd named, the line leaves the name out; anywhere else (a terminal, a file, a pipe) it begins
// with it.
TEST(LogLines, TheProgramIsNamedUnlessStderrIsTheJournalsStream) {
    // $JOURNAL_STREAM naming stderr (a pipe of captured()'s), or another stream.
    auto stream = [](int delta) {
        // Formats "device:inode" from stderr's fstat. A delta of 0 names the pipe itself, and a
        // delta of 1 names another inode on the same device.
        return [delta](const struct stat& now) {
            return std::to_string(now.st_dev) + ":" + std::to_string(now.st_ino + delta);
        };
    };
    const struct {
        const char* what;
        std::function<std::optional<std::string>(const struct stat&)> journal;
        std::string line;
    } cases[] = {
        {"no journal", [](const struct stat&) { return std::nullopt; }, "prog: up\n"},
        {"stderr the journal's stream", stream(0), "up\n"},
        {"the journal's stream another one", stream(1), "prog: up\n"},
        {"a malformed stream", [](const struct stat&) { return std::optional<std::string>("x:y"); },
         "prog: up\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(captured([&] {
                      // The fstat runs inside captured, so it sees the pipe that the log line will
                      // be written to.
                      struct stat now {};
                      ASSERT_EQ(fstat(STDERR_FILENO, &now), 0);
                      if (const auto value = c.journal(now)) {
                          setenv("JOURNAL_STREAM", value->c_str(), 1);
                      } else {
                          unsetenv("JOURNAL_STREAM");
                      }
                      platform::log::setProgram("prog");
                      platform::log::info("up");
                  }),
                  c.line);
    }
    // Clears the variable and sets the program again so that later tests see a stderr that is not
    // the journal.
    unsetenv("JOURNAL_STREAM");
    platform::log::setProgram("prog");
}

// A 20000-byte message must come out shorter than 4097 bytes, end in a newline, and hold no other
// newline.
TEST(LogLines, AnOverlongReportIsCutToOneTerminatedLine) {
    platform::log::setProgram("p");
    std::string big(20000, 'x');
    std::string out = captured([&] { platform::log::info("%s", big.c_str()); });
    ASSERT_FALSE(out.empty());
    EXPECT_LT(out.size(), 4097u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

}  // namespace
