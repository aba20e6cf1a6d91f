// DER object model under the certificate classes: one tag-length-value element, typed
// elements for the universal types the certificates need, and the list of elements that
// make up a SEQUENCE or SET. Reading is lenient (class bits dropped, non-minimal lengths
// accepted) and never throws: every decoding failure is a false result.
#pragma once

#include <vector>

#include "foundation/bytearray.h"

// Writes the TLV of `tag` and the first `length` bytes of `content` into `out` (replacing
// what it held) and the number of identifier and length octets into `headerLength`.
void encodeTlv(u32 tag, u32 length, const u8* content, u32& headerLength, ByteArray& out);

class DerElement {
  public:
    DerElement();
    explicit DerElement(u32 tag);
    DerElement(const DerElement& other);
    DerElement& operator=(const DerElement& other);
    virtual ~DerElement();

    // Re-encodes the element from the tag number held now: set the tag before the value.
    virtual void setValue(const ByteArray& content);
    virtual bool appendValue(const ByteArray& more);
    virtual u32 getTag() const;
    virtual bool setTag(u32 tag);
    virtual u32 getLength() const;
    virtual ByteArray getValue() const;
    virtual u32 getEncodedLength() const;
    virtual ByteArray getEncoded() const;
    virtual void print() const;

    void copyOut(u8* p, u32 n) const;
    static bool isConstructedTag(u32 tag);
    static u32 encodedSize(u32 tag, u32 length);

    // Reads the first TLV of `in` into `out`; bytes after it are ignored. `out` is left
    // untouched on false.
    static bool dump(const ByteArray& in, DerElement& out);
    // The same on raw bytes, for readers that walk a buffer without copying it.
    static bool dump(const u8* in, u32 n, DerElement& out);
    bool parse(const ByteArray& in);

  private:
    u32 tag_ = 0;
    u32 length_ = 0;
    u32 headerLength_ = 0;
    ByteArray encoding_;
    u32 constructed_ = 0;
};

class DerTypedElement : public DerElement {
  public:
    explicit DerTypedElement(u32 tag);

    using DerElement::parse;
    // Takes over the source's tag number, lengths and encoding; false when the source holds
    // no TLV or (in the subclasses) its tag is not the expected one.
    virtual bool parse(const DerElement& src);
    virtual ByteArray make() const;
};

class DerInteger : public DerTypedElement {
  public:
    DerInteger();

    // A first byte with its top bit set gets a 0x00 sign octet in front.
    void setValue(const ByteArray& bytes) override;
    void setValue(u32 v);
    static u32 byteCount(u32 v);

    using DerTypedElement::parse;
    bool parse(const DerElement& src) override;
};

class DerBitString : public DerTypedElement {
  public:
    DerBitString();

    bool setUnusedBits(u8 n);
    u8 unusedBits() const;

    using DerTypedElement::parse;
    // The content keeps the unused-bits octet as its first byte.
    bool parse(const DerElement& src) override;
    ByteArray make() const override;

  private:
    u8 unusedBits_ = 0;
};

class DerObjectId : public DerTypedElement {
  public:
    DerObjectId();

    using DerTypedElement::parse;
    bool parse(const DerElement& src) override;
};

class DerOctetString : public DerTypedElement {
  public:
    DerOctetString();

    using DerTypedElement::parse;
    bool parse(const DerElement& src) override;
    using DerTypedElement::make;
    // Takes `content` as this element's value and returns the OCTET STRING TLV; an empty
    // argument gives an empty result and leaves the element as it was.
    virtual ByteArray make(const ByteArray& content);
};

enum ContextTag : u32 {
    kContext0 = 0,
    kContext1 = 1,
    kContext2 = 2,
    kContext3 = 3,
};

class DerExplicitTag : public DerTypedElement {
  public:
    explicit DerExplicitTag(ContextTag n = kContext0);

    using DerTypedElement::parse;
    // Accepts tag numbers 0 to 3; the tag number read becomes the context number.
    bool parse(const DerElement& src) override;
    // The content wrapped in a context-specific constructed identifier (0xA0 + number).
    ByteArray make() const override;
};

// The elements of a SEQUENCE or SET content, as independent copies. Nesting is read by the
// caller, which parses an item's content as another list.
class DerElementList {
  public:
    DerElementList();
    ~DerElementList();

    void clear();
    // False for empty bytes or bytes that are not exactly a run of complete TLVs; the list is
    // then empty (or, for empty bytes, unchanged).
    bool parse(const ByteArray& bytes);
    u32 count() const;
    // `out` keeps its own class and receives the item's tag, lengths and encoding.
    bool getItem(u32 i, DerElement& out) const;
    void add(const DerElement& element);

  private:
    std::vector<DerElement> items_;
};
