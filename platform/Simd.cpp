// The two pose conversions of Simd.h. simd_quaternion reproduces the phone's
// vector library bit for bit: the branch order and ties, 2*sqrt(v) formed as
// s + s, and the reciprocal as the processor's estimate refined by two
// Newton-Raphson steps. That only holds if every step rounds to single
// precision on its own: no fused multiply-add, no fast-math reassociation.
//
// Threads: pure functions; any thread.
#include "platform/Simd.h"

#include <cmath>

#if defined(__SSE__) || defined(_M_X64)
#include <immintrin.h>
#define KESTREL_RECIPROCAL_SSE 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define KESTREL_RECIPROCAL_NEON 1
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#if defined(__FAST_MATH__)
#error "Simd.cpp must not be built with fast-math: the quaternion must match bit for bit"
#endif

namespace kestrel {

namespace {

float reciprocalEstimate(float r) {
#if defined(KESTREL_RECIPROCAL_SSE)
    return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(r)));
#elif defined(KESTREL_RECIPROCAL_NEON)
    return vrecpes_f32(r);
#else
    // No single-precision estimate instruction known here: start from the
    // correctly rounded reciprocal, which the refinement leaves in place.
    return 1.0f / r;
#endif
}

float refinedReciprocal(float r) {
    float e = reciprocalEstimate(r);
    e = e * (2.0f - r * e);
    e = e * (2.0f - r * e);
    return e;
}

float twiceSqrt(float v) {
    const float s = std::sqrt(v);
    return s + s;
}

float at(const Float4x4& m, int column, int row) { return m.columns[column][row]; }

}  // namespace

Quatf simd_quaternion(const Float4x4& m) {
    const float m00 = at(m, 0, 0), m01 = at(m, 0, 1), m02 = at(m, 0, 2);
    const float m10 = at(m, 1, 0), m11 = at(m, 1, 1), m12 = at(m, 1, 2);
    const float m20 = at(m, 2, 0), m21 = at(m, 2, 1), m22 = at(m, 2, 2);

    const float trace = (m00 + m11) + m22;
    if (trace >= 0.0f) {
        const float r = twiceSqrt(trace + 1.0f);
        const float rinv = refinedReciprocal(r);
        return {{rinv * (m12 - m21), rinv * (m20 - m02), rinv * (m01 - m10), r * 0.25f}};
    }
    if (m00 >= m11 && m00 >= m22) {
        const float r = twiceSqrt(m00 + ((1.0f - m11) - m22));
        const float rinv = refinedReciprocal(r);
        return {{r * 0.25f, rinv * (m01 + m10), rinv * (m02 + m20), rinv * (m12 - m21)}};
    }
    if (m11 >= m22) {
        const float r = twiceSqrt(m11 + ((1.0f - m00) - m22));
        const float rinv = refinedReciprocal(r);
        return {{rinv * (m01 + m10), r * 0.25f, rinv * (m12 + m21), rinv * (m20 - m02)}};
    }
    const float r = twiceSqrt(m22 + ((1.0f - m00) - m11));
    const float rinv = refinedReciprocal(r);
    return {{rinv * (m02 + m20), rinv * (m12 + m21), r * 0.25f, rinv * (m01 - m10)}};
}

// Columns 0 to 2 from the quaternion as given (the usual unit-quaternion
// table, applied without normalising); column 3 is (0, 0, 0, 1).
Float4x4 simd_matrix4x4(Quatf q) {
    const float x = q.vector.x, y = q.vector.y, z = q.vector.z, w = q.vector.w;
    Float4x4 m;
    m.columns[0] = {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + z * w), 2.0f * (x * z - y * w), 0.0f};
    m.columns[1] = {2.0f * (x * y - z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + x * w), 0.0f};
    m.columns[2] = {2.0f * (x * z + y * w), 2.0f * (y * z - x * w), 1.0f - 2.0f * (x * x + y * y), 0.0f};
    m.columns[3] = {0.0f, 0.0f, 0.0f, 1.0f};
    return m;
}

}  // namespace kestrel
