/*
 * Unit tests for ByteArray, a growable byte buffer whose storage keeps a zero byte after the
 * content. Helpers build buffers from byte lists or std::string with zero bytes kept, turn content
 * back into std::string, and check that every byte behind the content is zero. Most tests run a
 * table of cases in a loop, with SCOPED_TRACE naming the failing row. The wiping tests use the
 * ReleaseWatch fixture, which installs a release observer before each test and removes it after,
 * so each block handed back to the heap is recorded with its size and whether it was all zero.
 */
#include "foundation/bytearray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/foundation/bytearray_release_watch.h"

namespace {

// Serves both as the not-found result of searches and, as a count, to mean everything up to the
// end of the content.
constexpr u32 npos = ByteArray::npos;

// The list is copied into a vector so the constructor gets a contiguous pointer and an exact
// count; zero bytes stay content.
ByteArray bytes(std::initializer_list<u8> list) {
    std::vector<u8> v(list);
    return ByteArray(v.data(), static_cast<u32>(v.size()));
}

// The content as a std::string (zero bytes kept), for readable comparisons.
std::string str(const ByteArray& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

// A buffer holding exactly the bytes of s, zero bytes included.
ByteArray raw(const std::string& s) {
    return ByteArray(reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()));
}

// Everything from the end of the content to the end of the storage is zero.
void expectZeroTail(const ByteArray& b) {
    // The bound is <= capacity, so the terminator slot at index capacity is checked too, which
    // means storage holds capacity + 1 bytes. For "abc" at capacity 3 only data()[3] is checked;
    // for a cleared buffer of capacity 64, all 65 bytes are.
    for (u32 i = b.length(); i <= b.capacity(); ++i) {
        ASSERT_EQ(b.data()[i], 0) << "byte " << i << " past the content of " << b.length();
    }
}

// Returns the thrown int, or -1 when f returns normally, so a comparison with 1 fails both when
// nothing is thrown and when another int is; other exception types pass through.
int thrownValue(const std::function<void()>& f) {
    try {
        f();
    } catch (int v) {
        return v;
    }
    return -1;
}

// The format worker without the compiler's printf checks: the parser's own rules differ.
ByteArray formatted(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // Starting from non-empty content makes every case also check that format_ replaces the
    // content instead of appending to it.
    ByteArray b("previous content");
    b.format_(fmt, args);
    va_end(args);
    return b;
}

// Data given through a non-null pointer with a nonzero count gets exactly that much room; the
// default constructor and null or zero-count inputs get the default room of 64. Empty text
// differs: capacity 0.
TEST(ByteArrayConstruction, SizesFollowTheInitialContent) {
    const u8 abc[] = {'a', 'b', 'c'};
    struct Case {
        const char* name;
        ByteArray b;
        u32 length;
        u32 capacity;
    } cases[] = {
        {"default", ByteArray(), 0, 64},
        {"bytes", ByteArray(abc, 3), 3, 3},
        {"null bytes", ByteArray(static_cast<const u8*>(nullptr), 5), 0, 64},
        {"zero bytes", ByteArray(abc, 0), 0, 64},
        {"text", ByteArray("hello"), 5, 5},
        {"empty text", ByteArray(""), 0, 0},
        {"null text", ByteArray(static_cast<const char*>(nullptr)), 0, 64},
        {"fill", ByteArray(u8{0x7F}, u32{3}), 3, 3},
        {"fill none", ByteArray(u8{0x7F}, u32{0}), 0, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.b.length(), c.length);
        EXPECT_EQ(c.b.capacity(), c.capacity);
        EXPECT_EQ(c.b.isEmpty(), c.length == 0);
        // In every row data() is non-null, even at capacity 0, and a zero byte sits right after
        // the content.
        ASSERT_NE(c.b.data(), nullptr);
        EXPECT_EQ(c.b.data()[c.length], 0);
    }
    EXPECT_EQ(str(ByteArray(u8{0x7F}, u32{3})), "\x7F\x7F\x7F");
}

// The copy takes the source's capacity (40), not its length of 6, and gets its own storage, so
// writing to the source leaves the copy unchanged.
TEST(ByteArrayConstruction, CopyOwnsItsStorage) {
    ByteArray a("secret");
    a.realloc(40);
    ByteArray b(a);
    EXPECT_EQ(str(b), "secret");
    EXPECT_EQ(b.capacity(), 40u);
    EXPECT_NE(a.data(), b.data());
    a.setAt(0, 'S');
    EXPECT_EQ(str(b), "secret");
}

// The 64 appends fill the default room without growing. The 65th grows to twice the new length, 2
// × 65 = 130, with the terminator at index 65.
TEST(ByteArrayGrowth, DefaultRoomThenDoubling) {
    ByteArray b;
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(b.append(static_cast<u8>('a' + i % 26)));
    }
    EXPECT_EQ(b.capacity(), 64u);
    EXPECT_TRUE(b.append(u8{'!'}));
    EXPECT_EQ(b.length(), 65u);
    EXPECT_EQ(b.capacity(), 130u);
    EXPECT_EQ(b.data()[65], 0);
    EXPECT_EQ(b.at(64), '!');
    EXPECT_EQ(b.at(63), 'a' + 63 % 26);
}

// Ten more bytes on a full 3-byte buffer need 13, so room becomes 2 × 13 = 26. The next 13 bytes
// fill those 26 exactly, and the terminator slot at 26 still exists.
TEST(ByteArrayGrowth, BlockAppendGrowsToTwiceTheNewLength) {
    ByteArray b("abc");  // capacity 3, full
    std::vector<u8> block(13, 0x5A);
    EXPECT_TRUE(b.append(block.data(), 10));
    EXPECT_EQ(b.length(), 13u);
    EXPECT_EQ(b.capacity(), 26u);
    expectZeroTail(b);
    // Room left: no growth.
    EXPECT_TRUE(b.append(block.data(), 13));
    EXPECT_EQ(b.capacity(), 26u);
    EXPECT_EQ(b.data()[26], 0);
}

// A null pointer, a zero count, null text, empty text and an empty buffer are each refused with
// false and leave the content alone.
TEST(ByteArrayAppend, EmptyInputIsRefused) {
    ByteArray b("x");
    EXPECT_FALSE(b.append(static_cast<const u8*>(nullptr), 3));
    EXPECT_FALSE(b.append(b.data(), 0));
    EXPECT_FALSE(b.append(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(b.append(""));
    EXPECT_FALSE(b.append(ByteArray()));
    EXPECT_EQ(str(b), "x");
    EXPECT_TRUE(b.append("yz"));
    EXPECT_TRUE(b.append(bytes({0x00, 0x01})));
    EXPECT_EQ(str(b), std::string("xyz\0\1", 5));
}

TEST(ByteArrayAppend, FromItselfAcrossGrowth) {
    // Exact-capacity buffers, so each append from the own storage has to grow first.
    ByteArray b("abcdef");
    // The source is the buffer's own storage, which growth replaces; the appended bytes must still
    // be the original "abcdef".
    EXPECT_TRUE(b.append(b));
    EXPECT_EQ(str(b), "abcdefabcdef");

    ByteArray c("abcdef");
    EXPECT_TRUE(c.append(c.data() + 2, 3));
    EXPECT_EQ(str(c), "abcdefcde");

    ByteArray d("xy");
    d += d;
    d += d;
    EXPECT_EQ(str(d), "xyxyxyxy");
}

// at() and operator[] throw the int 1 for any index at or past the length, npos included; setAt
// reports the same cases by returning false.
TEST(ByteArrayAccess, IndexOutsideTheContentThrowsOne) {
    ByteArray empty;
    ByteArray b("abc");
    EXPECT_EQ(thrownValue([&] { empty.at(0); }), 1);
    EXPECT_EQ(thrownValue([&] { (void)empty[0]; }), 1);
    EXPECT_EQ(thrownValue([&] { b.at(3); }), 1);
    EXPECT_EQ(thrownValue([&] { (void)b[3]; }), 1);
    EXPECT_EQ(thrownValue([&] { b.at(npos); }), 1);
    EXPECT_EQ(b.at(2), 'c');
    EXPECT_EQ(b[0], 'a');

    EXPECT_FALSE(b.setAt(3, 'x'));
    EXPECT_TRUE(b.setAt(2, 'x'));
    EXPECT_EQ(str(b), "abx");
    EXPECT_FALSE(empty.setAt(0, 'x'));
}

// Per these rows a position must lie inside the content, except position 0 of an empty buffer.
// Position length ("abc" at 3) is refused, so insert never appends, and an empty insertion is
// refused too.
TEST(ByteArrayEdit, Insert) {
    struct Case {
        std::string initial;
        u32 pos;
        std::string inserted;
        bool ok;
        std::string result;
    } cases[] = {
        {"\x80", 0, std::string("\0", 1), true, std::string("\0\x80", 2)},
        {"", 0, "ab", true, "ab"},
        {"", 1, "ab", false, ""},
        {"abc", 3, "x", false, "abc"},
        {"abc", 2, "xy", true, "abxyc"},
        {"abc", 0, "xy", true, "xyabc"},
        {"abc", 1, "", false, "abc"},
        {"abc", npos, "x", false, "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial + " @" + std::to_string(c.pos));
        ByteArray b = raw(c.initial);
        EXPECT_EQ(b.insert(c.pos, raw(c.inserted)), c.ok);
        EXPECT_EQ(str(b), c.result);
        expectZeroTail(b);
    }

    ByteArray one(bytes({0x80}));
    EXPECT_TRUE(one.insert(0, u8{0x00}));
    EXPECT_EQ(str(one), std::string("\0\x80", 2));

    ByteArray text("ac");
    EXPECT_TRUE(text.insert(1, "b"));
    EXPECT_FALSE(text.insert(1, static_cast<const char*>(nullptr)));
    EXPECT_EQ(str(text), "abc");

    ByteArray self("abc");
    // Inserting a buffer into itself must use the content from before the insertion: "a" + "abc" +
    // "bc".
    EXPECT_TRUE(self.insert(1, self));
    EXPECT_EQ(str(self), "aabcbc");
}

// A count running past the end is cut there: remove(1, 5) on "abc" leaves "a", and 2 + 0xFFFFFFFE,
// which overflows 32 bits, still leaves "ab". Position length is accepted with npos but refused
// with a count of 1; a position past the length is refused.
TEST(ByteArrayEdit, Remove) {
    struct Case {
        std::string initial;
        u32 pos;
        u32 n;
        bool ok;
        std::string result;
    } cases[] = {
        {"abc", 1, npos, true, "a"},        {"abc", 0, 1, true, "bc"},      {"abc", 3, 1, false, "abc"},
        {"abc", 3, npos, true, "abc"},      {"abc", 4, npos, false, "abc"}, {"abc", 1, 1, true, "ac"},
        {"abc", 1, 2, true, "a"},           {"abc", 1, 5, true, "a"},       {"abc", 0, 0, true, "abc"},
        {"abc", 2, 0xFFFFFFFE, true, "ab"}, {"", 0, 1, true, ""},           {"", 1, npos, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial + " @" + std::to_string(c.pos) + " n=" + std::to_string(c.n));
        ByteArray b = raw(c.initial);
        EXPECT_EQ(b.remove(c.pos, c.n), c.ok);
        EXPECT_EQ(str(b), c.result);
        expectZeroTail(b);
    }
}

// Unlike remove, sub returns empty when pos + n passes the end instead of cutting: sub(2, 10) of
// five bytes is empty, sub(2, 3) reaches the end exactly. left(n) past the length is empty, while
// right(n) returns the whole content.
TEST(ByteArrayEdit, Slices) {
    const ByteArray b("12345");
    struct Case {
        const char* name;
        ByteArray got;
        const char* want;
    } cases[] = {
        {"sub 2,10", b.sub(2, 10), ""},
        {"sub 2,3", b.sub(2, 3), "345"},
        {"sub 2,all", b.sub(2, npos), "345"},
        {"sub 2,2", b.sub(2, 2), "34"},
        {"sub 2,0", b.sub(2, 0), ""},
        {"sub 5,all", b.sub(5, npos), ""},
        {"sub 4,0xFFFFFFFE", b.sub(4, 0xFFFFFFFE), ""},
        {"left 5", b.left(5), "12345"},
        {"left 6", b.left(6), ""},
        {"left 0", b.left(0), ""},
        {"left 2", b.left(2), "12"},
        {"left all", b.left(npos), "12345"},
        {"right 6", b.right(6), "12345"},
        {"right 2", b.right(2), "45"},
        {"right 0", b.right(0), ""},
        {"empty left", ByteArray().left(0), ""},
        {"empty right", ByteArray().right(3), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(str(c.got), c.want);
        // Every slice is a separate buffer with its own storage and terminator.
        EXPECT_NE(c.got.data(), b.data());
        EXPECT_EQ(c.got.data()[c.got.length()], 0);
    }
}

// In these cases an empty needle never matches, the whole content does, and a longer needle does
// not.
TEST(ByteArrayEdit, StartsAndEndsWith) {
    const ByteArray b("abcde");
    EXPECT_TRUE(b.startsWith("ab"));
    EXPECT_TRUE(b.startsWith(b));
    EXPECT_FALSE(b.startsWith(""));
    EXPECT_FALSE(b.startsWith("abcdef"));
    EXPECT_FALSE(b.startsWith("b"));
    EXPECT_TRUE(b.endsWith("de"));
    EXPECT_TRUE(b.endsWith("abcde"));
    EXPECT_FALSE(b.endsWith(""));
    EXPECT_FALSE(b.endsWith("xabcde"));
    EXPECT_FALSE(ByteArray().startsWith("a"));
}

TEST(ByteArraySearch, ByteAndBlockSearches) {
    const ByteArray b = raw(std::string("ab\0cab\0c", 8));
    EXPECT_EQ(b.indexOf(u8{'a'}), 0u);
    EXPECT_EQ(b.indexOf(u8{'a'}, 1), 4u);
    // A zero byte is an ordinary byte for these searches.
    EXPECT_EQ(b.indexOf(u8{0}, 0), 2u);
    EXPECT_EQ(b.indexOf(u8{'a'}, 8), npos);
    EXPECT_EQ(b.indexOf(u8{'z'}), npos);
    EXPECT_EQ(b.lastIndexOf(u8{'a'}), 4u);
    EXPECT_EQ(b.lastIndexOf(u8{'z'}), npos);
    EXPECT_EQ(ByteArray().lastIndexOf(u8{0}), npos);

    // A match must start at or after from; an empty needle, an empty haystack or a needle longer
    // than the haystack give npos.
    struct Case {
        std::string hay;
        std::string needle;
        u32 from;
        u32 want;
    } cases[] = {
        {"\x12\x34", "\x23", 0, npos},  // no match across byte boundaries
        {"abc", "abc", 0, 0},
        {"abc", "abcd", 0, npos},
        {"abcabc", "bc", 2, 4},
        {"abcabc", "bc", 5, npos},
        {"abc", "c", 2, 2},
        {"abc", "c", 3, npos},
        {"abc", "c", npos, npos},
        {std::string("a\0b\0c", 5), std::string("\0c", 2), 0, 3},
        {"", "a", 0, npos},
        {"abc", "", 0, npos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hay + " / " + c.needle);
        EXPECT_EQ(raw(c.hay).indexOf(raw(c.needle), c.from), c.want);
    }
}

// Per these rows the content and the needle are both read as text ending at their first zero byte,
// yet the length check uses full lengths: "b\0zz" is found as "b" at 4 in "abcab", but against
// two-byte "ab" its four bytes give npos. Overlap counts, so "aa" in "aaa" is last at 1.
TEST(ByteArraySearch, LastIndexOfTextStopsAtZeroAndLength) {
    struct Case {
        std::string hay;
        std::string needle;
        u32 want;
    } cases[] = {
        {"abcab", "ab", 3},
        {"abcab", "abcab", 0},
        {"abc", "abcd", npos},
        {"abc", "", npos},
        {"", "a", npos},
        {"aaa", "aa", 1},
        {std::string("ab\0ab", 5), "ab", 0},    // the content's text ends at its zero byte
        {"abcab", std::string("b\0zz", 4), 4},  // and so does the needle's
        {std::string("\0ab", 3), "ab", npos},
        {"ab", std::string("b\0zz", 4), npos},  // a needle longer than the content finds nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hay + " / " + c.needle);
        EXPECT_EQ(raw(c.hay).lastIndexOf(raw(c.needle)), c.want);
    }

    // An attached block has no terminator; the search must stay inside it.
    u8* block = ByteArray::allocateBlock(4);
    std::memcpy(block, "abab", 4);
    ByteArray attached;
    ASSERT_TRUE(attached.attach(block, 4));
    EXPECT_EQ(attached.lastIndexOf(ByteArray("ab")), 2u);
    EXPECT_EQ(attached.lastIndexOf(ByteArray("bab")), 1u);
}

// Counting is left to right without overlap: four 0xAA bytes hold two pairs, not three, and
// "abcabca" holds "ca" twice. An empty needle counts 0; the byte overloads count zero bytes like
// any other.
TEST(ByteArraySearch, Counts) {
    EXPECT_EQ(bytes({0xAA, 0xAA, 0xAA, 0xAA}).count(bytes({0xAA, 0xAA})), 2u);
    EXPECT_EQ(ByteArray("abcabca").count(ByteArray("a")), 3u);
    EXPECT_EQ(ByteArray("abcabca").count(ByteArray("ca")), 2u);
    EXPECT_EQ(ByteArray("ab").count(ByteArray("abc")), 0u);
    EXPECT_EQ(ByteArray("ab").count(ByteArray()), 0u);
    EXPECT_EQ(ByteArray("ab").count(ByteArray("ab")), 1u);
    const ByteArray b = raw(std::string("a\0a\0", 4));
    EXPECT_EQ(b.count('a'), 2u);
    EXPECT_EQ(b.count('\0'), 2u);
    EXPECT_EQ(b.countOf('\0'), 2u);
    EXPECT_EQ(ByteArray("\xff\xff").count('\xff'), 2u);
}

// A range is replaced only when n is nonzero and pos + n stays within the length. With "abc", (2,
// 2) ends at 4 > 3 and does nothing, and in the npos rows 1 + npos is 0 and npos + 2 is 1, both
// still out of range.
TEST(ByteArrayReplace, Range) {
    struct Case {
        std::string initial;
        u32 pos;
        u32 n;
        std::string by;
        std::string result;
    } cases[] = {
        {"abc", 1, 2, "XY", "aXY"},                                     // a range that reaches the end
        {"abc", 0, 1, "WXYZ", "WXYZbc"},                                // longer
        {"abcdef", 1, 4, "X", "aXf"},                                   // shorter
        {"abc", 1, 1, "", "ac"},                                        // empty replacement removes
        {"abc", 1, 0, "X", "abc"},                                      // n 0: nothing
        {"abc", 2, 2, "X", "abc"},                                      // past the end: nothing
        {"abc", 1, npos, "X", "abc"},    {"abc", npos, 2, "X", "abc"},  // pos + n wraps around in 32 bits
        {"abc", 0, 3, "xyz", "xyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial + " @" + std::to_string(c.pos) + " n=" + std::to_string(c.n));
        ByteArray b = raw(c.initial);
        b.replace(c.pos, c.n, raw(c.by));
        EXPECT_EQ(str(b), c.result);
        expectZeroTail(b);
    }

    ByteArray self("abc");
    self.replace(1, 1, self);
    EXPECT_EQ(str(self), "aabcc");
}

// Replacement runs left to right without overlap: "aaa" with "aa" becomes "ba". An empty pattern
// changes nothing; a replacement may be longer, shorter or empty.
TEST(ByteArrayReplace, AllOccurrences) {
    struct Case {
        std::string initial;
        std::string from;
        std::string to;
        std::string result;
    } cases[] = {
        {"abcab", "ab", "X", "XcX"},     {"abcabd", "ab", "X", "XcXd"},
        {"aaaa", "aa", "b", "bb"},       {"aaa", "aa", "b", "ba"},
        {"a.b.c", ".", "::", "a::b::c"}, {"abc", "b", "", "ac"},
        {"abc", "x", "y", "abc"},        {"abc", "", "y", "abc"},
        {"abc", "abc", "", ""},          {std::string("\0\1\0", 3), std::string("\0", 1), "zz", "zz\1zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial + ": " + c.from + " -> " + c.to);
        ByteArray b = raw(c.initial);
        b.replace(raw(c.from), raw(c.to));
        EXPECT_EQ(str(b), c.result);
        expectZeroTail(b);
    }

    // 100 dots at exact capacity 100 each become two bytes, so the content must grow to 200
    // mid-replacement.
    ByteArray big(u8{'.'}, u32{100});
    big.replace(ByteArray("."), ByteArray("ab"));
    EXPECT_EQ(big.length(), 200u);
    EXPECT_EQ(big.count(ByteArray("ab")), 100u);

    ByteArray self("abc");
    self.replace(self, ByteArray("x"));
    EXPECT_EQ(str(self), "x");
}

// The worker edits a caller's block in place, given its length, a position, a count and the
// replacement with its length; it does not grow the block, so the caller leaves room. Replacing
// bytes 1 to 3 of "abcdef" with "X" gives "aXef" and zeroes bytes 4 and 5.
TEST(ByteArrayReplace, RawBlockWorker) {
    u8 block[16] = {};
    std::memcpy(block, "abcdef", 6);
    // Shrinking: everything given up is zeroed.
    EXPECT_TRUE(ByteArray::replaceInStr_(block, 6, 1, 3, reinterpret_cast<const u8*>("X"), 1));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block)), "aXef");
    EXPECT_EQ(block[4], 0);
    EXPECT_EQ(block[5], 0);
    // Growing, within the room the caller provides.
    EXPECT_TRUE(ByteArray::replaceInStr_(block, 4, 1, 1, reinterpret_cast<const u8*>("123"), 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block)), "a123ef");
    // Null replacement removes.
    EXPECT_TRUE(ByteArray::replaceInStr_(block, 6, 0, 4, nullptr, 5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block)), "ef");

    // Refused: a null block, a range past the length (1 + 2 > 2) and a position of npos; the block
    // stays "ef".
    EXPECT_FALSE(ByteArray::replaceInStr_(nullptr, 6, 0, 1, nullptr, 0));
    EXPECT_FALSE(ByteArray::replaceInStr_(block, 2, 1, 2, nullptr, 0));
    EXPECT_FALSE(ByteArray::replaceInStr_(block, 2, npos, 2, nullptr, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block)), "ef");
}

// Negative values come out as their 32-bit unsigned pattern: -1 is "ffffffff" in base 16, and the
// lowest int in base 10 is "2147483648" with no sign. A base outside 2 to 16 leaves empty content.
TEST(ByteArrayNumbers, FromInt) {
    struct Case {
        int value;
        u32 base;
        const char* want;
    } cases[] = {
        {255, 16, "ff"},
        {-1, 16, "ffffffff"},
        {0, 10, "0"},
        {0, 2, "0"},
        {5, 2, "101"},
        {-1, 2, "11111111111111111111111111111111"},
        {100, 8, "144"},
        {-2147483647 - 1, 10, "2147483648"},
        {2147483647, 10, "2147483647"},
        {35, 16, "23"},
        {123, 1, ""},
        {123, 0, ""},
        {123, 17, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
        ByteArray b("previous");
        b.fromInt(c.value, c.base);
        EXPECT_EQ(str(b), c.want);
        expectZeroTail(b);
    }
}

// Leading spaces and a sign are accepted and parsing stops at the first character that cannot
// continue the number: "2.5e2" is 2 as an int but 250 as a double, "x1" is 0, and the zero byte
// ends "12\0 34" at 12.
TEST(ByteArrayNumbers, TextToNumbers) {
    struct Case {
        std::string text;
        int asInt;
        double asDouble;
    } cases[] = {
        {"123abc", 123, 123.0}, {"  -42", -42, -42.0}, {"", 0, 0.0},
        {"2.5e2", 2, 250.0},    {"x1", 0, 0.0},        {std::string("12\0 34", 6), 12, 12.0},
        {"+7.25", 7, 7.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(raw(c.text).toInt(), c.asInt);
        EXPECT_DOUBLE_EQ(raw(c.text).toDouble(), c.asDouble);
    }

    // Without a terminator (after attach) the digits that follow in memory must not count.
    u8* block = ByteArray::allocateBlock(3);
    std::memcpy(block, "123", 3);
    ByteArray attached;
    ASSERT_TRUE(attached.attach(block, 3));
    EXPECT_EQ(attached.toInt(), 123);
    EXPECT_DOUBLE_EQ(attached.toDouble(), 123.0);
}

TEST(ByteArrayNumbers, FromDouble) {
    struct Case {
        double value;
        u8 decimals;
        const char* want;
    } cases[] = {
        {3.14159, 2, "3.14"},
        {2.5, 0, "2"},
        {-0.5, 3, "-0.500"},
        {0.0, 1, "0.0"},
        {1e20, 1, "100000000000000000000.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ByteArray b("previous content");
        b.fromDouble(c.value, c.decimals);
        EXPECT_EQ(str(b), c.want);
        expectZeroTail(b);
    }
    // Longer than the default room: kept whole.
    ByteArray b;
    // 1e100 has 101 integer digits, so with the point and 20 decimals the text is 122 bytes, past
    // the default room of 64, and none may be cut.
    b.fromDouble(1e100, 20);
    EXPECT_EQ(b.length(), 101u + 1 + 20);
    EXPECT_TRUE(b.endsWith(ByteArray(".00000000000000000000")));
}

TEST(ByteArrayHex, ToAndFromHex) {
    EXPECT_EQ(str(bytes({0x00, 0xAB}).toHex()), "00ab");
    EXPECT_TRUE(ByteArray().toHex().isEmpty());
    EXPECT_EQ(str(ByteArray("0aFF").fromHex()), "\x0a\xff");

    // Odd length, a non-hex character, a space, empty input and a "0x" prefix each give an empty
    // result, never a partial one.
    for (const char* bad : {"0a1", "0g", "", "g0", "0a 1", "zz", "0x"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(ByteArray(bad).fromHex().isEmpty());
    }

    ByteArray all;
    for (int i = 0; i < 256; ++i) {
        all.append(static_cast<u8>(i));
    }
    ByteArray hex = all.toHex();
    EXPECT_EQ(hex.length(), 512u);
    // The 256-byte round trip gives 512 characters; offset 0x7F × 2 = 254 holds the pairs for
    // bytes 0x7F, 0x80 and 0x81.
    EXPECT_EQ(str(hex.sub(0x7F * 2, 6)), "7f8081");
    EXPECT_EQ(hex.data()[512], 0);
    EXPECT_TRUE(hex.fromHex() == all);
    EXPECT_TRUE(hex.toUpper().fromHex() == all);
}

// Op points at one of the three trimming members, so one table drives all of them.
TEST(ByteArrayText, Trim) {
    using Op = ByteArray& (ByteArray::*)();
    const Op trim = &ByteArray::trim;
    const Op trimLeft = &ByteArray::trimLeft;
    const Op trimRight = &ByteArray::trimRight;
    struct Case {
        const char* name;
        Op op;
        std::string initial;
        std::string result;
    } cases[] = {
        {"trim both", trim, " x ", "x"},
        {"trim one space", trim, " ", ""},
        {"trim tab lf", trim, "\t\n", ""},
        {"trim all kinds", trim, "\v\f a b\r\n", "a b"},
        {"trim none", trim, "ab", "ab"},
        {"trim empty", trim, "", ""},
        {"trim keeps zero", trim, std::string(" \0 ", 3), std::string("\0", 1)},
        {"left three spaces", trimLeft, "   ", " "},
        {"left", trimLeft, "  a ", "a "},
        {"left single", trimLeft, " ", " "},
        {"left empty", trimLeft, "", ""},
        {"right three spaces", trimRight, "   ", ""},
        {"right", trimRight, " a  ", " a"},
        {"right empty", trimRight, "", ""},
    };
    // Space, tab, line feed, vertical tab, form feed and carriage return are trimmed in these
    // rows, while a zero byte between spaces stays.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ByteArray b = raw(c.initial);
        (b.*c.op)();
        EXPECT_EQ(str(b), c.result);
        expectZeroTail(b);
    }
}

// toUpper and toLower are called on a const buffer that stays unchanged, so they return new
// buffers. Only ASCII letters change; 0xE4 and the characters bordering the letter ranges are
// kept.
TEST(ByteArrayText, CaseMappingAndReverse) {
    const ByteArray b = raw("aZ09_\xe4z@[`{");
    EXPECT_EQ(str(b.toUpper()), "AZ09_\xe4Z@[`{");
    EXPECT_EQ(str(b.toLower()), "az09_\xe4z@[`{");
    EXPECT_EQ(str(b), "aZ09_\xe4z@[`{");

    ByteArray r("abc");
    EXPECT_EQ(str(r.reverse()), "cba");
    ByteArray e;
    EXPECT_TRUE(e.reverse().isEmpty());
}

// realloc sets capacity exactly, cutting the content when smaller: "abcd" at 2 keeps "ab". Sizes 0
// and npos are refused and change nothing.
TEST(ByteArrayStorage, ReallocAndResize) {
    ByteArray b("abcd");
    EXPECT_TRUE(b.realloc(2));
    EXPECT_EQ(str(b), "ab");
    EXPECT_EQ(b.capacity(), 2u);
    EXPECT_EQ(b.data()[2], 0);

    EXPECT_FALSE(b.realloc(0));
    EXPECT_EQ(str(b), "ab");
    EXPECT_EQ(b.capacity(), 2u);
    EXPECT_FALSE(b.realloc(npos));
    EXPECT_EQ(b.capacity(), 2u);

    EXPECT_TRUE(b.realloc(10));
    EXPECT_EQ(str(b), "ab");
    EXPECT_EQ(b.capacity(), 10u);
    expectZeroTail(b);

    // resize only grows: 5 fits in 10 and changes nothing, 20 becomes the new capacity.
    EXPECT_TRUE(b.resize(5));  // room enough: unchanged
    EXPECT_EQ(b.capacity(), 10u);
    EXPECT_TRUE(b.resize(20));
    EXPECT_EQ(b.capacity(), 20u);
    EXPECT_EQ(str(b), "ab");
}

// attach takes over a block from allocateBlock: the length becomes its size and data() the block
// itself. A 4-byte block reports capacity 3, so the next append must grow into new storage, which
// gets a terminator.
TEST(ByteArrayStorage, Attach) {
    u8* block = ByteArray::allocateBlock(4);
    std::memcpy(block, "wxyz", 4);
    ByteArray b("old");
    ASSERT_TRUE(b.attach(block, 4));
    EXPECT_EQ(b.length(), 4u);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(str(b), "wxyz");
    EXPECT_EQ(b.capacity(), 3u);

    EXPECT_TRUE(b.append(u8{'!'}));
    EXPECT_EQ(str(b), "wxyz!");
    EXPECT_EQ(b.data()[5], 0);

    // Null, a zero size and the buffer's own storage are refused without changing the content. The
    // refused spare still belongs to the caller, so it is attached last for the buffer to release.
    EXPECT_FALSE(b.attach(nullptr, 4));
    u8* spare = ByteArray::allocateBlock(1);
    EXPECT_FALSE(b.attach(spare, 0));
    EXPECT_FALSE(b.attach(b.data(), b.length()));  // its own storage: refused, not freed
    EXPECT_EQ(str(b), "wxyz!");
    ASSERT_TRUE(b.attach(spare, 1));
}

// Every operation here works on a block with no zero byte after it and must stay within the
// attached length; copies and results get their own terminators.
TEST(ByteArrayStorage, OperationsOnAnAttachedBlockStayInside) {
    // Each case starts from an attached block, whose capacity equals its length.
    auto attached = [](const char* text) {
        u32 n = static_cast<u32>(std::strlen(text));
        u8* block = ByteArray::allocateBlock(n);
        std::memcpy(block, text, n);
        ByteArray b;
        b.attach(block, n);
        return b;
    };
    ByteArray original = attached("abc");
    ByteArray copy(original);
    EXPECT_EQ(str(copy), "abc");
    EXPECT_EQ(copy.data()[3], 0);

    ByteArray target("x");
    ByteArray source = attached("abcdef");
    target = source;
    EXPECT_EQ(str(target), "abcdef");
    EXPECT_EQ(target.data()[6], 0);

    ByteArray r = attached("abc");
    r.replace(1, 1, ByteArray("XYZ"));
    EXPECT_EQ(str(r), "aXYZc");
    ByteArray same = attached("abc");
    same.replace(0, 3, ByteArray("xyz"));
    EXPECT_EQ(str(same), "xyz");
    ByteArray i = attached("abc");
    EXPECT_TRUE(i.insert(1, ByteArray("-")));
    EXPECT_EQ(str(i), "a-bc");
    EXPECT_EQ(str(attached("a b ").trimRight()), "a b");
    EXPECT_TRUE(attached("ab") < ByteArray("abc"));
    EXPECT_EQ(str(attached("ab").toHex()), "6162");
}

// Equality between buffers compares lengths and all bytes, zero bytes included.
TEST(ByteArrayOperators, Comparison) {
    EXPECT_TRUE(ByteArray() == ByteArray(""));
    EXPECT_TRUE(ByteArray("ab") == ByteArray("ab"));
    EXPECT_FALSE(ByteArray("ab") == ByteArray("abc"));
    EXPECT_TRUE(ByteArray("ab") != ByteArray("aB"));
    EXPECT_TRUE(raw(std::string("a\0b", 3)) != raw(std::string("a\0c", 3)));

    EXPECT_TRUE(ByteArray() == "");
    EXPECT_TRUE(ByteArray("ab") == "ab");
    EXPECT_FALSE(ByteArray("ab") == "abc");
    EXPECT_TRUE(ByteArray("ab") != "a");
    EXPECT_TRUE(ByteArray() == static_cast<const char*>(nullptr));
    EXPECT_TRUE(ByteArray("a") != static_cast<const char*>(nullptr));

    // Ordering uses unsigned bytes, and per these rows both sides end at their first zero byte:
    // "a\0z" reads as "a" and sorts before "ab".
    struct Case {
        std::string a;
        std::string b;
        bool less;
    } cases[] = {
        {"a", "b", true},
        {"b", "a", false},
        {"ab", "abc", true},
        {"abc", "ab", false},
        {"ab", "ab", false},
        {"", "a", true},
        {"\x7f", "\x80", true},  // compared as unsigned, as strcmp does
        {std::string("a\0z", 3), "ab", true},
        {std::string("ab\0z", 4), "ab", false},  // equal as texts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " < " + c.b);
        EXPECT_EQ(raw(c.a) < raw(c.b), c.less);
    }
}

// + builds a new buffer and leaves both operands unchanged; null text on either side counts as
// empty.
TEST(ByteArrayOperators, Concatenation) {
    const ByteArray ab("ab");
    EXPECT_EQ(str(ab + ByteArray("cd")), "abcd");
    EXPECT_EQ(str(ab + "cd"), "abcd");
    EXPECT_EQ(str(ab + static_cast<const char*>(nullptr)), "ab");
    EXPECT_EQ(str("xy" + ab), "xyab");
    EXPECT_EQ(str(static_cast<const char*>(nullptr) + ab), "ab");
    EXPECT_EQ(str(ab), "ab");

    ByteArray b;
    b += "12";
    b += ByteArray("34");
    b += static_cast<const char*>(nullptr);
    EXPECT_EQ(str(b), "1234");
}

// With room enough, assignment copies into the existing storage: pointer and capacity 100 stay,
// and the bytes behind "abc" are zeroed.
TEST(ByteArrayOperators, Assignment) {
    ByteArray big;
    big.realloc(100);
    const u8* storage = big.data();
    big = ByteArray("abc");
    EXPECT_EQ(str(big), "abc");
    EXPECT_EQ(big.data(), storage);  // room enough: storage kept
    EXPECT_EQ(big.capacity(), 100u);
    expectZeroTail(big);

    ByteArray small("ab");
    ByteArray longer(u8{'z'}, u32{10});
    longer.realloc(30);
    // Lacking room for ten bytes, the target takes the source's capacity of 30, as the copy
    // constructor does.
    small = longer;
    EXPECT_EQ(str(small), "zzzzzzzzzz");
    EXPECT_EQ(small.capacity(), 30u);

    ByteArray& self = small;
    small = self;
    EXPECT_EQ(str(small), "zzzzzzzzzz");

    small = "text";
    EXPECT_EQ(str(small), "text");
    expectZeroTail(small);
    small = static_cast<const char*>(nullptr);
    EXPECT_TRUE(small.isEmpty());

    FixedBuffer f(8);
    f.append(reinterpret_cast<const u8*>("fixed"), 5);
    ByteArray fromFixed("previous content");
    // Only the five bytes appended to f are copied; what remains of "previous content" is zeroed.
    fromFixed = f;
    EXPECT_EQ(str(fromFixed), "fixed");
    expectZeroTail(fromFixed);
}

// No arguments are passed, so each row must be copied without reading one. "%%" gives one "%"; a
// trailing "%", a specification lacking a conversion letter, an unknown letter and a second long
// modifier are copied as written.
TEST(ByteArrayFormat, ParserRules) {
    struct Case {
        const char* fmt;
        const char* want;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"100%%", "100%"},
        {"%%d", "%d"},
        {"50%", "50%"},
        {"%", "%"},
        {"%05", "%05"},
        {"%5.", "%5."},
        {"%5.2", "%5.2"},
        {"%l", "%l"},
        {"ab%00.3l", "ab%00.3l"},
        {"%q!", "%q!"},
        {"%5.2lq", "%5.2lq"},
        {"%0%", "%0%"},
        {"%5%%", "%5%"},
        {"%lld", "%lld"},  // one long modifier only; nothing is consumed
        {"%-d", "%-d"},
        {"%zu", "%zu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(str(formatted(c.fmt)), c.want);
    }
    EXPECT_TRUE(formatted(nullptr).isEmpty());
}

// "%-5d" is copied because '-' is not accepted, so 9 goes to the next %d. In "%5%d" the unfinished
// "%5" is copied and the next '%' starts a conversion printing 4. An oversized width still
// consumes 5 and prints nothing, leaving "6". "%.f" means zero decimals, so 2.7 prints "3".
TEST(ByteArrayFormat, Conversions) {
    int marker = 0;
    struct Case {
        const char* name;
        ByteArray got;
        std::string want;
    } cases[] = {
        {"d", formatted("%d|%i", -42, 7), "-42|7"},
        {"zero fill width", formatted("%05d|%5d|%0005d", 42, 42, 7), "00042|   42|00007"},
        {"unsigned", formatted("%u %x %X %o", 3000000000u, 255u, 255u, 8u), "3000000000 ff FF 10"},
        {"long", formatted("%ld %lx", -5000000000L, 0x123456789UL), "-5000000000 123456789"},
        {"float", formatted("%.3f|%8.2f|%f", 3.14159, 3.14159, 0.5), "3.142|    3.14|0.500000"},
        {"char", formatted("%c%c", 'o', 'k'), "ok"},
        {"string", formatted("[%s][%.2s][%6s]", "hi", "hello", "ab"), "[hi][he][    ab]"},
        {"null string", formatted("%s", static_cast<const char*>(nullptr)), "(null)"},
        {"precision only", formatted("%.3d", 5), "005"},
        {"no digits after point", formatted("%.f", 2.7), "3"},
        {"unknown letter keeps the argument", formatted("%-5d|%d", 9), "%-5d|9"},
        {"after a literal percent", formatted("%5%d", 4), "%54"},
        {"oversized width consumes its argument", formatted("%99999999999d%d", 5, 6), "6"},
        {"long text", formatted("%s", std::string(300, 'x').c_str()), std::string(300, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(str(c.got), c.want);
        EXPECT_EQ(c.got.data()[c.got.length()], 0);
    }

    // %p text differs between C libraries, so the expected value comes from snprintf itself.
    ByteArray p = formatted("%p", static_cast<void*>(&marker));
    char expected[64];
    std::snprintf(expected, sizeof expected, "%p", static_cast<void*>(&marker));
    EXPECT_EQ(str(p), expected);
}

TEST(ByteArrayFormat, ReplacesTheContentAndMayReadIt) {
    ByteArray b("xyz");
    // Both %s arguments point into b's storage while format replaces it, so the old "xyz" must
    // still be read for each.
    b.format("%s-%s-%d", reinterpret_cast<const char*>(b.data()), reinterpret_cast<const char*>(b.data()), 1);
    EXPECT_EQ(str(b), "xyz-xyz-1");
    b.format("%s", "");
    EXPECT_TRUE(b.isEmpty());
    expectZeroTail(b);
}

// ---- wiping ---------------------------------------------------------------------------------

using ByteArrayWiping = ReleaseWatch;

// clear empties the content but keeps capacity 64 and zeroes all 65 bytes.
TEST_F(ByteArrayWiping, ClearAndShrinkingLeaveZeros) {
    ByteArray b("correct horse battery staple");
    b.realloc(64);
    b.clear();
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(b.capacity(), 64u);
    expectZeroTail(b);  // every byte of the kept storage

    // Operations that shorten the content leave no old bytes behind it.
    ByteArray r("0123456789");
    // Tracing r: remove(2, 3) leaves "0156789", removing "89" leaves "01567", and replacing the
    // first four bytes with "x" leaves "x7"; after each step the dropped bytes must be zero.
    r.remove(2, 3);
    expectZeroTail(r);
    r.replace(ByteArray("89"), ByteArray(""));
    expectZeroTail(r);
    r.replace(0, 4, ByteArray("x"));
    expectZeroTail(r);
    EXPECT_EQ(str(r), "x7");
}

// Each step hands a block back and checks that the observer saw it; leaving the scope destroys
// every buffer, releasing their blocks before the final checks.
TEST_F(ByteArrayWiping, EveryReleasedBlockIsZero) {
    {
        ByteArray b("1234567890123456");  // exact capacity: the next append grows
        const u8* first = b.data();
        b.append("secret");
        const ReleasedBlock* grown = find(first);
        ASSERT_NE(grown, nullptr) << "growth released nothing";
        // The first block held 16 bytes of content plus the terminator, so 17 bytes are released
        // when append outgrows it.
        EXPECT_EQ(grown->size, 17u);

        const u8* beforeShrink = b.data();
        b.realloc(4);
        ASSERT_NE(find(beforeShrink), nullptr);

        ByteArray target("ab");
        const u8* small = target.data();
        target = ByteArray("a longer secret value");
        ASSERT_NE(find(small), nullptr);

        u8* block = ByteArray::allocateBlock(8);
        // A nonzero fill makes an unwiped release show up as wiped == false.
        std::memset(block, 0x55, 8);
        const u8* replaced = target.data();
        target.attach(block, 8);
        ASSERT_NE(find(replaced), nullptr);

        // Temporaries and scratch copies of the text operations.
        ByteArray pin("123456");
        (void)pin.toHex();
        (void)pin.sub(1, 3);
        (void)(pin + "00");
        pin.replace(ByteArray("34"), ByteArray("xx"));
        pin.remove(0, 2);
        pin.format("%s%s", "9876", "54");
        (void)target.toInt();  // attached: reads a scratch copy
        (void)target.lastIndexOf(ByteArray("\x55"));
    }
    // More than ten releases shows the observer was installed and saw the traffic above.
    EXPECT_GT(released().size(), 10u);  // the observer did see the traffic
    expectAllWiped();
}

// The attached block is released when b leaves scope, with the full 32 bytes it was attached with,
// and must be all zero despite the 0xA5 fill.
TEST_F(ByteArrayWiping, AttachedBlockIsWipedOverItsFullSize) {
    u8* block = ByteArray::allocateBlock(32);
    std::memset(block, 0xA5, 32);
    {
        ByteArray b;
        b.attach(block, 32);
    }
    const ReleasedBlock* r = find(block);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 32u);
    EXPECT_TRUE(r->wiped);
}

}  // namespace
