/*
 * Decodes an X.509 certificate from DER bytes or a file, and builds the algorithm-identifier and
 * public-key structures it holds. Certificate::load and loadFile store the raw bytes in der_ and
 * call parse. parse resets every part, splits the outer SEQUENCE into its three items and hands
 * the first to TbsCertificate::parse, which passes each field to the parser of its own type. The
 * getters read only what the last parse stored. encodedLength_ stays 0 after any failure, and
 * extensions checks it before reading the TBS element again. Encoding goes the other way through
 * make, each level wrapping its children's encodings in a SEQUENCE.
 */
#include "foundation/x509.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// One OID's content bytes; length is kept because entries differ in size (the last holds 8 of its
// 9 bytes).
struct AlgorithmOid {
    u8 bytes[9];
    u32 length;
};

// Indexed by AlgorithmType.
constexpr AlgorithmOid kAlgorithmOids[] = {
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, 9},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}, 9},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02}, 9},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x03}, 9},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}, 9},
    {{0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D}, 8},
};
// Upper bound for AlgorithmType values; setAlgorithm and algorithmTypeOID reject any type at or
// above it.
constexpr u32 kAlgorithmCount = sizeof kAlgorithmOids / sizeof kAlgorithmOids[0];

// The complete DER NULL element (tag 05, length 00), the default parameters of a fresh
// AlgorithmIdentifier.
ByteArray nullParameters() {
    const u8 null[] = {0x05, 0x00};
    return ByteArray(null, sizeof null);
}

// Wraps already-encoded content in a SEQUENCE (universal tag 16); content is taken as is, so
// callers concatenate complete TLVs.
ByteArray sequenceOf(const ByteArray& content) {
    DerElement sequence(16);
    sequence.setValue(content);
    return sequence.getEncoded();
}

// Deleter for unique_ptr so loadFile closes the file on every return path, early failures
// included.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// ---------------------------------------------------------------- AlgorithmIdentifier

AlgorithmIdentifier::AlgorithmIdentifier() : parameters_(nullParameters()) {}
AlgorithmIdentifier::~AlgorithmIdentifier() = default;

// Takes the OID's content bytes, not a full TLV; make adds the tag 6 header.
void AlgorithmIdentifier::setAlgorithmOID(const ByteArray& oid) {
    oid_ = oid;
}

ByteArray AlgorithmIdentifier::algorithmOID() const {
    return oid_;
}

ByteArray AlgorithmIdentifier::parameters() const {
    return parameters_;
}

bool AlgorithmIdentifier::setAlgorithm(AlgorithmType type) {
    if (type >= kAlgorithmCount) {
        return false;
    }
    // Replaces only the OID; parameters_ keeps whatever it held, NULL by default.
    oid_ = algorithmTypeOID(type);
    return true;
}

ByteArray AlgorithmIdentifier::algorithmTypeOID(AlgorithmType type) {
    if (type >= kAlgorithmCount) {
        return ByteArray();
    }
    return ByteArray(kAlgorithmOids[type].bytes, kAlgorithmOids[type].length);
}

// Both forms are accepted, and parameters_ becomes the second item's complete encoding or, with
// one item, the encoding of an empty DerElement.
bool AlgorithmIdentifier::parse(const DerElement& algorithmIdentifier) {
    if (algorithmIdentifier.getTag() != 16) {
        return false;
    }
    DerElementList items;
    if (!items.parse(algorithmIdentifier.getValue())) {
        return false;
    }
    // The parameters are optional: signature algorithms on elliptic curves leave them out.
    if (items.count() != 1 && items.count() != 2) {
        return false;
    }
    // getItem results are not checked here because the count test above guarantees items 0 and,
    // when present, 1.
    DerElement oid;
    items.getItem(0, oid);
    DerElement parameters;
    if (items.count() == 2) {
        items.getItem(1, parameters);
    }
    oid_ = oid.getValue();
    parameters_ = parameters.getEncoded();
    return true;
}

// Returns empty without an OID, which makes SubjectPublicKeyInfo::make return empty too; with
// empty parameters the result is SEQUENCE { oid } alone.
ByteArray AlgorithmIdentifier::make() const {
    if (oid_.isEmpty()) {
        return ByteArray();
    }
    DerElement oid(6);
    oid.setValue(oid_);
    return sequenceOf(oid.getEncoded() + parameters_);
}

void AlgorithmIdentifier::print() const {}

// ---------------------------------------------------------------- SubjectPublicKeyInfo

SubjectPublicKeyInfo::SubjectPublicKeyInfo() = default;
SubjectPublicKeyInfo::~SubjectPublicKeyInfo() = default;

void SubjectPublicKeyInfo::setAlgorithm(const AlgorithmIdentifier& algorithm) {
    algorithm_ = algorithm;
}

AlgorithmIdentifier SubjectPublicKeyInfo::algorithm() const {
    return algorithm_;
}

// The INTEGER content is prefixed with a 00 octet whenever the modulus's first byte is not 00. The
// exponent is always 01 00 01 (65537), whatever key the modulus came from.
void SubjectPublicKeyInfo::setRsaPublicKey(const ByteArray& modulus) {
    ByteArray n;
    if (!modulus.isEmpty() && modulus.data()[0] != 0) {
        n.append(u8{0});
    }
    n.append(modulus);
    DerInteger modulusElement;
    modulusElement.setValue(n);
    DerInteger exponent;
    const u8 f4[] = {0x01, 0x00, 0x01};
    exponent.setValue(ByteArray(f4, sizeof f4));
    // Replaces the BIT STRING's value with the RSAPublicKey SEQUENCE; the algorithm identifier is
    // left unchanged.
    subjectPublicKey_.setValue(sequenceOf(modulusElement.getEncoded() + exponent.getEncoded()));
}

void SubjectPublicKeyInfo::setPublicKey(const DerBitString& key) {
    subjectPublicKey_ = key;
}

DerBitString SubjectPublicKeyInfo::publicKey() const {
    return subjectPublicKey_;
}

// The BIT STRING content must start with a 00 unused-bits octet followed by exactly one SEQUENCE
// of two INTEGERs; trailing bytes fail the encoded-length check. One leading 00 is stripped from
// each INTEGER, so content 00 C3 5A gives C3 5A, while a lone 00 stays as is.
bool SubjectPublicKeyInfo::rsaPublicKey(ByteArray& modulus, ByteArray& exponent) const {
    const ByteArray bits = subjectPublicKey_.getValue();
    if (bits.length() < 2 || bits.at(0) != 0) {
        return false;
    }
    DerElement sequence;
    DerElementList items;
    if (!DerElement::dump(bits.right(bits.length() - 1), sequence) || sequence.getTag() != 16 ||
        sequence.getEncodedLength() != bits.length() - 1 || !items.parse(sequence.getValue()) ||
        items.count() != 2) {
        return false;
    }
    // parts[0] is the modulus and parts[1] the exponent; modulus and exponent are written only
    // after both decode, so a failure leaves the caller's arrays untouched.
    ByteArray parts[2];
    for (u32 i = 0; i < 2; ++i) {
        DerInteger integer;
        DerElement item;
        items.getItem(i, item);
        if (!integer.parse(item)) {
            return false;
        }
        parts[i] = integer.getValue();
        if (parts[i].isEmpty()) {
            return false;
        }
        if (parts[i].length() > 1 && parts[i].at(0) == 0) {
            parts[i] = parts[i].right(parts[i].length() - 1);
        }
    }
    modulus = parts[0];
    exponent = parts[1];
    return true;
}

// Exactly two items, algorithm then key; the algorithm is stored before the key is checked, so a
// bad BIT STRING leaves algorithm_ updated.
bool SubjectPublicKeyInfo::parse(const DerElement& spki) {
    if (spki.getTag() != 16) {
        return false;
    }
    DerElementList items;
    if (!items.parse(spki.getValue()) || items.count() != 2) {
        return false;
    }
    DerElement algorithm;
    DerElement key;
    items.getItem(0, algorithm);
    items.getItem(1, key);
    if (!algorithm_.parse(algorithm)) {
        return false;
    }
    return subjectPublicKey_.parse(key);
}

// Empty unless both the algorithm and the key encode to something.
ByteArray SubjectPublicKeyInfo::make() const {
    const ByteArray algorithm = algorithm_.make();
    const ByteArray key = subjectPublicKey_.make();
    if (algorithm.isEmpty() || key.isEmpty()) {
        return ByteArray();
    }
    return sequenceOf(algorithm + key);
}

void SubjectPublicKeyInfo::print() const {}

// ---------------------------------------------------------------- error status

ErrorBase::ErrorBase() = default;
ErrorBase::~ErrorBase() = default;

// Stores the code and zeroes detail_; the assignment operator below goes through this method.
void ErrorBase::setError(long code) {
    code_ = code;
    std::memset(detail_, 0, sizeof detail_);
}

void ErrorBase::setError(std::int64_t, const char*, std::int64_t) {}

const char* ErrorBase::getErrorText() const {
    return nullptr;
}

std::int64_t ErrorBase::getErrorCode() const {
    return code_;
}

ErrorBase& ErrorBase::operator=(long code) {
    setError(code);
    return *this;
}

ErrorDetail::ErrorDetail() = default;
ErrorDetail::~ErrorDetail() = default;

// Forwards to the base, so the code is stored and detail_ cleared.
void ErrorDetail::setError(long code) {
    ErrorBase::setError(code);
}

void ErrorDetail::setError(std::int64_t, const char*, std::int64_t) {}

// Returns the text buffer's bytes directly; the pointer stays valid only while errorText_ is
// unchanged.
const char* ErrorDetail::getErrorText() const {
    if (errorText_.isEmpty()) {
        return "";
    }
    return reinterpret_cast<const char*>(errorText_.data());
}

bool ErrorDetail::errorMessage(u32, ByteArray&) {
    return true;
}

// ---------------------------------------------------------------- TbsCertificate

TbsCertificate::TbsCertificate() = default;
TbsCertificate::~TbsCertificate() = default;

// Fields are read by position after the optional version: serial, signature, issuer, validity,
// subject, key info. Six items must follow it, and anything beyond them, such as unique IDs or
// extensions, is ignored here. element keeps the whole TBS only on success, for later use by
// Certificate::extensions.
bool TbsCertificate::parse(const DerElement& tbs) {
    const ByteArray content = tbs.getValue();
    if (content.isEmpty()) {
        return false;
    }
    DerElementList items;
    if (!items.parse(content)) {
        return false;
    }
    // The version field is [0]; a version 1 certificate leaves it out and starts with the
    // serial number (an INTEGER, tag 2).
    u32 next = 0;
    DerElement item;
    if (!items.getItem(0, item)) {
        return false;
    }
    // Tag 0 stands for the context-specific [0] version wrapper.
    if (item.getTag() == 0) {
        if (!parseVersion(item)) {
            return false;
        }
        next = 1;
    } else {
        version = 1;
    }
    if (items.count() < next + 6) {
        return false;
    }
    items.getItem(next++, item);
    if (!serialNumber.parse(item)) {
        return false;
    }
    items.getItem(next++, item);
    if (!signature.parse(item)) {
        return false;
    }
    items.getItem(next++, item);
    if (!issuer.parse(item)) {
        return false;
    }
    items.getItem(next++, item);
    if (!validity.parse(item)) {
        return false;
    }
    items.getItem(next++, item);
    if (!subject.parse(item)) {
        return false;
    }
    items.getItem(next++, item);
    if (!subjectPublicKeyInfo.parse(item)) {
        return false;
    }
    element = tbs;
    return true;
}

// Expects [0] wrapping exactly INTEGER of one byte (02 01 xx). The stored version is that byte
// plus one, so content 02 01 02 gives version 3.
bool TbsCertificate::parseVersion(const DerElement& versionElement) {
    if (versionElement.getTag() != 0 || versionElement.getLength() != 3) {
        return false;
    }
    const ByteArray content = versionElement.getValue();
    if (content.length() != 3) {
        return false;
    }
    const u8* p = content.data();
    if (p[0] != 0x02 || p[1] != 0x01) {
        return false;
    }
    version = u32{p[2]} + 1;
    return true;
}

void TbsCertificate::print() const {}

// ---------------------------------------------------------------- Certificate

Certificate::Certificate() = default;
Certificate::~Certificate() = default;

// No empty check here; parse rejects bytes it cannot read as an element.
bool Certificate::load(const ByteArray& bytes) {
    der_ = bytes;
    return parse();
}

bool Certificate::load(const u8* bytes, u32 length) {
    if (bytes == nullptr || length == 0) {
        return false;
    }
    der_ = ByteArray(bytes, length);
    return parse();
}

// Reads the whole file in 4096-byte chunks; a short read ends the loop at end of file or on an
// error, and ferror below tells the two apart.
bool Certificate::loadFile(const char* path) {
    if (path == nullptr) {
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) {
        return false;
    }
    ByteArray bytes;
    u8 chunk[4096];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        if (got > 0) {
            // Keeps the total within u32, the length type ByteArray::append takes; a larger file
            // fails instead of wrapping.
            if (bytes.length() > 0xFFFFFFFFu - got) {
                return false;
            }
            bytes.append(chunk, static_cast<u32>(got));
        }
        if (got < sizeof chunk) {
            break;
        }
    }
    if (std::ferror(file.get())) {
        return false;
    }
    der_ = bytes;
    return parse();
}

// The three items must be TBS, signature algorithm and signature value, in that order; their tags
// are checked only by the item parsers.
bool Certificate::parse() {
    // Every parse starts from empty parts: a certificate read into an object that held another
    // must not keep the other's names or dates.
    encodedLength_ = 0;
    tbs_ = TbsCertificate();
    signatureAlgorithm_ = AlgorithmIdentifier();
    signatureValue_ = DerBitString();
    error_ = ErrorDetail();

    DerElement outer;
    if (!DerElement::dump(der_, outer)) {
        return false;
    }
    DerElementList items;
    if (!items.parse(outer.getValue()) || items.count() != 3) {
        return false;
    }
    DerElement tbs;
    DerElement algorithm;
    DerElement signature;
    items.getItem(0, tbs);
    items.getItem(1, algorithm);
    items.getItem(2, signature);
    if (!tbs_.parse(tbs)) {
        // Copies the TBS error record so errorText reports it.
        error_ = tbs_.error;
        return false;
    }
    if (!signatureAlgorithm_.parse(algorithm) || !signatureValue_.parse(signature)) {
        return false;
    }
    // Set last, so length and encoded return 0 and empty after any failed parse. Bytes after the
    // outer element are not counted: a 1200-byte certificate followed by 30 more bytes gives 1200.
    encodedLength_ = outer.getEncodedLength();
    return true;
}

u32 Certificate::length() const {
    return encodedLength_;
}

ByteArray Certificate::encoded() const {
    return der_.left(encodedLength_);
}

u32 Certificate::version() const {
    return tbs_.version;
}

ByteArray Certificate::serialNumber() const {
    return tbs_.serialNumber.getValue();
}

DerInteger Certificate::serialElement() const {
    return tbs_.serialNumber;
}

DistinguishedName Certificate::issuer() const {
    return tbs_.issuer;
}

DistinguishedName Certificate::subject() const {
    return tbs_.subject;
}

Validity Certificate::validity() const {
    return tbs_.validity;
}

SubjectPublicKeyInfo Certificate::subjectPublicKeyInfo() const {
    return tbs_.subjectPublicKeyInfo;
}

AlgorithmIdentifier Certificate::signatureAlgorithm() const {
    return signatureAlgorithm_;
}

ByteArray Certificate::signatureValue() const {
    return signatureValue_.getValue();
}

namespace {

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
bool parseExtension(const DerElement& element, CertificateExtension& out) {
    // Two items mean critical was omitted and defaults to false; with three, the BOOLEAN sits in
    // the middle and the OCTET STRING is always last.
    DerElementList items;
    if (element.getTag() != 16 || !items.parse(element.getValue()) || items.count() < 2 ||
        items.count() > 3) {
        return false;
    }
    DerElement oid;
    DerElement value;
    items.getItem(0, oid);
    items.getItem(items.count() - 1, value);
    if (oid.getTag() != 6 || oid.getLength() == 0 || value.getTag() != 4) {
        return false;
    }
    out.critical = false;
    if (items.count() == 3) {
        DerElement critical;
        items.getItem(1, critical);
        if (critical.getTag() != 1 || critical.getLength() != 1) {
            return false;
        }
        // Any nonzero octet counts as true; the length check above makes at(0) the only byte.
        out.critical = critical.getValue().at(0) != 0;
    }
    out.oid = oid.getValue();
    out.value = value.getValue();
    return true;
}

}  // namespace

// Reads the extensions from the TBS element kept by the last successful parse; encodedLength_ of 0
// means no such parse.
bool Certificate::extensions(std::vector<CertificateExtension>& out) const {
    out.clear();
    DerElementList items;
    if (encodedLength_ == 0 || !items.parse(tbs_.element.getValue())) {
        return false;
    }
    // The extensions are the TBS field tagged [3] (constructed, context-specific: A3).
    DerElement field;
    bool found = false;
    // The loop stops on the first match, so field still holds the [3] element when found is true.
    for (u32 i = 0; i < items.count() && !found; ++i) {
        items.getItem(i, field);
        const ByteArray encoding = field.getEncoded();
        found = !encoding.isEmpty() && encoding.at(0) == 0xA3;
    }
    // A certificate without [3] has no extensions: true with an empty list.
    if (!found) {
        return true;
    }
    DerElement sequence;
    DerElementList list;
    const ByteArray content = field.getValue();
    // The [3] content must be exactly one SEQUENCE, filling it with no trailing bytes.
    if (!DerElement::dump(content, sequence) || sequence.getTag() != 16 ||
        sequence.getEncodedLength() != content.length() || !list.parse(sequence.getValue())) {
        return false;
    }
    for (u32 i = 0; i < list.count(); ++i) {
        DerElement item;
        CertificateExtension extension;
        list.getItem(i, item);
        // One malformed extension fails the whole call, and out is cleared so callers never see a
        // partial list.
        if (!parseExtension(item, extension)) {
            out.clear();
            return false;
        }
        out.push_back(extension);
    }
    return true;
}

const char* Certificate::errorText() const {
    return error_.getErrorText();
}

void Certificate::print() const {}
