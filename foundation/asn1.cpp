/*
 * Builds and reads DER type-length-value encodings. encodeTlv writes an identifier, a definite
 * length and the content into one buffer. DerElement keeps that buffer with the tag, content
 * length and header length, so its content is the bytes after the header, and dump reads one such
 * element back from raw bytes. The typed subclasses fix a tag, check it when parsing from another
 * element and shape their content: an integer's sign octet, a bit string's unused-bits octet, a
 * context-specific identifier. DerElementList splits a run of concatenated elements into separate
 * copies.
 */
#include "foundation/asn1.h"

namespace {

// Five one bits in the identifier's tag field announce that the tag number follows in base-128
// octets.
constexpr u32 kHighTagForm = 31;

// Counts the seven-bit groups v needs, at least one: 200 gives 2, 16383 gives 2, 16384 gives 3.
u32 base128Groups(u32 v) {
    u32 n = 1;
    while (v >= 128) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Counts the big-endian octets v needs, at least one: 0 and 0xFF give 1, 0x1234 gives 2.
u32 significantBytes(u32 v) {
    u32 n = 1;
    while (v > 0xFF) {
        v >>= 8;
        ++n;
    }
    return n;
}

// A ByteArray of n bytes at p; an empty one when there are none (p may then be null).
ByteArray bytesOf(const u8* p, u32 n) {
    if (n == 0 || p == nullptr) {
        return ByteArray();
    }
    return ByteArray(p, n);
}

}  // namespace

// Tags 16 and 17 take the constructed bit, giving 0x30 and 0x31. Tags from 31 up are written as
// 0xDF followed by base-128 groups, with the top bit set on all but the last, so 257 becomes DF 82
// 01. Lengths below 128 take one octet; others take 0x80 plus their octet count, then the octets,
// so 300 becomes 82 01 2C. The header is at most 11 octets.
void encodeTlv(u32 tag, u32 length, const u8* content, u32& headerLength, ByteArray& out) {
    u8 header[16];
    u32 h = 0;
    if (tag < kHighTagForm) {
        header[h++] = static_cast<u8>(DerElement::isConstructedTag(tag) ? tag | 0x20 : tag);
    } else {
        header[h++] = 0xDF;
        const u32 groups = base128Groups(tag);
        for (u32 g = groups; g > 0; --g) {
            u8 bits = static_cast<u8>((tag >> (7 * (g - 1))) & 0x7F);
            header[h++] = g > 1 ? static_cast<u8>(bits | 0x80) : bits;
        }
    }
    if (length < 128) {
        header[h++] = static_cast<u8>(length);
    } else {
        const u32 k = significantBytes(length);
        header[h++] = static_cast<u8>(0x80 + k);
        for (u32 i = k; i > 0; --i) {
            header[h++] = static_cast<u8>(length >> (8 * (i - 1)));
        }
    }
    headerLength = h;
    ByteArray result(header, h);
    if (length > 0 && content != nullptr) {
        result.append(content, length);
    }
    out = result;
}

DerElement::DerElement() = default;

DerElement::DerElement(u32 tag) {
    setTag(tag);
}

DerElement::DerElement(const DerElement& other) = default;
DerElement& DerElement::operator=(const DerElement& other) = default;
DerElement::~DerElement() = default;

// The whole encoding is rebuilt with the current tag, and length_ and headerLength_ follow the new
// content.
void DerElement::setValue(const ByteArray& content) {
    length_ = content.length();
    encodeTlv(tag_, length_, content.data(), headerLength_, encoding_);
}

// Empty input leaves the element as it was and returns false. Otherwise the content is copied,
// extended and re-encoded, so each call costs the full length.
bool DerElement::appendValue(const ByteArray& more) {
    if (more.isEmpty()) {
        return false;
    }
    ByteArray content = getValue();
    content.append(more);
    setValue(content);
    return true;
}

u32 DerElement::getTag() const {
    return tag_;
}

// Numbers above 31 are refused and the old tag is kept; 31 itself passes and is later written in
// the high-tag form as DF 1F. The encoding is not rebuilt here: it carries the new tag only after
// the next setValue.
bool DerElement::setTag(u32 tag) {
    if (tag > 31) {
        return false;
    }
    tag_ = tag;
    constructed_ = isConstructedTag(tag) ? 1 : 0;
    return true;
}

u32 DerElement::getLength() const {
    return length_;
}

ByteArray DerElement::getValue() const {
    // The invariant says the content fills the encoding after the header; checked anyway so
    // that a stale element never reads past its buffer.
    const u32 total = encoding_.length();
    if (headerLength_ >= total) {
        return ByteArray();
    }
    return bytesOf(encoding_.data() + headerLength_, total - headerLength_);
}

u32 DerElement::getEncodedLength() const {
    return encoding_.length();
}

ByteArray DerElement::getEncoded() const {
    return encoding_;
}

void DerElement::print() const {}

void DerElement::copyOut(u8*, u32) const {}

bool DerElement::isConstructedTag(u32 tag) {
    return tag == 16 || tag == 17;
}

// Gives the size of what encodeTlv would write, without writing it: tag 2 with length 300 gives 1
// + 1 + 2 + 300 = 304.
u32 DerElement::encodedSize(u32 tag, u32 length) {
    u32 size = 1;
    if (tag >= kHighTagForm) {
        size += base128Groups(tag);
    }
    size += 1;
    if (length >= 128) {
        size += significantBytes(length);
    }
    return size + length;
}

bool DerElement::dump(const ByteArray& in, DerElement& out) {
    return dump(in.data(), in.length(), out);
}

bool DerElement::dump(const u8* in, u32 n, DerElement& out) {
    if (in == nullptr || n == 0) {
        return false;
    }
    u32 pos = 1;
    // Only the low five bits are kept, so the class and constructed bits are dropped: 0x30 reads
    // as 16 and 0xA1 as 1.
    u32 tag = in[0] & 0x1F;
    if (tag == kHighTagForm) {
        u32 acc = 0;
        for (;;) {
            if (pos >= n) {
                return false;
            }
            const u8 b = in[pos++];
            if ((b & 0x80) == 0) {
                tag = acc * 128 + b;
                break;
            }
            acc = acc * 128 + (b & 0x7F);
            // Capping the accumulator at 24 bits keeps acc * 128 + b within a u32.
            if (acc > 0xFFFFFF) {
                return false;
            }
        }
    }
    if (pos >= n) {
        return false;
    }
    const u8 lengthOctet = in[pos++];
    u32 length = 0;
    // The indefinite-length octet is read as length zero.
    if (lengthOctet == 0x80) {
        length = 0;
    } else if (lengthOctet < 0x80) {
        length = lengthOctet;
    } else if (lengthOctet <= 0x84) {
        const u32 k = lengthOctet - 0x80u;
        // pos never passes n here, so the subtraction cannot wrap.
        if (n - pos < k) {
            return false;
        }
        for (u32 i = 0; i < k; ++i) {
            length = (length << 8) | in[pos++];
        }
    } else {
        return false;
    }
    // 64-bit sum: a four-octet length near 2^32 must not wrap past the end of the input.
    const std::uint64_t total = static_cast<std::uint64_t>(pos) + length;
    if (total > n) {
        return false;
    }
    // out is written only on success and holds just this element's bytes; anything after total is
    // left for the caller, which the list's parse relies on. For example, 02 01 05 FF gives tag 2,
    // length 1, header 2 and a three-byte encoding.
    out.tag_ = tag;
    out.length_ = length;
    out.headerLength_ = pos;
    out.encoding_ = ByteArray(in, static_cast<u32>(total));
    out.constructed_ = isConstructedTag(tag) ? 1 : 0;
    return true;
}

bool DerElement::parse(const ByteArray& in) {
    return dump(in, *this);
}

DerTypedElement::DerTypedElement(u32 tag) : DerElement(tag) {}

// The tag comes from src's bytes, not from the one this element was built with.
bool DerTypedElement::parse(const DerElement& src) {
    return dump(src.getEncoded(), *this);
}

ByteArray DerTypedElement::make() const {
    return getEncoded();
}

DerInteger::DerInteger() : DerTypedElement(2) {}

// A leading zero octet keeps a value with its top bit set positive: 80 becomes 00 80.
void DerInteger::setValue(const ByteArray& bytes) {
    if (!bytes.isEmpty() && (bytes.data()[0] & 0x80) != 0) {
        ByteArray signedBytes(u8{0}, 1);
        signedBytes.append(bytes);
        DerElement::setValue(signedBytes);
        return;
    }
    DerElement::setValue(bytes);
}

// Builds the minimal big-endian bytes, then passes them to the overload above: 0x1234 gives 12 34,
// 200 gives C8 and then 00 C8, and 0 gives 00.
void DerInteger::setValue(u32 v) {
    const u32 k = byteCount(v);
    u8 bytes[4];
    for (u32 i = 0; i < k; ++i) {
        bytes[i] = static_cast<u8>(v >> (8 * (k - 1 - i)));
    }
    setValue(ByteArray(bytes, k));
}

u32 DerInteger::byteCount(u32 v) {
    return significantBytes(v);
}

bool DerInteger::parse(const DerElement& src) {
    return src.getTag() == 2 && DerTypedElement::parse(src);
}

DerBitString::DerBitString() : DerTypedElement(3) {}

// Counts from 0 to 8 are accepted.
bool DerBitString::setUnusedBits(u8 n) {
    if (n > 8) {
        return false;
    }
    unusedBits_ = n;
    return true;
}

u8 DerBitString::unusedBits() const {
    return unusedBits_;
}

bool DerBitString::parse(const DerElement& src) {
    // The content needs at least the unused-bits octet and one octet of bits.
    if (src.getTag() != 3 || src.getLength() < 2) {
        return false;
    }
    const ByteArray content = src.getValue();
    if (content.length() < 2 || content.data()[0] > 8) {
        return false;
    }
    // Parsing goes into a copy, so on failure this element is unchanged.
    DerBitString read(*this);
    if (!read.DerTypedElement::parse(src)) {
        return false;
    }
    read.unusedBits_ = content.data()[0];
    *this = read;
    return true;
}

ByteArray DerBitString::make() const {
    if (unusedBits_ > 8) {
        return ByteArray();
    }
    const ByteArray content = getValue();
    // Content whose first octet equals the unused-bits count is returned as it stands. Otherwise
    // the count is put in front and the whole is re-encoded, so count 0 with content FF gives 03
    // 02 00 FF.
    const bool carriesOctet = content.isEmpty() ? unusedBits_ == 0 : content.data()[0] == unusedBits_;
    if (carriesOctet) {
        return getEncoded();
    }
    ByteArray withOctet(unusedBits_, 1);
    withOctet.append(content);
    const u32 tag = getTag() > 31 ? 0 : getTag();
    ByteArray out;
    u32 headerLength = 0;
    encodeTlv(tag, withOctet.length(), withOctet.data(), headerLength, out);
    return out;
}

DerObjectId::DerObjectId() : DerTypedElement(6) {}

bool DerObjectId::parse(const DerElement& src) {
    return src.getTag() == 6 && DerTypedElement::parse(src);
}

DerOctetString::DerOctetString() : DerTypedElement(4) {}

bool DerOctetString::parse(const DerElement& src) {
    return src.getTag() == 4 && DerTypedElement::parse(src);
}

// Empty content returns an empty array and leaves the element as it was; otherwise the element
// itself takes the content.
ByteArray DerOctetString::make(const ByteArray& content) {
    if (content.isEmpty()) {
        return ByteArray();
    }
    DerElement::setValue(content);
    return getEncoded();
}

DerExplicitTag::DerExplicitTag(ContextTag n) : DerTypedElement(n) {}

bool DerExplicitTag::parse(const DerElement& src) {
    // Because dump keeps only the tag number, any identifier numbered 0 to 3 passes, such as A1
    // but also 02.
    return src.getTag() <= 3 && DerTypedElement::parse(src);
}

ByteArray DerExplicitTag::make() const {
    // 0xA0 + 31 would announce the high-tag form; such numbers have no one-octet identifier.
    if (getTag() >= 31) {
        return ByteArray();
    }
    const ByteArray content = getValue();
    ByteArray out;
    u32 headerLength = 0;
    // Tag 0 gives a one-octet identifier, which is then overwritten with the context-specific
    // constructed form: tag 2 becomes A2.
    encodeTlv(0, content.length(), content.data(), headerLength, out);
    out.setAt(0, static_cast<u8>(0xA0 + getTag()));
    return out;
}

DerElementList::DerElementList() = default;
DerElementList::~DerElementList() = default;

void DerElementList::clear() {
    items_.clear();
    items_.shrink_to_fit();
}

// Empty input returns false with the list untouched; any other failure leaves the list empty,
// since it is cleared first.
bool DerElementList::parse(const ByteArray& bytes) {
    if (bytes.isEmpty()) {
        return false;
    }
    clear();
    const u8* p = bytes.data();
    const u32 n = bytes.length();

    // Counting pass: the items are then allocated once, at their final number.
    u32 count = 0;
    u32 pos = 0;
    DerElement scratch;
    while (pos < n && DerElement::dump(p + pos, n - pos, scratch)) {
        pos += scratch.getEncodedLength();
        ++count;
    }
    // Bytes that do not form whole elements up to the end fail the parse.
    if (pos != n) {
        return false;
    }
    items_.reserve(count);
    pos = 0;
    for (u32 i = 0; i < count; ++i) {
        DerElement item;
        // This cannot fail: the same bytes passed the counting pass.
        DerElement::dump(p + pos, n - pos, item);
        pos += item.getEncodedLength();
        items_.push_back(item);
    }
    return true;
}

u32 DerElementList::count() const {
    return static_cast<u32>(items_.size());
}

bool DerElementList::getItem(u32 i, DerElement& out) const {
    if (i >= items_.size()) {
        return false;
    }
    // Assigns only the DerElement part, so fields of a derived out, such as a bit string's
    // unused-bits count, keep their old values.
    static_cast<DerElement&>(out) = items_[i];
    return true;
}

void DerElementList::add(const DerElement& element) {
    items_.push_back(DerElement(element));
}
