/*
 * Tests the AlgorithmIdentifier and SubjectPublicKeyInfo classes against hand-written DER shown as
 * spaced hex. Each encoding is dumped into a DerElement, parsed, and then written back with make
 * and compared byte for byte. Refused parses are checked to leave an object's earlier contents in
 * place, and the RSA key builder is checked for its INTEGER sign octet, long-form lengths and the
 * requirement that an algorithm be set before a full encoding is made.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/x509.h"
#include "tests/foundation/asn1_test_support.h"

using namespace asn1test;

namespace {

DerElement element(const std::string& hexText) {
    DerElement e;
    // A hex string that fails to dump records a failure and returns the empty element, which the
    // later parse then refuses.
    EXPECT_TRUE(DerElement::dump(hex(hexText), e)) << hexText;
    return e;
}

TEST(AlgorithmIdentifier, ReadsAndWritesBack) {
    struct Case {
        const char* what;
        const char* encoded;
        const char* oid;
    };
    const Case cases[] = {
        {"NULL parameters", "30 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00", "2A 86 48 86 F7 0D 01 01 05"},
        {"curve OID parameters", "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D",
         "2A 86 48 CE 3D 02 01"},
        // Signature algorithms on elliptic curves (SM2 with SM3, ECDSA) carry no parameters.
        {"no parameters", "30 0B 06 09 2A 86 48 86 F7 0D 01 01 0B", "2A 86 48 86 F7 0D 01 01 0B"},
        {"SM2 with SM3", "30 0A 06 08 2A 81 1C CF 55 01 83 75", "2A 81 1C CF 55 01 83 75"},
    };
    for (const Case& c : cases) {
        AlgorithmIdentifier id;
        ASSERT_TRUE(id.parse(element(c.encoded))) << c.what;
        EXPECT_EQ(show(id.algorithmOID()), show(c.oid)) << c.what;
        // make writes back exactly the bytes read, whether the parameters were NULL, an OID or
        // absent.
        EXPECT_EQ(show(id.make()), show(c.encoded)) << c.what;
    }
}

TEST(AlgorithmIdentifier, RefusedParseChangesNothing) {
    // Refused in turn: an empty SEQUENCE, a SET tag, a third element after the parameters, and a
    // stray octet after them.
    for (const char* encoded : {"30 00", "31 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00",
                                "30 0F 06 09 2A 86 48 86 F7 0D 01 01 05 05 00 05 00",
                                "30 0E 06 09 2A 86 48 86 F7 0D 01 01 05 05 00 00"}) {
        AlgorithmIdentifier id;
        // The identifier is preset to SM2 so the test can see that a refused parse leaves it, and
        // its NULL parameters, untouched.
        id.setAlgorithm(kSm2);
        EXPECT_FALSE(id.parse(element(encoded))) << encoded;
        EXPECT_EQ(show(id.make()), "30 0C 06 08 2A 81 1C CF 55 01 82 2D 05 00") << encoded;
    }
}

TEST(AlgorithmIdentifier, TableOfKnownAlgorithms) {
    const std::pair<AlgorithmType, const char*> cases[] = {
        {kRsaEncryption, "2A 86 48 86 F7 0D 01 01 01"},
        {kSha1WithRsaEncryption, "2A 86 48 86 F7 0D 01 01 05"},
        {kMd2WithRsaEncryption, "2A 86 48 86 F7 0D 01 01 02"},
        {kMd4WithRsaEncryption, "2A 86 48 86 F7 0D 01 01 03"},
        {kMd5WithRsaEncryption, "2A 86 48 86 F7 0D 01 01 04"},
        {kSm2, "2A 81 1C CF 55 01 82 2D"},
    };
    for (const auto& [type, oid] : cases) {
        AlgorithmIdentifier id;
        EXPECT_TRUE(id.setAlgorithm(type));
        EXPECT_EQ(show(id.algorithmOID()), show(oid));
        EXPECT_EQ(show(AlgorithmIdentifier::algorithmTypeOID(type)), show(oid));
    }

    AlgorithmIdentifier id;
    // Before any algorithm is set, make produces nothing.
    EXPECT_TRUE(id.make().isEmpty());
    ASSERT_TRUE(id.setAlgorithm(kRsaEncryption));
    // setAlgorithm on a fresh object adds NULL parameters (05 00) after the OID.
    EXPECT_EQ(show(id.make()), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
    // 6 lies outside the table: setAlgorithm refuses it, the lookup gives an empty OID, and the
    // identifier keeps its earlier algorithm.
    EXPECT_FALSE(id.setAlgorithm(static_cast<AlgorithmType>(6)));
    EXPECT_TRUE(AlgorithmIdentifier::algorithmTypeOID(static_cast<AlgorithmType>(6)).isEmpty());
    EXPECT_EQ(show(id.algorithmOID()), "2A 86 48 86 F7 0D 01 01 01");

    // setAlgorithm keeps parameters that were read.
    AlgorithmIdentifier read;
    // Parsed without parameters; setAlgorithm then changes only the OID, so make still writes no
    // 05 00.
    ASSERT_TRUE(read.parse(element("30 0B 06 09 2A 86 48 86 F7 0D 01 01 0B")));
    ASSERT_TRUE(read.setAlgorithm(kSha1WithRsaEncryption));
    EXPECT_EQ(show(read.make()), "30 0B 06 09 2A 86 48 86 F7 0D 01 01 05");
}

TEST(SubjectPublicKeyInfo, BuildsAnRsaPublicKeyFromTheModulus) {
    // A 00 octet is put before the modulus unless it already starts with one, even when its top
    // bit is clear as in 7F 01; the exponent is 01 00 01.
    const std::pair<const char*, const char*> cases[] = {
        {"7F 01", "30 0A 02 03 00 7F 01 02 03 01 00 01"},
        {"00 C1", "30 09 02 02 00 C1 02 03 01 00 01"},
        {"C1", "30 09 02 02 00 C1 02 03 01 00 01"},
    };
    for (const auto& [modulus, rsaPublicKey] : cases) {
        SubjectPublicKeyInfo spki;
        spki.setRsaPublicKey(hex(modulus));
        EXPECT_EQ(show(spki.publicKey().getValue()), show(rsaPublicKey)) << modulus;
    }

    // A 128-byte modulus: with its 00 octet the INTEGER holds 129 bytes (02 81 81), the RSA
    // SEQUENCE holds 137 (30 81 89), and the BIT STRING holds 141 with its unused-bits octet (03
    // 81 8D).
    std::string modulus = "C3";
    for (int i = 1; i < 128; ++i) {
        modulus += " 5A";
    }
    SubjectPublicKeyInfo spki;
    EXPECT_TRUE(spki.make().isEmpty());
    spki.setRsaPublicKey(hex(modulus));
    const std::string key = "30 81 89 02 81 81 00 " + modulus + " 02 03 01 00 01";
    EXPECT_EQ(show(spki.publicKey().make()), show("03 81 8D 00 " + key));
    // Setting only the key is not enough: make stays empty until an algorithm is set.
    EXPECT_TRUE(spki.make().isEmpty());  // no algorithm yet

    AlgorithmIdentifier rsa;
    rsa.setAlgorithm(kRsaEncryption);
    spki.setAlgorithm(rsa);
    EXPECT_EQ(show(spki.make()),
              show("30 81 9F 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 81 8D 00 " + key));
}

TEST(SubjectPublicKeyInfo, ReadsAlgorithmAndKey) {
    const std::string sm2 =
        "30 1C 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D 03 05 00 04 01 02 03";
    SubjectPublicKeyInfo spki;
    ASSERT_TRUE(spki.parse(element(sm2)));
    EXPECT_EQ(show(spki.algorithm().algorithmOID()), "2A 86 48 CE 3D 02 01");
    // getValue includes the leading unused-bits octet 00 before the key bytes.
    EXPECT_EQ(show(spki.publicKey().getValue()), "00 04 01 02 03");
    EXPECT_EQ(spki.publicKey().unusedBits(), 0);
    EXPECT_EQ(show(spki.make()), show(sm2));

    DerBitString key;
    ASSERT_TRUE(key.parse(element("03 02 00 AA")));
    SubjectPublicKeyInfo other;
    other.setPublicKey(key);
    EXPECT_EQ(show(other.publicKey().getEncoded()), "03 02 00 AA");
}

TEST(SubjectPublicKeyInfo, RefusesMalformedKeys) {
    // A key BIT STRING without key bits fails after the algorithm was read.
    SubjectPublicKeyInfo spki;
    // The BIT STRING 03 01 00 has only its unused-bits octet; the parse fails, yet the algorithm
    // read before it stays in the object.
    EXPECT_FALSE(spki.parse(element("30 12 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 01 00")));
    EXPECT_EQ(show(spki.algorithm().algorithmOID()), "2A 86 48 86 F7 0D 01 01 01");

    // Refused: an empty SEQUENCE, a SET tag, an empty algorithm with a BIT STRING longer than its
    // enclosing length, an OCTET STRING key, and a trailing NULL.
    for (const char* refused : {"30 00", "31 05 30 00 03 01 00", "30 07 30 00 03 03 00 AA BB",
                                "30 13 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 04 02 00 AA",
                                "30 15 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 02 00 AA 05 00"}) {
        SubjectPublicKeyInfo s;
        EXPECT_FALSE(s.parse(element(refused))) << refused;
    }
}

}  // namespace
