/*
 * Implements two heap byte buffers: ByteArray, which grows by doubling, and FixedBuffer, whose
 * block is allocated once and never grows. Both get zero-filled blocks from
 * ByteArray::allocateBlock and give them back through releaseBlock, which wipes each block and
 * reports it to an optional observer before freeing it. Each block is one byte larger than its
 * usable room, so a terminator slot follows the content; capacity_ counts the whole block and
 * capacity() reports one less. Operations that may read from their own buffer (append, insert,
 * replace, format) rebase the source, copy it first, or build the result apart, because growth
 * releases the old block.
 */
#include "foundation/bytearray.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr u32 kByteArrayCapacity = 65;  // 64 usable bytes and the terminator
// The largest usable room whose block size (room + 1) still fits a u32.
constexpr std::uint64_t kMaxRoom = 0xFFFFFFFEu;

// Shared by every buffer of both classes; relaxed ordering publishes only the pointer itself, with
// no ordering against other memory.
std::atomic<ByteArray::ReleaseObserver> releaseObserver{nullptr};

// Every block of both buffer classes goes back to the heap through here, wiped first.
void releaseBlock(u8* block, u32 size) {
    // A null block is a no-op, so a destroyed or never-filled buffer can be released without a
    // check by the caller.
    if (block == nullptr) {
        return;
    }
    // explicit_bzero is used instead of memset so that the wipe is not dropped as a dead store
    // before free.
    explicit_bzero(block, size);
    // The observer runs after the wipe, so a test can check that all size bytes are zero.
    if (auto observer = releaseObserver.load(std::memory_order_relaxed)) {
        observer(block, size);
    }
    std::free(block);
}

// Block size for `room` usable bytes; a size that does not fit a u32 is out of memory.
u32 blockFor(std::uint64_t room) {
    // Room 0xFFFFFFFE gives a block of 0xFFFFFFFF, the largest u32. Room 0xFFFFFFFF would wrap the
    // block size to 0, so it throws instead.
    if (room > kMaxRoom) {
        throw std::bad_alloc();
    }
    return static_cast<u32>(room + 1);
}

bool isSpace(u8 c) {
    // Space (32) and the controls tab, newline, vertical tab, form feed and carriage return (9 to
    // 13), matching isspace in the C locale.
    return c == 32 || (c >= 9 && c <= 13);
}

// Value of one hexadecimal digit in either case, or -1 for any other byte, which fromHex treats as
// invalid input.
int hexValue(u8 c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Lowercase digits shared by fromInt, which uses any base up to 16, and by toHex.
const char kDigits[] = "0123456789abcdef";

const u8* bytesOf(const char* s) {
    return reinterpret_cast<const u8*>(s);
}

}  // namespace

// ---- allocation and storage ------------------------------------------------------------------

u8* ByteArray::allocateBlock(u32 n) {
    // calloc zero-fills, which the zero tail depends on. A request for 0 bytes still gets a
    // one-byte block, so a successful call never returns null.
    void* p = std::calloc(n == 0 ? 1 : n, 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return static_cast<u8*>(p);
}

void ByteArray::setReleaseObserver(ReleaseObserver observer) {
    releaseObserver.store(observer, std::memory_order_relaxed);
}

// The old block is wiped and freed before the new one is adopted. length_ is left to the caller,
// which must already have copied whatever it keeps.
void ByteArray::replaceStorage(u8* block, u32 capacity) {
    releaseBlock(storage_, capacity_);
    storage_ = block;
    capacity_ = capacity;
}

// Cuts the content to n bytes; the bytes given up are zeroed so that the tail past the content
// stays all zero, which every append relies on.
void ByteArray::truncate(u32 n) {
    // Does nothing when n is at or past the length, so it never lengthens the content.
    if (n < length_) {
        std::memset(storage_ + n, 0, length_ - n);
        length_ = n;
    }
}

// Makes room for n more bytes by the doubling rule: usable room 2 x (length + n).
bool ByteArray::growFor(u32 n) {
    // The sum is taken in 64 bits so that length plus n cannot wrap. For example, length 40 and n
    // 30 give needed 70 and room 140, a block of 141 bytes.
    std::uint64_t needed = std::uint64_t{length_} + n;
    if (needed > kMaxRoom) {
        return false;
    }
    std::uint64_t room = needed * 2;
    // When doubling would pass the u32 limit, the room falls back to exactly what is needed.
    if (room > kMaxRoom) {
        room = needed;
    }
    return realloc(static_cast<u32>(room));
}

u32 ByteArray::textLength() const {
    // Length of the content as C text. The scan stops at the first zero byte but never reads past
    // length_, even when an attached block has no terminator slot.
    return static_cast<u32>(strnlen(reinterpret_cast<const char*>(storage_), length_));
}

// ---- construction ----------------------------------------------------------------------------

ByteArray::ByteArray() : capacity_(kByteArrayCapacity), storage_(allocateBlock(kByteArrayCapacity)) {}

// blockFor guarantees a terminator slot even when b came from attach with capacity equal to its
// length. The larger of that size and b's block size is kept.
ByteArray::ByteArray(const ByteArray& b)
    : length_(b.length_), capacity_(std::max(b.capacity_, blockFor(b.length_))) {
    // The fresh block is zeroed, so copying only length_ bytes leaves the terminator and the tail
    // zero.
    storage_ = allocateBlock(capacity_);
    std::memcpy(storage_, b.storage_, length_);
}

ByteArray::ByteArray(const u8* p, u32 n) {
    // Null or zero-length input gives the same 64-byte empty buffer as the default constructor.
    if (p == nullptr || n == 0) {
        capacity_ = kByteArrayCapacity;
        storage_ = allocateBlock(capacity_);
        return;
    }
    // Exact fit: n usable bytes plus the terminator, so the first append after construction grows
    // the block.
    capacity_ = blockFor(n);
    storage_ = allocateBlock(capacity_);
    std::memcpy(storage_, p, n);
    length_ = n;
}

ByteArray::ByteArray(const char* s) {
    if (s == nullptr) {
        capacity_ = kByteArrayCapacity;
        storage_ = allocateBlock(capacity_);
        return;
    }
    std::size_t n = std::strlen(s);
    // A text longer than kMaxRoom makes blockFor throw before the length is narrowed to u32.
    capacity_ = blockFor(n);
    storage_ = allocateBlock(capacity_);
    std::memcpy(storage_, s, n);
    length_ = static_cast<u32>(n);
}

ByteArray::ByteArray(u8 fill, u32 n) {
    // n of zero yields the default empty buffer instead of a block of size 1.
    if (n == 0) {
        capacity_ = kByteArrayCapacity;
        storage_ = allocateBlock(capacity_);
        return;
    }
    capacity_ = blockFor(n);
    storage_ = allocateBlock(capacity_);
    std::memset(storage_, fill, n);
    length_ = n;
}

ByteArray::~ByteArray() {
    releaseBlock(storage_, capacity_);
    storage_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

// ---- appending and inserting -----------------------------------------------------------------

bool ByteArray::append(const u8* p, u32 n) {
    // An empty or null source returns false, the same result as a failed growth.
    if (p == nullptr || n == 0) {
        return false;
    }
    // freeRoom counts usable bytes after the content and excludes the terminator slot.
    if (freeRoom() < n) {
        // The source may lie inside our own block, which growth releases.
        bool inside = p >= storage_ && p < storage_ + capacity_;
        // Example: appending this buffer's own bytes from index 2 records offset 2, and after
        // growth the copy reads from storage_ + 2 of the new block.
        std::size_t offset = inside ? static_cast<std::size_t>(p - storage_) : 0;
        if (!growFor(n)) {
            return false;
        }
        if (inside) {
            p = storage_ + offset;
        }
    }
    // memmove is used instead of memcpy because a source inside this buffer may overlap the
    // destination when no growth happened.
    std::memmove(storage_ + length_, p, n);
    length_ += n;
    // The room check left n bytes plus the terminator slot, so this write stays inside the block.
    storage_[length_] = 0;
    return true;
}

bool ByteArray::append(const char* s) {
    if (s == nullptr) {
        return false;
    }
    std::size_t n = std::strlen(s);
    // strlen returns size_t, and a text longer than the largest room is refused rather than
    // narrowed.
    if (n > kMaxRoom) {
        return false;
    }
    return append(bytesOf(s), static_cast<u32>(n));
}

bool ByteArray::append(const ByteArray& b) {
    return append(b.storage_, b.length_);
}

bool ByteArray::append(u8 c) {
    // Fast path when one byte plus the terminator fit. With capacity 65 and length 63, the byte
    // goes to index 63 and the terminator to 64. At length 64 the test fails and append(&c, 1)
    // grows the block.
    if (capacity_ > length_ + 1) {
        storage_[length_++] = c;
        storage_[length_] = 0;
        return true;
    }
    return append(&c, 1);
}

bool ByteArray::insert(u32 pos, u8 c) {
    // Wraps the byte in a one-byte buffer so that the general insert does the bounds checks and
    // the growth.
    return insert(pos, ByteArray(&c, 1));
}

bool ByteArray::insert(u32 pos, const ByteArray& b) {
    if (b.length_ == 0) {
        return false;
    }
    // Into an empty buffer only position 0 is accepted, and it becomes an append.
    if (length_ == 0) {
        return pos == 0 && append(b);
    }
    // pos must name an existing byte. Inserting at pos == length_ is refused, so adding at the end
    // goes through append.
    if (pos >= length_) {
        return false;
    }
    // A self-insert copies first, because growFor would release the bytes being inserted.
    if (&b == this) {
        ByteArray copy(b);
        return insert(pos, copy);
    }
    if (freeRoom() < b.length_ && !growFor(b.length_)) {
        return false;
    }
    // Shifts the tail right by b.length_, then copies b into the gap. Example: inserting "cd" into
    // "abef" at 2 moves "ef" to index 4, writes "cd" at 2 and gives "abcdef".
    std::memmove(storage_ + pos + b.length_, storage_ + pos, length_ - pos);
    std::memcpy(storage_ + pos, b.storage_, b.length_);
    length_ += b.length_;
    storage_[length_] = 0;
    return true;
}

bool ByteArray::insert(u32 pos, const char* s) {
    return insert(pos, ByteArray(s));
}

// ---- element access --------------------------------------------------------------------------

u8 ByteArray::at(u32 i) const {
    if (i >= length_) {
        throw 1;
    }
    return storage_[i];
}

u8 ByteArray::operator[](u32 i) const {
    return at(i);
}

// Writes only within the current content and never extends the length.
bool ByteArray::setAt(u32 i, u8 c) {
    if (i >= length_) {
        return false;
    }
    storage_[i] = c;
    return true;
}

u8* ByteArray::data() const {
    return storage_;
}

u32 ByteArray::length() const {
    return length_;
}

u32 ByteArray::capacity() const {
    // One byte of the block is reserved for the terminator.
    return capacity_ - 1;
}

bool ByteArray::isEmpty() const {
    return length_ == 0;
}

// ---- numbers and hexadecimal text ------------------------------------------------------------

ByteArray& ByteArray::fromInt(int value, u32 base) {
    // Clears first, so an unsupported base leaves the buffer empty, not unchanged.
    clear();
    if (base < 2 || base > 16) {
        return *this;
    }
    // 32 characters hold the longest result, base 2 of a 32-bit value. Digits are filled backwards
    // from the end of the array.
    char digits[32];
    std::size_t i = sizeof digits;
    // The value is reinterpreted as unsigned, so a negative prints as its 32-bit pattern with no
    // sign: -1 in base 16 gives "ffffffff".
    u32 v = static_cast<u32>(value);
    do {
        // Example: 255 in base 16 gives 255 % 16 = 15, written as 'f', then 15 % 16 = 15, another
        // 'f', and v becomes 0, so the result is "ff".
        digits[--i] = kDigits[v % base];
        v /= base;
    } while (v != 0);
    append(bytesOf(digits + i), static_cast<u32>(sizeof digits - i));
    return *this;
}

int ByteArray::toInt() const {
    // The text must end inside the content or right at its terminator; otherwise (after attach)
    // read a terminated copy.
    bool terminated = textLength() < length_ || (capacity_ > length_ && storage_[length_] == 0);
    if (!terminated) {
        return ByteArray(*this).toInt();
    }
    // atoi skips leading whitespace, reads an optional sign and digits, and gives 0 for text that
    // has no number.
    return std::atoi(reinterpret_cast<const char*>(storage_));
}

double ByteArray::toDouble() const {
    // Same terminator test as toInt; a block without one is read through a terminated copy.
    bool terminated = textLength() < length_ || (capacity_ > length_ && storage_[length_] == 0);
    if (!terminated) {
        return ByteArray(*this).toDouble();
    }
    return std::atof(reinterpret_cast<const char*>(storage_));
}

ByteArray& ByteArray::fromDouble(double value, u8 decimals) {
    clear();
    // snprintf with a null buffer only measures the output. For example, 3.14159 with 2 decimals
    // gives n = 4 for "3.14".
    int n = std::snprintf(nullptr, 0, "%.*f", static_cast<int>(decimals), value);
    if (n <= 0) {
        return *this;
    }
    u32 need = static_cast<u32>(n);
    if (freeRoom() < need && !growFor(need)) {
        return *this;
    }
    // The size need + 1 lets snprintf write its terminator into the slot that growFor reserved.
    std::snprintf(reinterpret_cast<char*>(storage_), need + 1, "%.*f", static_cast<int>(decimals), value);
    length_ = need;
    return *this;
}

ByteArray ByteArray::toHex() const {
    ByteArray out;
    if (length_ == 0) {
        return out;
    }
    // Each byte becomes two digits, so the result is twice as long; the size is checked in 64
    // bits.
    std::uint64_t size = std::uint64_t{length_} * 2;
    // out starts with 64 usable bytes, so only inputs longer than 32 bytes reallocate.
    if (size > kMaxRoom || (size > out.capacity() && !out.realloc(static_cast<u32>(size)))) {
        throw std::bad_alloc();
    }
    for (u32 i = 0; i < length_; ++i) {
        // High nibble first: the byte 0x3A gives "3a".
        out.storage_[2 * i] = static_cast<u8>(kDigits[storage_[i] >> 4]);
        out.storage_[2 * i + 1] = static_cast<u8>(kDigits[storage_[i] & 0x0F]);
    }
    out.length_ = static_cast<u32>(size);
    out.storage_[out.length_] = 0;
    return out;
}

ByteArray ByteArray::fromHex() const {
    ByteArray out;
    // An odd length or empty input gives an empty result.
    if (length_ % 2 != 0 || length_ == 0) {
        return out;
    }
    u32 size = length_ / 2;
    if (size > out.capacity()) {
        out.realloc(size);
    }
    for (u32 i = 0; i < size; ++i) {
        int hi = hexValue(storage_[2 * i]);
        int lo = hexValue(storage_[2 * i + 1]);
        // Any byte that is not a hex digit discards the partial output and returns an empty
        // buffer, the same result as empty input.
        if (hi < 0 || lo < 0) {
            return ByteArray();
        }
        // Example: "3a" gives hi 3 and lo 10, which combine to the byte 0x3A.
        out.storage_[i] = static_cast<u8>(hi << 4 | lo);
    }
    out.length_ = size;
    return out;
}

// ---- searches --------------------------------------------------------------------------------

u32 ByteArray::indexOf(u8 c, u32 from) const {
    // A from at or past the end finds nothing, which covers the empty buffer as well.
    if (from >= length_) {
        return npos;
    }
    const void* hit = std::memchr(storage_ + from, c, length_ - from);
    return hit == nullptr ? npos : static_cast<u32>(static_cast<const u8*>(hit) - storage_);
}

u32 ByteArray::indexOf(const ByteArray& b, u32 from) const {
    // The needle must fit between from and the end. The sum is taken in 64 bits so that a large
    // from cannot wrap.
    if (length_ == 0 || b.length_ == 0 || std::uint64_t{from} + b.length_ > length_) {
        return npos;
    }
    const void* hit = memmem(storage_ + from, length_ - from, b.storage_, b.length_);
    return hit == nullptr ? npos : static_cast<u32>(static_cast<const u8*>(hit) - storage_);
}

u32 ByteArray::lastIndexOf(u8 c) const {
    if (length_ == 0) {
        return npos;
    }
    const void* hit = memrchr(storage_, c, length_);
    return hit == nullptr ? npos : static_cast<u32>(static_cast<const u8*>(hit) - storage_);
}

u32 ByteArray::lastIndexOf(const ByteArray& b) const {
    // A text search: both sides end at their first zero byte, and never past their length.
    u32 text = textLength();
    u32 needle = b.textLength();
    // b.length_ is also compared, so a needle longer than this buffer finds nothing even when its
    // text part is short.
    if (text == 0 || needle == 0 || b.length_ > length_ || needle > text) {
        return npos;
    }
    // Scans backwards from the last start where the needle fits. With text 6 and needle 2, i runs
    // from 4 down to 0.
    for (u32 i = text - needle + 1; i-- > 0;) {
        if (std::memcmp(storage_ + i, b.storage_, needle) == 0) {
            return i;
        }
    }
    return npos;
}

u32 ByteArray::countOf(char c) const {
    return count(c);
}

u32 ByteArray::count(char c) const {
    // Counts every byte equal to c over the whole length, zero bytes included.
    return static_cast<u32>(std::count(storage_, storage_ + length_, static_cast<u8>(c)));
}

u32 ByteArray::count(const ByteArray& b) const {
    if (b.length_ == 0 || b.length_ > length_) {
        return 0;
    }
    u32 n = 0;
    // Counts non-overlapping matches: each search resumes after the end of the previous match, so
    // "aa" occurs twice in "aaaa" and once in "aaa".
    for (u32 i = indexOf(b, 0); i != npos; i = indexOf(b, i + b.length_)) {
        ++n;
        // Stops once a match reaches the end, since the next search would start at length_.
        if (std::uint64_t{i} + b.length_ >= length_) {
            break;
        }
    }
    return n;
}

bool ByteArray::startsWith(const ByteArray& b) const {
    // An empty prefix never matches; endsWith follows the same rule.
    return b.length_ != 0 && b.length_ <= length_ && std::memcmp(storage_, b.storage_, b.length_) == 0;
}

bool ByteArray::endsWith(const ByteArray& b) const {
    return b.length_ != 0 && b.length_ <= length_ &&
           std::memcmp(storage_ + length_ - b.length_, b.storage_, b.length_) == 0;
}

// ---- storage management ----------------------------------------------------------------------

bool ByteArray::attach(u8* p, u32 n) {
    // Taking our own block again would release it and keep the dangling pointer.
    if (p == nullptr || n == 0 || p == storage_) {
        return false;
    }
    replaceStorage(p, n);
    length_ = n;
    return true;
}

void ByteArray::clear() {
    // Wipes the whole block, not just the content, and keeps the allocation for reuse.
    explicit_bzero(storage_, capacity_);
    length_ = 0;
}

bool ByteArray::resize(u32 n) {
    // Only grows: a request at or below the current room succeeds with no change.
    if (capacity_ - 1 >= n) {
        return true;
    }
    return realloc(n);
}

bool ByteArray::realloc(u32 n) {
    // n is usable room and the block is n + 1. Shrinking below the length drops the excess: length
    // 10 after realloc(4) keeps 4 bytes.
    if (n == 0 || n > kMaxRoom) {
        return false;
    }
    // The new block is allocated before the old one is released, so a bad_alloc from allocateBlock
    // leaves the buffer as it was.
    u8* block = allocateBlock(n + 1);
    u32 keep = std::min(length_, n);
    std::memcpy(block, storage_, keep);
    replaceStorage(block, n + 1);
    length_ = keep;
    return true;
}

// ---- copies and case mapping -----------------------------------------------------------------

ByteArray ByteArray::toUpper() const {
    // Works on a copy. Only ASCII a to z change; every other byte, UTF-8 included, passes through
    // unchanged.
    ByteArray out(*this);
    for (u32 i = 0; i < out.length_; ++i) {
        if (out.storage_[i] >= 'a' && out.storage_[i] <= 'z') {
            out.storage_[i] = static_cast<u8>(out.storage_[i] - 'a' + 'A');
        }
    }
    return out;
}

ByteArray ByteArray::toLower() const {
    ByteArray out(*this);
    for (u32 i = 0; i < out.length_; ++i) {
        if (out.storage_[i] >= 'A' && out.storage_[i] <= 'Z') {
            out.storage_[i] = static_cast<u8>(out.storage_[i] - 'A' + 'a');
        }
    }
    return out;
}

ByteArray ByteArray::sub(u32 pos, u32 n) const {
    if (pos >= length_) {
        return ByteArray();
    }
    // n == npos takes the rest. Any other n must fit entirely or the result is empty, not clipped:
    // "hello".sub(3, 5) is empty, while sub(3, npos) is "lo".
    if (n == npos) {
        n = length_ - pos;
    }
    if (std::uint64_t{pos} + n > length_) {
        return ByteArray();
    }
    return ByteArray(storage_ + pos, n);
}

ByteArray ByteArray::left(u32 n) const {
    // left follows sub's rule, so an n past the length gives an empty result.
    return sub(0, n);
}

ByteArray ByteArray::right(u32 n) const {
    // An n at or past the length copies the whole buffer.
    if (n >= length_) {
        return ByteArray(*this);
    }
    return ByteArray(storage_ + length_ - n, n);
}

// ---- editing ---------------------------------------------------------------------------------

bool ByteArray::remove(u32 pos, u32 n) {
    if (pos > length_) {
        return false;
    }
    if (pos == length_) {
        return n == npos || length_ == 0;
    }
    // Removing through the end is a truncate. The 64-bit sum keeps pos + n from wrapping.
    if (n == npos || std::uint64_t{pos} + n >= length_) {
        truncate(pos);
        return true;
    }
    // Pulls the tail left over the removed range, then truncate zeroes the stale bytes at the old
    // end. Example: remove(1, 2) on "abcdef" moves "def" to index 1 and zeroes 4..5, giving
    // "adef".
    std::memmove(storage_ + pos, storage_ + pos + n, length_ - pos - n);
    truncate(length_ - n);
    return true;
}

// Works on a raw block of blockLength bytes. When the replacement is longer, the caller must
// provide room for the grown length plus a terminator.
bool ByteArray::replaceInStr_(u8* block,
                              u32 blockLength,
                              u32 pos,
                              u32 n,
                              const u8* replacement,
                              u32 replacementLength) {
    if (block == nullptr || std::uint64_t{pos} + n > blockLength) {
        return false;
    }
    if (replacement == nullptr) {
        replacementLength = 0;
    }
    // Example: block "abcdef", pos 1, n 2 and replacement "X" give tail 3 and newLength 5. "def"
    // moves to index 2, X is written at 1 and byte 5 is zeroed, giving "aXdef".
    u32 tail = blockLength - pos - n;
    u32 newLength = blockLength - n + replacementLength;
    std::memmove(block + pos + replacementLength, block + pos + n, tail);
    if (replacementLength != 0) {
        // memmove is used because the replacement may lie inside the block.
        std::memmove(block + pos, replacement, replacementLength);
    }
    if (newLength < blockLength) {
        // Zero everything given up, not just the new terminator: the block may hold secrets.
        std::memset(block + newLength, 0, blockLength - newLength);
    } else if (newLength > blockLength) {
        block[newLength] = 0;
    }
    return true;
}

ByteArray& ByteArray::replace(u32 pos, u32 n, const ByteArray& b) {
    // An n of zero, or a range past the end, leaves the buffer unchanged, so this overload cannot
    // insert.
    if (n == 0 || std::uint64_t{pos} + n > length_) {
        return *this;
    }
    if (&b == this) {
        ByteArray copy(b);
        return replace(pos, n, copy);
    }
    std::uint64_t newLength = std::uint64_t{length_} - n + b.length_;
    // Grows only when the result is longer. resize takes usable room, so the terminator slot is
    // kept.
    if (newLength > length_ && (newLength > kMaxRoom || !resize(static_cast<u32>(newLength)))) {
        return *this;
    }
    // The range was checked above, so the result here is not examined.
    replaceInStr_(storage_, length_, pos, n, b.storage_, b.length_);
    length_ = static_cast<u32>(newLength);
    return *this;
}

ByteArray& ByteArray::replace(const ByteArray& from, const ByteArray& to) {
    if (from.length_ == 0) {
        return *this;
    }
    // Copies are taken when either argument is this buffer, so the pattern and the replacement
    // stay fixed while this buffer is rewritten.
    if (&from == this || &to == this) {
        ByteArray f(from);
        ByteArray t(to);
        return replace(f, t);
    }
    u32 occurrences = count(from);
    if (occurrences == 0) {
        return *this;
    }
    // Signed 64-bit, because a shorter replacement makes the change negative. Length 10 with two
    // matches of 3 replaced by 1 gives 10 + 2 × (1 − 3) = 6.
    std::int64_t newLength =
        std::int64_t{length_} + std::int64_t{occurrences} * (std::int64_t{to.length_} - from.length_);
    if (newLength > static_cast<std::int64_t>(kMaxRoom)) {
        return *this;
    }
    // Built in a scratch buffer of the exact size, which wipes itself when it goes.
    ByteArray result;
    // result is sized once up front, so the appends below do not regrow it.
    if (newLength > result.capacity()) {
        result.realloc(static_cast<u32>(newLength));
    }
    u32 done = 0;
    // done marks the first byte not yet copied. Each pass copies the gap before the match, then
    // the replacement, and resumes after the match; this gives the same non-overlapping matches
    // that count found.
    for (u32 i = indexOf(from, 0); i != npos; i = indexOf(from, done)) {
        result.append(storage_ + done, i - done);
        result.append(to);
        done = i + from.length_;
        if (done >= length_) {
            break;
        }
    }
    // Copies whatever follows the last match, possibly nothing.
    result.append(storage_ + done, length_ - done);
    *this = result;
    return *this;
}

ByteArray& ByteArray::reverse() {
    // Reverses bytes, not characters, so a multibyte UTF-8 sequence comes out in reverse byte
    // order.
    std::reverse(storage_, storage_ + length_);
    return *this;
}

ByteArray& ByteArray::trim() {
    u32 start = 0;
    // Finds the first and last non-space bytes and shifts the kept range to the front, and
    // truncate zeroes the rest. A buffer of only spaces ends up empty.
    while (start < length_ && isSpace(storage_[start])) {
        ++start;
    }
    u32 end = length_;
    while (end > start && isSpace(storage_[end - 1])) {
        --end;
    }
    if (start > 0) {
        std::memmove(storage_, storage_ + start, end - start);
    }
    truncate(end - start);
    return *this;
}

ByteArray& ByteArray::trimLeft() {
    if (length_ == 0) {
        return *this;
    }
    u32 start = 0;
    while (start < length_ - 1 && isSpace(storage_[start])) {
        ++start;
    }
    if (start > 0) {
        // Shifts the content left over the leading whitespace, then truncate zeroes the bytes that
        // were freed at the end.
        std::memmove(storage_, storage_ + start, length_ - start);
        truncate(length_ - start);
    }
    return *this;
}

ByteArray& ByteArray::trimRight() {
    u32 end = length_;
    // Truncate zeroes the dropped whitespace, keeping the tail zero.
    while (end > 0 && isSpace(storage_[end - 1])) {
        --end;
    }
    truncate(end);
    return *this;
}

void ByteArray::print() const {}

// ---- formatting ------------------------------------------------------------------------------

ByteArray& ByteArray::format(const char* fmt, ...) {
    // Collects the variadic arguments and hands them to format_, which replaces the whole content.
    va_list args;
    va_start(args, fmt);
    format_(fmt, args);
    va_end(args);
    return *this;
}

ByteArray& ByteArray::format_(const char* fmt, va_list args) {
    // Built apart and assigned at the end: an argument may point into this buffer.
    ByteArray out;
    // emit measures the output with a null snprintf, grows out by the doubling rule, then prints
    // straight into out's tail. A conversion that fails or produces nothing adds nothing.
    auto emit = [&out](const char* spec, auto value) {
        int n = std::snprintf(nullptr, 0, spec, value);
        if (n <= 0) {
            return;
        }
        u32 need = static_cast<u32>(n);
        if (out.freeRoom() < need && !out.growFor(need)) {
            return;
        }
        std::snprintf(reinterpret_cast<char*>(out.storage_ + out.length_), need + 1, spec, value);
        out.length_ += need;
    };
    // Reads decimal digits and clamps at INT_MAX, setting overflow so that the conversion is
    // skipped. Its argument is still consumed.
    auto number = [](const char*& p, bool& overflow) {
        std::uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<std::uint64_t>(*p - '0');
            if (v > INT_MAX) {
                overflow = true;
                v = INT_MAX;
            }
            ++p;
        }
        return static_cast<int>(v);
    };

    // A null format is taken as the empty text, which gives an empty result.
    const char* p = fmt == nullptr ? "" : fmt;
    while (*p != '\0') {
        if (*p != '%') {
            // A literal run up to the next '%' is copied in a single append.
            const char* run = p;
            while (*p != '\0' && *p != '%') {
                ++p;
            }
            out.append(bytesOf(run), static_cast<u32>(p - run));
            continue;
        }
        const char* start = p++;
        // A lone '%' at the end of the format is emitted as written.
        if (*p == '\0') {
            out.append(u8{'%'});
            break;
        }
        if (*p == '%') {
            out.append(u8{'%'});
            ++p;
            continue;
        }
        // 0 is the only flag recognised. "%-5d" reaches the not-a-conversion path: "%" is copied,
        // "-5d" is then copied as text, and no argument is consumed.
        bool zeroFill = false;
        while (*p == '0') {
            zeroFill = true;
            ++p;
        }
        bool overflow = false;
        bool hasWidth = *p >= '0' && *p <= '9';
        int width = number(p, overflow);
        bool hasPrecision = *p == '.';
        int precision = 0;
        if (hasPrecision) {
            ++p;
            precision = number(p, overflow);
        }
        // Only a single l is taken; in "%lld" the second l is not a conversion letter.
        bool isLong = *p == 'l';
        if (isLong) {
            ++p;
        }
        char conversion = *p;
        if (conversion == '\0' || std::strchr("cdfiopsuxX", conversion) == nullptr) {
            // Not a conversion: the sequence stands as written, and the letter is read afresh.
            out.append(bytesOf(start), static_cast<u32>(p - start));
            continue;
        }
        ++p;

        // Rebuild a well-formed printf conversion; flags that printf leaves undefined for
        // c, s and p are dropped.
        bool textual = conversion == 'c' || conversion == 's' || conversion == 'p';
        char spec[64];
        // Example: "%05.2lf" is rebuilt as "%05.2f", with the zero flag kept, width 5, precision 2
        // and the l dropped for f.
        int used = std::snprintf(spec, sizeof spec, "%%%s", zeroFill && !textual ? "0" : "");
        if (hasWidth) {
            used += std::snprintf(spec + used, sizeof spec - used, "%d", width);
        }
        if (hasPrecision && conversion != 'c' && conversion != 'p') {
            used += std::snprintf(spec + used, sizeof spec - used, ".%d", precision);
        }
        bool longArg = isLong && !textual && conversion != 'f';
        std::snprintf(spec + used, sizeof spec - used, "%s%c", longArg ? "l" : "", conversion);

        // Every case pulls its argument from args even when overflow is set, so later conversions
        // stay matched to their arguments.
        switch (conversion) {
            case 'c': {
                int v = va_arg(args, int);
                if (!overflow) {
                    emit(spec, v);
                }
                break;
            }
            case 'd':
            case 'i':
                if (longArg) {
                    long v = va_arg(args, long);
                    if (!overflow) {
                        emit(spec, v);
                    }
                } else {
                    int v = va_arg(args, int);
                    if (!overflow) {
                        emit(spec, v);
                    }
                }
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (longArg) {
                    unsigned long v = va_arg(args, unsigned long);
                    if (!overflow) {
                        emit(spec, v);
                    }
                } else {
                    unsigned v = va_arg(args, unsigned);
                    if (!overflow) {
                        emit(spec, v);
                    }
                }
                break;
            case 'f': {
                double v = va_arg(args, double);
                if (!overflow) {
                    emit(spec, v);
                }
                break;
            }
            case 'p': {
                void* v = va_arg(args, void*);
                if (!overflow) {
                    emit(spec, v);
                }
                break;
            }
            case 's': {
                const char* v = va_arg(args, const char*);
                if (!overflow) {
                    // A null string prints "(null)" rather than being passed to snprintf.
                    emit(spec, v == nullptr ? "(null)" : v);
                }
                break;
            }
        }
    }
    *this = out;
    return *this;
}

// ---- operators -------------------------------------------------------------------------------

ByteArray& ByteArray::operator=(const ByteArray& b) {
    if (this == &b) {
        return *this;
    }
    // Reallocates only when b's content plus its terminator would not fit in the current block.
    if (capacity_ <= b.length_) {
        // b may come from attach, without room for its terminator.
        u32 size = std::max(b.capacity_, blockFor(b.length_));
        replaceStorage(allocateBlock(size), size);
    }
    // The whole block is wiped before the copy, so old bytes past the new length are zero.
    explicit_bzero(storage_, capacity_);
    std::memcpy(storage_, b.storage_, b.length_);
    length_ = b.length_;
    return *this;
}

ByteArray& ByteArray::operator=(const char* s) {
    clear();
    // A null s leaves the buffer empty, since append refuses it after the clear.
    append(s);
    return *this;
}

ByteArray& ByteArray::operator=(const FixedBuffer& f) {
    // Goes through a temporary ByteArray built by toByteArray.
    return *this = f.toByteArray();
}

ByteArray ByteArray::operator+(const ByteArray& b) const {
    ByteArray out(*this);
    out.append(b);
    return out;
}

ByteArray ByteArray::operator+(const char* s) const {
    ByteArray out(*this);
    out.append(s);
    return out;
}

ByteArray operator+(const char* s, const ByteArray& b) {
    ByteArray out(s);
    out.append(b);
    return out;
}

ByteArray& ByteArray::operator+=(const ByteArray& b) {
    append(b);
    return *this;
}

ByteArray& ByteArray::operator+=(const char* s) {
    append(s);
    return *this;
}

bool ByteArray::operator==(const ByteArray& b) const {
    // Two empty buffers are equal whatever their blocks hold.
    if (this == &b || (length_ == 0 && b.length_ == 0)) {
        return true;
    }
    return length_ == b.length_ && std::memcmp(storage_, b.storage_, length_) == 0;
}

bool ByteArray::operator!=(const ByteArray& b) const {
    return !(*this == b);
}

bool ByteArray::operator==(const char* s) const {
    // A null text is taken as the empty text, as everywhere else in this class.
    std::size_t n = s == nullptr ? 0 : std::strlen(s);
    return n == length_ && (n == 0 || std::memcmp(storage_, s, n) == 0);
}

bool ByteArray::operator!=(const char* s) const {
    return !(*this == s);
}

bool ByteArray::operator<(const ByteArray& b) const {
    // strcmp order of the two texts, without reading past either length.
    u32 n = textLength();
    u32 m = b.textLength();
    int c = std::memcmp(storage_, b.storage_, std::min(n, m));
    // When the shorter text is a prefix of the other, the shorter sorts first: "ab" < "abc".
    return c != 0 ? c < 0 : n < m;
}

// ---- FixedBuffer -----------------------------------------------------------------------------

FixedBuffer::FixedBuffer() : FixedBuffer(0) {}

// n is usable room. An n of 0 makes kDefaultCapacity the whole block, which leaves 5119 usable
// bytes.
FixedBuffer::FixedBuffer(u32 n)
    : capacity_(n == 0 ? kDefaultCapacity : blockFor(n)), storage_(ByteArray::allocateBlock(capacity_)) {}

FixedBuffer::FixedBuffer(const FixedBuffer& f)
    : length_(f.length_), capacity_(f.capacity_), storage_(ByteArray::allocateBlock(f.capacity_)) {
    // The copy gets a fresh zeroed block of the same size, so only the content needs copying.
    std::memcpy(storage_, f.storage_, length_);
}

FixedBuffer::~FixedBuffer() {
    releaseBlock(storage_, capacity_);
    storage_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

bool FixedBuffer::append(const u8* p, u32 n) {
    // All or nothing: an append that would not leave room for the terminator is refused, never cut
    // short.
    if (p == nullptr || n == 0 || capacity_ - 1 - length_ < n) {
        return false;
    }
    std::memmove(storage_ + length_, p, n);
    length_ += n;
    // Zeroes everything from the new end to the end of the block.
    std::memset(storage_ + length_, 0, capacity_ - length_);
    return true;
}

bool FixedBuffer::append(const ByteArray& b) {
    return append(b.data(), b.length());
}

u8* FixedBuffer::data() const {
    return storage_;
}

u32 FixedBuffer::length() const {
    return length_;
}

u32 FixedBuffer::capacity() const {
    return capacity_ - 1;
}

void FixedBuffer::clear() {
    explicit_bzero(storage_, capacity_);
    length_ = 0;
}

bool FixedBuffer::isEmpty() const {
    return length_ == 0;
}

FixedBuffer& FixedBuffer::operator=(const FixedBuffer& f) {
    // Refuses rather than grows: when f's content exceeds this room, the content is left
    // unchanged. A larger-capacity source is accepted if its content fits.
    if (this == &f || capacity_ - 1 < f.length_) {
        return *this;
    }
    explicit_bzero(storage_, capacity_);
    std::memcpy(storage_, f.storage_, f.length_);
    length_ = f.length_;
    return *this;
}

FixedBuffer& FixedBuffer::operator=(const ByteArray& b) {
    // The same rule as above: content larger than this buffer's room is refused, and the old
    // content stays.
    if (capacity_ - 1 < b.length()) {
        return *this;
    }
    clear();
    append(b);
    return *this;
}

u8 FixedBuffer::operator[](u32 i) const {
    // Out-of-range indexing throws an int of value 1, as ByteArray::at does.
    if (i >= length_) {
        throw 1;
    }
    return storage_[i];
}

ByteArray FixedBuffer::toByteArray() const {
    ByteArray out;
    // An empty buffer yields the default 64-byte ByteArray, since append refuses zero bytes.
    // Longer content grows the result by doubling.
    out.append(storage_, length_);
    return out;
}
