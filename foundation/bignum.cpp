#include "foundation/bignum.h"

#include <string.h>

#include <cstddef>
#include <vector>

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Zeroed scratch words for one call, wiped before they go back to the heap: the private-key
// operation passes primes and exponents through here.
template <typename T>
class Scratch {
  public:
    explicit Scratch(std::size_t n) : words_(n == 0 ? 1 : n, T{0}) {}
    ~Scratch() { explicit_bzero(words_.data(), words_.size() * sizeof(T)); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* data() { return words_.data(); }
    T& operator[](std::size_t i) { return words_[i]; }

  private:
    std::vector<T> words_;
};

// Montgomery arithmetic on 64-bit limbs for an odd modulus of k limbs, R = 2^(64k). Products
// are formed first and reduced separately, so squaring can skip the repeated cross terms.
class Montgomery {
  public:
    Montgomery(const u64* modulus, std::size_t k) : n_(modulus), k_(k), wide_(2 * k) {
        // Newton's iteration for the inverse of n[0] modulo 2^64: each step doubles the
        // number of correct low bits, starting from the 3 that n[0] itself gives.
        u64 x = modulus[0];
        for (int i = 0; i < 5; ++i) {
            x *= 2 - modulus[0] * x;
        }
        n0_ = 0 - x;
    }

    // r = a * b * R^-1 mod n; r may be a or b.
    void mul(u64* r, const u64* a, const u64* b) {
        u64* t = wide_.data();
        for (std::size_t i = 0; i < 2 * k_; ++i) {
            t[i] = 0;
        }
        for (std::size_t i = 0; i < k_; ++i) {
            u64 carry = 0;
            const u64 ai = a[i];
            for (std::size_t j = 0; j < k_; ++j) {
                u128 p = static_cast<u128>(ai) * b[j] + t[i + j] + carry;
                t[i + j] = static_cast<u64>(p);
                carry = static_cast<u64>(p >> 64);
            }
            t[i + k_] = carry;
        }
        reduce(r);
    }

    // r = a * a * R^-1 mod n; r may be a.
    void sqr(u64* r, const u64* a) {
        u64* t = wide_.data();
        for (std::size_t i = 0; i < 2 * k_; ++i) {
            t[i] = 0;
        }
        // Cross products a[i] * a[j] for i < j, then doubled, then the squares added.
        for (std::size_t i = 0; i + 1 < k_; ++i) {
            u64 carry = 0;
            const u64 ai = a[i];
            for (std::size_t j = i + 1; j < k_; ++j) {
                u128 p = static_cast<u128>(ai) * a[j] + t[i + j] + carry;
                t[i + j] = static_cast<u64>(p);
                carry = static_cast<u64>(p >> 64);
            }
            t[i + k_] = carry;
        }
        u64 top = 0;
        for (std::size_t i = 0; i < 2 * k_; ++i) {
            const u64 w = t[i];
            t[i] = (w << 1) | top;
            top = w >> 63;
        }
        u64 carry = 0;
        for (std::size_t i = 0; i < k_; ++i) {
            u128 p = static_cast<u128>(a[i]) * a[i];
            u128 lo = static_cast<u128>(t[2 * i]) + static_cast<u64>(p) + carry;
            t[2 * i] = static_cast<u64>(lo);
            u128 hi = static_cast<u128>(t[2 * i + 1]) + static_cast<u64>(p >> 64) + (lo >> 64);
            t[2 * i + 1] = static_cast<u64>(hi);
            carry = static_cast<u64>(hi >> 64);
        }
        reduce(r);
    }

    // r = t * R^-1 mod n for the 2k-limb t held in the wide scratch (t below n * R).
    void reduce(u64* r) {
        u64* t = wide_.data();
        // Each row clears t[i] and pushes its carry into t[i + k]; the bit that overflows
        // t[i + k] moves along in `top` rather than rippling through the words above.
        u64 top = 0;
        for (std::size_t i = 0; i < k_; ++i) {
            const u64 m = t[i] * n0_;
            u64 carry = 0;
            for (std::size_t j = 0; j < k_; ++j) {
                u128 p = static_cast<u128>(m) * n_[j] + t[i + j] + carry;
                t[i + j] = static_cast<u64>(p);
                carry = static_cast<u64>(p >> 64);
            }
            u128 s = static_cast<u128>(t[i + k_]) + carry + top;
            t[i + k_] = static_cast<u64>(s);
            top = static_cast<u64>(s >> 64);
        }
        // The value top:t[k..2k-1] is below 2n; subtract n once when it is not below n,
        // choosing the result by mask so that the choice does not branch on the data.
        const u64* hi = t + k_;
        u64 borrow = 0;
        for (std::size_t j = 0; j < k_; ++j) {
            u128 d = static_cast<u128>(hi[j]) - n_[j] - borrow;
            r[j] = static_cast<u64>(d);
            borrow = static_cast<u64>(d >> 64) & 1;
        }
        const u64 keep = 0 - static_cast<u64>((top == 0) & (borrow == 1));
        for (std::size_t j = 0; j < k_; ++j) {
            r[j] = (hi[j] & keep) | (r[j] & ~keep);
        }
    }

    std::size_t limbs() const { return k_; }

  private:
    const u64* n_;
    std::size_t k_;
    u64 n0_ = 0;
    Scratch<u64> wide_;
};

bool ExponentBit(const u32* c, std::size_t i) {
    return ((c[i / 32] >> (i % 32)) & 1u) != 0;
}

}  // namespace

void BigNum::SetZero(u32* a, u16 n) {
    for (u16 i = 0; i < n; ++i) {
        a[i] = 0;
    }
}

int BigNum::IsZero(const u32* a, u16 n) {
    for (u16 i = 0; i < n; ++i) {
        if (a[i] != 0) {
            return 0;
        }
    }
    return 1;
}

u16 BigNum::WordBits(u32 w) {
    return w == 0 ? 0 : static_cast<u16>(32 - __builtin_clz(w));
}

u16 BigNum::Digits(const u32* a, u16 n) {
    while (n > 0 && a[n - 1] == 0) {
        --n;
    }
    return n;
}

void BigNum::Copy(u32* a, const u32* b, u16 n) {
    if (n > 0 && a != b) {
        memmove(a, b, n * sizeof(u32));
    }
}

u32 BigNum::Add(u32* a, const u32* b, const u32* c, u16 n) {
    u64 carry = 0;
    for (u16 i = 0; i < n; ++i) {
        u64 s = static_cast<u64>(b[i]) + c[i] + carry;
        a[i] = static_cast<u32>(s);
        carry = s >> 32;
    }
    return static_cast<u32>(carry);
}

u32 BigNum::Sub(u32* a, const u32* b, const u32* c, u16 n) {
    u32 borrow = 0;
    for (u16 i = 0; i < n; ++i) {
        u64 d = static_cast<u64>(b[i]) - c[i] - borrow;
        a[i] = static_cast<u32>(d);
        borrow = static_cast<u32>(d >> 63);
    }
    return borrow;
}

void BigNum::INC(u32* a, u16 n) {
    for (u16 i = 0; i < n; ++i) {
        if (++a[i] != 0) {
            return;
        }
    }
}

void BigNum::DEC(u32* a, u16 n) {
    for (u16 i = 0; i < n; ++i) {
        if (a[i]-- != 0) {
            return;
        }
    }
}

int BigNum::Compare(const u32* a, const u32* b, u16 n) {
    while (n > 0) {
        --n;
        if (a[n] != b[n]) {
            return a[n] > b[n] ? 1 : -1;
        }
    }
    return 0;
}

u32 BigNum::ShiftLeft(u32* a, const u32* b, u16 s, u16 n) {
    if (s > 31) {
        return 0;
    }
    if (s == 0) {
        Copy(a, b, n);
        return 0;
    }
    u32 carry = 0;
    for (u16 i = 0; i < n; ++i) {
        const u32 w = b[i];
        a[i] = (w << s) | carry;
        carry = w >> (32 - s);
    }
    return carry;
}

u32 BigNum::ShiftRight(u32* a, const u32* b, u16 s, u16 n) {
    if (s > 31) {
        return 0;
    }
    if (s == 0) {
        Copy(a, b, n);
        return 0;
    }
    u32 carry = 0;
    for (u16 i = n; i > 0; --i) {
        const u32 w = b[i - 1];
        a[i - 1] = (w >> s) | carry;
        carry = w << (32 - s);
    }
    return carry;
}

void BigNum::Xor(u32* a, const u32* b, u16 n) {
    for (u16 i = 0; i < n; ++i) {
        a[i] ^= b[i];
    }
}

void BigNum::Mul(u32* a, u32 b, u32 c) {
    const u64 p = static_cast<u64>(b) * c;
    a[0] = static_cast<u32>(p);
    a[1] = static_cast<u32>(p >> 32);
}

u32 BigNum::AddMulWord(u32* a, const u32* b, u32 w, const u32* c, u16 n) {
    if (w == 0 || n == 0) {
        return 0;
    }
    u64 carry = 0;
    for (u16 i = 0; i < n; ++i) {
        const u64 t = static_cast<u64>(w) * c[i] + b[i] + carry;
        a[i] = static_cast<u32>(t);
        carry = t >> 32;
    }
    return static_cast<u32>(carry);
}

u32 BigNum::SubMulWord(u32* a, const u32* b, u32 w, const u32* c, u16 n) {
    if (w == 0 || n == 0) {
        return 0;
    }
    u32 borrow = 0;
    for (u16 i = 0; i < n; ++i) {
        const u64 p = static_cast<u64>(w) * c[i] + borrow;
        const u32 lo = static_cast<u32>(p);
        const u32 bi = b[i];
        a[i] = bi - lo;
        borrow = static_cast<u32>(p >> 32) + (bi < lo ? 1u : 0u);
    }
    return borrow;
}

void BigNum::Mult(u32* a, const u32* b, const u32* c, u16 n) {
    const std::size_t total = 2 * static_cast<std::size_t>(n);
    Scratch<u32> t(total);
    const u16 bd = Digits(b, n);
    const u16 cd = Digits(c, n);
    for (u16 i = 0; i < bd; ++i) {
        t[i + cd] += AddMulWord(t.data() + i, t.data() + i, b[i], c, cd);
    }
    for (std::size_t i = 0; i < total; ++i) {
        a[i] = t[i];
    }
}

u32 BigNum::Div(u32* q, const u32* b, u32 w) {
    // Outside the precondition the quotient would not fit a word: saturate instead of trapping.
    u32 quotient = 0xFFFFFFFFu;
    if (b[1] < w) {
        const u64 x = (static_cast<u64>(b[1]) << 32) | b[0];
        quotient = static_cast<u32>(x / w);
    }
    *q = quotient;
    return quotient;
}

void BigNum::DivMod(u32* a, u32* r, const u32* c, u16 cn, const u32* d, u16 dn) {
    const u16 k = Digits(d, dn);
    if (k == 0) {
        return;
    }
    const u16 s = static_cast<u16>(32 - WordBits(d[k - 1]));

    // Normalised copies: the divisor's top bit set, the dividend shifted alike.
    // A dividend shorter than the divisor is its own remainder; size u for reading k words.
    Scratch<u32> u((cn > k ? cn : k) + std::size_t{1});
    Scratch<u32> v(k);
    Scratch<u32> q(cn);
    u[cn] = ShiftLeft(u.data(), c, s, cn);
    ShiftLeft(v.data(), d, s, k);
    const u64 top = v[k - 1];
    const u64 next = k >= 2 ? v[k - 2] : 0;

    for (int j = static_cast<int>(cn) - static_cast<int>(k); j >= 0; --j) {
        const std::size_t jk = static_cast<std::size_t>(j) + k;
        // Estimate from the top two dividend words, refined with the divisor's second word;
        // the estimate is then at most one too large.
        const u64 num = (static_cast<u64>(u[jk]) << 32) | u[jk - 1];
        u64 qhat = num / top;
        u64 rhat = num % top;
        const u64 below = k >= 2 ? u[jk - 2] : 0;
        while (qhat > 0xFFFFFFFFu || (k >= 2 && qhat * next > ((rhat << 32) | below))) {
            --qhat;
            rhat += top;
            if (rhat > 0xFFFFFFFFu) {
                break;
            }
        }
        const u32 borrow = SubMulWord(u.data() + j, u.data() + j, static_cast<u32>(qhat), v.data(), k);
        if (u[jk] < borrow) {
            --qhat;
            const u32 carry = Add(u.data() + j, u.data() + j, v.data(), k);
            u[jk] = u[jk] - borrow + carry;
        } else {
            u[jk] -= borrow;
        }
        q[static_cast<std::size_t>(j)] = static_cast<u32>(qhat);
    }

    Copy(a, q.data(), cn);
    SetZero(r, dn);
    ShiftRight(r, u.data(), s, k);
}

void BigNum::Mod(u32* r, const u32* b, u16 bn, const u32* d, u16 dn) {
    Scratch<u32> q(bn);
    DivMod(q.data(), r, b, bn, d, dn);
}

void BigNum::ModMult(u32* a, const u32* b, const u32* c, const u32* d, u16 n) {
    Scratch<u32> t(2 * static_cast<std::size_t>(n));
    Mult(t.data(), b, c, n);
    Mod(a, t.data(), static_cast<u16>(2 * n), d, n);
}

void BigNum::ModExp(u32* a, const u32* b, const u32* c, u16 cn, const u32* d, u16 dn) {
    const u16 ed = Digits(c, cn);
    const u16 nd = Digits(d, dn);
    if (ed == 0 || nd == 0) {
        // b^0 is 1; a zero modulus has no residues, so give zero rather than leave a stale value.
        SetZero(a, dn);
        if (ed == 0 && dn > 0) {
            a[0] = 1;
        }
        return;
    }
    const std::size_t ebits = (static_cast<std::size_t>(ed) - 1) * 32 + WordBits(c[ed - 1]);

    if ((d[0] & 1u) == 0) {
        // Even modulus (never an RSA modulus or prime): square and multiply with reductions by
        // division. The exponent is copied first, a may be any of the inputs.
        Scratch<u32> e(ed);
        Copy(e.data(), c, ed);
        Scratch<u32> base(dn);
        Mod(base.data(), b, dn, d, dn);
        Scratch<u32> t(dn);
        t[0] = 1;
        Mod(t.data(), t.data(), dn, d, dn);
        for (std::size_t i = ebits; i > 0; --i) {
            ModMult(t.data(), t.data(), t.data(), d, dn);
            if (ExponentBit(e.data(), i - 1)) {
                ModMult(t.data(), t.data(), base.data(), d, dn);
            }
        }
        Copy(a, t.data(), dn);
        return;
    }

    // Odd modulus: Montgomery multiplication with a sliding window over the exponent bits.
    const std::size_t k = (static_cast<std::size_t>(nd) + 1) / 2;
    const std::size_t words = 2 * k;
    const int window = ebits <= 24 ? 1 : ebits <= 80 ? 3 : ebits <= 240 ? 4 : ebits <= 672 ? 5 : 6;
    const std::size_t tableSize = std::size_t{1} << (window - 1);

    Scratch<u64> n(k);
    Scratch<u64> table(tableSize * k);
    Scratch<u64> t(k);
    Scratch<u64> square(k);
    Scratch<u32> e(ed);
    Copy(e.data(), c, ed);
    for (std::size_t i = 0; i < nd; ++i) {
        n[i / 2] |= static_cast<u64>(d[i]) << (32 * (i % 2));
    }

    // b * R mod d by one division: b placed above 2k zero words.
    {
        const std::size_t xn = words + dn;
        Scratch<u32> x(xn);
        Scratch<u32> q(xn);
        Scratch<u32> rem(words > dn ? words : dn);
        Copy(x.data() + words, b, dn);
        DivMod(q.data(), rem.data(), x.data(), static_cast<u16>(xn), d, nd);
        for (std::size_t i = 0; i < nd; ++i) {
            table[i / 2] |= static_cast<u64>(rem[i]) << (32 * (i % 2));
        }
    }

    Montgomery mont(n.data(), k);
    if (tableSize > 1) {
        mont.sqr(square.data(), table.data());
        for (std::size_t i = 1; i < tableSize; ++i) {
            mont.mul(table.data() + i * k, table.data() + (i - 1) * k, square.data());
        }
    }

    bool started = false;
    std::size_t i = ebits;
    while (i > 0) {
        if (!ExponentBit(e.data(), i - 1)) {
            mont.sqr(t.data(), t.data());
            --i;
            continue;
        }
        // The window runs from bit i-1 down to the lowest set bit within reach.
        std::size_t low = i >= static_cast<std::size_t>(window) ? i - window : 0;
        while (!ExponentBit(e.data(), low)) {
            ++low;
        }
        std::size_t value = 0;
        for (std::size_t j = i; j > low; --j) {
            value = (value << 1) | (ExponentBit(e.data(), j - 1) ? 1u : 0u);
        }
        const u64* power = table.data() + (value >> 1) * k;
        if (!started) {
            for (std::size_t j = 0; j < k; ++j) {
                t[j] = power[j];
            }
            started = true;
        } else {
            for (std::size_t j = low; j < i; ++j) {
                mont.sqr(t.data(), t.data());
            }
            mont.mul(t.data(), t.data(), power);
        }
        i = low;
    }

    // Out of Montgomery form: multiply by 1.
    Scratch<u64> one(k);
    one[0] = 1;
    mont.mul(t.data(), t.data(), one.data());
    SetZero(a, dn);
    for (std::size_t j = 0; j < nd; ++j) {
        a[j] = static_cast<u32>(t[j / 2] >> (32 * (j % 2)));
    }
}

void BigNum::ModInv(u32* a, const u32* b, const u32* c, u16 n) {
    if (n == 0) {
        return;
    }
    // Extended Euclid on magnitudes: the coefficient of b alternates in sign.
    Scratch<u32> u1(n), w1(n), u3(n), w3(n), q(n), t1(n), t3(n);
    Scratch<u32> product(2 * static_cast<std::size_t>(n));
    u1[0] = 1;
    Copy(u3.data(), b, n);
    Copy(w3.data(), c, n);
    int sign = 1;
    while (!IsZero(w3.data(), n)) {
        DivMod(q.data(), t3.data(), u3.data(), n, w3.data(), n);
        Mult(product.data(), q.data(), w1.data(), n);
        Add(t1.data(), u1.data(), product.data(), n);
        Copy(u1.data(), w1.data(), n);
        Copy(w1.data(), t1.data(), n);
        Copy(u3.data(), w3.data(), n);
        Copy(w3.data(), t3.data(), n);
        sign = -sign;
    }
    if (sign < 0) {
        Sub(a, c, u1.data(), n);
    } else {
        Copy(a, u1.data(), n);
    }
}

void BigNum::gcd(u32* a, const u32* b, const u32* c, u16 n) {
    Scratch<u32> x(n), y(n), t(n);
    Copy(x.data(), b, n);
    Copy(y.data(), c, n);
    while (!IsZero(y.data(), n)) {
        Mod(t.data(), x.data(), n, y.data(), n);
        Copy(x.data(), y.data(), n);
        Copy(y.data(), t.data(), n);
    }
    Copy(a, x.data(), n);
}

void BigNum::Decode(u16 len, const u8* bytes, u16 n, u32* a) {
    // Bytes beyond 4n are dropped from the top rather than written past the array.
    for (u16 i = 0; i < n; ++i) {
        u32 w = 0;
        for (unsigned j = 0; j < 4; ++j) {
            const std::size_t fromEnd = static_cast<std::size_t>(i) * 4 + j;
            if (fromEnd < len) {
                w |= static_cast<u32>(bytes[len - 1 - fromEnd]) << (8 * j);
            }
        }
        a[i] = w;
    }
}

void BigNum::Encode(u16 n, const u32* a, u16 len, u8* bytes) {
    for (std::size_t fromEnd = 0; fromEnd < len; ++fromEnd) {
        const std::size_t word = fromEnd / 4;
        bytes[len - 1 - fromEnd] = word < n ? static_cast<u8>(a[word] >> (8 * (fromEnd % 4))) : 0;
    }
}

void BigNum::AddByte(u8* bytes, u16 len, u8 c) {
    unsigned carry = c;
    for (u16 i = len; i > 0 && carry != 0; --i) {
        const unsigned s = bytes[i - 1] + carry;
        bytes[i - 1] = static_cast<u8>(s);
        carry = s >> 8;
    }
}
