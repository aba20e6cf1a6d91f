// The RSA certificate window, offscreen, against OpenSSL's view of the same certificate: every row's
// name and value, section by section, with the values taken from OpenSSL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <time.h>

#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keytool/app/certviewer.h"
#include "tests/keytool/app_test_support.h"

namespace {

using apptest::text;

// Deleter, so X509Ptr frees certificates with X509_free.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One window line: heading rows are bold section titles with an empty value; equality covers all
// three fields, so a heading that loses its bold font fails.
struct Row {
    QString name;
    QString value;
    bool heading = false;
    bool operator==(const Row& o) const { return name == o.name && value == o.value && heading == o.heading; }
};

// Lets gtest print rows: headings start with '# ', other rows are indented, and name and value are
// split by ' | '.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << (row.heading ? "# " : "  ") << row.name.toStdString() << " | " << row.value.toStdString();
}

// Each byte becomes two uppercase hex digits, with spaces between: {0x0A, 0xFF} gives "0A FF", and
// zero bytes give an empty string.
QString hexOf(const unsigned char* p, std::size_t n) {
    QStringList parts;
    for (std::size_t i = 0; i < n; ++i) {
        parts << QStringLiteral("%1").arg(p[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return parts.join(' ');
}

// Fills text(107)'s two placeholders with the byte count first, then the hex.
QString bytesRow(const unsigned char* p, std::size_t n) {
    return text(107).arg(n).arg(hexOf(p, n));
}

// Converts any ASN.1 string type to UTF-8, so the Chinese name entries compare as the window shows
// them; OpenSSL allocates out, which is freed here.
QString utf8Of(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, s);
    QString value = QString::fromUtf8(reinterpret_cast<const char*>(out), n);
    OPENSSL_free(out);
    return value;
}

// The flag 1 forces numeric form, for example 1.2.840.113549.1.1.11 as expected for the signature
// algorithm below.
QString dotted(const ASN1_OBJECT* object) {
    char buffer[128];
    OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return QString::fromLatin1(buffer);
}

// The window's own names for what this certificate holds, by OpenSSL's NID.
const std::map<int, int> kNames = {
    {NID_rsaEncryption, 144},
    {NID_sha256WithRSAEncryption, 148},
    {NID_client_auth, 138},
    {NID_email_protect, 140},
    {NID_key_usage, 121},
    {NID_basic_constraints, 122},
    {NID_subject_alt_name, 123},
    {NID_ext_key_usage, 124},
    {NID_subject_key_identifier, 125},
    {NID_authority_key_identifier, 126},
    {NID_crl_distribution_points, 127},
};

// Known objects read as the window's name with the dotted OID in parentheses; unknown ones read as
// the dotted OID alone.
QString named(const ASN1_OBJECT* object) {
    const auto it = kNames.find(OBJ_obj2nid(object));
    return it == kNames.end() ? dotted(object)
                              : QStringLiteral("%1 (%2)").arg(text(it->second), dotted(object));
}

// Local time as the C library has it, with the zone's offset.
QString localTime(const ASN1_TIME* time) {
    // The ASN.1 time is UTC: timegm turns it into seconds, and localtime_r applies the TZ the
    // fixture set.
    std::tm tm{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &tm), 1);
    const time_t when = timegm(&tm);
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    QString zone = QStringLiteral("UTC");
    // Under TZ CST-8, tm_gmtoff is 28800, which is 480 minutes and prints as UTC+08:00; at offset
    // zero the string stays plain UTC.
    if (local.tm_gmtoff != 0) {
        const long minutes = std::labs(local.tm_gmtoff) / 60;
        zone +=
            QString::asprintf("%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    return QString::fromLatin1(buffer) + ' ' + zone;
}

// Uppercase hex with no leading zeros; the caller prefixes 0x.
QString bignumHex(const BIGNUM* n) {
    char* hex = BN_bn2hex(n);
    QString value = QString::fromLatin1(hex);
    OPENSSL_free(hex);
    return value;
}

// A heading, then entries in this fixed field order rather than the certificate's; a field present
// twice gives one row per value, as with the two OU entries.
void nameRows(std::vector<Row>& rows, int heading, const X509_NAME* name) {
    rows.push_back({text(heading), {}, true});
    const std::pair<int, int> order[] = {
        {NID_countryName, 82},       {NID_stateOrProvinceName, 83},    {NID_localityName, 84},
        {NID_organizationName, 85},  {NID_organizationalUnitName, 86}, {NID_commonName, 87},
        {NID_pkcs9_emailAddress, 88}};
    for (const auto& [nid, label] : order) {
        // Passing the last index found continues the search after it; -1 starts at the beginning,
        // and a negative result ends the loop.
        for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
             i = X509_NAME_get_index_by_NID(name, nid, i)) {
            rows.push_back({text(label), utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)))});
        }
    }
}

Row generalNameRow(const GENERAL_NAME* name) {
    int type = 0;
    // All four handled types hold an ASN1_STRING, so one cast serves them.
    const void* value = GENERAL_NAME_get0_value(name, &type);
    const auto* string = static_cast<const ASN1_STRING*>(value);
    switch (type) {
        case GEN_DNS:
            return {text(115), utf8Of(string)};
        case GEN_EMAIL:
            return {text(88), utf8Of(string)};
        case GEN_URI:
            return {text(117), utf8Of(string)};
        case GEN_IPADD: {
            char address[INET6_ADDRSTRLEN];
            // An iPAddress holds 4 bytes for IPv4 and 16 for IPv6; inet_ntop then gives the text
            // form the window must match.
            const int family = ASN1_STRING_length(string) == 4 ? AF_INET : AF_INET6;
            inet_ntop(family, ASN1_STRING_get0_data(string), address, sizeof address);
            return {text(116), QString::fromLatin1(address)};
        }
        default:
            // Any other name type yields a placeholder row named "unexpected".
            return {"unexpected", {}};
    }
}

void extensionRows(std::vector<Row>& rows, X509_EXTENSION* extension) {
    const ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
    // Every extension opens with a heading row naming it, then a row for its critical flag.
    rows.push_back({text(102), named(object), true});
    rows.push_back({text(103), text(X509_EXTENSION_get_critical(extension) ? 104 : 105)});
    const int nid = OBJ_obj2nid(object);
    // Only NIDs listed in kNames are decoded; the comment extension is not listed, so it reaches
    // the default case as raw hex.
    void* decoded =
        kNames.count(nid) != 0 ? X509V3_EXT_d2i(extension) : nullptr;  // the ones the window decodes
    switch (nid) {
        case NID_basic_constraints: {
            auto* bc = static_cast<BASIC_CONSTRAINTS*>(decoded);
            rows.push_back({text(113), text(bc->ca ? 104 : 105)});
            // pathlen is optional and its row appears only when set, which CA:FALSE in
            // makeCertificate does not do.
            if (bc->pathlen != nullptr) {
                rows.push_back({text(114), QString::number(ASN1_INTEGER_get(bc->pathlen))});
            }
            BASIC_CONSTRAINTS_free(bc);
            break;
        }
        case NID_key_usage: {
            auto* bits = static_cast<ASN1_BIT_STRING*>(decoded);
            QStringList names;
            // Bits 0 to 8 of the key usage string, each named by text 128 plus its bit number and
            // joined in bit order.
            for (int bit = 0; bit < 9; ++bit) {
                if (ASN1_BIT_STRING_get_bit(bits, bit)) {
                    names << text(128 + bit);
                }
            }
            rows.push_back({text(112), names.join(", ")});
            ASN1_BIT_STRING_free(bits);
            break;
        }
        case NID_ext_key_usage: {
            auto* purposes = static_cast<EXTENDED_KEY_USAGE*>(decoded);
            for (int i = 0; i < sk_ASN1_OBJECT_num(purposes); ++i) {
                // Purposes are numbered from 1 and shown with their names.
                rows.push_back({text(118).arg(i + 1), named(sk_ASN1_OBJECT_value(purposes, i))});
            }
            EXTENDED_KEY_USAGE_free(purposes);
            break;
        }
        case NID_subject_alt_name: {
            auto* names = static_cast<GENERAL_NAMES*>(decoded);
            for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
                rows.push_back(generalNameRow(sk_GENERAL_NAME_value(names, i)));
            }
            GENERAL_NAMES_free(names);
            break;
        }
        case NID_subject_key_identifier: {
            auto* id = static_cast<ASN1_OCTET_STRING*>(decoded);
            rows.push_back({text(119), hexOf(id->data, static_cast<std::size_t>(id->length))});
            ASN1_OCTET_STRING_free(id);
            break;
        }
        case NID_authority_key_identifier: {
            auto* id = static_cast<AUTHORITY_KEYID*>(decoded);
            rows.push_back({text(119), hexOf(id->keyid->data, static_cast<std::size_t>(id->keyid->length))});
            AUTHORITY_KEYID_free(id);
            break;
        }
        case NID_crl_distribution_points: {
            auto* points = static_cast<CRL_DIST_POINTS*>(decoded);
            for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
                // Each distribution point's full-name list becomes rows; the test certificate
                // gives a single URI.
                const GENERAL_NAMES* names = sk_DIST_POINT_value(points, i)->distpoint->name.fullname;
                for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
                    rows.push_back(generalNameRow(sk_GENERAL_NAME_value(names, j)));
                }
            }
            CRL_DIST_POINTS_free(points);
            break;
        }
        default: {
            // The extension's encoded content, dumped as hex.
            const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
            rows.push_back({text(120), hexOf(data->data, static_cast<std::size_t>(data->length))});
        }
    }
}

// Every row the window should show, from OpenSSL's reading of the certificate.
std::vector<Row> openSslRows(X509* x) {
    std::vector<Row> rows;
    // Subject, then issuer, each under its own heading.
    nameRows(rows, 80, X509_get_subject_name(x));
    nameRows(rows, 81, X509_get_issuer_name(x));

    rows.push_back({text(158), {}, true});
    // X509_get_version is zero-based: the 2 set in makeCertificate shows as 3.
    rows.push_back({text(90), QString::number(X509_get_version(x) + 1)});
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    // Serial as 0x plus BIGNUM hex, so the DER sign octet is not shown: 0x9F123456789ABC.
    rows.push_back({text(91), "0x" + bignumHex(serial)});
    BN_free(serial);
    const ASN1_BIT_STRING* signature = nullptr;
    const X509_ALGOR* signatureAlgorithm = nullptr;
    X509_get0_signature(&signature, &signatureAlgorithm, x);
    const ASN1_OBJECT* signatureOid = nullptr;
    int parameterType = 0;
    X509_ALGOR_get0(&signatureOid, &parameterType, nullptr, signatureAlgorithm);
    rows.push_back({text(92), named(signatureOid)});
    // The RSA algorithms here carry NULL parameters; any other kind yields a row that cannot
    // match.
    rows.push_back({text(93), parameterType == V_ASN1_NULL ? text(106) : "unexpected"});
    rows.push_back({text(94), localTime(X509_get0_notBefore(x))});
    rows.push_back({text(95), localTime(X509_get0_notAfter(x))});
    // The whole signature content; it differs from run to run because the key is new each time.
    rows.push_back({text(101), bytesRow(signature->data, static_cast<std::size_t>(signature->length))});

    rows.push_back({text(96), {}, true});
    X509_ALGOR* keyAlgorithm = nullptr;
    // Only the key's algorithm is read here; the key material comes from EVP_PKEY below.
    X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &keyAlgorithm, X509_get_X509_PUBKEY(x));
    const ASN1_OBJECT* keyOid = nullptr;
    X509_ALGOR_get0(&keyOid, &parameterType, nullptr, keyAlgorithm);
    rows.push_back({text(97), named(keyOid)});
    rows.push_back({text(93), parameterType == V_ASN1_NULL ? text(106) : "unexpected"});
    EVP_PKEY* key = X509_get0_pubkey(x);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // OpenSSL 3 parameter names for the RSA modulus and public exponent.
    EVP_PKEY_get_bn_param(key, "n", &n);
    EVP_PKEY_get_bn_param(key, "e", &e);
    // Modulus as unsigned big-endian bytes with no leading zero: 256 bytes for a 2048-bit key.
    std::vector<unsigned char> modulus(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    rows.push_back({text(98), bytesRow(modulus.data(), modulus.size())});
    char* exponent = BN_bn2dec(e);
    rows.push_back({text(99), QString::fromLatin1(exponent)});
    OPENSSL_free(exponent);
    BN_free(n);
    BN_free(e);
    rows.push_back({text(100), text(108).arg(EVP_PKEY_get_bits(key))});

    // Extensions in certificate order, the order the window is expected to follow.
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        extensionRows(rows, X509_get_ext(x, i));
    }

    rows.push_back({text(109), {}, true});
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Fingerprints over the DER encoding: SHA-256 first (32 bytes), then SHA-1 (20 bytes).
    X509_digest(x, EVP_sha256(), digest, &length);
    rows.push_back({text(110), hexOf(digest, length)});
    X509_digest(x, EVP_sha1(), digest, &length);
    rows.push_back({text(111), hexOf(digest, length)});
    return rows;
}

// Issuer and subject are both x, so values derived from a key are read from x; the public key must
// therefore be set before these extensions are added.
void addExtension(X509* x, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    // X509_add_ext adds its own duplicate, so the local extension is freed.
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
}

void addEntry(X509_NAME* name, const char* field, const char* value) {
    // Length -1 means NUL-terminated, location -1 appends, and set 0 puts each entry in a new RDN.
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                               -1, 0);
}

// A bank customer's certificate with the extensions such certificates carry, and one the window
// has no decoder for (a comment).
X509Ptr makeCertificate(EVP_PKEY* key) {
    X509Ptr x(X509_new());
    // Version value 2 is X.509 v3, the version that carries extensions.
    X509_set_version(x.get(), 2);
    const unsigned char serial[] = {0x9F, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};  // needs a sign octet
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    // Writes the number into the certificate's own serial INTEGER.
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x.get()));
    BN_free(number);
    // Fixed UTC times, so the expected local strings in the first test are stable.
    ASN1_TIME_set_string(X509_getm_notBefore(x.get()), "20240102030405Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x.get()), "20340630235959Z");
    X509_NAME* subject = X509_get_subject_name(x.get());
    addEntry(subject, "C", "CN");
    addEntry(subject, "ST", "北京");
    addEntry(subject, "L", "海淀");
    addEntry(subject, "O", "澄川银行");
    addEntry(subject, "OU", "个人客户");
    // The second OU checks that repeated fields each get their own row.
    addEntry(subject, "OU", "网上银行");
    addEntry(subject, "CN", "张三");
    addEntry(subject, "emailAddress", "zhang@example.cn");
    X509_NAME* issuer = X509_get_issuer_name(x.get());
    addEntry(issuer, "C", "CN");
    addEntry(issuer, "O", "Zorv Certificate Authority");
    addEntry(issuer, "CN", "Zorv Customer CA");
    X509_set_pubkey(x.get(), key);
    addExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment");
    addExtension(x.get(), NID_ext_key_usage, "clientAuth,emailProtection");
    // The IPv6 addresses cover a compressed run, the loopback, zero runs of two different lengths
    // and a lone zero group, each compared against inet_ntop's form.
    addExtension(x.get(), NID_subject_alt_name,
                 "DNS:bank.example,email:zhang@example.cn,URI:https://bank.example/,IP:192.0.2.1,"
                 "IP:2001:db8::1,IP:::1,IP:1:0:0:2:0:0:0:3,IP:2001:db8:0:1:1:1:1:1");
    addExtension(x.get(), NID_subject_key_identifier, "hash");
    addExtension(x.get(), NID_authority_key_identifier, "keyid:always");
    addExtension(x.get(), NID_crl_distribution_points, "URI:http://crl.bank.example/customer.crl");
    // No decoder in kNames, so this extension checks the raw-hex row.
    addExtension(x.get(), NID_netscape_comment, "issued for the tests");
    // Self-signed with the same key the certificate holds.
    EXPECT_GT(X509_sign(x.get(), key, EVP_sha256()), 0);
    return x;
}

// i2d_X509 allocates the buffer when out is null; it is freed once the ByteArray is built from it.
ByteArray derOf(X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    ByteArray der(out, static_cast<u32>(n));
    OPENSSL_free(out);
    return der;
}

// Times in local time with the zone: the tests run in a zone of their own, east of UTC.
class AppCertificateWindow : public ::testing::Test {
  protected:
    // POSIX TZ CST-8 is a zone 8 hours east of UTC; the previous TZ is saved so TearDown can
    // restore it, or unset it if none was set.
    void SetUp() override {
        if (const char* tz = ::getenv("TZ")) {
            savedTz_ = tz;
        }
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
    }
    void TearDown() override {
        if (savedTz_) {
            ::setenv("TZ", savedTz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    std::optional<std::string> savedTz_;
};

TEST_F(AppCertificateWindow, ShowsWhatOpenSslReadsInTheCertificate) {
    apptest::KeyScope scope;
    // A new 2048-bit key each run, so key-dependent expected rows come from OpenSSL as well.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    X509Ptr x = makeCertificate(key.get());
    const std::vector<Row> expected = openSslRows(x.get());

    // certificateFields parses the same DER; rows are then compared one at a time, so a mismatch
    // names its index.
    const std::vector<CertificateField> fields = certificateFields(derOf(x.get()));
    std::vector<Row> rows;
    for (const CertificateField& field : fields) {
        rows.push_back({field.name, field.value, field.heading});
    }
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i], expected[i]) << "row " << i;
    }
    // The forms a reader relies on, spelled out beside OpenSSL's values.
    auto valueOf = [&rows](int name) {
        // The value of the first row with that name, or an empty string if none has it.
        const auto it =
            std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == text(name); });
        return it == rows.end() ? QString() : it->value;
    };
    EXPECT_EQ(valueOf(91), "0x9F123456789ABC");
    // notBefore 03:04:05Z plus 8 hours is 11:04:05; notAfter 2034-06-30 23:59:59Z crosses midnight
    // to 07-01 07:59:59.
    EXPECT_EQ(valueOf(94), "2024-01-02 11:04:05 UTC+08:00");
    EXPECT_EQ(valueOf(95), "2034-07-01 07:59:59 UTC+08:00");
    EXPECT_EQ(valueOf(92), text(148) + " (1.2.840.113549.1.1.11)");
    EXPECT_EQ(valueOf(100), text(108).arg(2048));

    // The panel must show the same rows; a bold first column marks a heading.
    RsaCertificatePanel panel(QRect(0, 0, 800, 600), fields);
    ASSERT_TRUE(panel.load());
    QTreeWidget* tree = panel.certFields();
    ASSERT_EQ(tree->topLevelItemCount(), static_cast<int>(expected.size()));
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = tree->topLevelItem(i);
        const Row& want = expected[static_cast<std::size_t>(i)];
        EXPECT_EQ((Row{item->text(0), item->text(1), item->font(0).bold()}), want) << "window row " << i;
    }
    EXPECT_EQ(panel.window()->windowTitle(), text(75));
}

// On a 1280x800 screen the window opens with every text whole: long values (the signature, the key,
// the fingerprints) wrap onto lines of their cell, no word is wider than its cell, each row is as
// high as its texts wrapped there, and the window stays on the screen though it is centred over a
// main window in the screen's corner.
TEST_F(AppCertificateWindow, OpensWithEveryTextWhole) {
    apptest::KeyScope scope;
    // 1024 and 4096 bits give the shortest and longest key and signature dumps to wrap.
    for (const int bits : {1024, 4096}) {
        SCOPED_TRACE(bits);
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
        // The main window's frame fills the screen's bottom-right corner: 760 + 520 = 1280 and 480
        // + 320 = 800.
        RsaCertificatePanel panel(QRect(760, 480, 520, 320),
                                  certificateFields(derOf(makeCertificate(key.get()).get())));
        ASSERT_TRUE(panel.load());
        QDialog* window = panel.window();
        QTreeWidget* tree = panel.certFields();
        // A cell's text room is its width less this margin on both sides, one pixel more than the
        // style's focus-frame margin on each.
        const int margins = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
        struct Cut {
            int row, column;
            QSize need, cell;
        };
        auto cutTexts = [&] {
            std::vector<Cut> cut;
            for (int row = 0; row < tree->topLevelItemCount(); ++row) {
                const QTreeWidgetItem* item = tree->topLevelItem(row);
                for (const int column : {0, 1}) {
                    const QRect cell = tree->visualRect(tree->model()->index(row, column));
                    const QFontMetrics metrics(item->data(column, Qt::FontRole).isValid() ? item->font(column)
                                                                                          : tree->font());
                    // The width is bounded by the cell and the height by a value no text reaches,
                    // so the result gives the fully wrapped size.
                    const QRect need = metrics.boundingRect(QRect(0, 0, cell.width() - margins, INT_MAX / 2),
                                                            Qt::TextWordWrap, item->text(column));
                    // Text is cut when it is wider than the room or taller than the row.
                    if (need.width() > cell.width() - margins || need.height() > cell.height()) {
                        cut.push_back({row, column, need.size(), cell.size()});
                    }
                }
            }
            return cut;
        };
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // Polls for up to 5 seconds, because layout may finish after exposure; on time-out, each
        // cut cell is reported.
        if (!QTest::qWaitFor([&] { return cutTexts().empty(); }, 5000)) {
            for (const Cut& c : cutTexts()) {
                ADD_FAILURE() << "row " << c.row << " column " << c.column << ": " << c.need.width() << "x"
                              << c.need.height() << " in a cell of " << c.cell.width() << "x"
                              << c.cell.height();
            }
        }
        const QRect screen = window->screen()->availableGeometry();
        EXPECT_EQ(screen.size(), QSize(1280, 800));
        EXPECT_TRUE(screen.contains(window->frameGeometry()))
            << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
            << window->frameGeometry().width() << "x" << window->frameGeometry().height();
        panel.close();
    }
}

TEST_F(AppCertificateWindow, AnUndecodableCertificateShowsNothing) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
    const ByteArray der = derOf(makeCertificate(key.get()).get());
    // The intact DER parses, so the empty results below come from the damage and not from the key.
    EXPECT_FALSE(certificateFields(der).empty());
    EXPECT_TRUE(certificateFields(ByteArray("not a certificate")).empty());
    EXPECT_TRUE(certificateFields(ByteArray()).empty());
    // An extension whose critical flag is no BOOLEAN (basicConstraints: 06 03 55 1D 13 01 01 FF).
    std::vector<u8> bytes(der.data(), der.data() + der.length());
    const std::vector<u8> flag = {0x06, 0x03, 0x55, 0x1D, 0x13, 0x01, 0x01, 0xFF};
    // Finds the basicConstraints OID followed by its critical flag.
    const auto at = std::search(bytes.begin(), bytes.end(), flag.begin(), flag.end());
    ASSERT_NE(at, bytes.end());
    // Index 5 is the flag's tag, right after the 5-byte OID; 0x02 turns it into an INTEGER with
    // the same length and value, which must make parsing fail.
    at[5] = 0x02;
    EXPECT_TRUE(certificateFields(ByteArray(bytes.data(), static_cast<u32>(bytes.size()))).empty());
}

}  // namespace
