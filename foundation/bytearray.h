// Growable and fixed-capacity byte buffers. Both wipe their storage before it goes back
// to the heap: they carry PINs, keys and session material.
#pragma once

#include <cstdarg>
#include <cstdint>

using u8 = std::uint8_t;
using u32 = std::uint32_t;

class FixedBuffer;

// The system's growable byte string. An index at or beyond the length given to `at` or
// `operator[]` throws an int of value 1.
class ByteArray {
  public:
    // As a count: everything to the end. As a returned position: nothing found.
    static constexpr u32 npos = 0xFFFFFFFFu;

    ByteArray();
    ByteArray(const ByteArray& b);
    ByteArray(const u8* p, u32 n);
    ByteArray(const char* s);  // NOLINT: implicit on purpose, texts stand in for buffers
    ByteArray(u8 fill, u32 n);

    virtual ~ByteArray();

    virtual bool append(const u8* p, u32 n);
    virtual bool append(const char* s);
    virtual bool append(const ByteArray& b);
    virtual bool append(u8 c);
    virtual bool insert(u32 pos, u8 c);
    virtual bool insert(u32 pos, const ByteArray& b);
    virtual u8 at(u32 i) const;
    virtual bool setAt(u32 i, u8 c);
    virtual ByteArray& fromInt(int value, u32 base);
    virtual int toInt() const;
    virtual ByteArray& fromDouble(double value, u8 decimals);
    virtual double toDouble() const;
    virtual ByteArray toHex() const;
    virtual ByteArray fromHex() const;
    virtual u32 indexOf(u8 c, u32 from = 0) const;
    virtual u32 indexOf(const ByteArray& b, u32 from = 0) const;
    virtual u32 lastIndexOf(u8 c) const;
    virtual u32 lastIndexOf(const ByteArray& b) const;
    // Takes ownership of p, a block of n bytes from allocateBlock().
    virtual bool attach(u8* p, u32 n);
    virtual void clear();
    virtual bool resize(u32 n);
    virtual ByteArray toUpper() const;
    virtual ByteArray toLower() const;
    virtual bool isEmpty() const;
    virtual bool remove(u32 pos, u32 n);
    virtual ByteArray& replace(u32 pos, u32 n, const ByteArray& b);
    virtual ByteArray& replace(const ByteArray& from, const ByteArray& to);
    virtual ByteArray sub(u32 pos, u32 n) const;
    virtual ByteArray left(u32 n) const;
    virtual ByteArray right(u32 n) const;
    virtual bool startsWith(const ByteArray& b) const;
    virtual bool endsWith(const ByteArray& b) const;
    virtual ByteArray& reverse();
    virtual u32 capacity() const;
    virtual u32 countOf(char c) const;
    virtual u32 count(char c) const;
    virtual u32 count(const ByteArray& b) const;
    virtual u8* data() const;
    virtual u32 length() const;
    virtual ByteArray& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual ByteArray& trim();
    virtual ByteArray& trimLeft();
    virtual ByteArray& trimRight();
    virtual void print() const;
    virtual bool realloc(u32 n);

    ByteArray& operator=(const ByteArray& b);
    ByteArray& operator=(const char* s);
    ByteArray& operator=(const FixedBuffer& f);
    ByteArray operator+(const ByteArray& b) const;
    ByteArray operator+(const char* s) const;
    ByteArray& operator+=(const ByteArray& b);
    ByteArray& operator+=(const char* s);
    bool operator==(const ByteArray& b) const;
    bool operator!=(const ByteArray& b) const;
    bool operator==(const char* s) const;
    bool operator!=(const char* s) const;
    bool operator<(const ByteArray& b) const;
    u8 operator[](u32 i) const;
    bool insert(u32 pos, const char* s);

    ByteArray& format_(const char* fmt, va_list args);
    static bool replaceInStr_(u8* block,
                              u32 blockLength,
                              u32 pos,
                              u32 n,
                              const u8* replacement,
                              u32 replacementLength);

    // The allocator behind every buffer's storage; blocks handed to attach() come from here.
    // The block is zero-filled.
    static u8* allocateBlock(u32 n);

    // Test hook: when set, called with every block of either buffer class just before it goes
    // back to the heap (after it has been wiped). Null by default.
    using ReleaseObserver = void (*)(const u8* block, u32 size);
    static void setReleaseObserver(ReleaseObserver observer);

  private:
    u32 freeRoom() const { return capacity_ > length_ ? capacity_ - 1 - length_ : 0; }
    bool growFor(u32 n);
    void replaceStorage(u8* block, u32 capacity);
    void truncate(u32 n);
    u32 textLength() const;

    u32 length_ = 0;
    u32 capacity_ = 0;
    u8* storage_ = nullptr;
};

ByteArray operator+(const char* s, const ByteArray& b);

// A byte buffer whose storage is allocated once and never grows: a digest or key written
// into it is never copied into a second heap block.
class FixedBuffer {
  public:
    static constexpr u32 kDefaultCapacity = 5120;

    FixedBuffer();
    explicit FixedBuffer(u32 n);
    FixedBuffer(const FixedBuffer& f);
    virtual ~FixedBuffer();

    virtual bool append(const u8* p, u32 n);
    virtual bool append(const ByteArray& b);
    virtual u8* data() const;
    virtual u32 length() const;
    virtual u32 capacity() const;

    void clear();
    bool isEmpty() const;
    FixedBuffer& operator=(const FixedBuffer& f);
    FixedBuffer& operator=(const ByteArray& b);
    u8 operator[](u32 i) const;
    ByteArray toByteArray() const;

  private:
    u32 length_ = 0;
    u32 capacity_ = 0;
    u8* storage_ = nullptr;
};
