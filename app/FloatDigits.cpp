// Shortest digits of a float by exact integer arithmetic: the value and the
// two ends of its rounding interval are scaled by a power of ten with 64-bit
// approximations of 5^q and 5^-q (exact to the last bit this needs, made
// once from exact 128-bit arithmetic), then trailing digits are dropped
// while the interval still holds a shorter number. Correct for every one of
// the 2^32 bit patterns: tools/float_exhaustive checks it.
//
// Threads: pure function over constant tables; any thread.
#include "app/FloatDigits.h"

#include <array>
#include <bit>
#include <cstring>

namespace kestrel {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr int kMantissaBits = 23;
constexpr int kExponentBias = 127;
constexpr int kPow5InvBits = 59;
constexpr int kPow5Bits = 61;

// ceil(log2(5^e)) for e > 0, and 1 for e == 0.
constexpr int pow5bits(int e) {
    return static_cast<int>((static_cast<uint32_t>(e) * 1217359u) >> 19) + 1;
}
// floor(log10(2^e)) and floor(log10(5^e)), for the exponents floats have.
constexpr uint32_t log10Pow2(int e) {
    return (static_cast<uint32_t>(e) * 78913u) >> 18;
}
constexpr uint32_t log10Pow5(int e) {
    return (static_cast<uint32_t>(e) * 732923u) >> 20;
}

constexpr u128 pow5(int e) {
    u128 p = 1;
    for (int i = 0; i < e; ++i) p *= 5;
    return p;
}

// floor(2^(pow5bits(q) - 1 + 59) / 5^q) + 1
constexpr std::array<uint64_t, 31> makeInverseTable() {
    std::array<uint64_t, 31> t{};
    for (int q = 0; q < 31; ++q) {
        const int shift = pow5bits(q) - 1 + kPow5InvBits;
        const u128 numerator = shift >= 128 ? ~u128(0) : (u128(1) << shift);  // 5^q never divides 2^128
        t[q] = static_cast<uint64_t>(numerator / pow5(q)) + 1;
    }
    return t;
}

// 5^i scaled to 61 bits: floor(5^i / 2^(pow5bits(i) - 61))
constexpr std::array<uint64_t, 48> makeTable() {
    std::array<uint64_t, 48> t{};
    for (int i = 0; i < 48; ++i) {
        const int shift = pow5bits(i) - kPow5Bits;
        t[i] = static_cast<uint64_t>(shift >= 0 ? pow5(i) >> shift : pow5(i) << -shift);
    }
    return t;
}

constexpr std::array<uint64_t, 31> kPow5Inv = makeInverseTable();
constexpr std::array<uint64_t, 48> kPow5 = makeTable();

uint32_t mulShift(uint32_t m, uint64_t factor, int shift) {
    return static_cast<uint32_t>((u128(m) * factor) >> shift);
}

bool multipleOfPowerOf5(uint32_t value, uint32_t p) {
    uint32_t count = 0;
    while (value % 5 == 0) {
        value /= 5;
        ++count;
    }
    return count >= p;
}

bool multipleOfPowerOf2(uint32_t value, uint32_t p) {
    return (value & ((1u << p) - 1)) == 0;
}

}  // namespace

DecimalFloat shortestDigits(float v) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    const uint32_t ieeeMantissa = bits & ((1u << kMantissaBits) - 1);
    const uint32_t ieeeExponent = (bits >> kMantissaBits) & 0xff;

    int32_t e2;
    uint32_t m2;
    if (ieeeExponent == 0) {
        e2 = 1 - kExponentBias - kMantissaBits - 2;
        m2 = ieeeMantissa;
    } else {
        e2 = static_cast<int32_t>(ieeeExponent) - kExponentBias - kMantissaBits - 2;
        m2 = (1u << kMantissaBits) | ieeeMantissa;
    }
    const bool acceptBounds = (m2 & 1) == 0;

    // The value and its interval ends, times 4: mv = 4 m2, ends at +2 and
    // -2 (-1 just above a power of two, where the gap below is half).
    const uint32_t mv = 4 * m2;
    const uint32_t mp = 4 * m2 + 2;
    const uint32_t mmShift = ieeeMantissa != 0 || ieeeExponent <= 1;
    const uint32_t mm = 4 * m2 - 1 - mmShift;

    uint32_t vr, vp, vm;
    int32_t e10;
    bool vmIsTrailingZeros = false, vrIsTrailingZeros = false;
    uint32_t lastRemovedDigit = 0;
    if (e2 >= 0) {
        const uint32_t q = log10Pow2(e2);
        e10 = static_cast<int32_t>(q);
        const int k = kPow5InvBits + pow5bits(static_cast<int>(q)) - 1;
        const int i = -e2 + static_cast<int>(q) + k;
        vr = mulShift(mv, kPow5Inv[q], i);
        vp = mulShift(mp, kPow5Inv[q], i);
        vm = mulShift(mm, kPow5Inv[q], i);
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            const int l = kPow5InvBits + pow5bits(static_cast<int>(q) - 1) - 1;
            lastRemovedDigit = mulShift(mv, kPow5Inv[q - 1], -e2 + static_cast<int>(q) - 1 + l) % 10;
        }
        if (q <= 9) {
            if (mv % 5 == 0) vrIsTrailingZeros = multipleOfPowerOf5(mv, q);
            else if (acceptBounds) vmIsTrailingZeros = multipleOfPowerOf5(mm, q);
            else vp -= multipleOfPowerOf5(mp, q);
        }
    } else {
        const uint32_t q = log10Pow5(-e2);
        e10 = static_cast<int32_t>(q) + e2;
        const int i = -e2 - static_cast<int>(q);
        const int k = pow5bits(i) - kPow5Bits;
        int j = static_cast<int>(q) - k;
        vr = mulShift(mv, kPow5[i], j);
        vp = mulShift(mp, kPow5[i], j);
        vm = mulShift(mm, kPow5[i], j);
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            j = static_cast<int>(q) - 1 - (pow5bits(i + 1) - kPow5Bits);
            lastRemovedDigit = mulShift(mv, kPow5[i + 1], j) % 10;
        }
        if (q <= 1) {
            vrIsTrailingZeros = true;
            if (acceptBounds) vmIsTrailingZeros = mmShift == 1;
            else --vp;
        } else if (q < 31) {
            vrIsTrailingZeros = multipleOfPowerOf2(mv, q - 1);
        }
    }

    // Drop digits while the interval still holds a shorter number.
    int32_t removed = 0;
    uint32_t output;
    if (vmIsTrailingZeros || vrIsTrailingZeros) {
        while (vp / 10 > vm / 10) {
            vmIsTrailingZeros &= vm % 10 == 0;
            vrIsTrailingZeros &= lastRemovedDigit == 0;
            lastRemovedDigit = vr % 10;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        if (vmIsTrailingZeros) {
            while (vm % 10 == 0) {
                vrIsTrailingZeros &= lastRemovedDigit == 0;
                lastRemovedDigit = vr % 10;
                vr /= 10;
                vp /= 10;
                vm /= 10;
                ++removed;
            }
        }
        if (vrIsTrailingZeros && lastRemovedDigit == 5 && vr % 2 == 0) lastRemovedDigit = 4;  // ties to even
        output = vr + ((vr == vm && (!acceptBounds || !vmIsTrailingZeros)) || lastRemovedDigit >= 5);
    } else {
        while (vp / 10 > vm / 10) {
            lastRemovedDigit = vr % 10;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        output = vr + (vr == vm || lastRemovedDigit >= 5);
    }
    int32_t exponent = e10 + removed;
    while (output != 0 && output % 10 == 0) {
        output /= 10;
        ++exponent;
    }
    return {output, exponent};
}

}  // namespace kestrel
