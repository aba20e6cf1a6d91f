/*
 * Reads and writes X.509 distinguished names, keeping one slot each for country, locality, state,
 * organization, common name and email, and up to kMaxUnits organizational units and domain
 * components. parse clears the slots, keeps the input element, and fills slots through parseRdn,
 * which matches each attribute's OID against the table. Text is held as UTF-8: a BMPString is
 * converted to UTF-8 on the way in and back to UCS-2 in makeAttribute. Setters mark the name
 * modified; make returns the kept input encoding byte for byte until then, and otherwise rebuilds
 * the name in a fixed attribute order.
 */
#include "foundation/x509name.h"

#include <cstring>

namespace {

// An OID's content bytes and their count, pointing into the constant arrays below.
struct Oid {
    const u8* bytes;
    u32 length;
};

constexpr u8 kCountryOid[] = {0x55, 0x04, 0x06};
constexpr u8 kLocalityOid[] = {0x55, 0x04, 0x07};
constexpr u8 kStateOid[] = {0x55, 0x04, 0x08};
constexpr u8 kOrganizationOid[] = {0x55, 0x04, 0x0A};
constexpr u8 kUnitOid[] = {0x55, 0x04, 0x0B};
constexpr u8 kCommonNameOid[] = {0x55, 0x04, 0x03};
constexpr u8 kEmailOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01};
constexpr u8 kDomainComponentOid[] = {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19};

// Indexed by NameEntryType.
constexpr Oid kNameAttributeOids[] = {
    {kCountryOid, sizeof kCountryOid}, {kLocalityOid, sizeof kLocalityOid},
    {kStateOid, sizeof kStateOid},     {kOrganizationOid, sizeof kOrganizationOid},
    {kUnitOid, sizeof kUnitOid},       {kCommonNameOid, sizeof kCommonNameOid},
    {kEmailOid, sizeof kEmailOid},     {kDomainComponentOid, sizeof kDomainComponentOid},
};
// Number of recognized attributes; an OID search that reaches this value found no match.
constexpr u32 kNameAttributeCount = sizeof kNameAttributeOids / sizeof kNameAttributeOids[0];

// Universal tag numbers of the four string types a name attribute is written with.
constexpr u32 kTagUtf8 = 12;
constexpr u32 kTagPrintable = 19;
constexpr u32 kTagIa5 = 22;
constexpr u32 kTagBmp = 30;

bool isSurrogate(u32 unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

// UCS-2 big-endian to UTF-8; false for an odd length or a surrogate unit.
bool ucs2ToUtf8(const ByteArray& in, ByteArray& out) {
    const u32 n = in.length();
    if (n % 2 != 0) {
        return false;
    }
    ByteArray result;
    const u8* p = in.data();
    for (u32 i = 0; i < n; i += 2) {
        const u32 unit = (u32{p[i]} << 8) | p[i + 1];
        if (isSurrogate(unit)) {
            return false;
        }
        if (unit < 0x80) {
            result.append(static_cast<u8>(unit));
        } else if (unit < 0x800) {
            result.append(static_cast<u8>(0xC0 | (unit >> 6)));
            result.append(static_cast<u8>(0x80 | (unit & 0x3F)));
        } else {
            result.append(static_cast<u8>(0xE0 | (unit >> 12)));
            result.append(static_cast<u8>(0x80 | ((unit >> 6) & 0x3F)));
            result.append(static_cast<u8>(0x80 | (unit & 0x3F)));
        }
    }
    out = result;
    return true;
}

// UTF-8 to UCS-2 big-endian; false for invalid UTF-8 or a character above U+FFFF.
bool utf8ToUcs2(const ByteArray& in, ByteArray& out) {
    const u32 n = in.length();
    const u8* p = in.data();
    ByteArray result;
    u32 i = 0;
    while (i < n) {
        const u8 lead = p[i];
        u32 cp = 0;
        u32 extra = 0;
        u32 minimum = 0;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1F;
            extra = 1;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0F;
            extra = 2;
            minimum = 0x800;
        } else {
            return false;  // four-byte forms lie above U+FFFF; other leads are invalid
        }
        // Counts the bytes left after the lead without subtracting past zero, since i < n; a
        // sequence cut off at the end fails.
        if (n - i - 1 < extra) {
            return false;
        }
        for (u32 k = 1; k <= extra; ++k) {
            const u8 cont = p[i + k];
            if ((cont & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cont & 0x3F);
        }
        // minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, and fails. Surrogates,
        // for example ED A0 80 giving D800, fail as well.
        if (cp < minimum || isSurrogate(cp)) {
            return false;
        }
        result.append(static_cast<u8>(cp >> 8));
        result.append(static_cast<u8>(cp & 0xFF));
        i += 1 + extra;
    }
    out = result;
    return true;
}

// Maps a StringType to the tag it is written with; any other type returns false, and makeAttribute
// then drops that attribute.
bool stringTagOf(u32 type, u32& tag) {
    switch (type) {
        case DistinguishedName::kPrintableString:
            tag = kTagPrintable;
            return true;
        case DistinguishedName::kBMPString:
            tag = kTagBmp;
            return true;
        case DistinguishedName::kUTF8String:
            tag = kTagUtf8;
            return true;
        case DistinguishedName::kIA5String:
            tag = kTagIa5;
            return true;
        default:
            return false;
    }
}

// Lengths are compared first, so memcmp never reads past the shorter buffer.
bool oidEquals(const ByteArray& content, const Oid& oid) {
    return content.length() == oid.length && std::memcmp(content.data(), oid.bytes, oid.length) == 0;
}

}  // namespace

DistinguishedName::NameValue::NameValue() = default;

// The type is always taken from the tag, even when conversion fails. A BMPString value is stored
// as UTF-8 with type kBMPString kept, so make converts it back; an odd length or surrogate leaves
// the value empty and returns false.
bool DistinguishedName::NameValue::setValue(u32 tag, const ByteArray& bytes) {
    tagToType(type, tag);
    if (tag != kTagBmp) {
        value = bytes;
        return true;
    }
    ByteArray converted;
    if (!ucs2ToUtf8(bytes, converted)) {
        value = ByteArray();
        return false;
    }
    value = converted;
    return true;
}

// Every tag other than PrintableString, IA5String or BMPString is treated as UTF8String, so its
// bytes are stored unchanged.
DistinguishedName::StringType DistinguishedName::NameValue::tagToType(StringType& out, u32 tag) {
    switch (tag) {
        case kTagPrintable:
            out = kPrintableString;
            break;
        case kTagIa5:
            out = kIA5String;
            break;
        case kTagBmp:
            out = kBMPString;
            break;
        default:
            out = kUTF8String;
            break;
    }
    return out;
}

bool DistinguishedName::NameValue::isEmpty() const {
    return value.isEmpty();
}

void DistinguishedName::NameValue::print() const {}

DistinguishedName::DistinguishedName() = default;
DistinguishedName::DistinguishedName(const DistinguishedName& other) = default;
DistinguishedName& DistinguishedName::operator=(const DistinguishedName& other) = default;
DistinguishedName::~DistinguishedName() = default;

namespace {

// Always succeeds; setting modified makes make rebuild the name instead of returning the parsed
// encoding.
bool store(DistinguishedName::NameValue& slot,
           const ByteArray& value,
           DistinguishedName::StringType type,
           u8& modified) {
    slot.value = value;
    slot.type = type;
    modified = 1;
    return true;
}

}  // namespace

bool DistinguishedName::setCountry(const ByteArray& value, StringType type) {
    return store(country_, value, type, modified_);
}

bool DistinguishedName::setLocality(const ByteArray& value, StringType type) {
    return store(locality_, value, type, modified_);
}

bool DistinguishedName::setState(const ByteArray& value, StringType type) {
    return store(state_, value, type, modified_);
}

bool DistinguishedName::setOrganization(const ByteArray& value, StringType type) {
    return store(organization_, value, type, modified_);
}

bool DistinguishedName::setCommonName(const ByteArray& value, StringType type) {
    return store(commonName_, value, type, modified_);
}

bool DistinguishedName::setEmail(const ByteArray& value) {
    return store(email_, value, kIA5String, modified_);
}

// At capacity nothing is stored and false is returned; the count advances only when a slot is
// used.
bool DistinguishedName::addOrganizationalUnit(const ByteArray& value, StringType type) {
    if (ouCount_ >= kMaxUnits) {
        return false;
    }
    return store(organizationalUnits_[ouCount_++], value, type, modified_);
}

bool DistinguishedName::addDomainComponent(const ByteArray& value, StringType type) {
    if (dcCount_ >= kMaxUnits) {
        return false;
    }
    return store(domainComponents_[dcCount_++], value, type, modified_);
}

ByteArray DistinguishedName::country() const {
    return country_.value;
}

ByteArray DistinguishedName::locality() const {
    return locality_.value;
}

ByteArray DistinguishedName::state() const {
    return state_.value;
}

ByteArray DistinguishedName::organization() const {
    return organization_.value;
}

ByteArray DistinguishedName::commonName() const {
    return commonName_.value;
}

ByteArray DistinguishedName::email() const {
    return email_.value;
}

u8 DistinguishedName::organizationalUnitCount() const {
    return ouCount_;
}

u8 DistinguishedName::domainComponentCount() const {
    return dcCount_;
}

// An index at or past the count gives an empty value rather than a stale slot.
ByteArray DistinguishedName::organizationalUnit(u32 i) const {
    return i < ouCount_ ? organizationalUnits_[i].value : ByteArray();
}

ByteArray DistinguishedName::domainComponent(u32 i) const {
    return i < dcCount_ ? domainComponents_[i].value : ByteArray();
}

// Resets the counts and every slot, the unused unit arrays included, so make sees only empty
// values there.
void DistinguishedName::clearSlots() {
    for (NameValue* slot : {&country_, &locality_, &state_, &organization_, &commonName_, &email_}) {
        *slot = NameValue();
    }
    for (u32 i = 0; i < kMaxUnits; ++i) {
        organizationalUnits_[i] = NameValue();
        domainComponents_[i] = NameValue();
    }
    ouCount_ = 0;
    dcCount_ = 0;
}

// encoded_ is replaced before the RDNs are read, so it holds the new input even when parsing
// fails. modified_ returns to 0 only after every RDN succeeds.
bool DistinguishedName::parse(const DerElement& name) {
    if (name.getTag() != 16) {
        return false;
    }
    // A name read into an object that held another must not keep the other's attributes.
    clearSlots();
    encoded_ = name;
    DerElementList rdns;
    if (!rdns.parse(name.getValue())) {
        return false;
    }
    for (u32 i = 0; i < rdns.count(); ++i) {
        DerElement rdn;
        rdns.getItem(i, rdn);
        if (!parseRdn(rdn)) {
            return false;
        }
    }
    modified_ = 0;
    return true;
}

// Only single-valued RDNs are read: a SET holding more than one attribute fails the whole name.
bool DistinguishedName::parseRdn(const DerElement& rdn) {
    if (rdn.getTag() != 17) {
        return false;
    }
    DerElementList set;
    if (!set.parse(rdn.getValue()) || set.count() != 1) {
        return false;
    }
    DerElement attribute;
    set.getItem(0, attribute);
    DerElementList pair;
    if (!pair.parse(attribute.getValue()) || pair.count() != 2) {
        return false;
    }
    DerElement type;
    DerElement value;
    pair.getItem(0, type);
    pair.getItem(1, value);
    const ByteArray oid = type.getValue();

    u32 entry = 0;
    // Linear search of the table; an unknown OID leaves entry equal to kNameAttributeCount and
    // reaches the default case.
    while (entry < kNameAttributeCount && !oidEquals(oid, kNameAttributeOids[entry])) {
        ++entry;
    }
    NameValue* slot = nullptr;
    switch (entry) {
        // A repeated single-slot attribute overwrites the earlier value, so the last occurrence
        // wins.
        case kCountry:
            slot = &country_;
            break;
        case kLocality:
            slot = &locality_;
            break;
        case kState:
            slot = &state_;
            break;
        case kOrganization:
            slot = &organization_;
            break;
        case kCommonName:
            slot = &commonName_;
            break;
        case kEmail:
            slot = &email_;
            break;
        case kOrganizationalUnit:
            // More units or components than kMaxUnits fail the whole name rather than dropping the
            // extra ones.
            if (ouCount_ >= kMaxUnits) {
                return false;
            }
            slot = &organizationalUnits_[ouCount_++];
            break;
        case kDomainComponent:
            if (dcCount_ >= kMaxUnits) {
                return false;
            }
            slot = &domainComponents_[dcCount_++];
            break;
        default:
            return true;  // an attribute this name has no slot for
    }
    // An unconvertible BMPString leaves the slot empty; the name is still readable.
    slot->setValue(value.getTag(), value.getValue());
    return true;
}

// Unmodified names return the input's own encoding unchanged. Otherwise attributes are written in
// the order C, L, ST, O, OUs, CN, DCs, email whatever order they were read in, and empty slots,
// including unused unit slots, are skipped.
ByteArray DistinguishedName::make() const {
    if (modified_ == 0) {
        return encoded_.getEncoded();
    }
    ByteArray content;
    auto add = [&content](NameEntryType type, const NameValue& nv) {
        ByteArray rdn;
        if (makeAttribute(type, nv, rdn)) {
            content.append(rdn);
        }
    };
    add(kCountry, country_);
    add(kLocality, locality_);
    add(kState, state_);
    add(kOrganization, organization_);
    for (const NameValue& unit : organizationalUnits_) {
        add(kOrganizationalUnit, unit);
    }
    add(kCommonName, commonName_);
    for (const NameValue& component : domainComponents_) {
        add(kDomainComponent, component);
    }
    add(kEmail, email_);
    DerElement sequence(16);
    sequence.setValue(content);
    return sequence.getEncoded();
}

// Builds SET { SEQUENCE { OID, string } } for one attribute; an empty value, an unknown string
// type or a failed UTF-8 to UCS-2 conversion yields false and an empty out.
bool DistinguishedName::makeAttribute(NameEntryType type, const NameValue& nv, ByteArray& out) {
    out.clear();
    u32 stringTag = 0;
    if (nv.isEmpty() || !stringTagOf(nv.type, stringTag)) {
        return false;
    }
    ByteArray valueBytes = nv.value;
    if (stringTag == kTagBmp && !utf8ToUcs2(nv.value, valueBytes)) {
        return false;
    }
    DerElement attributeType;
    makeAttributeType(type, attributeType);
    DerElement value(stringTag);
    value.setValue(valueBytes);
    DerElement sequence(16);
    sequence.setValue(attributeType.getEncoded() + value.getEncoded());
    DerElement set(17);
    set.setValue(sequence.getEncoded());
    out = set.getEncoded();
    return true;
}

// A type outside the table leaves the OID element with tag 6 but no value set.
void DistinguishedName::makeAttributeType(NameEntryType type, DerElement& out) {
    out.setTag(6);
    if (type < kNameAttributeCount) {
        const Oid& oid = kNameAttributeOids[type];
        out.setValue(ByteArray(oid.bytes, oid.length));
    }
}

void DistinguishedName::print() const {}
