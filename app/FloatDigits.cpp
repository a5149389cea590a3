// Shortest digits of a float by exact integer arithmetic. With v = c * 2^q,
// k is chosen so that the rounding interval of v, scaled by 10^-k, is at
// least 1 and less than 10 wide: it then holds one or two integers, and at
// most one multiple of ten. The value and both interval ends are multiplied
// by a 64-bit approximation of 10^-k (one 64x64-bit product each) and rounded
// to odd, which keeps every comparison with an even integer exact. A
// multiple of ten inside the interval is the shorter answer; otherwise the
// integer inside it, or of two the nearer (ties to even).
// tools/float_exhaustive checks the result for every one of the 2^32 bit
// patterns.
//
// Threads: pure function over a constant table; any thread.
#include "app/FloatDigits.h"

#include <array>
#include <bit>

namespace kestrel {

namespace {

__extension__ typedef unsigned __int128 u128;

// The powers 10^x the scaling needs: x = -k for every float exponent.
constexpr int kMinPow10 = -31;
constexpr int kMaxPow10 = 45;

// floor(x * log2(10)), floor(q * log10(2)) and floor(log10(3/4 * 2^q)), for
// the exponents floats have (checked below against exact arithmetic).
constexpr int floorLog2Pow10(int x) { return (x * 1741647) >> 19; }
constexpr int floorLog10Pow2(int q) { return (q * 315653) >> 20; }
constexpr int floorLog10ThreeQuartersPow2(int q) { return (q * 315653 - 131237) >> 20; }

constexpr u128 pow5(int n) {
    u128 p = 1;
    for (int i = 0; i < n; ++i) p *= 5;
    return p;
}

constexpr int bitWidth(u128 v) {
    int width = 0;
    for (; v != 0; v >>= 1) ++width;
    return width;
}

// a * 2^i >= b * 2^j, for operands whose difference of scale fits 128 bits.
constexpr bool atLeast(u128 a, int i, u128 b, int j) {
    const int low = i < j ? i : j;
    return (a << (i - low)) >= (b << (j - low));
}

// 10^x <= r * 2^e, for a small integer r: 10^x is 5^x 2^x, or 2^x / 5^-x.
constexpr bool pow10AtMost(int x, u128 r, int e) {
    return x >= 0 ? atLeast(r, e, pow5(x), x) : atLeast(r * pow5(-x), e, 1, x);
}

// floor(log2(10^x)) from the exact powers of five (10^x is never a power of
// two for x != 0).
constexpr int exactLog2Pow10(int x) { return x >= 0 ? x + bitWidth(pow5(x)) - 1 : x - bitWidth(pow5(-x)); }

// floor(2^m / d), bit by bit; the quotient fits 64 bits.
constexpr u128 pow2Quotient(int m, u128 d) {
    u128 quotient = 0, remainder = 0;
    for (int bit = m; bit >= 0; --bit) {
        remainder = 2 * remainder + (bit == m ? 1 : 0);
        quotient *= 2;
        if (remainder >= d) {
            remainder -= d;
            quotient += 1;
        }
    }
    return quotient;
}

// floor(10^x * 2^(63 - floor(log2(10^x)))) + 1: 10^x as a 64-bit number with
// its top bit set, rounded up.
constexpr uint64_t scaledPow10(int x) {
    const int e = exactLog2Pow10(x);
    if (x >= 0) {
        const int shift = x + 63 - e;  // 10^x 2^(63 - e) = 5^x 2^shift
        const u128 p = pow5(x);
        return static_cast<uint64_t>(shift >= 0 ? p << shift : p >> -shift) + 1;
    }
    return static_cast<uint64_t>(pow2Quotient(63 - e + x, pow5(-x))) + 1;
}

constexpr std::array<uint64_t, kMaxPow10 - kMinPow10 + 1> makePow10Table() {
    std::array<uint64_t, kMaxPow10 - kMinPow10 + 1> t{};
    for (int x = kMinPow10; x <= kMaxPow10; ++x) t[x - kMinPow10] = scaledPow10(x);
    return t;
}

constexpr auto kPow10 = makePow10Table();

constexpr int kMinExponent = -149;  // q of the subnormals and the smallest normals
constexpr int kMaxExponent = 104;   // q of the largest finite floats

// The shift formulas against exact arithmetic, and the table entries for
// overflow, over every exponent a float has.
constexpr bool formulasHold() {
    for (int x = kMinPow10; x <= kMaxPow10; ++x) {
        if (floorLog2Pow10(x) != exactLog2Pow10(x)) return false;
        if (kPow10[x - kMinPow10] >> 63 != 1) return false;
    }
    for (int q = kMinExponent; q <= kMaxExponent; ++q) {
        for (const u128 r : {u128(4), u128(3)}) {
            // 10^k <= r/4 * 2^q < 10^(k+1), and 10^-k in the table
            const int k = r == 4 ? floorLog10Pow2(q) : floorLog10ThreeQuartersPow2(q);
            if (!pow10AtMost(k, r, q - 2) || pow10AtMost(k + 1, r, q - 2)) return false;
            if (-k < kMinPow10 || -k > kMaxPow10) return false;
        }
    }
    return true;
}
static_assert(formulasHold());

// Round to odd of x = cp 2^q 10^-k (cp shifted so that the 128-bit product
// holds x's integer part from bit 96 up): the integer part, with its lowest
// bit set when a fraction remains. g is rounded up and cp < 2^62, so the
// product exceeds the exact one by less than 2^62: an integer x leaves bits
// 64..95 clear, and the fraction a float's x has otherwise lies far enough
// from 0 and 1 to keep both the integer part and a set bit there (as
// tools/float_exhaustive confirms for every float).
uint32_t roundToOdd(uint64_t g, uint64_t cp) {
    const uint64_t high = static_cast<uint64_t>((u128(g) * cp) >> 64);
    return static_cast<uint32_t>(high >> 32) | (static_cast<uint32_t>(high) != 0);
}

DecimalFloat withoutTrailingZeros(uint32_t digits, int32_t exponent) {
    while (digits % 10 == 0) {
        digits /= 10;
        ++exponent;
    }
    return {digits, exponent};
}

}  // namespace

DecimalFloat shortestDigits(float v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    const uint32_t mantissa = bits & 0x7fffff;
    const uint32_t biased = (bits >> 23) & 0xff;
    const uint32_t c = biased != 0 ? mantissa | 0x800000 : mantissa;
    const int q = biased != 0 ? static_cast<int>(biased) - 150 : kMinExponent;

    // Four times v and its interval ends in units of 2^q: the ends lie half a
    // unit away, or a quarter below a power of two whose lower neighbour is a
    // normal float. The ends belong to the interval when c is even.
    const uint64_t cb = uint64_t(c) << 2;
    const uint64_t cbr = cb + 2;
    const bool symmetric = mantissa != 0 || biased <= 1;
    const uint64_t cbl = symmetric ? cb - 2 : cb - 1;
    const int k = symmetric ? floorLog10Pow2(q) : floorLog10ThreeQuartersPow2(q);
    const uint32_t open = c & 1;  // odd c: the ends are excluded, compare strictly

    const uint64_t g = kPow10[-k - kMinPow10];
    const int h = q + floorLog2Pow10(-k) + 33;  // 33..36, so every cp << h < 2^62
    const uint32_t vb = roundToOdd(g, cb << h);
    const uint32_t vbl = roundToOdd(g, cbl << h) + open;
    const uint32_t vbr = roundToOdd(g, cbr << h) - open;

    // s <= v 10^-k < s + 1. From s >= 10 on, a multiple of ten in the
    // interval has fewer digits than any other number in it; below, 10 has
    // no fewer than s.
    const uint32_t s = vb >> 2;
    if (s >= 10) {
        const uint32_t down = s / 10;
        const bool downIn = vbl <= 40 * down;
        const bool upIn = 40 * down + 40 <= vbr;
        if (downIn != upIn) return withoutTrailingZeros(down + upIn, k + 1);
    }
    const bool sIn = vbl <= 4 * s;
    const bool nextIn = 4 * s + 4 <= vbr;
    uint32_t digits;
    if (sIn != nextIn) digits = s + nextIn;
    else digits = s + (vb > 4 * s + 2 || (vb == 4 * s + 2 && (s & 1) != 0));
    // A multiple of ten here is 10 after s = 9: from s >= 10 on, the test
    // above already took any multiple of ten in the interval.
    return digits == 10 ? DecimalFloat{1, k + 1} : DecimalFloat{digits, k};
}

}  // namespace kestrel
