/*
 * Builds and serves a session's PKCS#11 object list. loadObjects walks the key's containers
 * through the key-access object and gathers each one's strings, public key and certificate into a
 * KeyEntryData. Each entry then becomes a public key object, a private key object and a
 * certificate object, each one whose part could be read. Each object is a vector of attributes
 * made by running layout tables through encode, which leaves out anything the entry cannot supply.
 * A one-byte internal index, position plus one, ties objects to handles for objectForHandle and
 * findNext. Searches hold pointers into objects_ from findInit to findFinal, and the data gathered
 * for an operation is wiped whenever it is taken, replaced or reset.
 */
#include "pkcs11/session.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>

#include "foundation/asn1.h"
#include "foundation/x509.h"
#include "keyaccess/keydevice.h"
#include "pkcs11/keyaccess.h"
#include "pkcs11/mechanisms.h"

namespace p11 {
namespace {

// How each attribute of an object is filled; the layouts below are the object kinds.
enum class Field {
    Index,        // 1 byte
    KeyNumber4,   // 4 bytes, each the key number's low byte
    KeyNumber1,   // 1 byte
    Class,        // CK_ULONG
    True,         // 1 byte
    False,        // 1 byte
    Id,           // text
    Value,        // bytes
    ValueLen,     // CK_ULONG
    Label,        // text
    Sign,         // 1 byte
    KeyType,      // CK_ULONG
    ModulusBits,  // CK_ULONG
    // Beside those, what hosts need to match keys with certificates and to read public keys; each
    // only where it applies and is known.
    CertificateType,      // CK_ULONG CKC_X_509
    Subject,              // DER Name
    Issuer,               // DER Name
    SerialNumber,         // DER INTEGER
    CertificateCategory,  // CK_ULONG: the token user's own certificate
    Modulus,              // RSA: big-endian
    PublicExponent,       // RSA: big-endian
    EcParams,             // SM2: the curve's OID
    EcPoint,              // SM2 public key: OCTET STRING of the uncompressed point
    // The rest of what every object of its class carries, as the objects really are: never
    // written, the private keys never leave the key, nothing but signing is done with them.
    Empty,             // present without a value (no dates, no URL)
    KeySubject,        // DER Name of the certificate beside the key; empty without one
    NotGenerated,      // CK_ULONG CK_UNAVAILABLE_INFORMATION: not made through this module
    CheckValue,        // the first 3 bytes of the SHA-1 of CKA_VALUE
    NoSecurityDomain,  // CK_ULONG 0
};

// One row of a layout: the attribute type hosts ask for and how encode fills it; a row whose field
// yields nothing leaves that attribute out of the object.
struct AttributeRule {
    CK_ATTRIBUTE_TYPE type;
    Field field;
};

// Certificate objects repeat the key number's low byte over 4 bytes, while key objects carry it in
// 1 byte, so the same ATTR_KEY_NUMBER differs in length between classes.
constexpr AttributeRule kCertificateLayout[] = {
    {ATTR_INTERNAL_INDEX, Field::Index},
    {ATTR_KEY_NUMBER, Field::KeyNumber4},
    {CKA_CLASS, Field::Class},
    {CKA_TOKEN, Field::True},
    {CKA_PRIVATE, Field::False},
    {CKA_ID, Field::Id},
    {CKA_VALUE, Field::Value},
    {CKA_VALUE_LEN, Field::ValueLen},
    {CKA_LABEL, Field::Label},
    {CKA_SIGN, Field::Sign},
    {CKA_KEY_TYPE, Field::KeyType},
    {CKA_CERTIFICATE_TYPE, Field::CertificateType},
    {CKA_SUBJECT, Field::Subject},
    {CKA_ISSUER, Field::Issuer},
    {CKA_SERIAL_NUMBER, Field::SerialNumber},
    {CKA_TRUSTED, Field::False},
    {CKA_CERTIFICATE_CATEGORY, Field::CertificateCategory},
    {CKA_MODIFIABLE, Field::False},
    {CKA_CHECK_VALUE, Field::CheckValue},
    {CKA_START_DATE, Field::Empty},
    {CKA_END_DATE, Field::Empty},
    {CKA_URL, Field::Empty},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Field::Empty},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, Field::Empty},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, Field::NoSecurityDomain},
};

// Rows shared by both key classes; addObject appends the public or private rows after them, and
// encode drops the RSA or SM2 rows that do not fit the key's type.
constexpr AttributeRule kKeyLayout[] = {
    {ATTR_INTERNAL_INDEX, Field::Index}, {ATTR_KEY_NUMBER, Field::KeyNumber1},
    {CKA_CLASS, Field::Class},           {CKA_TOKEN, Field::True},
    {CKA_PRIVATE, Field::False},         {CKA_ID, Field::Id},
    {CKA_VALUE, Field::Value},           {CKA_VALUE_LEN, Field::ValueLen},
    {CKA_LABEL, Field::Label},           {CKA_SIGN, Field::Sign},
    {CKA_KEY_TYPE, Field::KeyType},      {CKA_MODULUS_BITS, Field::ModulusBits},
    {CKA_MODULUS, Field::Modulus},       {CKA_PUBLIC_EXPONENT, Field::PublicExponent},
    {CKA_EC_PARAMS, Field::EcParams},    {CKA_EC_POINT, Field::EcPoint},
    {CKA_MODIFIABLE, Field::False},      {CKA_START_DATE, Field::Empty},
    {CKA_END_DATE, Field::Empty},        {CKA_DERIVE, Field::False},
    {CKA_LOCAL, Field::False},           {CKA_KEY_GEN_MECHANISM, Field::NotGenerated},
    {CKA_SUBJECT, Field::KeySubject},
};

// Appended only to public key objects; every capability here is false.
constexpr AttributeRule kPublicKeyLayout[] = {
    {CKA_ENCRYPT, Field::False}, {CKA_VERIFY, Field::False},  {CKA_VERIFY_RECOVER, Field::False},
    {CKA_WRAP, Field::False},    {CKA_TRUSTED, Field::False},
};

// The host signs through the module, which asks for the PIN itself: no context-specific login.
constexpr AttributeRule kPrivateKeyLayout[] = {
    {CKA_SENSITIVE, Field::True},
    {CKA_DECRYPT, Field::False},
    {CKA_SIGN_RECOVER, Field::False},
    {CKA_UNWRAP, Field::False},
    {CKA_EXTRACTABLE, Field::False},
    {CKA_ALWAYS_SENSITIVE, Field::True},
    {CKA_NEVER_EXTRACTABLE, Field::True},
    {CKA_WRAP_WITH_TRUSTED, Field::False},
    {CKA_ALWAYS_AUTHENTICATE, Field::False},
};

// The parts of a private key that never leave the key.
constexpr CK_ATTRIBUTE_TYPE kSensitive[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                            CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

constexpr CK_ULONG kCategoryTokenUser = 1;
// OBJECT IDENTIFIER 1.2.156.10197.1.301, the SM2 curve.
constexpr u8 kSm2CurveOid[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
constexpr u32 kSm2PointLength = 64;  // x || y as the key gives it

// Copies the string's bytes without a terminating zero, so CKA_ID and CKA_LABEL are exactly as
// long as the string.
ByteArray text(const std::string& s) {
    return ByteArray(reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size()));
}

// Puts the 0x04 uncompressed-point marker before the 64-byte x || y and hands the resulting 65
// bytes to DerOctetString to wrap.
ByteArray ecPoint(const ByteArray& xy) {
    ByteArray point(u8{0x04}, 1);
    point.append(xy);
    DerOctetString octets;
    return octets.make(point);
}

// The value of `field` for an object; nothing when the object does not carry it.
std::optional<ByteArray> encode(Field field, u8 index, CK_OBJECT_CLASS objectClass, const KeyEntryData& e) {
    // Only the key number's low byte is kept, e.g. key number 258 is served as 2.
    const u8 keyByte = static_cast<u8>(e.keyNo);
    const bool rsa = !e.isSM2;
    // Turns an empty value into "not carried", so an entry without a certificate or exponent omits
    // those attributes instead of serving them empty.
    auto known = [](const ByteArray& value) -> std::optional<ByteArray> {
        return value.isEmpty() ? std::nullopt : std::optional<ByteArray>(value);
    };
    switch (field) {
        case Field::Index:
            return ByteArray(index, 1);
        case Field::KeyNumber4:
            return ByteArray(keyByte, 4);
        case Field::KeyNumber1:
            return ByteArray(keyByte, 1);
        case Field::Class:
            return ulongValue(objectClass);
        case Field::True:
            return ByteArray(u8{1}, 1);
        case Field::False:
            return ByteArray(u8{0}, 1);
        case Field::Id:
            return text(e.id);
        case Field::Value:
            return e.value;
        case Field::ValueLen:
            return ulongValue(e.value.length());
        case Field::Label:
            return text(e.label);
        case Field::Sign:
            return ByteArray(u8{e.isSign ? u8{1} : u8{0}}, 1);
        case Field::KeyType:
            return ulongValue(e.isSM2 ? kKeyTypeSm2 : CKK_RSA);
        case Field::ModulusBits:
            // For RSA the value is the modulus, so 256 bytes give 2048 bits; for SM2 it is the
            // 64-byte x || y, and 64 * 4 gives the curve's 256 bits.
            return ulongValue(static_cast<CK_ULONG>(e.value.length()) * (e.isSM2 ? 4 : 8));
        case Field::CertificateType:
            return ulongValue(CKC_X_509);
        case Field::Subject:
            return known(e.subject);
        case Field::Issuer:
            return known(e.issuer);
        case Field::SerialNumber:
            return known(e.serialNumber);
        case Field::CertificateCategory:
            return ulongValue(kCategoryTokenUser);
        case Field::Modulus:
            // Only for RSA, where the key objects' value is the modulus as the key gave it.
            return rsa ? known(e.value) : std::nullopt;
        case Field::PublicExponent:
            return rsa ? known(e.publicExponent) : std::nullopt;
        case Field::EcParams:
            return rsa ? std::nullopt
                       : std::optional<ByteArray>(ByteArray(kSm2CurveOid, sizeof kSm2CurveOid));
        case Field::EcPoint:
            // Only public SM2 key objects carry the point, and only when the key gave exactly 64
            // bytes; private keys and any other length leave it out.
            if (rsa || objectClass != CKO_PUBLIC_KEY || e.value.length() != kSm2PointLength) {
                return std::nullopt;
            }
            return ecPoint(e.value);
        case Field::Empty:
            return ByteArray();
        // Unlike Subject, kept even when empty, so every key object carries CKA_SUBJECT.
        case Field::KeySubject:
            return e.subject;
        case Field::NotGenerated:
            return ulongValue(CK_UNAVAILABLE_INFORMATION);
        case Field::CheckValue: {
            ByteArray digest;
            // Used only in the certificate layout, where the value is the DER certificate; a
            // failed or short digest leaves the attribute out.
            if (VOKTKeyDevice::digestData(e.value, kHashSha1, digest) != RESULT_OK || digest.length() < 3) {
                return std::nullopt;
            }
            return digest.left(3);
        }
        case Field::NoSecurityDomain:
            return ulongValue(0);
    }
    // Reached only for a Field value outside the enumerators.
    return std::nullopt;
}

bool sameValue(const ByteArray& a, const ByteArray& b) {
    // Lengths must agree first; two empty values compare equal without calling memcmp on their
    // data.
    return a.length() == b.length() && (a.length() == 0 || memcmp(a.data(), b.data(), a.length()) == 0);
}

// Compares the class bytes with their ulongValue encodings; an object without CKA_CLASS counts as
// no key.
bool isKeyClass(const P11Object& object) {
    const ByteArray* value = findAttribute(object, CKA_CLASS);
    return value != nullptr &&
           (sameValue(*value, ulongValue(CKO_PUBLIC_KEY)) || sameValue(*value, ulongValue(CKO_PRIVATE_KEY)));
}

// explicit_bzero keeps the overwrite from being dropped as a dead store before the buffer is
// emptied.
void wipe(ByteArray& buffer) {
    if (buffer.length() > 0) {
        explicit_bzero(buffer.data(), buffer.length());
    }
    buffer.clear();
}

}  // namespace

// Native width and byte order of CK_ULONG, e.g. 8 little-endian bytes on a 64-bit little-endian
// host; templates match only when hosts send the same encoding.
ByteArray ulongValue(CK_ULONG value) {
    return ByteArray(reinterpret_cast<const u8*>(&value), sizeof value);
}

// The exponent is taken only when the certificate's RSA modulus equals the key's public key byte
// for byte, so a certificate for another key, or an SM2 key, leaves it empty; true still means
// only that the DER parsed.
bool readCertificateFacts(const ByteArray& der, const ByteArray& publicKey, KeyEntryData& entry) {
    Certificate certificate;
    if (!certificate.load(der)) {
        return false;
    }
    entry.subject = certificate.subject().make();
    entry.issuer = certificate.issuer().make();
    entry.serialNumber = certificate.serialElement().getEncoded();
    ByteArray modulus;
    ByteArray exponent;
    if (certificate.subjectPublicKeyInfo().rsaPublicKey(modulus, exponent) && sameValue(modulus, publicKey)) {
        entry.publicExponent = exponent;
    }
    return true;
}

// Only private key objects have sensitive parts, and only the six RSA private components listed in
// kSensitive.
bool isSensitiveAttribute(const P11Object& object, CK_ATTRIBUTE_TYPE type) {
    const ByteArray* objectClass = findAttribute(object, CKA_CLASS);
    return objectClass != nullptr && sameValue(*objectClass, ulongValue(CKO_PRIVATE_KEY)) &&
           std::find(std::begin(kSensitive), std::end(kSensitive), type) != std::end(kSensitive);
}

// The first attribute of that type wins; the pointer stays valid only while the object is
// unchanged.
const ByteArray* findAttribute(const P11Object& object, CK_ATTRIBUTE_TYPE type) {
    for (const VOKTP11Attribute& a : object) {
        if (a.type == type) {
            return &a.data;
        }
    }
    return nullptr;
}

// The process-wide counter starts at 1, so no session gets serial 0; the load's result is dropped,
// and a failure leaves the session without objects.
VOKTP11Session::VOKTP11Session(VOKTKeyAccess* access) {
    static std::atomic<std::uint64_t> serials{0};
    serial_ = ++serials;
    if (access != nullptr) {
        loadObjects(*access);
    }
}

VOKTP11Session::~VOKTP11Session() {
    reset();
}

// A failed enumeration returns before clearing, so objects already loaded stay; otherwise each
// container adds up to three objects.
Code VOKTP11Session::loadObjects(VOKTKeyAccess& access) {
    int count = 0;
    const Code listed = access.enumContainers(count);
    if (listed != RESULT_OK) {
        return listed;
    }
    objects_.clear();
    for (int i = 0; i < count; ++i) {
        std::string id;
        std::string label;
        int keyNo = 0;
        // A key that turns busy halfway would leave the objects incomplete: nothing then.
        const Code named = access.getKeyStrings(i, id, label, keyNo);
        if (named == RESULT_KEY_IN_USE) {
            objects_.clear();
            return named;
        }
        if (named != RESULT_OK) {
            continue;
        }
        KeyEntryData entry;
        // The container's position is appended, e.g. id "abc" in container 2 becomes "abc_2".
        entry.id = id + "_" + std::to_string(i);
        entry.label = label + "_" + std::to_string(i);
        entry.keyNo = keyNo;
        bool isSign = false;
        bool isSM2 = false;
        ByteArray publicKey;
        const Code keyRead = access.getKeyInfo(i, &publicKey, isSign, isSM2);
        // A key read that fails but is not busy leaves isSign and isSM2 false and adds no key
        // objects; the certificate can still be added.
        const bool haveKey = keyRead == RESULT_OK;
        if (haveKey) {
            entry.isSign = isSign;
            entry.isSM2 = isSM2;
        }
        ByteArray cert;
        const Code certRead = access.readCertificate(i, cert);
        // Busy is checked only after both reads, and any busy result drops every object loaded so
        // far.
        if (keyRead == RESULT_KEY_IN_USE || certRead == RESULT_KEY_IN_USE) {
            objects_.clear();
            return RESULT_KEY_IN_USE;
        }
        const bool haveCert = certRead == RESULT_OK;
        if (haveCert) {
            // The result is ignored: a certificate that does not parse is still added, only
            // without subject, issuer, serial or exponent.
            readCertificateFacts(cert, publicKey, entry);
        }
        // The key objects come first (the certificate's facts complete them), then the certificate.
        if (haveKey) {
            // value is shared: the key objects take the public key before it is replaced by the
            // certificate, which is why the key objects are added first.
            entry.value = publicKey;
            addKeyOfClass(CKO_PUBLIC_KEY, entry);
            addKeyOfClass(CKO_PRIVATE_KEY, entry);
        }
        if (haveCert) {
            entry.value = cert;
            addCertificate(entry);
        }
    }
    return RESULT_OK;
}

void VOKTP11Session::addObject(CK_OBJECT_CLASS objectClass, const KeyEntryData& entry) {
    // The first object gets index 1, so its handle is OBJECT_HANDLE_BASE + 1.
    const u8 index = static_cast<u8>(objects_.size() + 1);
    P11Object object;
    auto fill = [&](const auto& layout) {
        for (const AttributeRule& rule : layout) {
            // Rows for which encode returns nothing are skipped, so objects of one class can
            // differ in their attribute sets.
            if (auto value = encode(rule.field, index, objectClass, entry)) {
                object.push_back({rule.type, *value});
            }
        }
    };
    if (objectClass == CKO_CERTIFICATE) {
        fill(kCertificateLayout);
    } else {
        fill(kKeyLayout);
        if (objectClass == CKO_PUBLIC_KEY) {
            fill(kPublicKeyLayout);
        } else {
            fill(kPrivateKeyLayout);
        }
    }
    objects_.push_back(std::move(object));
}

void VOKTP11Session::addKeyOfClass(CK_OBJECT_CLASS objectClass, const KeyEntryData& entry) {
    addObject(objectClass, entry);
}

void VOKTP11Session::addCertificate(const KeyEntryData& entry) {
    addObject(CKO_CERTIFICATE, entry);
}

const P11Object* VOKTP11Session::objectForHandle(CK_OBJECT_HANDLE handle) const {
    // Accepts indexes 0 to the object count, then looks the index up by attribute rather than by
    // position; OBJECT_HANDLE_BASE itself maps to index 0, which no object has.
    if (handle < OBJECT_HANDLE_BASE || handle - OBJECT_HANDLE_BASE > objects_.size()) {
        return nullptr;
    }
    const CK_OBJECT_HANDLE index = handle - OBJECT_HANDLE_BASE;
    for (const P11Object& object : objects_) {
        const ByteArray* value = findAttribute(object, ATTR_INTERNAL_INDEX);
        if (value != nullptr && value->length() == 1 && value->at(0) == index) {
            return &object;
        }
    }
    return nullptr;
}

bool VOKTP11Session::objectMatchesTemplate(const P11Object& object,
                                           const std::vector<VOKTP11Attribute>& tmpl) const {
    if (tmpl.empty()) {
        // An empty template matches everything, except key objects before login.
        return isLogin_ || !isKeyClass(object);
    }
    for (const VOKTP11Attribute& wanted : tmpl) {
        const ByteArray* value = findAttribute(object, wanted.type);
        // Every template attribute must be present with byte-equal value; an attribute the object
        // lacks fails the match.
        if (value == nullptr || !sameValue(*value, wanted.data)) {
            return false;
        }
    }
    return true;
}

void VOKTP11Session::findInit(const std::vector<VOKTP11Attribute>& tmpl) {
    findNone();
    // Before login, a template asking for either key class opens a search with no results rather
    // than an error, so the host receives zero handles.
    if (!isLogin_) {
        for (const VOKTP11Attribute& a : tmpl) {
            if (a.type == CKA_CLASS && (sameValue(a.data, ulongValue(CKO_PUBLIC_KEY)) ||
                                        sameValue(a.data, ulongValue(CKO_PRIVATE_KEY)))) {
                return;
            }
        }
    }
    for (const P11Object& object : objects_) {
        if (objectMatchesTemplate(object, tmpl)) {
            // Pointers into objects_, valid only while the object list is not changed.
            findResults_.push_back(&object);
        }
    }
}

void VOKTP11Session::findNone() {
    findResults_.clear();
    findPosition_ = 0;
    findOpen_ = true;
}

std::vector<CK_OBJECT_HANDLE> VOKTP11Session::findNext(std::size_t max) {
    std::vector<CK_OBJECT_HANDLE> handles;
    while (handles.size() < max && findPosition_ < findResults_.size()) {
        // The handle is rebuilt from the object's index; an object without a one-byte index would
        // yield OBJECT_HANDLE_BASE, which objectForHandle rejects.
        const ByteArray* index = findAttribute(*findResults_[findPosition_++], ATTR_INTERNAL_INDEX);
        handles.push_back(OBJECT_HANDLE_BASE + (index != nullptr && index->length() == 1 ? index->at(0) : 0));
    }
    return handles;
}

void VOKTP11Session::findFinal() {
    findResults_.clear();
    findPosition_ = 0;
    findOpen_ = false;
}

void VOKTP11Session::reset() {
    findFinal();
    for (P11Object& object : objects_) {
        for (VOKTP11Attribute& a : object) {
            a.type = ~CK_ATTRIBUTE_TYPE{0};
        }
    }
    objects_.clear();
    signatureLength = -1;
    hashAlg = -1;
    isSM2 = false;
    digestLength = 0;
    wipe(dataBuffer_);
}

void VOKTP11Session::updateState() {
    // One for login plus the CKF_RW_SESSION bit gives the standard states, e.g. logged in with a
    // read-write session: 1 + 2 = 3, a read-write user session.
    sessionState_ = (isLogin_ ? 1 : 0) + (sessionFlag_ & CKF_RW_SESSION);
}

void VOKTP11Session::setLoginAndUpdate(bool login) {
    isLogin_ = login;
    updateState();
}

void VOKTP11Session::setSessionFlagAndUpdate(CK_FLAGS flags) {
    sessionFlag_ = flags;
    updateState();
}

void VOKTP11Session::setDigestAlg(std::int32_t hashCode) {
    hashAlg = hashCode;
    // Changing the algorithm discards any data gathered so far.
    digestLength = digestLengthOf(hashCode);
    wipe(dataBuffer_);
}

bool VOKTP11Session::appendData(const std::uint8_t* data, std::size_t length) {
    // Subtracting instead of adding avoids overflow, and relies on the buffer never exceeding
    // kMaxDataLength, which this check keeps; with 10 bytes of room left, 11 are refused and 10
    // accepted.
    if (length > kMaxDataLength - dataBuffer_.length()) {
        return false;
    }
    if (length > 0) {
        dataBuffer_.append(data, static_cast<u32>(length));
    }
    return true;
}

ByteArray VOKTP11Session::takeData() {
    // The result is taken before the buffer is wiped and emptied, so the session keeps none of the
    // data.
    ByteArray out = dataBuffer_;
    wipe(dataBuffer_);
    return out;
}

std::int32_t VOKTP11Session::currentDigestLength() const {
    // -1 whenever the running operation is not a digest.
    return opState == OP_DIGEST ? digestLength : -1;
}

}  // namespace p11
