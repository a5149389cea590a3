// Shortest round-trip decimal digits of a 32-bit float: the fewest
// significant digits that read back as the same float, and of several such
// the one nearest the exact value (ties to even). Used by appendFloat
// (FrameText.cpp); tools/float_exhaustive checks it against every float.
//
// Threads: pure function; any thread.
#pragma once

#include <cstdint>

namespace kestrel {

// |v| == digits * 10^exponent, digits without trailing zeros.
struct DecimalFloat {
    uint32_t digits = 0;
    int32_t exponent = 0;
};

// For finite, non-zero v; the sign is not part of the result.
DecimalFloat shortestDigits(float v);

}  // namespace kestrel
