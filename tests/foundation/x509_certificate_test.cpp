// Certificates made by OpenSSL at test time, read back and compared field by field with what
// OpenSSL reports for the same bytes; then the same certificates truncated and corrupted.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/x509.h"
#include "tests/foundation/asn1_test_support.h"

using namespace asn1test;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Deleters that let unique_ptr free OpenSSL certificates and keys.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Entry {
    // Each entry is appended as its own RDN, in list order, with its string type kept as given.
    const char* field;  // OpenSSL short name
    int type;           // V_ASN1_* string type
    std::string value;  // content bytes as written
};

// Defaults give a v3 certificate with serial 1, UTCTime validity and the two extensions that
// makeCertificate adds; a test changes only the fields it needs.
struct CertSpec {
    EVP_PKEY* key = nullptr;
    const EVP_MD* md = nullptr;
    long version = 2;  // 0 = v1
    Bytes serial = {0x01};
    std::string notBefore = "240101000000Z";
    std::string notAfter = "340101000000Z";
    std::vector<Entry> issuer;
    std::vector<Entry> subject;
    bool extensions = true;
};

// bits 0 calls keygen without a size, which is how SM2 keys are made; RSA takes the bit count as a
// size_t argument.
PkeyPtr generate(const char* algorithm, unsigned bits) {
    EVP_PKEY* key = bits ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, size_t{bits})
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
    return PkeyPtr(key);
}

void addEntries(X509_NAME* name, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        // Location -1 appends each entry at the end and set 0 starts a new RDN; a failed ASSERT
        // returns from this helper, not from the test.
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name, e.field, e.type,
                                             reinterpret_cast<const unsigned char*>(e.value.data()),
                                             static_cast<int>(e.value.size()), -1, 0),
                  1)
            << e.field;
    }
}

// getter is X509_getm_notBefore or X509_getm_notAfter, which return the certificate's own time
// field for writing in place.
void setTime(ASN1_TIME* (*getter)(const X509*), X509* x, const std::string& text) {
    ASSERT_EQ(ASN1_TIME_set_string(getter(x), text.c_str()), 1) << text;
}

// Certificates are self-signed with spec.key, while issuer and subject come from the spec, so the
// names need not match each other.
X509Ptr makeCertificate(const CertSpec& spec) {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), spec.version);
    BIGNUM* serial = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x.get()));
    BN_free(serial);
    setTime(X509_getm_notBefore, x.get(), spec.notBefore);
    setTime(X509_getm_notAfter, x.get(), spec.notAfter);
    addEntries(X509_get_issuer_name(x.get()), spec.issuer);
    addEntries(X509_get_subject_name(x.get()), spec.subject);
    X509_set_pubkey(x.get(), spec.key);
    if (spec.extensions) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate serves as both issuer and subject of the extension context, since
        // X509V3_EXT_conf_nid needs one.
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        // X509_add_ext stores its own copy, so each extension is freed right after it is added.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
        ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "digitalSignature,keyCertSign");
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field set above; a failed signature is
    // recorded, but the certificate is still returned.
    EXPECT_GT(X509_sign(x.get(), spec.key, spec.md), 0);
    return x;
}

Bytes derOf(X509* x) {
    unsigned char* out = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    const int n = i2d_X509(x, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

template <typename T, typename F>
Bytes i2d(const T* object, F encoder) {
    unsigned char* out = nullptr;
    const int n = encoder(object, &out);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    return der;
}

// A string's text as UTF-8, as the name classes keep it.
Bytes utf8Of(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    // ASN1_STRING_to_UTF8 converts from the string's own type (PrintableString, BMPString,
    // IA5String and so on) to UTF-8.
    const int n = ASN1_STRING_to_UTF8(&out, s);
    Bytes text(out, out + n);
    OPENSSL_free(out);
    return text;
}

// The value the name class keeps for a NID: the last entry of that kind, empty when absent.
Bytes lastEntry(const X509_NAME* name, int nid) {
    int last = -1;
    // X509_NAME_get_index_by_NID returns the next matching index after the one given, or -1 when
    // none is left, so the loop ends on the last match.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        last = i;
    }
    if (last < 0) {
        return {};
    }
    return utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
}

std::vector<Bytes> allEntries(const X509_NAME* name, int nid) {
    std::vector<Bytes> values;
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(name, nid, i)) {
        values.push_back(utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))));
    }
    return values;
}

// The name's DER must match OpenSSL's byte for byte, each single-value accessor must give the last
// entry of its kind, and organizational units and domain components must all appear in order.
void expectNameMatches(const X509_NAME* expected, const DistinguishedName& actual, const char* which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(show(actual.make()), show(i2d(expected, i2d_X509_NAME)));
    EXPECT_EQ(show(actual.country()), show(lastEntry(expected, NID_countryName)));
    EXPECT_EQ(show(actual.locality()), show(lastEntry(expected, NID_localityName)));
    EXPECT_EQ(show(actual.state()), show(lastEntry(expected, NID_stateOrProvinceName)));
    EXPECT_EQ(show(actual.organization()), show(lastEntry(expected, NID_organizationName)));
    EXPECT_EQ(show(actual.commonName()), show(lastEntry(expected, NID_commonName)));
    EXPECT_EQ(show(actual.email()), show(lastEntry(expected, NID_pkcs9_emailAddress)));
    const std::vector<Bytes> units = allEntries(expected, NID_organizationalUnitName);
    ASSERT_EQ(actual.organizationalUnitCount(), units.size());
    for (u32 i = 0; i < units.size(); ++i) {
        EXPECT_EQ(show(actual.organizationalUnit(i)), show(units[i]));
    }
    const std::vector<Bytes> components = allEntries(expected, NID_domainComponent);
    ASSERT_EQ(actual.domainComponentCount(), components.size());
    for (u32 i = 0; i < components.size(); ++i) {
        EXPECT_EQ(show(actual.domainComponent(i)), show(components[i]));
    }
}

// struct tm counts years from 1900, and months and days of the year from 0, hence the offsets; the
// days of the week compare directly, 0 being Sunday.
void expectTimeMatches(const ASN1_TIME* expected, const DateTime& actual, const char* which) {
    SCOPED_TRACE(which);
    std::tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(expected, &tm), 1);
    EXPECT_EQ(actual.year(), tm.tm_year + 1900);
    EXPECT_EQ(actual.month(), tm.tm_mon + 1);
    EXPECT_EQ(actual.day(), tm.tm_mday);
    EXPECT_EQ(actual.hour(), tm.tm_hour);
    EXPECT_EQ(actual.minute(), tm.tm_min);
    EXPECT_EQ(actual.second(), tm.tm_sec);
    EXPECT_EQ(actual.dayOfWeek(), tm.tm_wday);
    EXPECT_EQ(actual.dayOfYear(), tm.tm_yday + 1);
}

// The content bytes of a DER TLV (short or long length form).
Bytes contentOf(const Bytes& tlvBytes) {
    // Assumes a one-octet tag. In long form the low bits count the length octets: 30 82 04 1A
    // gives length 0x041A and content starting at offset 4.
    std::size_t pos = 1;
    std::size_t length = tlvBytes[pos++];
    if (length & 0x80) {
        const std::size_t k = length & 0x7F;
        length = 0;
        for (std::size_t i = 0; i < k; ++i) {
            length = (length << 8) | tlvBytes[pos++];
        }
    }
    return Bytes(tlvBytes.begin() + static_cast<long>(pos),
                 tlvBytes.begin() + static_cast<long>(pos + length));
}

void expectMatchesOpenSsl(X509* x, const Certificate& cert) {
    const Bytes der = derOf(x);
    // length() is the number of bytes the certificate itself occupies.
    EXPECT_EQ(cert.length(), der.size());
    // OpenSSL's version is stored from 0, the class reports it from 1: a v3 certificate is 2 here
    // and 3 there.
    EXPECT_EQ(cert.version(), static_cast<u32>(X509_get_version(x) + 1));

    const Bytes serial = i2d(X509_get0_serialNumber(x), i2d_ASN1_INTEGER);
    // serialNumber gives the INTEGER content including any sign octet, while serialElement gives
    // the whole TLV.
    EXPECT_EQ(show(cert.serialNumber()), show(contentOf(serial)));
    EXPECT_EQ(show(cert.serialElement().getEncoded()), show(serial));

    expectNameMatches(X509_get_issuer_name(x), cert.issuer(), "issuer");
    expectNameMatches(X509_get_subject_name(x), cert.subject(), "subject");
    expectTimeMatches(X509_get0_notBefore(x), cert.validity().notBefore(), "notBefore");
    expectTimeMatches(X509_get0_notAfter(x), cert.validity().notAfter(), "notAfter");

    const Bytes spki = i2d(X509_get_X509_PUBKEY(x), i2d_X509_PUBKEY);
    EXPECT_EQ(show(cert.subjectPublicKeyInfo().make()), show(spki));
    const ASN1_BIT_STRING* keyBits = X509_get0_pubkey_bitstr(x);
    // The class's BIT STRING value starts with the unused-bits octet, which OpenSSL's data leaves
    // out; the keys used here have 0 unused bits.
    Bytes keyContent{0};
    keyContent.insert(keyContent.end(), keyBits->data, keyBits->data + keyBits->length);
    EXPECT_EQ(show(cert.subjectPublicKeyInfo().publicKey().getValue()), show(keyContent));
    const ASN1_OBJECT* keyAlgorithm = nullptr;
    X509_ALGOR* keyAlgor = nullptr;
    X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &keyAlgor, X509_get_X509_PUBKEY(x));
    X509_ALGOR_get0(&keyAlgorithm, nullptr, nullptr, keyAlgor);
    EXPECT_EQ(
        show(cert.subjectPublicKeyInfo().algorithm().algorithmOID()),
        show(Bytes(OBJ_get0_data(keyAlgorithm), OBJ_get0_data(keyAlgorithm) + OBJ_length(keyAlgorithm))));

    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* signatureAlgorithm = nullptr;
    X509_get0_signature(&signature, &signatureAlgorithm, x);
    EXPECT_EQ(show(cert.signatureAlgorithm().make()), show(i2d(signatureAlgorithm, i2d_X509_ALGOR)));
    const ASN1_OBJECT* signatureOid = nullptr;
    X509_ALGOR_get0(&signatureOid, nullptr, nullptr, signatureAlgorithm);
    EXPECT_EQ(
        show(cert.signatureAlgorithm().algorithmOID()),
        show(Bytes(OBJ_get0_data(signatureOid), OBJ_get0_data(signatureOid) + OBJ_length(signatureOid))));
    Bytes signatureContent{0};
    signatureContent.insert(signatureContent.end(), signature->data, signature->data + signature->length);
    EXPECT_EQ(show(cert.signatureValue()), show(signatureContent));
    // A successful load leaves the error text empty.
    EXPECT_STREQ(cert.errorText(), "");
    EXPECT_EQ(show(cert.encoded()), show(der));

    const ASN1_OBJECT* keyOid = nullptr;
    int keyParameterType = 0;
    const void* keyParameter = nullptr;
    X509_ALGOR_get0(&keyOid, &keyParameterType, &keyParameter, keyAlgor);
    Bytes keyParameters;
    // RSA keys carry NULL parameters, written 05 00, and SM2 keys carry the curve OID as a DER
    // OBJECT; any other kind compares against no bytes.
    if (keyParameterType == V_ASN1_NULL) {
        keyParameters = {0x05, 0x00};
    } else if (keyParameterType == V_ASN1_OBJECT) {
        keyParameters = i2d(static_cast<const ASN1_OBJECT*>(keyParameter), i2d_ASN1_OBJECT);
    }
    EXPECT_EQ(show(cert.subjectPublicKeyInfo().algorithm().parameters()), show(keyParameters));

    ByteArray modulus;
    ByteArray exponent;
    EVP_PKEY* key = X509_get0_pubkey(x);
    // The modulus and exponent are compared as minimal big-endian bytes from BN_bn2bin, so
    // rsaPublicKey must drop the INTEGER's sign octet.
    if (EVP_PKEY_is_a(key, "RSA")) {
        ASSERT_TRUE(cert.subjectPublicKeyInfo().rsaPublicKey(modulus, exponent));
        BIGNUM* n = nullptr;
        BIGNUM* e = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, "n", &n), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
        Bytes nBytes(static_cast<std::size_t>(BN_num_bytes(n)));
        Bytes eBytes(static_cast<std::size_t>(BN_num_bytes(e)));
        BN_bn2bin(n, nBytes.data());
        BN_bn2bin(e, eBytes.data());
        BN_free(n);
        BN_free(e);
        EXPECT_EQ(show(modulus), show(nBytes));
        EXPECT_EQ(show(exponent), show(eBytes));
    } else {
        // For a non-RSA key, such as SM2, rsaPublicKey must refuse.
        EXPECT_FALSE(cert.subjectPublicKeyInfo().rsaPublicKey(modulus, exponent));
    }

    std::vector<CertificateExtension> extensions;
    // Extensions must come out in OpenSSL's order, with value being the content of the extnValue
    // OCTET STRING.
    ASSERT_TRUE(cert.extensions(extensions));
    ASSERT_EQ(extensions.size(), static_cast<std::size_t>(X509_get_ext_count(x)));
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        X509_EXTENSION* expected = X509_get_ext(x, i);
        const ASN1_OBJECT* oid = X509_EXTENSION_get_object(expected);
        const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(expected);
        const CertificateExtension& actual = extensions[static_cast<std::size_t>(i)];
        EXPECT_EQ(show(actual.oid), show(Bytes(OBJ_get0_data(oid), OBJ_get0_data(oid) + OBJ_length(oid))))
            << i;
        EXPECT_EQ(actual.critical, X509_EXTENSION_get_critical(expected) != 0) << i;
        EXPECT_EQ(show(actual.value), show(Bytes(data->data, data->data + data->length))) << i;
    }
}

const std::string kChineseOrg = "\xe4\xb8\xad\xe5\x9b\xbd\xe9\x93\xb6\xe8\xa1\x8c";  // 中国银行
const std::string kChineseName = "\xe5\xbc\xa0\xe4\xb8\x89";                         // 张三

class CertificateTest : public ::testing::Test {
  protected:
    // Keys are generated once for the whole suite and held as raw pointers, freed in
    // TearDownTestSuite, because RSA key generation is slow.
    static void SetUpTestSuite() {
        rsa1024_ = generate("RSA", 1024).release();
        rsa2048_ = generate("RSA", 2048).release();
        sm2_ = generate("SM2", 0).release();
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(rsa1024_);
        EVP_PKEY_free(rsa2048_);
        EVP_PKEY_free(sm2_);
    }

    static CertSpec rsa2048Spec() {
        CertSpec spec;
        spec.key = rsa2048_;
        spec.md = EVP_sha256();
        spec.serial = {0x9F, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};  // top bit set: sign octet
        spec.issuer = {{"C", V_ASN1_PRINTABLESTRING, "CN"},
                       {"O", V_ASN1_UTF8STRING, kChineseOrg},
                       {"CN", V_ASN1_PRINTABLESTRING, "Test Root CA"}};
        // Three organizational units of mixed string types let the OU accessors be checked in
        // order.
        spec.subject = {{"C", V_ASN1_PRINTABLESTRING, "CN"},
                        {"ST", V_ASN1_UTF8STRING, "Beijing"},
                        {"L", V_ASN1_UTF8STRING, "Haidian"},
                        {"O", V_ASN1_UTF8STRING, kChineseOrg},
                        {"OU", V_ASN1_PRINTABLESTRING, "Retail"},
                        {"OU", V_ASN1_UTF8STRING, "Online Banking"},
                        {"OU", V_ASN1_PRINTABLESTRING, "Customers"},
                        {"CN", V_ASN1_UTF8STRING, kChineseName},
                        {"emailAddress", V_ASN1_IA5STRING, "zhang@example.cn"}};
        return spec;
    }

    static EVP_PKEY* rsa1024_;
    static EVP_PKEY* rsa2048_;
    static EVP_PKEY* sm2_;
};

EVP_PKEY* CertificateTest::rsa1024_ = nullptr;
EVP_PKEY* CertificateTest::rsa2048_ = nullptr;
EVP_PKEY* CertificateTest::sm2_ = nullptr;

TEST_F(CertificateTest, ReadsCertificatesAsOpenSslDoes) {
    struct Case {
        const char* what;
        CertSpec spec;
    };
    std::vector<Case> cases;

    cases.push_back({"RSA-2048 v3 UTF8String and PrintableString names", rsa2048Spec()});

    CertSpec v1;
    v1.key = rsa1024_;
    v1.md = EVP_sha1();
    v1.version = 0;
    v1.extensions = false;
    v1.serial = {0x05};
    v1.notBefore = "19700101000000Z";
    v1.notAfter = "20500101000000Z";  // GeneralizedTime from 2050 on
    v1.issuer = {{"C", V_ASN1_PRINTABLESTRING, "FR"}, {"O", V_ASN1_PRINTABLESTRING, "Bank"}};
    v1.subject = {{"CN", V_ASN1_PRINTABLESTRING, "Alice"}};
    cases.push_back({"RSA-1024 v1 SHA-1 GeneralizedTime", v1});

    CertSpec sm2;
    sm2.key = sm2_;
    sm2.md = EVP_sm3();
    sm2.serial = {0x01, 0x00};
    sm2.notBefore = "500101000000Z";  // 1950, the earliest UTCTime
    sm2.notAfter = "491231235959Z";   // 2049, the latest UTCTime
    sm2.issuer = {{"C", V_ASN1_PRINTABLESTRING, "CN"}, {"O", V_ASN1_UTF8STRING, kChineseOrg}};
    sm2.subject = {{"C", V_ASN1_PRINTABLESTRING, "CN"},
                   {"O", V_ASN1_UTF8STRING, kChineseOrg},
                   {"OU", V_ASN1_UTF8STRING, "\xe4\xb8\xaa\xe4\xba\xba"},
                   {"CN", V_ASN1_UTF8STRING, kChineseName}};
    cases.push_back({"SM2 with SM3, UTCTime 1950 to 2049", sm2});

    // Reuses the RSA-2048 names but swaps key, hash and times. The issuer has two domain
    // components and no common name, and the subject has a serialNumber attribute, BMPString
    // values and two common names, so commonName must give the last one.
    CertSpec mixed = rsa2048Spec();
    mixed.key = rsa1024_;
    mixed.md = EVP_sha1();
    mixed.notBefore = "491231235959Z";
    mixed.notAfter = "20500101000000Z";
    mixed.issuer = {{"DC", V_ASN1_IA5STRING, "cn"},
                    {"DC", V_ASN1_IA5STRING, "example"},
                    {"O", V_ASN1_UTF8STRING, "Only Organization"}};
    mixed.subject = {{"serialNumber", V_ASN1_PRINTABLESTRING, "1234567"},
                     {"CN", V_ASN1_BMPSTRING, std::string("\x4e\x2d\x65\x87", 4)},
                     {"OU", V_ASN1_BMPSTRING, std::string("\x00\x41\x00\x42", 4)},
                     {"CN", V_ASN1_UTF8STRING, "Last Common Name"}};
    cases.push_back({"DC, BMPString, unknown attribute, issuer without CN", mixed});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        X509Ptr x = makeCertificate(c.spec);
        const Bytes der = derOf(x.get());
        Certificate cert;
        // The pointer-and-length overload of load; later tests use the ByteArray one.
        ASSERT_TRUE(cert.load(der.data(), static_cast<u32>(der.size())));
        expectMatchesOpenSsl(x.get(), cert);
    }
}

TEST_F(CertificateTest, ApplicationViewOfACertificate) {
    CertSpec spec;
    spec.key = sm2_;
    spec.md = EVP_sm3();
    spec.notBefore = "20240301000000Z";
    spec.notAfter = "20290228235959Z";
    spec.issuer = {{"O", V_ASN1_UTF8STRING, kChineseOrg}};
    spec.subject = {{"CN", V_ASN1_UTF8STRING, kChineseName}};
    // The temporary certificate lives until the end of this statement, after derOf has copied its
    // bytes.
    const Bytes der = derOf(makeCertificate(spec).get());

    Certificate cert;
    ASSERT_TRUE(cert.load(ba(der)));
    EXPECT_EQ(show(cert.subject().commonName()), show(text(kChineseName)));
    // The issuer has no common name, so the accessor gives an empty value.
    EXPECT_TRUE(cert.issuer().commonName().isEmpty());
    EXPECT_EQ(show(cert.issuer().organization()), show(text(kChineseOrg)));
    char notAfter[16];
    const DateTime end = cert.validity().notAfter();
    std::snprintf(notAfter, sizeof notAfter, "%04d-%02d-%02d", end.year(), end.month(), end.day());
    EXPECT_STREQ(notAfter, "2029-02-28");
    // version 2 in the spec means v3, reported as 3.
    EXPECT_EQ(cert.version(), 3u);
    // SM2 key: id-ecPublicKey with the SM2 curve as parameters.
    EXPECT_EQ(show(cert.subjectPublicKeyInfo().algorithm().make()),
              "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D");
}

TEST_F(CertificateTest, MalformedExtensionsAreRefusedWhileTheRestReads) {
    const Bytes der = derOf(makeCertificate(rsa2048Spec()).get());
    // basicConstraints, critical: 06 03 55 1D 13 01 01 FF. A critical flag that is no BOOLEAN.
    const Bytes flag = {0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF};
    const auto at = std::search(der.begin(), der.end(), flag.begin(), flag.end());
    ASSERT_NE(at, der.end());
    Bytes broken = der;
    // Offset 5 is the BOOLEAN's tag; 02 makes it an INTEGER.
    broken[static_cast<std::size_t>(at - der.begin()) + 5] = 0x02;
    Certificate cert;
    // load still succeeds, extensions() then refuses, and it clears the vector that started with
    // one element.
    ASSERT_TRUE(cert.load(ba(broken)));
    std::vector<CertificateExtension> extensions(1);
    EXPECT_FALSE(cert.extensions(extensions));
    EXPECT_TRUE(extensions.empty());
}

TEST_F(CertificateTest, IgnoresBytesAfterTheCertificate) {
    Bytes der = derOf(makeCertificate(rsa2048Spec()).get());
    const std::size_t size = der.size();
    // The extra bytes after the certificate, a second empty SEQUENCE included, are ignored, and
    // length reports only the certificate.
    der.insert(der.end(), {0x30, 0x00, 0xFF});
    Certificate cert;
    ASSERT_TRUE(cert.load(ba(der)));
    EXPECT_EQ(cert.length(), size);
}

TEST_F(CertificateTest, EveryTruncationIsRefused) {
    for (EVP_PKEY* key : {rsa1024_, sm2_}) {
        CertSpec spec = rsa2048Spec();
        spec.key = key;
        spec.md = key == sm2_ ? EVP_sm3() : EVP_sha256();
        const Bytes der = derOf(makeCertificate(spec).get());
        // Every prefix from 0 up to one byte short is refused through both overloads, with no
        // error text.
        for (std::size_t n = 0; n < der.size(); ++n) {
            // At least one byte is allocated, so the pointer passed for n = 0 is not null and only
            // the length causes the refusal.
            std::unique_ptr<u8[]> prefix(new u8[n == 0 ? 1 : n]);
            std::copy(der.begin(), der.begin() + static_cast<long>(n), prefix.get());
            Certificate cert;
            ASSERT_FALSE(cert.load(prefix.get(), static_cast<u32>(n))) << n;
            ASSERT_FALSE(cert.load(n == 0 ? ByteArray() : ByteArray(prefix.get(), static_cast<u32>(n)))) << n;
            ASSERT_STREQ(cert.errorText(), "");
        }
    }
}

// The certificate split into its TLVs, so that single parts can be replaced.
struct Parts {
    std::vector<Bytes> outer;  // TBS, algorithm, signature
    std::vector<Bytes> tbs;    // version, serial, algorithm, issuer, validity, subject, key, extensions

    // Splits a run of concatenated TLVs into separate encodings, one per element.
    static std::vector<Bytes> split(const Bytes& content) {
        DerElementList list;
        EXPECT_TRUE(list.parse(ba(content)));
        std::vector<Bytes> items;
        for (u32 i = 0; i < list.count(); ++i) {
            DerElement e;
            list.getItem(i, e);
            items.push_back(vec(e.getEncoded()));
        }
        return items;
    }

    explicit Parts(const Bytes& der) {
        // contentOf strips the outer and TBS headers so their elements can be split.
        outer = split(contentOf(der));
        tbs = split(contentOf(outer[0]));
    }

    // tlv recomputes each length, so a part replaced by one of a different size still gives
    // consistent headers.
    Bytes join() const {
        std::vector<Bytes> o = outer;
        o[0] = tlv(0x30, concat(tbs));
        return tlv(0x30, concat(o));
    }
};

TEST_F(CertificateTest, SplittingAndJoiningGivesTheSameBytes) {
    const Bytes der = derOf(makeCertificate(rsa2048Spec()).get());
    // Splitting and joining must give the same bytes, so any change in the corruption tests below
    // comes from the corruption alone.
    EXPECT_EQ(show(Parts(der).join()), show(der));
}

TEST_F(CertificateTest, CorruptedCertificates) {
    const Bytes der = derOf(makeCertificate(rsa2048Spec()).get());
    struct Case {
        const char* what;
        std::function<void(Parts&)> corrupt;
        bool loads;
    };
    // Changes only the identifier octet and keeps the length and content.
    auto retag = [](Bytes& tlvBytes, std::uint8_t identifier) { tlvBytes[0] = identifier; };
    // tbs indices: 0 version, 1 serial, 2 algorithm, 3 issuer, 4 validity, 5 subject, 6 key, 7
    // extensions. Only a missing TBS algorithm parameter or missing extensions still load.
    const Case cases[] = {
        {"fourth outer element", [](Parts& p) { p.outer.push_back(bytes("05 00")); }, false},
        {"two outer elements", [](Parts& p) { p.outer.pop_back(); }, false},
        {"version as 02 02 00 02", [](Parts& p) { p.tbs[0] = bytes("A0 04 02 02 00 02"); }, false},
        {"version not an INTEGER", [](Parts& p) { p.tbs[0] = bytes("A0 03 04 01 02"); }, false},
        {"serial as OCTET STRING", [&](Parts& p) { retag(p.tbs[1], 0x04); }, false},
        {"TBS algorithm without parameters",
         [](Parts& p) { p.tbs[2] = bytes("30 0B 06 09 2A 86 48 86 F7 0D 01 01 0B"); }, true},
        {"TBS algorithm of three parts",
         [](Parts& p) { p.tbs[2] = bytes("30 0F 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00 05 00"); }, false},
        {"issuer as SET", [&](Parts& p) { retag(p.tbs[3], 0x31); }, false},
        {"empty subject", [](Parts& p) { p.tbs[5] = bytes("30 00"); }, false},
        {"validity as SET", [&](Parts& p) { retag(p.tbs[4], 0x31); }, false},
        {"validity of equal times",
         [](Parts& p) {
             // notBefore and notAfter hold the same value, which is refused.
             p.tbs[4] = bytes(
                 "30 1E 17 0D 32 34 30 31 30 31 30 30 30 30 30 30 5A 17 0D 32 34 30 31 30 31 30 30 30 30 30 "
                 "30 5A");
         },
         false},
        {"validity with time zone",
         [](Parts& p) {
             // A UTCTime with an offset instead of Z is refused.
             p.tbs[4] = bytes(
                 "30 22 17 11 32 34 30 31 30 31 30 30 30 30 30 30 2B 30 38 30 30 17 0D 33 34 30 31 30 31 30 "
                 "30 30 30 30 30 5A");
         },
         false},
        {"key BIT STRING as OCTET STRING",
         [&](Parts& p) {
             // The key is split into its algorithm and BIT STRING so only the BIT STRING's tag
             // changes.
             std::vector<Bytes> key = Parts::split(contentOf(p.tbs[6]));
             retag(key[1], 0x04);
             p.tbs[6] = tlv(0x30, concat(key));
         },
         false},
        {"no extensions", [](Parts& p) { p.tbs.pop_back(); }, true},
        {"subject missing", [](Parts& p) { p.tbs.erase(p.tbs.begin() + 5); }, false},
        {"signature as OCTET STRING", [&](Parts& p) { retag(p.outer[2], 0x04); }, false},
        {"signature of one octet", [](Parts& p) { p.outer[2] = bytes("03 01 00"); }, false},
        {"signature unused bits 9", [](Parts& p) { p.outer[2] = bytes("03 02 09 00"); }, false},
        {"outer algorithm not a SEQUENCE", [&](Parts& p) { retag(p.outer[1], 0x31); }, false},
    };
    for (const Case& c : cases) {
        Parts parts(der);
        c.corrupt(parts);
        const Bytes corrupted = parts.join();
        Certificate cert;
        EXPECT_EQ(cert.load(ba(corrupted)), c.loads) << c.what;
        // A refused load still leaves the error text empty.
        EXPECT_STREQ(cert.errorText(), "") << c.what;
    }
}

TEST_F(CertificateTest, LengthsThatDisagreeAreRefused) {
    const Bytes der = derOf(makeCertificate(rsa2048Spec()).get());
    // With a two-octet outer length, the length sits at offsets 2 and 3 and the TBS starts at 4,
    // with its own length at 6 and 7.
    ASSERT_EQ(der[1], 0x82);  // a 2048-bit certificate has a two-octet outer length
    ASSERT_EQ(der[5], 0x82);  // and so has its TBS part
    struct Case {
        const char* what;
        std::size_t at;
        int delta;
    };
    // Cases at offsets 3 and 7 change the low length octet by one; at 2 and 6, adding 0x40 to the
    // high octet makes the length run past the data.
    const Case cases[] = {
        {"outer length one more", 3, +1},    {"outer length one less", 3, -1},
        {"TBS length one more", 7, +1},      {"TBS length one less", 7, -1},
        {"outer length overruns", 2, +0x40}, {"TBS length overruns", 6, +0x40},
    };
    for (const Case& c : cases) {
        Bytes corrupted = der;
        corrupted[c.at] = static_cast<std::uint8_t>(corrupted[c.at] + c.delta);
        Certificate cert;
        EXPECT_FALSE(cert.load(ba(corrupted))) << c.what;
    }
    // Each header replaces the 4-byte outer header: lengths of 2^32 - 1 and just below it, a
    // five-octet length form, and the indefinite form 80.
    for (const char* header : {"30 84 FF FF FF FF", "30 84 FF FF FF F0", "30 85 00 00 00 01 00", "30 80"}) {
        Bytes corrupted = bytes(header);
        corrupted.insert(corrupted.end(), der.begin() + 4, der.end());
        Certificate cert;
        EXPECT_FALSE(cert.load(ba(corrupted))) << header;
    }
}

TEST_F(CertificateTest, ANewLoadReplacesEverythingOfTheLastOne) {
    CertSpec withOrg = rsa2048Spec();
    // The first certificate has an organization and three organizational units; the second has
    // neither.
    const Bytes first = derOf(makeCertificate(withOrg).get());
    CertSpec without;
    without.key = sm2_;
    without.md = EVP_sm3();
    without.issuer = {{"CN", V_ASN1_UTF8STRING, "Second"}};
    without.subject = {{"CN", V_ASN1_UTF8STRING, "Second"}};
    X509Ptr second = makeCertificate(without);

    Certificate cert;
    ASSERT_TRUE(cert.load(ba(first)));
    ASSERT_FALSE(cert.subject().organization().isEmpty());
    ASSERT_TRUE(cert.load(ba(derOf(second.get()))));
    expectMatchesOpenSsl(second.get(), cert);
    // Loading the second certificate must clear the organization and OU values left from the
    // first.
    EXPECT_TRUE(cert.subject().organization().isEmpty());
    EXPECT_EQ(cert.subject().organizationalUnitCount(), 0);

    // A failed load also resets the length and the names.
    EXPECT_FALSE(cert.load(bytes("30 00").data(), 2));
    EXPECT_EQ(cert.length(), 0u);
    EXPECT_TRUE(cert.subject().commonName().isEmpty());
}

TEST_F(CertificateTest, LoadFile) {
    const Bytes der = derOf(makeCertificate(rsa2048Spec()).get());
    char path[] = "/tmp/x509_certificate_test_XXXXXX";
    // mkstemp replaces XXXXXX in path with a unique name and opens the file.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, der.data(), der.size()), static_cast<ssize_t>(der.size()));
    close(fd);

    Certificate cert;
    EXPECT_TRUE(cert.loadFile(path));
    EXPECT_EQ(cert.length(), der.size());

    // Reopening with "wb" truncates the file to zero bytes, which loadFile refuses.
    FILE* empty = std::fopen(path, "wb");
    std::fclose(empty);
    EXPECT_FALSE(Certificate().loadFile(path));
    std::remove(path);

    // Refused as well: the removed file, a directory and a null path.
    EXPECT_FALSE(Certificate().loadFile(path));
    EXPECT_FALSE(Certificate().loadFile("/tmp"));
    EXPECT_FALSE(Certificate().loadFile(nullptr));
}

TEST(Certificate, RefusesEmptyInput) {
    Certificate cert;
    EXPECT_FALSE(cert.load(nullptr, 10));
    const u8 one = 0x30;
    EXPECT_FALSE(cert.load(&one, 0));
    EXPECT_FALSE(cert.load(ByteArray()));
    // parse with nothing loaded fails and leaves length and version at 0.
    EXPECT_FALSE(cert.parse());
    EXPECT_EQ(cert.length(), 0u);
    EXPECT_EQ(cert.version(), 0u);
    EXPECT_STREQ(cert.errorText(), "");
}

TEST(ErrorDetail, CarriesACodeAndNoText) {
    ErrorDetail error;
    EXPECT_EQ(error.getErrorCode(), 0);
    EXPECT_STREQ(error.getErrorText(), "");
    // Assigning a long sets the code; setError afterwards leaves 42 in place and stores no text.
    error = 42L;
    EXPECT_EQ(error.getErrorCode(), 42);
    error.setError(7, "ignored", 7);
    EXPECT_EQ(error.getErrorCode(), 42);
    EXPECT_STREQ(error.getErrorText(), "");
    ByteArray message = text("kept");
    // errorMessage returns true and leaves the given message as it was.
    EXPECT_TRUE(error.errorMessage(1, message));
    EXPECT_EQ(show(message), show(text("kept")));
}

}  // namespace
