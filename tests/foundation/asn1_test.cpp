/*
 * Checks the DER reader and writer. DerElement::dump reads the first TLV of a byte string into an
 * element, and DerElementList splits a string into its top-level TLVs. setValue and appendValue
 * rebuild the header from the tag held at the time. The typed elements (integer, bit string,
 * object id, octet string, explicit tag) accept only their own tag number in parse and build their
 * encoding in make. Inputs and expectations are spaced hex compared through show, so a failure
 * prints both encodings side by side, and refused input is expected to leave the output element as
 * it was.
 */
#include "foundation/asn1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/foundation/asn1_test_support.h"

using namespace asn1test;

namespace {

// One dump input with its expected result; tag, length, headerLength and encoding are only checked
// when ok is true. headerLength is the encoded size minus the content length, e.g. 2 for '05 00'.
struct DumpCase {
    const char* name;
    std::string input;
    bool ok;
    u32 tag;
    u32 length;
    u32 headerLength;
    std::string encoding;
};

// Builds n copies of one hex byte, each followed by a space, so repeat("11", 3) gives '11 11 11 ',
// which hex() reads as three bytes; this covers contents too long to write out as literals.
std::string repeat(const std::string& byteHex, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += byteHex + " ";
    }
    return s;
}

class DumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpTest, ReadsFirstTlvOrLeavesOutputUntouched) {
    const DumpCase& c = GetParam();
    // Seeds the output with tag 9 and value AA BB, whose encoding 09 02 AA BB is what a refused
    // input must leave behind; a successful dump must replace all of it.
    DerElement out(9);
    out.setValue(hex("AA BB"));
    const bool ok = DerElement::dump(hex(c.input), out);
    ASSERT_EQ(ok, c.ok);
    if (!ok) {
        EXPECT_EQ(out.getTag(), 9u);
        EXPECT_EQ(show(out.getEncoded()), "09 02 AA BB");
        return;
    }
    EXPECT_EQ(out.getTag(), c.tag);
    EXPECT_EQ(out.getLength(), c.length);
    // The header size is derived rather than read: '1F 81 00 00' gives encoded length 4 and
    // content length 0, so header length 4.
    EXPECT_EQ(out.getEncodedLength() - out.getLength(), c.headerLength);
    EXPECT_EQ(show(out.getEncoded()), show(c.encoding));
    EXPECT_EQ(out.getValue().length(), c.length);
}

// The cases pin the reader's rules. Class bits of the identifier are dropped, so A0 and 82 read as
// tags 0 and 2. A length octet 80 reads as zero length, and bytes after the first TLV are ignored.
// A high tag number (low five identifier bits all set) is read in base-128 groups up to
// 0x0FFFFFFF. At most four long-form length octets are taken, non-minimal lengths are accepted,
// and the content must be fully present. Example: '1F 81 00 00' reads groups 81 then 00, giving (1
// << 7) + 0 = 128 with a four-octet header.
INSTANTIATE_TEST_SUITE_P(
    Tlvs,
    DumpTest,
    ::testing::Values(
        DumpCase{"Null", "05 00", true, 5, 0, 2, "05 00"},
        DumpCase{"Empty", "", false, 0, 0, 0, ""},
        DumpCase{"OneOctet", "05", false, 0, 0, 0, ""},
        DumpCase{"LengthOctet80IsZeroLength", "30 80 00 00", true, 16, 0, 2, "30 80"},
        DumpCase{"ClassBitsDropped", "A0 03 02 01 02", true, 0, 3, 2, "A0 03 02 01 02"},
        DumpCase{"ContextTwoReadsAsTwo", "82 01 07", true, 2, 1, 2, "82 01 07"},
        DumpCase{"TrailingBytesIgnored", "02 01 05 FF FF", true, 2, 1, 2, "02 01 05"},
        DumpCase{"HighTagNumber", "1F 81 00 00", true, 128, 0, 4, "1F 81 00 00"},
        DumpCase{"HighTagLeading80Groups", "1F 80 80 05 01 AA", true, 5, 1, 5, "1F 80 80 05 01 AA"},
        DumpCase{"HighTagLargest", "1F FF FF FF 7F 00", true, 0x0FFFFFFF, 0, 6, "1F FF FF FF 7F 00"},
        DumpCase{"HighTagTooLarge", "1F FF FF FF FF 7F 00", false, 0, 0, 0, ""},
        DumpCase{"HighTagCut", "1F 81", false, 0, 0, 0, ""},
        DumpCase{"HighTagWithoutLength", "1F 05", false, 0, 0, 0, ""},
        DumpCase{"FiveLengthOctets", "04 85 00 00 00 00 01 00", false, 0, 0, 0, ""},
        DumpCase{"LongFormZeroAtEnd", "04 81 00", true, 4, 0, 3, "04 81 00"},
        DumpCase{"LongFormZeroFollowed", "04 81 00 05", true, 4, 0, 3, "04 81 00"},
        DumpCase{"LongFormOctetsMissing", "04 83 01 00", false, 0, 0, 0, ""},
        DumpCase{"LongFormNoOctets", "04 81", false, 0, 0, 0, ""},
        DumpCase{"NonMinimalLongForm", "04 82 00 01 AB", true, 4, 1, 4, "04 82 00 01 AB"},
        DumpCase{"ContentOneShort", "04 82 01 00 " + repeat("11", 255), false, 0, 0, 0, ""},
        DumpCase{"ContentExact", "04 82 01 00 " + repeat("11", 256), true, 4, 256, 4,
                 "04 82 01 00 " + repeat("11", 256)},
        DumpCase{"ContentWithMore", "04 82 01 00 " + repeat("11", 257), true, 4, 256, 4,
                 "04 82 01 00 " + repeat("11", 256)},
        // A length near 2^32 must not wrap around the end of the input.
        DumpCase{"LengthWrapsU32", "04 84 FF FF FF FF 00 00", false, 0, 0, 0, ""},
        DumpCase{"LengthWrapsU32ToHeader", "04 84 FF FF FF FA 00 00", false, 0, 0, 0, ""},
        DumpCase{"ShortOverrun", "02 05 01 02", false, 0, 0, 0, ""}),
    [](const ::testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

// getItem copies the chosen top-level TLV into the caller's element. It returns false for an index
// at or past count(), in which case the element keeps what the previous call wrote, here tag 4
// from index 2.
TEST(DerElementList, ReadsEveryTopLevelTlv) {
    DerElementList list;
    ASSERT_TRUE(list.parse(hex("02 01 05 30 03 02 01 06 04 00")));
    ASSERT_EQ(list.count(), 3u);
    DerElement item;
    ASSERT_TRUE(list.getItem(0, item));
    EXPECT_EQ(show(item.getEncoded()), "02 01 05");
    ASSERT_TRUE(list.getItem(1, item));
    EXPECT_EQ(item.getTag(), 16u);  // constructed items are not descended into
    EXPECT_EQ(show(item.getValue()), "02 01 06");
    ASSERT_TRUE(list.getItem(2, item));
    EXPECT_EQ(item.getLength(), 0u);
    EXPECT_FALSE(list.getItem(3, item));
    EXPECT_EQ(item.getTag(), 4u);  // unchanged by the refused index
}

// Each input has a valid first TLV followed by a fragment (a lone octet, or a long-form length
// that runs past the end), or a first TLV shorter than declared. parse must fail and leave the
// list empty, discarding the element added beforehand; only empty input fails without clearing the
// list.
TEST(DerElementList, RejectsAnythingButCompleteTlvs) {
    for (const char* input : {"02 01 05 00", "02 01 05 02", "02 02 05", "02 01 05 02 84 FF FF FF FF"}) {
        DerElementList list;
        list.add(DerElement(2));
        EXPECT_FALSE(list.parse(hex(input))) << input;
        EXPECT_EQ(list.count(), 0u) << input;
    }
    DerElementList list;
    list.add(DerElement(2));
    EXPECT_FALSE(list.parse(ByteArray()));
    EXPECT_EQ(list.count(), 1u);  // empty input leaves the list as it was
}

// add stores a copy, since changing source afterwards leaves the item as 04 02 01 02. getItem into
// a DerBitString copies the TLV but keeps the bit string's own unusedBits of 5, and an empty list
// refuses index 0.
TEST(DerElementList, ItemsAreIndependentCopiesAndKeepTheOutputsClass) {
    DerElementList list;
    DerElement source(4);
    source.setValue(hex("01 02"));
    list.add(source);
    source.setValue(hex("03"));
    DerElement empty;
    EXPECT_FALSE(DerElementList().getItem(0, empty));

    DerBitString out;
    out.setUnusedBits(5);
    ASSERT_TRUE(list.getItem(0, out));
    EXPECT_EQ(show(out.getEncoded()), "04 02 01 02");
    EXPECT_EQ(out.unusedBits(), 5);

    list.clear();
    EXPECT_EQ(list.count(), 0u);
}

// Expected header octets for a tag and a content length; the content itself is filled with 0x5A
// bytes.
struct EncodeCase {
    u32 tag;
    u32 contentLength;
    std::string header;
};

// Lengths 127, 128, 300 and 65536 cross from short form to one-, two- and three-octet long form:
// 300 is 0x012C, so the header is 04 82 01 2C. Tags 16 and 17 gain the constructed bit (30, 31),
// tag 30 still fits one octet, and tag 31 moves to the DF 1F high-tag form.
TEST(DerElement, SetValueWritesTheHeaderForTagAndLength) {
    const EncodeCase cases[] = {
        {16, 3, "30 03"},
        {17, 0, "31 00"},
        {4, 127, "04 7F"},
        {4, 128, "04 81 80"},
        {4, 200, "04 81 C8"},
        {4, 300, "04 82 01 2C"},
        {4, 65536, "04 83 01 00 00"},
        {30, 1, "1E 01"},
        {31, 2, "DF 1F 02"},
    };
    for (const EncodeCase& c : cases) {
        DerElement e(c.tag);
        const ByteArray content(u8{0x5A}, c.contentLength);
        e.setValue(content);
        const std::vector<std::uint8_t> encoded = vec(e.getEncoded());
        const std::vector<std::uint8_t> header = bytes(c.header);
        ASSERT_EQ(encoded.size(), header.size() + c.contentLength) << c.header;
        EXPECT_EQ(show(std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + header.size())),
                  show(header));
        // encodedSize must predict the same total size without building the encoding, and the
        // encoding is then read back through dump to check that tag and length round-trip.
        EXPECT_EQ(e.getEncodedLength(), DerElement::encodedSize(c.tag, c.contentLength)) << c.header;
        EXPECT_EQ(e.getLength(), c.contentLength);
        EXPECT_TRUE(e.getValue() == content) << c.header;

        DerElement back;
        ASSERT_TRUE(DerElement::dump(e.getEncoded(), back)) << c.header;
        EXPECT_EQ(back.getTag(), c.tag);
        EXPECT_EQ(back.getLength(), c.contentLength);
    }
}

// encodedSize(128, 5) is 9: identifier DF, the base-128 tag octets 81 00, one length octet and
// five content bytes. encodeTlv reports the header length of 4 separately.
TEST(DerElement, HighTagNumbersUseTheDfIdentifier) {
    EXPECT_EQ(DerElement::encodedSize(128, 5), 9u);
    ByteArray out;
    u32 headerLength = 0;
    const ByteArray content = hex("01 02 03 04 05");
    encodeTlv(128, 5, content.data(), headerLength, out);
    EXPECT_EQ(show(out), "DF 81 00 05 01 02 03 04 05");
    EXPECT_EQ(headerLength, 4u);
}

// The header is written when the value is set, not when the tag changes, so setTag alone leaves
// the old 30 identifier until the next setValue. appendValue refuses empty input and otherwise
// rebuilds the header for the combined content.
TEST(DerElement, ValuesReplaceAppendAndFollowTheTagHeldAtTheTime) {
    DerElement e(16);
    e.setValue(hex("01 02 03"));
    EXPECT_EQ(show(e.getEncoded()), "30 03 01 02 03");
    e.setValue(hex("04"));
    EXPECT_EQ(show(e.getEncoded()), "30 01 04");
    EXPECT_FALSE(e.appendValue(ByteArray()));
    EXPECT_TRUE(e.appendValue(hex("05 06")));
    EXPECT_EQ(show(e.getEncoded()), "30 03 04 05 06");

    EXPECT_TRUE(e.setTag(4));
    EXPECT_EQ(show(e.getEncoded()), "30 03 04 05 06");  // not rewritten until the next value
    EXPECT_FALSE(e.setTag(32));
    EXPECT_EQ(e.getTag(), 4u);
    e.setValue(hex("07"));
    EXPECT_EQ(show(e.getEncoded()), "04 01 07");

    // Tag numbers 32 and 40 are refused: setTag returns false and keeps 4, and the constructor
    // falls back to tag 0. A copy keeps its own encoding when the original changes afterwards.
    EXPECT_EQ(DerElement(40).getTag(), 0u);
    const DerElement fresh;
    EXPECT_EQ(fresh.getEncodedLength(), 0u);
    EXPECT_TRUE(fresh.getValue().isEmpty());

    DerElement copy(e);
    e.setValue(hex("08"));
    EXPECT_EQ(show(copy.getEncoded()), "04 01 07");
}

// DER integers are signed, so a value whose first byte has the top bit set gets a leading 00 (80
// becomes 02 02 00 80, 200 becomes 02 02 00 C8). Leading zeros already given are kept ('00 00 01'
// stays three bytes), and empty bytes give 02 00. The u32 overload writes minimal big-endian
// bytes, so 0 still takes one octet and 0xFFFFFFFF needs five with the sign octet. byteCount
// counts unsigned bytes without that sign octet, and appendValue applies the same sign rule.
TEST(DerInteger, AddsASignOctetOnlyWhenTheTopBitIsSet) {
    const std::pair<const char*, const char*> bytesCases[] = {
        {"80", "02 02 00 80"},          {"7F", "02 01 7F"}, {"00 80", "02 02 00 80"}, {"", "02 00"},
        {"00 00 01", "02 03 00 00 01"},
    };
    for (const auto& [in, expected] : bytesCases) {
        DerInteger i;
        i.setValue(hex(in));
        EXPECT_EQ(show(i.getEncoded()), show(expected)) << in;
    }
    const std::pair<u32, const char*> numberCases[] = {
        {0, "02 01 00"},
        {0x1234, "02 02 12 34"},
        {200, "02 02 00 C8"},
        {0x7FFFFFFF, "02 04 7F FF FF FF"},
        {0xFFFFFFFF, "02 05 00 FF FF FF FF"},
    };
    for (const auto& [v, expected] : numberCases) {
        DerInteger i;
        i.setValue(v);
        EXPECT_EQ(show(i.getEncoded()), show(expected)) << v;
    }
    EXPECT_EQ(DerInteger::byteCount(0), 1u);
    EXPECT_EQ(DerInteger::byteCount(0xFF), 1u);
    EXPECT_EQ(DerInteger::byteCount(0x100), 2u);
    EXPECT_EQ(DerInteger::byteCount(0xFFFFFFFF), 4u);

    DerInteger appended;
    EXPECT_TRUE(appended.appendValue(hex("90")));
    EXPECT_EQ(show(appended.getEncoded()), "02 02 00 90");
}

// Runs a typed parse of the first TLV of `input`.
template <typename T>
bool typedParse(T& element, const std::string& input) {
    // Fails before the typed parse if dump refuses the input, so a false result can come from
    // either step.
    DerElement src;
    if (!DerElement::dump(hex(input), src)) {
        return false;
    }
    return element.parse(src);
}

// Only the tag number is compared, with class bits dropped, so 82 01 07 parses as an integer and
// A4 00 as an octet string. DerExplicitTag accepts the tag numbers 0, 2 and 3 seen here, which is
// why the 02, 82 and 03 inputs also pass, and refuses 4, 6 and 16.
TEST(DerTypedElements, ParseAcceptsOnlyTheirOwnTag) {
    struct Case {
        const char* input;
        bool integer, bitString, objectId, octetString, explicitTag;
    };
    const Case cases[] = {
        {"02 01 05", true, false, false, false, true},  // tag number 2 also fits an explicit [2]
        {"82 01 07", true, false, false, false, true},
        {"03 02 00 FF", false, true, false, false, true},
        {"06 03 55 04 03", false, false, true, false, false},
        {"04 01 AA", false, false, false, true, false},
        {"A0 03 02 01 02", false, false, false, false, true},
        {"A4 00", false, false, false, true, false},
        {"30 00", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        DerInteger i;
        DerBitString b;
        DerObjectId o;
        DerOctetString s;
        DerExplicitTag t;
        EXPECT_EQ(typedParse(i, c.input), c.integer) << c.input;
        EXPECT_EQ(typedParse(b, c.input), c.bitString) << c.input;
        EXPECT_EQ(typedParse(o, c.input), c.objectId) << c.input;
        EXPECT_EQ(typedParse(s, c.input), c.octetString) << c.input;
        EXPECT_EQ(typedParse(t, c.input), c.explicitTag) << c.input;
    }
}

// parse copies the source's TLV, so the trailing FF that dump already dropped does not appear, and
// make on an object id returns that same encoding. A source built only from a tag has no encoding;
// parsing it fails and keeps the integer's earlier 02 01 07.
TEST(DerTypedElements, ParseTakesOverTheSourceAndRefusesASourceWithoutBytes) {
    DerObjectId oid;
    ASSERT_TRUE(typedParse(oid, "06 03 55 04 03 FF"));
    EXPECT_EQ(show(oid.getEncoded()), "06 03 55 04 03");
    EXPECT_EQ(show(oid.make()), "06 03 55 04 03");

    DerExplicitTag context;
    ASSERT_TRUE(typedParse(context, "A3 00"));
    EXPECT_EQ(context.getTag(), 3u);

    // An element that never held a TLV cannot be read from.
    DerInteger integer;
    integer.setValue(7u);
    EXPECT_FALSE(integer.parse(DerElement(2)));
    EXPECT_EQ(show(integer.getEncoded()), "02 01 07");
}

// The bit string keeps its unused-bits count outside the value and writes it as the first content
// octet only in make; the count must be 0 to 8, and a fresh element makes nothing. After parse,
// the leading octet is read into unusedBits but also stays in getValue (05 FF E0 for input 03 03
// 05 FF E0), and make then reproduces the input without adding that octet twice.
TEST(DerBitString, UnusedBitsOctetIsReadKeptAndWrittenOnce) {
    DerBitString fresh;
    EXPECT_EQ(fresh.unusedBits(), 0);
    EXPECT_TRUE(fresh.make().isEmpty());
    EXPECT_FALSE(fresh.setUnusedBits(9));
    EXPECT_TRUE(fresh.setUnusedBits(8));
    EXPECT_EQ(fresh.unusedBits(), 8);

    DerBitString holding;
    holding.setValue(hex("30 00"));
    EXPECT_EQ(show(holding.make()), "03 03 00 30 00");
    EXPECT_EQ(show(holding.getEncoded()), "03 02 30 00");  // make leaves the element as it was

    DerBitString padded;
    padded.setUnusedBits(3);
    padded.setValue(hex("FF E0"));
    EXPECT_EQ(show(padded.make()), "03 03 03 FF E0");

    DerBitString read;
    ASSERT_TRUE(typedParse(read, "03 02 00 FF"));
    EXPECT_EQ(show(read.make()), "03 02 00 FF");
    ASSERT_TRUE(typedParse(read, "03 03 05 FF E0"));
    EXPECT_EQ(read.unusedBits(), 5);
    EXPECT_EQ(show(read.getValue()), "05 FF E0");
    EXPECT_EQ(show(read.make()), "03 03 05 FF E0");
    ASSERT_TRUE(typedParse(read, "03 02 08 00"));
    EXPECT_EQ(read.unusedBits(), 8);

    // Refused inputs are a content holding only the count octet, an empty content, a count of 9
    // and a wrong tag. A refused parse keeps the earlier unusedBits of 2 and leaves no encoding
    // behind.
    for (const char* refused : {"03 01 00", "03 00", "03 02 09 FF", "04 02 00 FF"}) {
        DerBitString b;
        b.setUnusedBits(2);
        EXPECT_FALSE(typedParse(b, refused)) << refused;
        EXPECT_EQ(b.unusedBits(), 2) << refused;
        EXPECT_EQ(b.getEncodedLength(), 0u) << refused;
    }
}

// make with an argument sets it as the value and returns the encoding. An empty argument returns
// empty and leaves whatever encoding was there, both on a fresh element and after AB CD was set;
// make without an argument returns the current encoding.
TEST(DerOctetString, MakeTakesTheArgumentAsValue) {
    DerOctetString s;
    EXPECT_TRUE(s.make(ByteArray()).isEmpty());
    EXPECT_EQ(s.getEncodedLength(), 0u);
    EXPECT_EQ(show(s.make(hex("AB CD"))), "04 02 AB CD");
    EXPECT_EQ(show(s.getEncoded()), "04 02 AB CD");
    EXPECT_EQ(show(s.make()), "04 02 AB CD");
    EXPECT_TRUE(s.make(ByteArray()).isEmpty());
    EXPECT_EQ(show(s.getEncoded()), "04 02 AB CD");
}

// make wraps the value under a constructed context identifier, A0 plus the tag number, so tag 3
// with content 05 00 gives A3 02 05 00. The default tag is 0, and a tag parsed from A1 is kept for
// make.
TEST(DerExplicitTag, MakeWrapsTheContentInAContextIdentifier) {
    DerExplicitTag zero;
    zero.setValue(hex("02 01 02"));
    EXPECT_EQ(show(zero.make()), "A0 03 02 01 02");

    DerExplicitTag three(kContext3);
    EXPECT_EQ(three.getTag(), 3u);
    three.setValue(hex("05 00"));
    EXPECT_EQ(show(three.make()), "A3 02 05 00");

    DerExplicitTag read;
    ASSERT_TRUE(typedParse(read, "A1 03 02 01 02"));
    EXPECT_EQ(read.getTag(), 1u);
    EXPECT_EQ(show(read.make()), "A1 03 02 01 02");
}

}  // namespace
