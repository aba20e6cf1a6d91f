/*
 * Tests FixedBuffer, a byte buffer whose capacity is fixed at construction and whose storage never
 * moves. A default or zero capacity gives 5119. Appends and assignments that do not fit are
 * refused whole, and indexing outside the content throws the int 1. Copies keep the capacity but
 * get their own storage, and toByteArray copies the content out. The ReleaseWatch fixture checks
 * that clearing, shrinking and destruction leave only zeros in the storage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytearray.h"
#include "tests/foundation/bytearray_release_watch.h"

namespace {

// Reads exactly length() bytes, so embedded zeros survive and the terminator is not included.
std::string str(const FixedBuffer& f) {
    return std::string(reinterpret_cast<const char*>(f.data()), f.length());
}

const u8* bytesOf(const char* s) {
    return reinterpret_cast<const u8*>(s);
}

void expectZeroTail(const FixedBuffer& f) {
    // The loop runs up to and including capacity(), so the terminator byte at index capacity is
    // checked too. Storage is therefore capacity plus one bytes.
    for (u32 i = f.length(); i <= f.capacity(); ++i) {
        ASSERT_EQ(f.data()[i], 0) << "byte " << i << " past the content of " << f.length();
    }
}

TEST(FixedBuffer, Capacity) {
    EXPECT_EQ(FixedBuffer().capacity(), 5119u);
    EXPECT_EQ(FixedBuffer(0).capacity(), 5119u);
    EXPECT_EQ(FixedBuffer(20).capacity(), 20u);
    EXPECT_EQ(FixedBuffer(1).capacity(), 1u);
    FixedBuffer f;
    EXPECT_TRUE(f.isEmpty());
    EXPECT_EQ(f.data()[0], 0);
}

TEST(FixedBuffer, AppendNeverGrows) {
    FixedBuffer f(20);
    const u8* storage = f.data();
    std::vector<u8> twenty(20, 0x11);
    EXPECT_TRUE(f.append(twenty.data(), 12));
    // 12 + 9 = 21 exceeds the capacity of 20, so nothing is copied and the length stays at 12.
    EXPECT_FALSE(f.append(twenty.data(), 9));  // one too many: refused whole
    EXPECT_EQ(f.length(), 12u);
    EXPECT_TRUE(f.append(twenty.data(), 8));
    EXPECT_EQ(f.length(), 20u);
    u8 extra = 0x22;
    EXPECT_FALSE(f.append(&extra, 1));
    EXPECT_FALSE(f.append(ByteArray("x")));
    EXPECT_EQ(f.length(), 20u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()), 20), std::string(20, '\x11'));
    EXPECT_EQ(f.data()[20], 0);
    // A full buffer refuses more bytes instead of reallocating, so the pointer taken before any
    // append is still valid.
    EXPECT_EQ(f.data(), storage);

    FixedBuffer g(4);
    // A null source or a zero length counts as a failed append and leaves the buffer empty.
    EXPECT_FALSE(g.append(nullptr, 2));
    EXPECT_FALSE(g.append(bytesOf("ab"), 0));
    EXPECT_FALSE(g.append(ByteArray()));
    EXPECT_TRUE(g.isEmpty());
    EXPECT_TRUE(g.append(ByteArray("ab")));
    EXPECT_TRUE(g.append(bytesOf("cd"), 2));
    EXPECT_EQ(str(g), "abcd");
}

TEST(FixedBuffer, IndexOutsideTheContentThrowsOne) {
    FixedBuffer f(4);
    int thrown = -1;
    try {
        (void)f[0];
    } catch (int v) {
        thrown = v;
    }
    // Even index 0 throws on an empty buffer: the bound is the content length, not the capacity.
    EXPECT_EQ(thrown, 1);
    f.append(bytesOf("ab"), 2);
    EXPECT_EQ(f[1], 'b');
    EXPECT_THROW((void)f[2], int);
}

TEST(FixedBuffer, CopyKeepsCapacity) {
    FixedBuffer f(10);
    f.append(bytesOf("key"), 3);
    FixedBuffer g(f);
    EXPECT_EQ(g.capacity(), 10u);
    EXPECT_EQ(str(g), "key");
    EXPECT_NE(g.data(), f.data());
    expectZeroTail(g);
}

TEST(FixedBuffer, AssignmentOnlyWhenItFits) {
    struct Case {
        const char* name;
        u32 capacity;
        std::string source;
        std::string result;
    } cases[] = {
        {"fits", 20, "abc", "abc"},
        {"exactly fits", 8, "abcdefgh", "abcdefgh"},
        {"too long", 20, std::string(30, 'z'), "previous"},
        {"empty source", 20, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedBuffer fromBytes(c.capacity);
        fromBytes.append(bytesOf("previous"), 8);
        // Copied before the assignment so the ByteArray path and the FixedBuffer path both start
        // from "previous".
        FixedBuffer fromFixed(fromBytes);
        const u8* storage = fromBytes.data();

        fromBytes =
            ByteArray(reinterpret_cast<const u8*>(c.source.data()), static_cast<u32>(c.source.size()));
        EXPECT_EQ(str(fromBytes), c.result);
        // Assignment rewrites the existing storage in every case, including the refused "too long"
        // one.
        EXPECT_EQ(fromBytes.data(), storage);
        expectZeroTail(fromBytes);

        // Capacity of size plus one means the source always holds the case's text. For the empty
        // case, the zero-length append is refused and the source stays empty.
        FixedBuffer source(static_cast<u32>(c.source.size() + 1));
        source.append(reinterpret_cast<const u8*>(c.source.data()), static_cast<u32>(c.source.size()));
        fromFixed = source;
        // Assigning from a FixedBuffer must give the same result as assigning the same bytes as a
        // ByteArray.
        EXPECT_EQ(str(fromFixed), str(fromBytes));
        expectZeroTail(fromFixed);
    }

    FixedBuffer self(8);
    self.append(bytesOf("same"), 4);
    FixedBuffer& alias = self;
    // Self-assignment through a reference must keep the content, not wipe it before copying.
    self = alias;
    EXPECT_EQ(str(self), "same");
}

TEST(FixedBuffer, ToByteArray) {
    FixedBuffer empty(4);
    ByteArray e = empty.toByteArray();
    EXPECT_TRUE(e.isEmpty());
    // An empty buffer still yields a ByteArray with its default capacity of 64.
    EXPECT_EQ(e.capacity(), 64u);

    FixedBuffer f(100);
    std::vector<u8> digest(80, 0xC3);
    f.append(digest.data(), 80);
    ByteArray b = f.toByteArray();
    EXPECT_EQ(b.length(), 80u);
    EXPECT_EQ(std::memcmp(b.data(), digest.data(), 80), 0);
    EXPECT_NE(b.data(), f.data());
    EXPECT_EQ(b.data()[80], 0);
}

using FixedBufferWiping = ReleaseWatch;

TEST_F(FixedBufferWiping, ClearAndDestructionLeaveZeros) {
    const u8* storage = nullptr;
    {
        FixedBuffer f(16);
        storage = f.data();
        f.append(bytesOf("0123456789abcdef"), 16);
        f.clear();
        EXPECT_TRUE(f.isEmpty());
        EXPECT_EQ(f.capacity(), 16u);
        expectZeroTail(f);
        f.append(bytesOf("session key"), 11);
    }
    const ReleasedBlock* r = find(storage);
    ASSERT_NE(r, nullptr);
    // 17 is the capacity of 16 plus the terminator byte, matching the range that expectZeroTail
    // reads.
    EXPECT_EQ(r->size, 17u);
    EXPECT_TRUE(r->wiped);

    {
        FixedBuffer a(8);
        a.append(bytesOf("secret"), 6);
        FixedBuffer b(a);
        b = ByteArray("pin");
        ByteArray c = a.toByteArray();
    }
    // Every block released in the scope, including the copy, the reassigned copy and the ByteArray
    // made by toByteArray, must have been wiped.
    expectAllWiped();
}

TEST_F(FixedBufferWiping, ShorterAssignmentLeavesNoOldBytes) {
    FixedBuffer f(16);
    f.append(bytesOf("long old secret"), 15);
    f = ByteArray("new");
    EXPECT_EQ(str(f), "new");
    // The 12 bytes past "new" that held the old content must now be zero.
    expectZeroTail(f);

    FixedBuffer g(16);
    g.append(bytesOf("ab"), 2);
    f = g;
    EXPECT_EQ(str(f), "ab");
    expectZeroTail(f);
}

}  // namespace
