/*
 * Turns a DER certificate into the flat list of labelled rows the certificate window shows: the
 * subject and issuer names, the details, the public key, one block per extension, then SHA-256 and
 * SHA-1 fingerprints. Rows whose third field is true are section headings with no value. Every
 * label is fetched from the dialog helper's string table through the Text enum. Extensions the
 * window knows are each decoded by their own helper into a scratch list, and one that does not
 * decode is shown as hex instead. A certificate whose load or extension list fails yields no rows
 * at all.
 */
#include "keytool/app/certfields.h"

#include <QDateTime>
#include <QStringList>
#include <cstdlib>
#include <limits>
#include <optional>

#include "foundation/crypto.h"
#include "foundation/x509.h"
#include "keytool/app/dialoghelper.h"

namespace {

// The window's entries of the string table, in table order.
enum Text : int {
    // The enumerators count up one by one from entry 80, so their order must follow the string
    // table exactly. Inserting or removing one shifts every later label.
    kSubjectName = 80,
    kIssuerName,
    kCountry,
    kState,
    kLocality,
    kOrganization,
    kUnit,
    kCommonName,
    kEmail,
    kDomainComponent,
    kVersion,
    kSerial,
    kSignatureAlgorithm,
    kParameters,
    kNotBefore,
    kNotAfter,
    kPublicKeyInfo,
    kAlgorithm,
    kPublicKey,
    kExponent,
    kKeySize,
    kSignature,
    kExtension,
    kCritical,
    kYes,
    kNo,
    kNone,
    kBytesFormat,
    kBitsFormat,
    kFingerprints,
    kSha256,
    kSha1,
    kUsage,
    kCertificateAuthority,
    kPathLength,
    kDnsName,
    kIpAddress,
    kUri,
    kPurposeFormat,
    kKeyId,
    kData,
    kKeyUsageExtension,
    kBasicConstraintsExtension,
    kAltNameExtension,
    kExtKeyUsageExtension,
    kSubjectKeyIdExtension,
    kAuthorityKeyIdExtension,
    kCrlPointsExtension,
    kDigitalSignature,  // the key usage bits 0 to 8 follow in bit order
    kNonRepudiation,
    kKeyEncipherment,
    kDataEncipherment,
    kKeyAgreement,
    kCertificateSigning,
    kCrlSigning,
    kEncipherOnly,
    kDecipherOnly,
    kServerAuth,
    kClientAuth,
    kCodeSigning,
    kEmailProtection,
    kTimeStamping,
    kOcspSigning,
    kAnyPurpose,
    kRsaEncryption,
    kMd2WithRsa,
    kMd5WithRsa,
    kSha1WithRsa,
    kSha256WithRsa,
    kSha384WithRsa,
    kSha512WithRsa,
    kSha224WithRsa,
    kRsaPss,
    kEcPublicKey,
    kEcdsaWithSha256,
    kEcdsaWithSha384,
    kSm2PublicKey,
    kSm2WithSm3,
    kDetails,
};
// From 80 to 158 is 79 entries; this check catches a change in the number of enumerators.
static_assert(kDetails == 158, "the window's texts run to entry 158 of the string table");

struct NamedOid {
    const char* oid;
    Text name;
};

// Dotted OIDs mapped to labels. The same table names both signature algorithms and the curves that
// elliptic-curve parameters give, e.g. "1.2.840.113549.1.1.11" becomes kSha256WithRsa.
constexpr NamedOid kAlgorithms[] = {
    {"1.2.840.113549.1.1.1", kRsaEncryption},  {"1.2.840.113549.1.1.2", kMd2WithRsa},
    {"1.2.840.113549.1.1.4", kMd5WithRsa},     {"1.2.840.113549.1.1.5", kSha1WithRsa},
    {"1.2.840.113549.1.1.11", kSha256WithRsa}, {"1.2.840.113549.1.1.12", kSha384WithRsa},
    {"1.2.840.113549.1.1.13", kSha512WithRsa}, {"1.2.840.113549.1.1.14", kSha224WithRsa},
    {"1.2.840.113549.1.1.10", kRsaPss},        {"1.2.840.10045.2.1", kEcPublicKey},
    {"1.2.840.10045.4.3.2", kEcdsaWithSha256}, {"1.2.840.10045.4.3.3", kEcdsaWithSha384},
    {"1.2.156.10197.1.301", kSm2PublicKey},    {"1.2.156.10197.1.501", kSm2WithSm3},
};

constexpr NamedOid kPurposes[] = {
    {"1.3.6.1.5.5.7.3.1", kServerAuth},   {"1.3.6.1.5.5.7.3.2", kClientAuth},
    {"1.3.6.1.5.5.7.3.3", kCodeSigning},  {"1.3.6.1.5.5.7.3.4", kEmailProtection},
    {"1.3.6.1.5.5.7.3.8", kTimeStamping}, {"1.3.6.1.5.5.7.3.9", kOcspSigning},
    {"2.5.29.37.0", kAnyPurpose},
};

constexpr NamedOid kExtensions[] = {
    {"2.5.29.15", kKeyUsageExtension},     {"2.5.29.19", kBasicConstraintsExtension},
    {"2.5.29.17", kAltNameExtension},      {"2.5.29.37", kExtKeyUsageExtension},
    {"2.5.29.14", kSubjectKeyIdExtension}, {"2.5.29.35", kAuthorityKeyIdExtension},
    {"2.5.29.31", kCrlPointsExtension},
};

using Rows = std::vector<CertificateField>;

QString text(int index) {
    return ZORVDialogHelper::stringAt(index);
}

template <std::size_t N>
std::optional<Text> nameOf(const NamedOid (&table)[N], const QString& oid) {
    // A linear search over the dotted text; the first matching entry wins.
    for (const NamedOid& entry : table) {
        if (oid == QLatin1String(entry.oid)) {
            return entry.name;
        }
    }
    return std::nullopt;
}

QString utf8(const ByteArray& bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.length()));
}

// "AB CD EF".
QString hexBytes(const ByteArray& bytes, const QString& separator = QStringLiteral(" ")) {
    QStringList parts;
    for (u32 i = 0; i < bytes.length(); ++i) {
        // Each byte becomes two upper-case hex digits: 0x0A gives "0A". With an empty separator 0A
        // 1B gives "0A1B".
        parts << QStringLiteral("%1").arg(bytes.at(i), 2, 16, QLatin1Char('0')).toUpper();
    }
    return parts.join(separator);
}

QString bytesText(const ByteArray& bytes) {
    // The format's first argument is the byte count, its second the hex dump.
    return text(kBytesFormat).arg(bytes.length()).arg(hexBytes(bytes));
}

// The bytes of a BIT STRING's content, without its unused-bits octet.
ByteArray bitStringBytes(const ByteArray& content) {
    // A BIT STRING's first content octet counts unused bits and is not part of the data; empty
    // content gives empty bytes.
    return content.isEmpty() ? ByteArray() : content.right(content.length() - 1);
}

// An INTEGER's content without the octet that only keeps it positive.
ByteArray unsignedBytes(const ByteArray& content) {
    // Only a 00 that precedes a byte with its top bit set is dropped: 00 80 becomes 80, while a
    // single 00 is kept.
    if (content.length() > 1 && content.at(0) == 0 && (content.at(1) & 0x80) != 0) {
        return content.right(content.length() - 1);
    }
    return content;
}

// Serial numbers in hex with their mark: 0x9F12...
QString serialText(const ByteArray& content) {
    return QStringLiteral("0x") + hexBytes(unsignedBytes(content), QString());
}

// Decimal when it fits 64 bits, else hex.
QString integerText(const ByteArray& content) {
    const ByteArray bytes = unsignedBytes(content);
    // Nine or more bytes, or a top bit still set after stripping, are shown in hex. So 01 00 01
    // gives "65537", while a negative INTEGER, which has no leading 00, gives hex.
    if (bytes.length() > 8 || (!bytes.isEmpty() && (bytes.at(0) & 0x80) != 0)) {
        return serialText(content);
    }
    quint64 value = 0;
    for (u32 i = 0; i < bytes.length(); ++i) {
        value = value << 8 | bytes.at(i);
    }
    return QString::number(value);
}

// The dotted form of an OBJECT IDENTIFIER's content; empty when it is not well formed.
QString oidText(const ByteArray& oid) {
    QStringList arcs;
    quint64 value = 0;
    bool open = false;
    for (u32 i = 0; i < oid.length(); ++i) {
        // Checked before the shift, so seven more bits can never overflow 64 bits; a longer arc
        // makes the whole OID malformed.
        if (value > (std::numeric_limits<quint64>::max() >> 7)) {
            return {};
        }
        // Base-128 digits, with the high bit marking that more follow.
        value = value << 7 | (oid.at(i) & 0x7F);
        open = (oid.at(i) & 0x80) != 0;
        if (!open) {
            if (arcs.isEmpty()) {
                // The first subidentifier packs two arcs. 0x2A (42) gives "1.2", and 0x88 0x37
                // (1079, which is 80 or more) gives "2.999".
                const quint64 first = value < 80 ? value / 40 : 2;
                arcs << QString::number(first) << QString::number(value - first * 40);
            } else {
                arcs << QString::number(value);
            }
            value = 0;
        }
    }
    // A last byte that still has its continuation bit set leaves an arc open, so the OID counts as
    // malformed.
    return open ? QString() : arcs.join(QLatin1Char('.'));
}

// "<name> (<oid>)", or the OID alone when the window has no name for it.
template <std::size_t N>
QString namedOid(const NamedOid (&table)[N], const ByteArray& content) {
    const QString oid = oidText(content);
    // An OID that does not decode is shown as the hex of its raw content.
    if (oid.isEmpty()) {
        return hexBytes(content);
    }
    const std::optional<Text> name = nameOf(table, oid);
    return name ? QStringLiteral("%1 (%2)").arg(text(*name), oid) : oid;
}

// The one element the bytes hold, with nothing after it.
bool soleElement(const ByteArray& bytes, DerElement& out) {
    // Trailing bytes after the first element make the value fail.
    return DerElement::dump(bytes, out) && out.getEncodedLength() == bytes.length();
}

// The elements of a SEQUENCE's (or a constructed tag's) content; none for empty content.
bool elementsOf(const ByteArray& content, std::vector<DerElement>& out) {
    out.clear();
    // Empty content is a valid, empty list rather than an error.
    if (content.isEmpty()) {
        return true;
    }
    DerElementList list;
    if (!list.parse(content)) {
        return false;
    }
    for (u32 i = 0; i < list.count(); ++i) {
        DerElement element;
        list.getItem(i, element);
        out.push_back(element);
    }
    return true;
}

// The identifier octet as encoded (the element model keeps only the tag number).
u8 identifier(const DerElement& element) {
    // This is the full first octet, class and constructed bit included: 0x30 is a SEQUENCE and
    // 0xA0 is a constructed context tag [0].
    return element.getEncoded().at(0);
}

// The content of a SEQUENCE that is the whole of `bytes`, as elements.
bool sequenceOf(const ByteArray& bytes, std::vector<DerElement>& out) {
    DerElement sequence;
    return soleElement(bytes, sequence) && identifier(sequence) == 0x30 &&
           elementsOf(sequence.getValue(), out);
}

QString algorithmText(const AlgorithmIdentifier& algorithm) {
    return namedOid(kAlgorithms, algorithm.algorithmOID());
}

QString parametersText(const ByteArray& parameters) {
    // Absent parameters and an explicit NULL (0x05) both read as none.
    if (parameters.isEmpty()) {
        return text(kNone);
    }
    DerElement element;
    if (!soleElement(parameters, element)) {
        return hexBytes(parameters);
    }
    if (identifier(element) == 0x05) {
        return text(kNone);
    }
    // Elliptic-curve keys name their curve.
    return identifier(element) == 0x06 ? namedOid(kAlgorithms, element.getValue()) : hexBytes(parameters);
}

// Local time with its zone: 2024-01-02 11:04:05 UTC+08:00.
QString timeText(const DateTime& t) {
    // The certificate's fields are taken as UTC and shown in local time.
    const QDateTime utc(QDate(t.year(), t.month(), t.day()), QTime(t.hour(), t.minute(), t.second()),
                        Qt::UTC);
    const QDateTime local = utc.toLocalTime();
    const int offset = local.offsetFromUtc();
    QString zone = QStringLiteral("UTC");
    if (offset != 0) {
        // The offset comes in seconds: +28800 gives 480 minutes and "UTC+08:00", and -16200 gives
        // "UTC-04:30". A zero offset leaves "UTC" alone.
        const int minutes = std::abs(offset) / 60;
        zone += QStringLiteral("%1%2:%3")
                    .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                    .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                    .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    }
    return local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + zone;
}

void addNameRows(Rows& rows, Text heading, const DistinguishedName& name) {
    // A heading row has an empty value. Empty attributes get no row, while units and domain
    // components may each give several.
    rows.push_back({text(heading), {}, true});
    auto add = [&rows](Text label, const ByteArray& value) {
        if (!value.isEmpty()) {
            rows.push_back({text(label), utf8(value)});
        }
    };
    add(kCountry, name.country());
    add(kState, name.state());
    add(kLocality, name.locality());
    add(kOrganization, name.organization());
    for (u32 i = 0; i < name.organizationalUnitCount(); ++i) {
        add(kUnit, name.organizationalUnit(i));
    }
    add(kCommonName, name.commonName());
    add(kEmail, name.email());
    for (u32 i = 0; i < name.domainComponentCount(); ++i) {
        add(kDomainComponent, name.domainComponent(i));
    }
}

int bitLength(const ByteArray& bytes) {
    const ByteArray value = unsignedBytes(bytes);
    if (value.isEmpty()) {
        return 0;
    }
    // A 256-byte modulus whose stripped top byte is C3 gives 255 * 8 plus 8 bits from the top
    // byte, which is 2048.
    int bits = static_cast<int>(value.length() - 1) * 8;
    for (u8 top = value.at(0); top != 0; top >>= 1) {
        ++bits;
    }
    return bits;
}

void addPublicKeyRows(Rows& rows, const SubjectPublicKeyInfo& info) {
    rows.push_back({text(kPublicKeyInfo), {}, true});
    const AlgorithmIdentifier algorithm = info.algorithm();
    rows.push_back({text(kAlgorithm), algorithmText(algorithm)});
    rows.push_back({text(kParameters), parametersText(algorithm.parameters())});
    ByteArray modulus;
    ByteArray exponent;
    // Only RSA keys split into modulus and exponent. Any other key, such as an elliptic-curve
    // point, is shown as its raw bits without the unused-bits octet.
    if (info.rsaPublicKey(modulus, exponent)) {
        rows.push_back({text(kPublicKey), bytesText(modulus)});
        rows.push_back({text(kExponent), integerText(exponent)});
        rows.push_back({text(kKeySize), text(kBitsFormat).arg(bitLength(modulus))});
    } else {
        rows.push_back({text(kPublicKey), bytesText(bitStringBytes(info.publicKey().getValue()))});
    }
}

QString ipText(const ByteArray& address) {
    QStringList parts;
    if (address.length() == 4) {
        for (u32 i = 0; i < 4; ++i) {
            parts << QString::number(address.at(i));
        }
        return parts.join(QLatin1Char('.'));
    }
    // An address of any length other than 4 or 16 bytes is shown in hex.
    if (address.length() != 16) {
        return hexBytes(address);
    }
    // Groups in hex, the longest run of two or more zero groups written "::".
    int groups[8];
    int bestStart = -1;
    // Starting at 1 means only a run of two or more zero groups is written as "::". The strict
    // comparison keeps the first run when two are equally long.
    int bestLength = 1;
    for (int g = 0, run = 0; g < 8; ++g) {
        groups[g] = address.at(2 * g) << 8 | address.at(2 * g + 1);
        run = groups[g] == 0 ? run + 1 : 0;
        if (run > bestLength) {
            bestLength = run;
            bestStart = g - run + 1;
        }
    }
    QString out;
    for (int g = 0; g < 8; ++g) {
        if (g == bestStart) {
            out += QStringLiteral("::");
            // Skips the rest of the run. Groups 1,0,0,5,0,0,0,8 give "1:0:0:5::8", and seven zeros
            // before a 1 give "::1".
            g += bestLength - 1;
            continue;
        }
        // No colon is added right after "::", or at the very start.
        if (!out.isEmpty() && !out.endsWith(QLatin1Char(':'))) {
            out += QLatin1Char(':');
        }
        out += QString::number(groups[g], 16);
    }
    return out;
}

CertificateField generalName(const DerElement& name) {
    // Context tags [1], [2], [6] and [7] of a general name hold an e-mail address, a DNS name, a
    // URI and an IP address. Any other form, such as a constructed directory name, is shown as the
    // hex of its whole encoding.
    switch (identifier(name)) {
        case 0x81:
            return {text(kEmail), utf8(name.getValue())};
        case 0x82:
            return {text(kDnsName), utf8(name.getValue())};
        case 0x86:
            return {text(kUri), utf8(name.getValue())};
        case 0x87:
            return {text(kIpAddress), ipText(name.getValue())};
        default:
            return {text(kData), hexBytes(name.getEncoded())};
    }
}

bool keyUsageRows(const ByteArray& value, Rows& rows) {
    DerElement bits;
    if (!soleElement(value, bits) || identifier(bits) != 0x03) {
        return false;
    }
    const ByteArray content = bits.getValue();
    // The unused-bits count must be between 0 and 7; other than that it is not used.
    if (content.isEmpty() || content.at(0) > 7) {
        return false;
    }
    QStringList names;
    // Bit 0 is the top bit of the first data byte and bit 8 the top bit of the second. Data A0
    // sets bits 0 and 2, which are digital signature and key encipherment. Bits past the end of
    // the content count as clear.
    for (int bit = 0; bit <= kDecipherOnly - kDigitalSignature; ++bit) {
        const u32 at = 1 + static_cast<u32>(bit / 8);
        if (at < content.length() && (content.at(at) & (0x80 >> (bit % 8))) != 0) {
            names << text(kDigitalSignature + bit);
        }
    }
    rows.push_back({text(kUsage), names.isEmpty() ? text(kNone) : names.join(QStringLiteral(", "))});
    return true;
}

bool basicConstraintsRows(const ByteArray& value, Rows& rows) {
    std::vector<DerElement> items;
    // A SEQUENCE of at most two items; an empty one reads as not an authority with no path length.
    if (!sequenceOf(value, items) || items.size() > 2) {
        return false;
    }
    bool authority = false;
    std::optional<QString> pathLength;
    for (const DerElement& item : items) {
        // The BOOLEAN is accepted only before any INTEGER and only with one content byte. Anything
        // other than these two forms fails the extension.
        if (identifier(item) == 0x01 && item.getLength() == 1 && !pathLength) {
            authority = item.getValue().at(0) != 0;
        } else if (identifier(item) == 0x02 && item.getLength() > 0) {
            pathLength = integerText(item.getValue());
        } else {
            return false;
        }
    }
    rows.push_back({text(kCertificateAuthority), text(authority ? kYes : kNo)});
    if (pathLength) {
        rows.push_back({text(kPathLength), *pathLength});
    }
    return true;
}

bool altNameRows(const ByteArray& value, Rows& rows) {
    std::vector<DerElement> names;
    if (!sequenceOf(value, names)) {
        return false;
    }
    for (const DerElement& name : names) {
        rows.push_back(generalName(name));
    }
    return true;
}

bool extKeyUsageRows(const ByteArray& value, Rows& rows) {
    std::vector<DerElement> purposes;
    if (!sequenceOf(value, purposes)) {
        return false;
    }
    // Purposes are numbered from 1 in their encoded order. A single non-OID item fails the whole
    // extension.
    int n = 0;
    for (const DerElement& purpose : purposes) {
        if (identifier(purpose) != 0x06) {
            return false;
        }
        rows.push_back({text(kPurposeFormat).arg(++n), namedOid(kPurposes, purpose.getValue())});
    }
    return true;
}

bool subjectKeyIdRows(const ByteArray& value, Rows& rows) {
    DerElement id;
    // The key identifier must be exactly one OCTET STRING (0x04).
    if (!soleElement(value, id) || identifier(id) != 0x04) {
        return false;
    }
    rows.push_back({text(kKeyId), hexBytes(id.getValue())});
    return true;
}

bool authorityKeyIdRows(const ByteArray& value, Rows& rows) {
    std::vector<DerElement> items;
    if (!sequenceOf(value, items)) {
        return false;
    }
    for (const DerElement& item : items) {
        // Primitive [0] is the key identifier and [2] the issuer's serial number. Other items,
        // such as the constructed [1] issuer names, are shown as hex.
        if (identifier(item) == 0x80) {
            rows.push_back({text(kKeyId), hexBytes(item.getValue())});
        } else if (identifier(item) == 0x82) {
            rows.push_back({text(kSerial), serialText(item.getValue())});
        } else {
            rows.push_back({text(kData), hexBytes(item.getEncoded())});
        }
    }
    return true;
}

bool crlPointsRows(const ByteArray& value, Rows& rows) {
    std::vector<DerElement> points;
    if (!sequenceOf(value, points)) {
        return false;
    }
    for (const DerElement& point : points) {
        std::vector<DerElement> parts;
        // Every distribution point must itself be a SEQUENCE, or the whole extension fails.
        if (identifier(point) != 0x30 || !elementsOf(point.getValue(), parts)) {
            return false;
        }
        for (const DerElement& part : parts) {
            // distributionPoint [0] holding fullName [0]: general names.
            DerElement fullName;
            std::vector<DerElement> names;
            // Only a full name is decoded; other parts, such as reasons or a CRL issuer, are shown
            // as hex.
            if (identifier(part) == 0xA0 && soleElement(part.getValue(), fullName) &&
                identifier(fullName) == 0xA0 && elementsOf(fullName.getValue(), names)) {
                for (const DerElement& name : names) {
                    rows.push_back(generalName(name));
                }
            } else {
                rows.push_back({text(kData), hexBytes(part.getEncoded())});
            }
        }
    }
    return true;
}

// The decoded rows of an extension the window knows; false when its value does not decode.
bool decodedRows(Text extension, const ByteArray& value, Rows& rows) {
    // Helpers may add rows before they fail, so the caller passes a scratch list and drops it when
    // false comes back.
    switch (extension) {
        case kKeyUsageExtension:
            return keyUsageRows(value, rows);
        case kBasicConstraintsExtension:
            return basicConstraintsRows(value, rows);
        case kAltNameExtension:
            return altNameRows(value, rows);
        case kExtKeyUsageExtension:
            return extKeyUsageRows(value, rows);
        case kSubjectKeyIdExtension:
            return subjectKeyIdRows(value, rows);
        case kAuthorityKeyIdExtension:
            return authorityKeyIdRows(value, rows);
        case kCrlPointsExtension:
            return crlPointsRows(value, rows);
        default:
            return false;
    }
}

void addExtensionRows(Rows& rows, const CertificateExtension& extension) {
    rows.push_back({text(kExtension), namedOid(kExtensions, extension.oid), true});
    rows.push_back({text(kCritical), text(extension.critical ? kYes : kNo)});
    // The OID is resolved again here to choose the decoder; an unknown or malformed OID goes
    // straight to hex.
    const std::optional<Text> known = nameOf(kExtensions, oidText(extension.oid));
    Rows decoded;
    if (known && decodedRows(*known, extension.value, decoded)) {
        rows.insert(rows.end(), decoded.begin(), decoded.end());
    } else {
        rows.push_back({text(kData), hexBytes(extension.value)});
    }
}

void addFingerprintRows(Rows& rows, const ByteArray& der) {
    rows.push_back({text(kFingerprints), {}, true});
    // Buffers are sized to each digest. A hash that does not return 0 leaves its row out, while
    // the heading still appears.
    FixedBuffer sha256(kSha256Size);
    FixedBuffer sha1(kSha1Size);
    ByteArray digest;
    if (Hash_Sha256(sha256, der) == 0) {
        digest = sha256;
        rows.push_back({text(kSha256), hexBytes(digest)});
    }
    if (Hash_Sha1(sha1, der) == 0) {
        digest = sha1;
        rows.push_back({text(kSha1), hexBytes(digest)});
    }
}

}  // namespace

std::vector<CertificateField> certificateFields(const ByteArray& der) {
    Certificate certificate;
    std::vector<CertificateExtension> extensions;
    // Extensions are parsed before any row is built, so a certificate with an unreadable extension
    // list shows nothing, not a partial view.
    if (der.isEmpty() || !certificate.load(der) || !certificate.extensions(extensions)) {
        return {};
    }
    Rows rows;
    addNameRows(rows, kSubjectName, certificate.subject());
    addNameRows(rows, kIssuerName, certificate.issuer());

    // The details heading has a string table entry placed last, after the algorithm names.
    rows.push_back({text(kDetails), {}, true});
    rows.push_back({text(kVersion), QString::number(certificate.version())});
    rows.push_back({text(kSerial), serialText(certificate.serialNumber())});
    const AlgorithmIdentifier signature = certificate.signatureAlgorithm();
    rows.push_back({text(kSignatureAlgorithm), algorithmText(signature)});
    rows.push_back({text(kParameters), parametersText(signature.parameters())});
    const Validity validity = certificate.validity();
    rows.push_back({text(kNotBefore), timeText(validity.notBefore())});
    rows.push_back({text(kNotAfter), timeText(validity.notAfter())});
    rows.push_back({text(kSignature), bytesText(bitStringBytes(certificate.signatureValue()))});

    addPublicKeyRows(rows, certificate.subjectPublicKeyInfo());
    for (const CertificateExtension& extension : extensions) {
        addExtensionRows(rows, extension);
    }
    // The fingerprints are computed over the certificate's own encoding.
    addFingerprintRows(rows, certificate.encoded());
    return rows;
}
