/*
 * Tests reading, editing and rebuilding DER distinguished names with `DistinguishedName`. The
 * input is assembled from the inside out: `attribute` makes a SEQUENCE of an OID and a string,
 * `rdn` wraps one attribute in a SET, and `name` wraps the RDNs in a SEQUENCE. `parseName` frames
 * the bytes as a `DerElement` before handing them to `parse`. The tests check the single-value
 * slots and the counted OU and DC lists, the fixed order used when rebuilding, the limits, the
 * string-type conversions, and the standalone `makeAttribute` encoder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/x509name.h"
#include "tests/foundation/asn1_test_support.h"

using namespace asn1test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The OID content bytes only; `attribute` adds the 0x06 tag and the length.
const Bytes kC = bytes("55 04 06");
const Bytes kL = bytes("55 04 07");
const Bytes kST = bytes("55 04 08");
const Bytes kO = bytes("55 04 0A");
const Bytes kOU = bytes("55 04 0B");
const Bytes kCN = bytes("55 04 03");
const Bytes kEmail = bytes("2A 86 48 86 F7 0D 01 09 01");
const Bytes kDC = bytes("09 92 26 89 93 F2 2C 64 01 19");
const Bytes kSerialNumber = bytes("55 04 05");

// Universal tag numbers for the string types used in the values: PrintableString, UTF8String,
// IA5String, BMPString and T61String.
constexpr std::uint8_t kPrintable = 0x13;
constexpr std::uint8_t kUtf8 = 0x0C;
constexpr std::uint8_t kIa5 = 0x16;
constexpr std::uint8_t kBmp = 0x1E;
constexpr std::uint8_t kT61 = 0x14;

Bytes str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes attribute(const Bytes& oid, std::uint8_t stringTag, const Bytes& value) {
    return tlv(0x30, concat({tlv(0x06, oid), tlv(stringTag, value)}));
}

Bytes rdn(const Bytes& oid, std::uint8_t stringTag, const Bytes& value) {
    return tlv(0x31, attribute(oid, stringTag, value));
}

Bytes name(const std::vector<Bytes>& rdns) {
    return tlv(0x30, concat(rdns));
}

// Returns false both when the bytes fail DER framing and when `parse` refuses them, so a test
// cannot tell the two apart.
bool parseName(DistinguishedName& dn, const Bytes& encoded) {
    DerElement element;
    if (!DerElement::dump(ba(encoded), element)) {
        return false;
    }
    return dn.parse(element);
}

const Bytes kFrBankAlice =
    name({rdn(kC, kPrintable, str("FR")), rdn(kO, kPrintable, str("Bank")), rdn(kCN, kUtf8, str("Alice"))});

TEST(DistinguishedName, ReadsANameAndWritesItBackUnchanged) {
    DistinguishedName dn;
    ASSERT_TRUE(parseName(dn, kFrBankAlice));
    EXPECT_EQ(show(dn.commonName()), show(str("Alice")));
    EXPECT_EQ(show(dn.organization()), show(str("Bank")));
    EXPECT_EQ(show(dn.country()), show(str("FR")));
    EXPECT_TRUE(dn.locality().isEmpty());
    EXPECT_TRUE(dn.state().isEmpty());
    EXPECT_TRUE(dn.email().isEmpty());
    EXPECT_EQ(dn.organizationalUnitCount(), 0);
    // Asking for index 0 of an empty list returns empty bytes, not an error.
    EXPECT_TRUE(dn.organizationalUnit(0).isEmpty());
    EXPECT_TRUE(dn.domainComponent(0).isEmpty());
    // The name was written in C, O, CN order, so the output of `make` matches the input byte for
    // byte.
    EXPECT_EQ(show(dn.make()), show(kFrBankAlice));

    const DistinguishedName copy(dn);
    EXPECT_EQ(show(copy.make()), show(kFrBankAlice));
}

TEST(DistinguishedName, AChangedNameIsRebuiltFromItsSlotsInFixedOrder) {
    // Read in an unusual order: the rebuilt name puts C first and the e-mail address last.
    const Bytes encoded =
        name({rdn(kEmail, kIa5, str("a@b")), rdn(kCN, kUtf8, str("Alice")), rdn(kOU, kPrintable, str("U1")),
              rdn(kC, kPrintable, str("FR")), rdn(kDC, kIa5, str("com")), rdn(kOU, kUtf8, str("U2"))});
    DistinguishedName dn;
    ASSERT_TRUE(parseName(dn, encoded));
    // Changing any slot makes `make` rebuild the name from its slots. Within the OU list, the
    // original order and each value's own string tag (Printable for U1, UTF8 for U2) are kept.
    ASSERT_TRUE(dn.setCommonName(text("Bob"), DistinguishedName::kUTF8String));
    const Bytes expected =
        name({rdn(kC, kPrintable, str("FR")), rdn(kOU, kPrintable, str("U1")), rdn(kOU, kUtf8, str("U2")),
              rdn(kCN, kUtf8, str("Bob")), rdn(kDC, kIa5, str("com")), rdn(kEmail, kIa5, str("a@b"))});
    EXPECT_EQ(show(dn.make()), show(expected));
}

TEST(DistinguishedName, RefusesMalformedNames) {
    // Each RDN must be a SET holding exactly one attribute. Each attribute must hold exactly an
    // OID and a value. A name with no RDNs is refused too.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty name", name({})},
        {"not a SEQUENCE", tlv(0x31, rdn(kCN, kUtf8, str("A")))},
        {"RDN not a SET", name({tlv(0x30, attribute(kCN, kUtf8, str("A")))})},
        {"multi-valued RDN",
         name({tlv(0x31, concat({attribute(kCN, kUtf8, str("A")), attribute(kO, kUtf8, str("B"))}))})},
        {"empty RDN", name({tlv(0x31, {})})},
        {"attribute of three parts",
         name({tlv(0x31, tlv(0x30, concat({tlv(0x06, kCN), tlv(kUtf8, str("A")), tlv(kUtf8, str("B"))})))})},
        {"attribute of one part", name({tlv(0x31, tlv(0x30, tlv(0x06, kCN)))})},
        {"trailing garbage in RDN", name({concat({rdn(kCN, kUtf8, str("A")), bytes("00")})})},
    };
    for (const auto& [what, encoded] : cases) {
        DistinguishedName dn;
        EXPECT_FALSE(parseName(dn, encoded)) << what;
    }
}

// For each of OU and DC, ten entries parse and index 10 reads empty. An eleventh makes the whole
// parse fail rather than being dropped.
TEST(DistinguishedName, HoldsAtMostTenUnitsAndComponents) {
    for (const Bytes* oid : {&kOU, &kDC}) {
        std::vector<Bytes> rdns;
        for (int i = 0; i < 10; ++i) {
            rdns.push_back(rdn(*oid, kUtf8, str("v" + std::to_string(i))));
        }
        DistinguishedName ten;
        ASSERT_TRUE(parseName(ten, name(rdns)));
        const bool units = oid == &kOU;
        EXPECT_EQ(units ? ten.organizationalUnitCount() : ten.domainComponentCount(), 10);
        EXPECT_EQ(show(units ? ten.organizationalUnit(9) : ten.domainComponent(9)), show(str("v9")));
        EXPECT_TRUE((units ? ten.organizationalUnit(10) : ten.domainComponent(10)).isEmpty());

        rdns.push_back(rdn(*oid, kUtf8, str("v10")));
        DistinguishedName eleven;
        EXPECT_FALSE(parseName(eleven, name(rdns)));
    }

    // The add methods keep the same limit of ten: the eleventh call returns false and the count
    // stays at 10.
    DistinguishedName dn;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(dn.addOrganizationalUnit(text("u"), DistinguishedName::kUTF8String));
        ASSERT_TRUE(dn.addDomainComponent(text("d"), DistinguishedName::kIA5String));
    }
    EXPECT_FALSE(dn.addOrganizationalUnit(text("x"), DistinguishedName::kUTF8String));
    EXPECT_FALSE(dn.addDomainComponent(text("x"), DistinguishedName::kIA5String));
    EXPECT_EQ(dn.organizationalUnitCount(), 10);
    EXPECT_EQ(show(dn.organizationalUnit(9)), show(str("u")));
}

// The serial-number OID and an OID that only starts with the CN bytes are skipped without failing
// the parse. When CN repeats, the later value replaces the earlier one.
TEST(DistinguishedName, SkipsUnknownAttributesAndKeepsTheLastOfAKind) {
    const Bytes encoded =
        name({rdn(kSerialNumber, kPrintable, str("1234")), rdn(bytes("55 04 03 01"), kUtf8, str("not a CN")),
              rdn(kCN, kUtf8, str("First")), rdn(kCN, kUtf8, str("Second")), rdn(kL, kUtf8, str("Paris")),
              rdn(kST, kUtf8, str("IDF"))});
    DistinguishedName dn;
    ASSERT_TRUE(parseName(dn, encoded));
    EXPECT_EQ(show(dn.commonName()), show(str("Second")));
    EXPECT_EQ(show(dn.locality()), show(str("Paris")));
    EXPECT_EQ(show(dn.state()), show(str("IDF")));
}

TEST(DistinguishedName, ReadsStringTypes) {
    struct Case {
        const char* what;
        std::uint8_t tag;
        Bytes content;
        Bytes value;
        std::uint8_t rewrittenTag;  // string tag when the name is rebuilt from its slots
        Bytes rewrittenContent;
    };
    // BMPString content is read as 16-bit big-endian code units and handed out as UTF-8, so 4E2D
    // 6587 becomes six UTF-8 bytes. It is written back as BMPString. T61String bytes are kept as
    // they are, including the 0xE9, and written back under the UTF8String tag.
    const Case cases[] = {
        {"BMPString", kBmp, bytes("00 41 00 42"), str("AB"), kBmp, bytes("00 41 00 42")},
        {"BMPString CJK", kBmp, bytes("4E 2D 65 87"), bytes("E4 B8 AD E6 96 87"), kBmp, bytes("4E 2D 65 87")},
        {"T61String", kT61, str("caf\xe9"), str("caf\xe9"), kUtf8, str("caf\xe9")},
        {"UTF8String CJK", kUtf8, bytes("E4 B8 AD E6 96 87"), bytes("E4 B8 AD E6 96 87"), kUtf8,
         bytes("E4 B8 AD E6 96 87")},
        {"IA5String", kIa5, str("x@y"), str("x@y"), kIa5, str("x@y")},
    };
    for (const Case& c : cases) {
        DistinguishedName dn;
        ASSERT_TRUE(parseName(dn, name({rdn(kO, c.tag, c.content)}))) << c.what;
        EXPECT_EQ(show(dn.organization()), show(c.value)) << c.what;
        // Setting the country marks the name as changed, so `make` rebuilds it and shows the
        // rewritten tag of the organization.
        dn.setCountry(text("CN"), DistinguishedName::kPrintableString);
        EXPECT_EQ(show(dn.make()),
                  show(name({rdn(kC, kPrintable, str("CN")), rdn(kO, c.rewrittenTag, c.rewrittenContent)})))
            << c.what;
    }
}

TEST(DistinguishedName, UnreadableBmpStringLeavesTheSlotEmpty) {
    // An odd byte count and a surrogate pair are both unreadable here. The CN slot stays empty,
    // yet the parse succeeds and the organization is still read.
    for (const char* content : {"00 41 00", "D8 00 DC 00"}) {
        DistinguishedName dn;
        ASSERT_TRUE(parseName(dn, name({rdn(kCN, kBmp, bytes(content)), rdn(kO, kUtf8, str("Bank"))})))
            << content;
        EXPECT_TRUE(dn.commonName().isEmpty()) << content;
        EXPECT_EQ(show(dn.organization()), show(str("Bank")));
    }
}

// `parse` clears every slot first, including the OU added by hand, so nothing from the earlier
// name survives.
TEST(DistinguishedName, ReadingReplacesWhatTheObjectHeld) {
    DistinguishedName dn;
    ASSERT_TRUE(parseName(dn, kFrBankAlice));
    ASSERT_TRUE(dn.addOrganizationalUnit(text("Old"), DistinguishedName::kUTF8String));
    ASSERT_TRUE(parseName(dn, name({rdn(kCN, kUtf8, str("Carol"))})));
    EXPECT_EQ(show(dn.commonName()), show(str("Carol")));
    EXPECT_TRUE(dn.organization().isEmpty());
    EXPECT_TRUE(dn.country().isEmpty());
    EXPECT_EQ(dn.organizationalUnitCount(), 0);
    EXPECT_EQ(show(dn.make()), show(name({rdn(kCN, kUtf8, str("Carol"))})));
}

TEST(DistinguishedName, MakeAttributeWritesOneRdn) {
    DistinguishedName::NameValue nv;
    ASSERT_TRUE(nv.setValue(kPrintable, text("AB")));
    ByteArray out;
    ASSERT_TRUE(DistinguishedName::makeAttribute(DistinguishedName::kCommonName, nv, out));
    // SET of 11 bytes, holding a SEQUENCE of 9, holding the 3-byte OID and the 2-byte
    // PrintableString "AB".
    EXPECT_EQ(show(out), "31 0B 30 09 06 03 55 04 03 13 02 41 42");

    struct Refused {
        const char* what;
        u32 type;
        const char* value;
    };
    // Refused: empty values, type numbers that `makeAttribute` does not accept, and UTF-8 that
    // cannot become BMPString (bad, overlong, an encoded surrogate, or a code point needing more
    // than 16 bits).
    const Refused refused[] = {
        {"empty value", DistinguishedName::kUTF8String, ""},
        {"type 3", 3, "41"},
        {"type 4", 4, "41"},
        {"type 6", 6, "41"},
        {"BMP of invalid UTF-8", DistinguishedName::kBMPString, "C3"},
        {"BMP of overlong UTF-8", DistinguishedName::kBMPString, "C0 81"},
        {"BMP of encoded surrogate", DistinguishedName::kBMPString, "ED A0 80"},
        {"BMP above U+FFFF", DistinguishedName::kBMPString, "F0 9F 98 80"},
    };
    for (const Refused& r : refused) {
        DistinguishedName::NameValue v;
        v.type = static_cast<DistinguishedName::StringType>(r.type);
        v.value = hex(r.value);
        // Starts as "01 02" to show that a failed call clears the output instead of leaving old
        // bytes.
        ByteArray o = hex("01 02");
        EXPECT_FALSE(DistinguishedName::makeAttribute(DistinguishedName::kCommonName, v, o)) << r.what;
        EXPECT_TRUE(o.isEmpty()) << r.what;
    }

    DerElement type;
    DistinguishedName::makeAttributeType(DistinguishedName::kDomainComponent, type);
    // `makeAttributeType` writes the OID TLV alone, with no SET or SEQUENCE around it.
    EXPECT_EQ(show(type.getEncoded()), "06 0A 09 92 26 89 93 F2 2C 64 01 19");
}

TEST(DistinguishedName, NameValueMapsTagsToTypes) {
    // The four known tags map to their own types. T61String (20) and OCTET STRING (4) fall back to
    // UTF8String. The returned type and the out parameter must agree.
    const std::pair<u32, DistinguishedName::StringType> cases[] = {
        {19, DistinguishedName::kPrintableString}, {12, DistinguishedName::kUTF8String},
        {22, DistinguishedName::kIA5String},       {30, DistinguishedName::kBMPString},
        {20, DistinguishedName::kUTF8String},      {4, DistinguishedName::kUTF8String},
    };
    for (const auto& [tag, type] : cases) {
        DistinguishedName::StringType out = DistinguishedName::kIA5String;
        EXPECT_EQ(DistinguishedName::NameValue::tagToType(out, tag), type) << tag;
        EXPECT_EQ(out, type) << tag;
    }
    DistinguishedName::NameValue nv;
    EXPECT_TRUE(nv.isEmpty());
    EXPECT_EQ(nv.type, DistinguishedName::kUTF8String);
    // Odd-length BMP content is refused, but the type has already become BMPString while the value
    // stays empty.
    EXPECT_FALSE(nv.setValue(30, hex("00 41 00")));
    EXPECT_TRUE(nv.isEmpty());
    EXPECT_EQ(nv.type, DistinguishedName::kBMPString);
}

TEST(DistinguishedName, NewAndEmptiedNames) {
    DistinguishedName dn;
    // A name that was never set writes no bytes at all.
    EXPECT_TRUE(dn.make().isEmpty());
    EXPECT_TRUE(dn.setCountry(ByteArray(), DistinguishedName::kPrintableString));
    // Setting an empty country still counts as a change, so an empty SEQUENCE is written. An empty
    // slot contributes no RDN.
    EXPECT_EQ(show(dn.make()), "30 00");
    // `setEmail` takes no string type; the rebuilt e-mail attribute is an IA5String.
    EXPECT_TRUE(dn.setEmail(text("a@b")));
    EXPECT_EQ(show(dn.make()), show(name({rdn(kEmail, kIa5, str("a@b"))})));
}

}  // namespace
