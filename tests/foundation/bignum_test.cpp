/*
 * Checks the BigNum routines, which work on arrays of 32-bit words stored least significant word
 * first, against OpenSSL's BIGNUM. ToBn and FromBn convert between the two by laying the words out
 * as little-endian bytes, and Gen draws operands weighted towards 0, 1, all-ones and top-bit
 * words. Word-level routines are checked with fixed cases. Multiplication, division, modular
 * products, powers, inverses and gcd are compared with OpenSSL over many random sizes from fixed
 * seeds, so any failure repeats on the next run. The byte-string routines at the end use
 * big-endian byte order.
 */
#include "foundation/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

namespace {

using Words = std::vector<u32>;

// Deleters let unique_ptr free the OpenSSL objects made in each loop iteration, also when an
// ASSERT returns early.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Each word is written as four bytes, low byte first, so the whole array reads as one
// little-endian number: {1, 2} gives 01 00 00 00 02 00 00 00, the value 2^33 + 1.
Bn ToBn(const Words& w) {
    std::vector<unsigned char> le;
    for (u32 word : w) {
        for (int i = 0; i < 4; ++i) {
            le.push_back(static_cast<unsigned char>(word >> (8 * i)));
        }
    }
    return Bn(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// The value of b in n words (it must fit).
Words FromBn(const BIGNUM* b, std::size_t n) {
    std::vector<unsigned char> le(4 * n);
    // BN_bn2lebinpad returns -1 when the value needs more than 4n bytes, which this check reports.
    EXPECT_GT(BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size())), 0) << "value does not fit";
    Words w(n);
    for (std::size_t i = 0; i < 4 * n; ++i) {
        // Byte i lands in word i / 4 at bit 8 * (i % 4).
        w[i / 4] |= static_cast<u32>(le[i]) << (8 * (i % 4));
    }
    return w;
}

// Big-endian hex of the value for failure messages; BN_bn2hex allocates, so the text is copied and
// then released with OPENSSL_free.
std::string Hex(const Words& w) {
    Bn b = ToBn(w);
    char* s = BN_bn2hex(b.get());
    std::string out(s);
    OPENSSL_free(s);
    return out;
}

// Random operands biased towards the word patterns that exercise carries and the rare
// correction steps of long division.
class Gen {
  public:
    explicit Gen(unsigned seed) : rng_(seed) {}

    // On average five of every eight draws are a fixed pattern (0, all-ones, top bit only, all but
    // the top bit, or 1); the other three are uniform.
    u32 word() {
        switch (rng_() % 8) {
            case 0:
                return 0;
            case 1:
                return 0xFFFFFFFFu;
            case 2:
                return 0x80000000u;
            case 3:
                return 0x7FFFFFFFu;
            case 4:
                return 1;
            default:
                return static_cast<u32>(rng_());
        }
    }
    // n words of which the top `significant` may be non-zero (the top one is).
    Words number(std::size_t n, std::size_t significant) {
        Words w(n, 0);
        for (std::size_t i = 0; i < significant; ++i) {
            w[i] = word();
        }
        // Replaces a zero top word with a value from 1 to 0xFFFFFFFE, so the operand really has
        // `significant` significant words.
        if (significant > 0 && w[significant - 1] == 0) {
            w[significant - 1] = 1 + static_cast<u32>(rng_() % 0xFFFFFFFEu);
        }
        return w;
    }
    // The significant count runs from 1 to n, so operands often carry leading zero words.
    Words number(std::size_t n) { return number(n, 1 + rng_() % n); }
    std::size_t upTo(std::size_t n) { return 1 + rng_() % n; }
    u32 raw() { return static_cast<u32>(rng_()); }

  private:
    std::mt19937 rng_;
};

class BigNumTest : public ::testing::Test {
  protected:
    // One BigNum instance and one BN_CTX shared by the OpenSSL calls of each test.
    BigNum bn;
    std::unique_ptr<BN_CTX, CtxFree> ctx{BN_CTX_new()};
};

// The BigNum routines take word counts as u16; the sizes here stay far below 65536.
u16 N(std::size_t n) {
    return static_cast<u16>(n);
}

// ---------------------------------------------------------------------------------------------
// Word-level routines

TEST_F(BigNumTest, WordBitsAndDigits) {
    struct Case {
        u32 w;
        u16 bits;
    };
    // WordBits is the position of the highest set bit, 0 for 0, so 0x10000 gives 17. Digits counts
    // words up to the highest non-zero one, so {5, 0, 7, 0} has 3.
    for (Case c :
         {Case{0, 0}, {1, 1}, {2, 2}, {3, 2}, {0x80000000u, 32}, {0xFFFFFFFFu, 32}, {0x10000u, 17}}) {
        EXPECT_EQ(bn.WordBits(c.w), c.bits) << std::hex << c.w;
    }
    Words zero(4, 0);
    EXPECT_EQ(bn.Digits(zero.data(), 4), 0);
    EXPECT_EQ(bn.IsZero(zero.data(), 4), 1);
    EXPECT_EQ(bn.IsZero(nullptr, 0), 1);
    Words x = {5, 0, 7, 0};
    EXPECT_EQ(bn.Digits(x.data(), 4), 3);
    EXPECT_EQ(bn.IsZero(x.data(), 4), 0);
    // Only the given count is looked at.
    EXPECT_EQ(bn.Digits(x.data(), 2), 1);
}

// Words are compared from the highest index down, so a is smaller than b despite its all-ones low
// words, because 1 < 2 at the top. The lowest word only decides when all the others tie.
TEST_F(BigNumTest, CompareDecidesFromTheTopWord) {
    Words a = {0xFFFFFFFFu, 0xFFFFFFFFu, 1};
    Words b = {0, 0, 2};
    EXPECT_EQ(bn.Compare(a.data(), b.data(), 3), -1);
    EXPECT_EQ(bn.Compare(b.data(), a.data(), 3), 1);
    EXPECT_EQ(bn.Compare(a.data(), a.data(), 3), 0);
    Words c = a;
    c[0] = 0xFFFFFFFEu;
    EXPECT_EQ(bn.Compare(a.data(), c.data(), 3), 1);
}

// Add and Sub return the carry or borrow out of the top word and wrap modulo 2^(32n), so 1 - 2
// gives all-ones words and borrow 1. INC and DEC carry through all-ones or zero words, but only
// within the count.
TEST_F(BigNumTest, AddSubCarryAndBorrowOutOfTheTop) {
    Words a = {0xFFFFFFFFu, 0xFFFFFFFFu}, one = {1, 0}, two = {2, 0}, r(2);
    EXPECT_EQ(bn.Add(r.data(), a.data(), one.data(), 2), 1u);
    EXPECT_EQ(r, (Words{0, 0}));
    EXPECT_EQ(bn.Sub(r.data(), one.data(), two.data(), 2), 1u);
    EXPECT_EQ(r, (Words{0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(bn.Sub(r.data(), two.data(), one.data(), 2), 0u);
    EXPECT_EQ(r, (Words{1, 0}));

    Words x = {0xFFFFFFFFu, 0xFFFFFFFFu, 5};
    bn.INC(x.data(), 3);
    EXPECT_EQ(x, (Words{0, 0, 6}));
    bn.DEC(x.data(), 3);
    EXPECT_EQ(x, (Words{0xFFFFFFFFu, 0xFFFFFFFFu, 5}));
    // The carry stops at the count.
    Words y = {0xFFFFFFFFu, 9};
    bn.INC(y.data(), 1);
    EXPECT_EQ(y, (Words{0, 9}));
}

TEST_F(BigNumTest, Shifts) {
    struct Case {
        Words in;
        u16 s;
        Words left;
        u32 leftOut;
        Words right;
        u32 rightOut;
    };
    // The returned word holds the bits pushed out, aligned low for a left shift and high for a
    // right shift. 0x80000000 shifted left by 1 returns 1. For {0x80000001, 0x80000001} shifted
    // right by 4, the low word's lowest four bits come back as 0x10000000, and the high word's low
    // bit moves into the low word, giving 0x18000000.
    const Case cases[] = {
        {{0x80000000u}, 1, {0}, 1, {0x40000000u}, 0},
        {{0x12345678u, 0x9ABCDEF0u}, 0, {0x12345678u, 0x9ABCDEF0u}, 0, {0x12345678u, 0x9ABCDEF0u}, 0},
        {{0x80000001u, 0x80000001u},
         4,
         {0x00000010u, 0x00000018u},
         0x8,
         {0x18000000u, 0x08000000u},
         0x10000000u},
        {{0xFFFFFFFFu, 0xFFFFFFFFu},
         31,
         {0x80000000u, 0xFFFFFFFFu},
         0x7FFFFFFFu,
         {0xFFFFFFFFu, 1},
         0xFFFFFFFEu},
    };
    for (const Case& c : cases) {
        // The output starts as 0xAAAAAAAA so any word the shift fails to write shows up.
        Words out(c.in.size(), 0xAAAAAAAAu);
        EXPECT_EQ(bn.ShiftLeft(out.data(), c.in.data(), c.s, N(c.in.size())), c.leftOut) << c.s;
        EXPECT_EQ(out, c.left) << c.s;
        EXPECT_EQ(bn.ShiftRight(out.data(), c.in.data(), c.s, N(c.in.size())), c.rightOut) << c.s;
        EXPECT_EQ(out, c.right) << c.s;
    }
    // Shifts of 32 and more write nothing.
    Words in = {1, 2}, out = {7, 7};
    for (u16 s : {32, 33, 1000}) {
        EXPECT_EQ(bn.ShiftLeft(out.data(), in.data(), s, 2), 0u);
        EXPECT_EQ(bn.ShiftRight(out.data(), in.data(), s, 2), 0u);
        EXPECT_EQ(out, (Words{7, 7}));
    }
}

// Mul gives the 64-bit product as two words, low first. Div divides a two-word value by a word
// with its top bit set, with the high word kept below the divisor so the quotient fits in 32 bits;
// Div both returns and stores that quotient.
TEST_F(BigNumTest, WordProductsAndDivision) {
    Gen g(1);
    for (int i = 0; i < 2000; ++i) {
        const u32 b = g.word(), c = g.word();
        u32 p[2];
        bn.Mul(p, b, c);
        EXPECT_EQ((static_cast<std::uint64_t>(p[1]) << 32) | p[0], static_cast<std::uint64_t>(b) * c);

        const u32 w = g.word() | 0x80000000u;
        const u32 two[2] = {g.word(), g.word() % w};
        u32 q = 0;
        const std::uint64_t x = (static_cast<std::uint64_t>(two[1]) << 32) | two[0];
        EXPECT_EQ(bn.Div(&q, two, w), static_cast<u32>(x / w));
        EXPECT_EQ(q, static_cast<u32>(x / w));
    }
}

// AddMulWord puts b + w*c in a and returns the word that overflows; SubMulWord puts b - w*c in a
// and returns the borrow word. Each result is checked on the OpenSSL side with the returned word
// restored as a high word, and w | 1 keeps the multiplier non-zero.
TEST_F(BigNumTest, AddMulWordAndSubMulWord) {
    Gen g(2);
    for (int i = 0; i < 300; ++i) {
        const std::size_t n = g.upTo(12);
        Words b = g.number(n, n), c = g.number(n, n), a(n);
        const u32 w = g.word() | 1;
        const u32 carry = bn.AddMulWord(a.data(), b.data(), w, c.data(), N(n));
        // b + w*c == a + carry * 2^(32n)
        Bn lhs = ToBn(c);
        BN_mul_word(lhs.get(), w);
        BN_add(lhs.get(), lhs.get(), ToBn(b).get());
        Words full = a;
        full.push_back(carry);
        EXPECT_EQ(BN_cmp(lhs.get(), ToBn(full).get()), 0);

        // b - w*c == a - borrow * 2^(32n)
        const u32 borrow = bn.SubMulWord(a.data(), b.data(), w, c.data(), N(n));
        Bn rhs = ToBn(a);
        Bn shifted(BN_new());
        BN_set_word(shifted.get(), borrow);
        BN_lshift(shifted.get(), shifted.get(), static_cast<int>(32 * n));
        BN_add(lhs.get(), ToBn(b).get(), shifted.get());
        Bn wc = ToBn(c);
        BN_mul_word(wc.get(), w);
        BN_sub(lhs.get(), lhs.get(), wc.get());
        EXPECT_EQ(BN_cmp(lhs.get(), rhs.get()), 0);
    }
    // A zero word or count writes nothing.
    Words a = {9, 9}, b = {1, 2}, c = {3, 4};
    EXPECT_EQ(bn.AddMulWord(a.data(), b.data(), 0, c.data(), 2), 0u);
    EXPECT_EQ(bn.SubMulWord(a.data(), b.data(), 5, c.data(), 0), 0u);
    EXPECT_EQ(a, (Words{9, 9}));
}

// ---------------------------------------------------------------------------------------------
// Multiplication, division and modular arithmetic against OpenSSL

TEST_F(BigNumTest, MultMatchesOpenSsl) {
    // Mult writes the full 2n-word product of two n-word operands, with n from 1 to 70.
    Gen g(3);
    for (int i = 0; i < 300; ++i) {
        const std::size_t n = g.upTo(70);
        Words b = g.number(n), c = g.number(n), a(2 * n);
        bn.Mult(a.data(), b.data(), c.data(), N(n));
        Bn want(BN_new());
        BN_mul(want.get(), ToBn(b).get(), ToBn(c).get(), ctx.get());
        ASSERT_EQ(a, FromBn(want.get(), 2 * n)) << Hex(b) << " * " << Hex(c);
    }
}

// Dividend and divisor have independent word counts from 1 to 70, so shorter and longer dividends
// both come up. The quotient fills cn words and the remainder dn words; Gen's non-zero top word
// keeps the divisor non-zero, and Mod must match DivMod's remainder.
TEST_F(BigNumTest, DivModMatchesOpenSsl) {
    Gen g(4);
    for (int i = 0; i < 3000; ++i) {
        const std::size_t cn = g.upTo(70);
        const std::size_t dn = g.upTo(70);
        Words c = g.number(cn), d = g.number(dn);
        // Quotient and remainder land over stale contents.
        Words a(cn, 0xDEADBEEFu), r(dn, 0xDEADBEEFu);
        bn.DivMod(a.data(), r.data(), c.data(), N(cn), d.data(), N(dn));
        Bn q(BN_new()), rem(BN_new());
        BN_div(q.get(), rem.get(), ToBn(c).get(), ToBn(d).get(), ctx.get());
        ASSERT_EQ(a, FromBn(q.get(), cn)) << Hex(c) << " / " << Hex(d);
        ASSERT_EQ(r, FromBn(rem.get(), dn)) << Hex(c) << " % " << Hex(d);

        Words m(dn, 0x5A5A5A5Au);
        bn.Mod(m.data(), c.data(), N(cn), d.data(), N(dn));
        ASSERT_EQ(m, r);
    }
}

// 100 / 7 gives 14 remainder 2. For a zero divisor, both outputs are expected to stay untouched at
// 7, 7.
TEST_F(BigNumTest, DivModSmallCasesAndZeroDivisor) {
    Words c = {100}, d = {7}, a(1), r(1);
    bn.DivMod(a.data(), r.data(), c.data(), 1, d.data(), 1);
    EXPECT_EQ(a, Words{14});
    EXPECT_EQ(r, Words{2});

    // A dividend below the divisor: quotient 0, the dividend as remainder.
    Words small = {5, 0}, big = {1, 1}, q2(2), r2(2);
    bn.DivMod(q2.data(), r2.data(), small.data(), 2, big.data(), 2);
    EXPECT_EQ(q2, (Words{0, 0}));
    EXPECT_EQ(r2, (Words{5, 0}));
    // Shorter dividend than divisor.
    Words r3(3, 9), q1(1, 9);
    Words d3 = {0, 0, 1};
    bn.DivMod(q1.data(), r3.data(), small.data(), 1, d3.data(), 3);
    EXPECT_EQ(q1, Words{0});
    EXPECT_EQ(r3, (Words{5, 0, 0}));

    Words zero = {0, 0}, qz = {7, 7}, rz = {7, 7};
    bn.DivMod(qz.data(), rz.data(), big.data(), 2, zero.data(), 2);
    EXPECT_EQ(qz, (Words{7, 7}));
    EXPECT_EQ(rz, (Words{7, 7}));
}

// Base and factor are first reduced below the modulus through OpenSSL, so both operands reach
// ModMult below d. Every third modulus keeps its random low bit, so even moduli are covered as
// well.
TEST_F(BigNumTest, ModMultModExpMatchOpenSsl) {
    Gen g(5);
    for (int i = 0; i < 400; ++i) {
        const std::size_t n = g.upTo(66);
        Words d = g.number(n);
        if (i % 3 != 0) {
            d[0] |= 1;  // mostly odd moduli, as in RSA, but even ones too
        }
        Bn dn = ToBn(d);
        if (BN_is_zero(dn.get())) {
            continue;
        }
        Words b = g.number(n), c = g.number(n);
        Bn bm(BN_new()), cm(BN_new());
        BN_mod(bm.get(), ToBn(b).get(), dn.get(), ctx.get());
        BN_mod(cm.get(), ToBn(c).get(), dn.get(), ctx.get());
        b = FromBn(bm.get(), n);
        c = FromBn(cm.get(), n);

        Words a(n);
        bn.ModMult(a.data(), b.data(), c.data(), d.data(), N(n));
        Bn want(BN_new());
        BN_mod_mul(want.get(), bm.get(), cm.get(), dn.get(), ctx.get());
        ASSERT_EQ(a, FromBn(want.get(), n)) << Hex(b) << " * " << Hex(c) << " mod " << Hex(d);

        // Exponents from one bit to several words, of a different count than the modulus.
        const std::size_t en = g.upTo(8);
        Words e = g.number(en);
        bn.ModExp(a.data(), b.data(), e.data(), N(en), d.data(), N(n));
        BN_mod_exp(want.get(), bm.get(), ToBn(e).get(), dn.get(), ctx.get());
        ASSERT_EQ(a, FromBn(want.get(), n)) << Hex(b) << " ^ " << Hex(e) << " mod " << Hex(d);
    }
}

TEST_F(BigNumTest, ModExpEdgeCases) {
    // 2^65537 mod a 1024-bit odd modulus, against OpenSSL.
    Gen g(6);
    // d gets its top bit set to make a full 1024-bit modulus and its low bit set to make it odd.
    Words d = g.number(32, 32);
    d[0] |= 1;
    d[31] |= 0x80000000u;
    Words two(32, 0), e = {65537}, a(32);
    two[0] = 2;
    // The exponent is the single word 65537, so its count is 1 while the modulus has 32 words.
    bn.ModExp(a.data(), two.data(), e.data(), 1, d.data(), 32);
    Bn want(BN_new());
    BN_mod_exp(want.get(), ToBn(two).get(), ToBn(e).get(), ToBn(d).get(), ctx.get());
    EXPECT_EQ(a, FromBn(want.get(), 32));

    // Exponent zero gives 1, whatever the exponent's word count.
    Words zeroExp = {0, 0};
    bn.ModExp(a.data(), two.data(), zeroExp.data(), 2, d.data(), 32);
    Words one(32, 0);
    one[0] = 1;
    EXPECT_EQ(a, one);

    // Output in place of each input.
    Words b = g.number(32, 31), x = b;
    bn.ModExp(a.data(), b.data(), e.data(), 1, d.data(), 32);
    bn.ModExp(x.data(), x.data(), e.data(), 1, d.data(), 32);
    EXPECT_EQ(x, a);
    Words dd = d;
    // dd is both the output and the modulus, and the result must still match the separate-buffer
    // run.
    bn.ModExp(dd.data(), b.data(), e.data(), 1, dd.data(), 32);
    EXPECT_EQ(dd, a);
    Words y = b;
    bn.ModMult(y.data(), y.data(), y.data(), d.data(), 32);
    Words sq(32);
    bn.ModMult(sq.data(), b.data(), b.data(), d.data(), 32);
    EXPECT_EQ(y, sq);

    // A modulus with leading zero words, an odd word count and the base above the modulus.
    Words m = {0xFFFFFFF1u, 0x3, 0x5, 0, 0};
    Words base = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};
    Words exp = {0x12345678u, 0x9u};
    Words r(5);
    bn.ModExp(r.data(), base.data(), exp.data(), 2, m.data(), 5);
    BN_mod_exp(want.get(), ToBn(base).get(), ToBn(exp).get(), ToBn(m).get(), ctx.get());
    EXPECT_EQ(r, FromBn(want.get(), 5));
}

// Fixed inverses: 3 * 5 = 15 = 2*7 + 1, and 17 * 2753 = 46801 = 15*3120 + 1. 65537 reduces to
// 65537 - 21*3120 = 17 mod 3120, so its inverse is also 2753.
TEST_F(BigNumTest, ModInvAndGcd) {
    struct Case {
        u32 b, c, inverse;
    };
    // The last case has b above c.
    for (Case k : {Case{3, 7, 5}, {17, 3120, 2753}, {1, 10, 1}, {65537, 3120, 2753}}) {
        Words b = {k.b, 0}, c = {k.c, 0}, a(2);
        bn.ModInv(a.data(), b.data(), c.data(), 2);
        EXPECT_EQ(a, (Words{k.inverse, 0})) << k.b << " mod " << k.c;
    }

    Gen g(7);
    for (int i = 0; i < 300; ++i) {
        const std::size_t n = g.upTo(34);
        Words b = g.number(n), c = g.number(n);
        Bn bb = ToBn(b), cc = ToBn(c), want(BN_new());
        Words a(n);
        bn.gcd(a.data(), b.data(), c.data(), N(n));
        BN_gcd(want.get(), bb.get(), cc.get(), ctx.get());
        ASSERT_EQ(a, FromBn(want.get(), n)) << Hex(b) << ", " << Hex(c);
        // ModInv is only compared when the gcd is 1, so an inverse exists, and when the modulus is
        // not 1, where every value reduces to 0.
        if (BN_is_one(want.get()) && !BN_is_one(cc.get())) {
            bn.ModInv(a.data(), b.data(), c.data(), N(n));
            ASSERT_NE(BN_mod_inverse(want.get(), bb.get(), cc.get(), ctx.get()), nullptr);
            ASSERT_EQ(a, FromBn(want.get(), n)) << Hex(b) << " ^-1 mod " << Hex(c);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Byte strings

TEST_F(BigNumTest, DecodeAndEncode) {
    // Decode reads a big-endian byte string into words, low word first: bytes 01 to 05 give
    // 0x02030405 and 0x00000001. Encode writes the low-order bytes when the output is short (four
    // bytes give 02 03 04 05) and pads with leading zeros when it is long, overwriting stale
    // bytes.
    const u8 bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    Words a(2, 0xFFFFFFFFu);
    bn.Decode(5, bytes, 2, a.data());
    EXPECT_EQ(a, (Words{0x02030405u, 0x00000001u}));

    u8 four[4] = {};
    bn.Encode(2, a.data(), 4, four);
    EXPECT_EQ(std::vector<u8>(four, four + 4), (std::vector<u8>{2, 3, 4, 5}));
    u8 eight[8];
    bn.Encode(2, a.data(), 8, eight);
    EXPECT_EQ(std::vector<u8>(eight, eight + 8), (std::vector<u8>{0, 0, 0, 1, 2, 3, 4, 5}));
    u8 stale[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    const u32 five = 5;
    bn.Encode(1, &five, 8, stale);
    EXPECT_EQ(std::vector<u8>(stale, stale + 8), (std::vector<u8>{0, 0, 0, 0, 0, 0, 0, 5}));

    // Round trip of odd lengths.
    Gen g(8);
    for (u16 len : {1, 3, 4, 7, 128, 255}) {
        std::vector<u8> in(len);
        for (u8& b : in) {
            b = static_cast<u8>(g.raw());
        }
        // (len + 3) / 4 rounds up to whole words, e.g. 7 bytes need 2 words.
        Words w(static_cast<std::size_t>(len + 3) / 4);
        bn.Decode(len, in.data(), N(w.size()), w.data());
        std::vector<u8> out(len);
        bn.Encode(N(w.size()), w.data(), len, out.data());
        EXPECT_EQ(out, in) << len;
    }
}

// With room for one word, Decode keeps the last four bytes and drops the leading AA, and the word
// after the given count stays 0x77777777.
TEST_F(BigNumTest, DecodeOfTooLongStringKeepsWithinTheArray) {
    const u8 bytes[] = {0xAA, 0x01, 0x02, 0x03, 0x04};
    Words a = {0, 0x77777777u};
    bn.Decode(5, bytes, 1, a.data());
    EXPECT_EQ(a, (Words{0x01020304u, 0x77777777u}));
}

TEST_F(BigNumTest, AddByte) {
    struct Case {
        std::vector<u8> in;
        u8 c;
        std::vector<u8> out;
    };
    // AddByte adds c to the last byte of a big-endian string and carries towards the front. A
    // carry out of the first byte is lost, so FF FF + 1 becomes 00 00.
    const Case cases[] = {
        {{0x00, 0xFF, 0xFF}, 1, {0x01, 0x00, 0x00}},
        {{0x12, 0x34}, 1, {0x12, 0x35}},
        {{0xFF, 0xFF}, 1, {0x00, 0x00}},  // wraps at the first byte
        {{0x00, 0xFF}, 2, {0x01, 0x01}},  // a sum that wraps to non-zero still carries
        {{0x05, 0x10}, 0, {0x05, 0x10}},
    };
    for (const Case& c : cases) {
        std::vector<u8> b = c.in;
        bn.AddByte(b.data(), N(b.size()), c.c);
        EXPECT_EQ(b, c.out);
    }
}

// Xor writes a ^ b into a: 0xF0F0F0F0 ^ 0xFFFF0000 = 0x0F0FF0F0 and 1 ^ 3 = 2.
TEST_F(BigNumTest, XorAndCopy) {
    Words a = {0xF0F0F0F0u, 1}, b = {0xFFFF0000u, 3}, c(2);
    bn.Xor(a.data(), b.data(), 2);
    EXPECT_EQ(a, (Words{0x0F0FF0F0u, 2}));
    bn.Copy(c.data(), a.data(), 2);
    EXPECT_EQ(c, a);
    bn.SetZero(c.data(), 2);
    EXPECT_EQ(c, (Words{0, 0}));
}

}  // namespace
