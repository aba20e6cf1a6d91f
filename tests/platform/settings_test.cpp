/*
 * Tests the platform settings layer: how paths resolve under a root taken from the environment,
 * how monitor.conf is loaded and read as text or bounded numbers, and how malformed or hostile
 * files are refused with short, escaped messages. Each test builds a fixture whose TestDir member
 * points VOKT_ROOT and VOKT_RUNTIME_DIR into a fresh directory, so monitorConfPath() lands inside
 * it. The write helper puts content at that path. SetUp and TearDown clear KEY_VENDOR_ID, because
 * an inherited or leftover value would override the file and change what number() returns.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "testdir.h"

namespace {

class Settings : public testing::Test {
  protected:
    void SetUp() override { unsetenv("KEY_VENDOR_ID"); }
    void TearDown() override { unsetenv("KEY_VENDOR_ID"); }

    // Creates the parent folders first, since a fresh test root has no etc tree, then writes the
    // file and returns its path for load().
    std::string write(const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(platform::monitorConfPath()).parent_path());
        std::ofstream(platform::monitorConfPath()) << content;
        return platform::monitorConfPath();
    }

    TestDir dir;
};

TEST_F(Settings, PathsHangOffTheRoot) {
    EXPECT_EQ(platform::monitorConfPath(), dir.path() + "/etc/ZORV_VOKT_UKEY/monitor.conf");
    EXPECT_EQ(platform::rootPath("/usr/bin/x"), dir.path() + "/usr/bin/x");
    // A root given with trailing slashes still joins to a single slash: dir + "//" and "/a" give
    // dir + "/a".
    setenv("VOKT_ROOT", (dir.path() + "//").c_str(), 1);
    EXPECT_EQ(platform::rootPath("/a"), dir.path() + "/a");
    unsetenv("VOKT_ROOT");
    unsetenv("VOKT_RUNTIME_DIR");
    // With both variables unset, rootPath() leaves the path unchanged and runtimeDir() falls back
    // to the fixed system folder.
    EXPECT_EQ(platform::rootPath("/etc/x"), "/etc/x");
    EXPECT_EQ(platform::runtimeDir(), "/run/ZORV_VOKT_UKEY");
}

TEST_F(Settings, FileValuesWithCommentsAndEnvironmentOverride) {
    platform::Settings settings;
    std::string error;
    // Blank lines, lines starting with '#' and spaces around '=' are all accepted; values may be
    // hex or decimal.
    ASSERT_TRUE(settings.load(write("# the key\n\nKEY_VENDOR_ID = 0x1D99\nKEY_PRODUCT_ID=4660\n"
                                    "KEY_TOOL_BUNDLE_ID=com.example.tool\n"),
                              &error))
        << error;
    EXPECT_EQ(settings.number("KEY_VENDOR_ID", 0xFFFF, &error), 0x1D99u);
    EXPECT_EQ(settings.number("KEY_PRODUCT_ID", 0xFFFF, &error), 4660u);
    EXPECT_EQ(settings.get("KEY_TOOL_BUNDLE_ID", "default"), "com.example.tool");
    EXPECT_EQ(settings.get("NOT_THERE", "default"), "default");

    // The environment is consulted on each number() call, so setting the variable after load()
    // still wins over the file's 0x1D99.
    setenv("KEY_VENDOR_ID", "0x0ABC", 1);
    EXPECT_EQ(settings.number("KEY_VENDOR_ID", 0xFFFF, &error), 0x0ABCu);
}

TEST_F(Settings, MissingFileLeavesTheEnvironment) {
    platform::Settings settings;
    std::string error;
    // No file was written, so this path does not exist; load() treats that as success with no
    // values, and lookups fall through to the environment.
    ASSERT_TRUE(settings.load(platform::monitorConfPath(), &error)) << error;
    EXPECT_FALSE(settings.number("KEY_VENDOR_ID", 0xFFFF, &error));
    EXPECT_NE(error.find("KEY_VENDOR_ID is not set"), std::string::npos) << error;
    setenv("KEY_VENDOR_ID", "7", 1);
    EXPECT_EQ(settings.number("KEY_VENDOR_ID", 0xFFFF, &error), 7u);
}

TEST_F(Settings, MalformedLineIsAnErrorNamingTheLine) {
    platform::Settings settings;
    std::string error;
    // Line numbers in the message count from 1, so the bad second line is reported as
    // monitor.conf:2.
    EXPECT_FALSE(settings.load(write("A=1\nthis is not a setting\n"), &error));
    EXPECT_NE(error.find("monitor.conf:2"), std::string::npos) << error;
    // A line whose name is empty is also a syntax error, even though it has a value.
    EXPECT_FALSE(platform::Settings().load(write("=5\n"), &error));
}

TEST_F(Settings, MalformedNumbersAreErrorsNotDefaults) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0x1d99", 0x1D99},
        {"65535", 65535},
        {"0xFFFF", 0xFFFF},
        {" 12 ", 12},
        {"0", 0},
        {"65536", std::nullopt},
        {"0x10000", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"12ab", std::nullopt},
        {"-1", std::nullopt},
        {"0x1G", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    // The limit passed is inclusive, so 0xFFFF passes and 0x10000 fails. Surrounding spaces are
    // trimmed, and a bare "0x", trailing junk, a sign or a value too large even for 64 bits all
    // give nullopt rather than a wrapped or partial number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::parseNumber(c.text, 0xFFFF), c.value);
    }
    platform::Settings settings;
    std::string error;
    // load() only splits name from value, so a bad number loads fine and fails later in number(),
    // whose message names both the key and the raw text.
    ASSERT_TRUE(settings.load(write("KEY_VENDOR_ID=0xZZ\n"), &error));
    EXPECT_FALSE(settings.number("KEY_VENDOR_ID", 0xFFFF, &error));
    EXPECT_NE(error.find("KEY_VENDOR_ID"), std::string::npos);
    EXPECT_NE(error.find("0xZZ"), std::string::npos) << error;
}

// Files from a faulty environment: each is a clear, short error found without hanging or reading
// without bound; the message shows outside text escaped and cut.
TEST_F(Settings, FilesThatAreNoSettingsFileAreRefusedClearly) {
    // write("") makes the parent folder and yields the path, which each case then replaces with
    // its own kind of object.
    const std::string path = write("");
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string expected;  // in the error
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); },
         "is not a regular file"},
        {"a directory", [&] { std::filesystem::create_directory(path); }, "is not a regular file"},
        {"a 20 MB line", [&] { std::ofstream(path) << "KEY_VENDOR_ID=" << std::string(20 << 20, 'A'); },
         "is larger than 64 KiB"},
        {"escape sequences in a line", [&] { std::ofstream(path) << "\x1b]0;owned\x07\x1b[2J\n"; },
         "got \"\\x1b]0;owned\\x07\\x1b[2J\""},
        {"a long malformed line", [&] { std::ofstream(path) << std::string(5000, 'x') << "\n"; }, "xxx..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all clears whatever the previous case left, whether a FIFO, a link or a
        // directory, so make() can create its object at the same path.
        std::filesystem::remove_all(path);
        c.make();
        platform::Settings settings;
        std::string error;
        // The five-second bound detects a load() that blocks opening a FIFO or keeps reading
        // /dev/zero without end.
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(settings.load(path, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_LT(error.size(), 300u) << error;
        // No raw escape byte may reach the message; outside bytes appear as \x1b-style text.
        EXPECT_EQ(error.find('\x1b'), std::string::npos);
    }
}

TEST_F(Settings, ByteOrderMarkBeforeTheFirstNameIsSkipped) {
    platform::Settings settings;
    std::string error;
    // The three bytes are a UTF-8 byte order mark; at the very start of the file they are dropped
    // before the first name.
    ASSERT_TRUE(settings.load(write("\xEF\xBB\xBFKEY_VENDOR_ID=0x1D99\nKEY_PRODUCT_ID=7\n"), &error))
        << error;
    EXPECT_EQ(settings.number("KEY_VENDOR_ID", 0xFFFF, &error), 0x1D99u);
    // Anywhere else it is no part of a name, and the message shows it.
    EXPECT_FALSE(platform::Settings().load(write("A=1\n\xEF\xBB\xBF"
                                                 "B=2\n"),
                                           &error));
    // Escaped bytes are shown as lowercase hex, so the mark appears as \xef\xbb\xbf followed by
    // the rest of the line.
    EXPECT_NE(error.find("\\xef\\xbb\\xbfB=2"), std::string::npos) << error;
}

TEST_F(Settings, LargestFileIsRead) {
    std::string content = "KEY_VENDOR_ID=5\n";
    // Worked size: the first line is 16 bytes, so there are 65536 - 16 - 3 = 65517 dashes, and 16
    // + 2 + 65517 + 1 = 65536 bytes, exactly 64 KiB.
    content += "# " + std::string(64 * 1024 - content.size() - 3, '-') + "\n";
    ASSERT_EQ(content.size(), 64u * 1024u);
    platform::Settings settings;
    std::string error;
    ASSERT_TRUE(settings.load(write(content), &error)) << error;
    EXPECT_EQ(settings.number("KEY_VENDOR_ID", 0xFFFF, &error), 5u);
    // One more newline makes 65537 bytes, one over the limit, so the same content is refused.
    EXPECT_FALSE(platform::Settings().load(write(content + "\n"), &error));
}

TEST_F(Settings, ValueShownInANumberErrorIsEscapedAndCut) {
    platform::Settings settings;
    std::string error;
    // The escape and 500 digits load as plain text; only number() looks at them.
    ASSERT_TRUE(settings.load(write("KEY_VENDOR_ID=\x1b[31m" + std::string(500, '9') + "\n"), &error));
    EXPECT_FALSE(settings.number("KEY_VENDOR_ID", 0xFFFF, &error));
    // The message keeps the start of the value with the escape written out, then cuts the rest so
    // the whole stays under 300 bytes.
    EXPECT_NE(error.find("\\x1b[31m999"), std::string::npos) << error;
    EXPECT_LT(error.size(), 300u) << error;
}

}  // namespace
