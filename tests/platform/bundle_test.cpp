// Strings tables of resource bundles: the text form, its encodings, and lookups in a bundle directory.
#include "platform/bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

using platform::StringsTable;

// One text and the table it should parse to. A nullopt table means the whole text must be
// rejected. `what` names the case in failure messages.
struct ParseCase {
    const char* what;
    std::string text;
    std::optional<StringsTable> table;
};

// Covers both comment styles, quoted and bare keys and values, backslash and \U escapes, a lone
// key that maps to itself, and a later duplicate that replaces the earlier one. Any syntax error
// yields no table at all, not the pairs parsed before it.
TEST(BundleStringsTable, TextForm) {
    const ParseCase cases[] = {
        {"empty", "", StringsTable{}},
        {"comments only", "/* a */ // b\n", StringsTable{}},
        {"pairs with comments", "/* title */\n\"OK\" = \"确定\";\n// next\n\"Cancel\"=\"取消\"; /* end */",
         StringsTable{{"OK", "确定"}, {"Cancel", "取消"}}},
        {"escapes", R"("a\"b" = "1\n2\t3\\4\'5";)", StringsTable{{"a\"b", "1\n2\t3\\4'5"}}},
        {"unicode escapes and a pair", R"(k = "\U786E\u5B9A \UD83D\UDE00";)",
         StringsTable{{"k", "确定 \xF0\x9F\x98\x80"}}},
        {"bare words and a lone key", "key.one = value_1; \"lone\";",
         StringsTable{{"key.one", "value_1"}, {"lone", "lone"}}},
        {"the later of two wins", "k = \"1\"; k = \"2\";", StringsTable{{"k", "2"}}},
        {"missing semicolon", "\"k\" = \"v\"", std::nullopt},
        {"unclosed quote", "\"k\" = \"v;", std::nullopt},
        {"unclosed comment", "\"k\" = \"v\"; /* open", std::nullopt},
        {"missing value", "\"k\" = ;", std::nullopt},
        {"lone low surrogate", R"(k = "\UDE00";)", std::nullopt},
        {"high surrogate without its pair", R"(k = "\UD83Dx";)", std::nullopt},
        {"stray text", "\"k\" = \"v\"; ?", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        // Whole optional tables are compared, so an extra pair, a missing pair or a partial result
        // fails too.
        EXPECT_EQ(platform::parseStringsTable(c.text), c.table) << c.what;
    }
}

// Builds UTF-16 text behind a byte order mark, splitting each code unit into two bytes. For
// example, '"' (0x0022) becomes 00 22 big-endian or 22 00 little-endian, behind FE FF or FF FE.
// Code units pass through unchecked, so the broken surrogate case below can be written.
std::string utf16(const std::u16string& text, bool bigEndian) {
    std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : text) {
        const char hi = static_cast<char>(u >> 8);
        const char lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

TEST(BundleStringsTable, Encodings) {
    const StringsTable expected{{"OK", "确定"}};
    EXPECT_EQ(platform::parseStringsTable(utf16(u"\"OK\" = \"确定\";", false)), expected);
    EXPECT_EQ(platform::parseStringsTable(utf16(u"\"OK\" = \"确定\";", true)), expected);
    // The same table written as UTF-8 behind its byte order mark.
    EXPECT_EQ(platform::parseStringsTable("\xEF\xBB\xBF\"OK\" = \"确定\";"), expected);
    // An odd number of UTF-16 bytes, or a broken surrogate pair, is no table.
    EXPECT_EQ(platform::parseStringsTable(utf16(u"k = v;", false) + "x"), std::nullopt);
    // A high surrogate 0xD83D followed directly by the closing quote, with no low surrogate.
    EXPECT_EQ(
        platform::parseStringsTable(utf16(std::u16string(u"k = \"") + char16_t(0xD83D) + u"\";", false)),
        std::nullopt);
}

// Each test gets a fresh directory from mkdtemp, which TearDown removes with everything in it.
// write() creates the parent directories and writes the bytes unchanged, so UTF-16 content keeps
// its byte order mark.
class BundleDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vokt-bundle-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so pattern holds the created directory's name
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& relative, const std::string& content) {
        const std::filesystem::path path = dir_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    std::filesystem::path dir_;
};

// Lookups read only Localizable.strings in the given directory. A missing directory, a missing
// table, a key found only in another table, or a malformed table all give nullopt.
TEST_F(BundleDir, LooksUpTheDefaultTable) {
    const std::string lproj = (dir_ / "zh-Hans.lproj").string();
    EXPECT_EQ(platform::bundleString(lproj, "OK"), std::nullopt) << "no localization";
    std::filesystem::create_directories(lproj);
    EXPECT_EQ(platform::bundleString(lproj, "OK"), std::nullopt) << "no table";
    write("zh-Hans.lproj/Localizable.strings", utf16(u"\"OK\" = \"确定\";", false));
    write("zh-Hans.lproj/Other.strings", "\"Cancel\" = \"取消\";");
    EXPECT_EQ(platform::bundleString(lproj, "OK"), "确定");
    EXPECT_EQ(platform::bundleString(lproj, "Cancel"), std::nullopt) << "only the default table";
    // The good table is overwritten with one lacking its final semicolon, so the lookup must see
    // the new file and not return the earlier answer.
    write("zh-Hans.lproj/Localizable.strings", "\"OK\" = \"确定\"");
    EXPECT_EQ(platform::bundleString(lproj, "OK"), std::nullopt) << "a malformed table";
    EXPECT_EQ(platform::readStringsTable((dir_ / "missing.strings").string()), std::nullopt);
}

// A table that is no strings file is refused at once: nothing waits on a FIFO or reads a device
// or a huge file to its end.
TEST_F(BundleDir, TablesThatAreNoStringsFileAreRefused) {
    // dir_ itself serves as the localization directory, so this one path is read both directly and
    // through bundleString.
    const std::filesystem::path table = dir_ / "Localizable.strings";
    const std::string small = "\"OK\" = \"确定\";";
    // The comment padding makes the file 4 MiB + 6 bytes + small.size(), and the text is otherwise
    // valid, so only the size can reject it.
    const std::string large = "/* " + std::string(4 * 1024 * 1024, '-') + " */" + small;
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(table.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", table); }},
        {"a directory", [&] { std::filesystem::create_directory(table); }},
        {"a table above 4 MiB", [&] { write("Localizable.strings", large); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a clear path. remove_all removes the previous FIFO, directory or
        // file, and removes the symlink itself without following it to /dev/zero.
        std::filesystem::remove_all(table);
        c.make();
        EXPECT_EQ(platform::readStringsTable(table.string()), std::nullopt);
        EXPECT_EQ(platform::bundleString(dir_.string(), "OK"), std::nullopt);
    }
    // A table of the largest size is read.
    std::filesystem::remove_all(table);
    write("Localizable.strings", "/*" + std::string(4 * 1024 * 1024 - small.size() - 4, '-') + "*/" + small);
    EXPECT_EQ(platform::bundleString(dir_.string(), "OK"), "确定");
}

}  // namespace
