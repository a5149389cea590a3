// Pose conversions: rotation matrix to quaternion (branch choice, ties,
// no sign fix-up) and quaternion to matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/Simd.h"

namespace kestrel {
namespace {

// Rotation part from three columns; column 3 is (0, 0, 0, 1).
Float4x4 columns(Float3 c0, Float3 c1, Float3 c2) {
    Float4x4 m;
    m.columns[0] = {c0.x, c0.y, c0.z, 0};
    m.columns[1] = {c1.x, c1.y, c1.z, 0};
    m.columns[2] = {c2.x, c2.y, c2.z, 0};
    m.columns[3] = {0, 0, 0, 1};
    return m;
}

void expectExactly(const Quatf& q, Float4 expected) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(q.vector[i], expected[i]) << "component " << i;
        EXPECT_EQ(std::signbit(q.vector[i]), std::signbit(expected[i])) << "sign of component " << i;
    }
}

TEST(Quaternion, HalfTurnsTakeTheirBranchAndKeepTheirSigns) {
    // Identity (trace branch), half turns about x, y (the vertical) and z.
    expectExactly(simd_quaternion(Float4x4::identity()), {0, 0, 0, 1});
    expectExactly(simd_quaternion(columns({1, 0, 0}, {0, -1, 0}, {0, 0, -1})), {1, 0, 0, 0});
    expectExactly(simd_quaternion(columns({-1, 0, 0}, {0, 1, 0}, {0, 0, -1})), {0, 1, 0, 0});
    expectExactly(simd_quaternion(columns({-1, 0, 0}, {0, -1, 0}, {0, 0, 1})), {0, 0, 1, 0});
}

TEST(Quaternion, NegativeZeroTraceTakesTheTraceBranch) {
    Float4x4 m;
    m.columns[0][0] = m.columns[1][1] = m.columns[2][2] = -0.0f;
    expectExactly(simd_quaternion(m), {0, 0, 0, 0.5f});
}

// Ties between diagonal elements go to the earlier branch, whose own
// component is r/4; off-diagonal sums differ so the branches tell apart.
TEST(Quaternion, TiesGoToTheEarlierBranch) {
    const float quarterR = std::sqrt(2.0f) * 0.5f;  // r = 2 * sqrt(2)
    const float other = 1.5f / (2.0f * std::sqrt(2.0f));
    {
        Float4x4 m;  // m00 == m11 > m22
        m.columns[0] = {0, 1, 0, 0};
        m.columns[1] = {0.5f, 0, 0, 0};
        m.columns[2] = {0, 0, -1, 0};
        const Quatf q = simd_quaternion(m);
        EXPECT_EQ(q.vector.x, quarterR);
        EXPECT_NEAR(q.vector.y, other, 1e-7);
    }
    {
        Float4x4 m;  // m11 == m22 > m00
        m.columns[0] = {-1, 0, 0, 0};
        m.columns[1] = {0, 0, 1, 0};
        m.columns[2] = {0, 0.5f, 0, 0};
        const Quatf q = simd_quaternion(m);
        EXPECT_EQ(q.vector.y, quarterR);
        EXPECT_NEAR(q.vector.z, other, 1e-7);
    }
}

TEST(Quaternion, QuarterTurnUsesTheRefinedReciprocal) {
    // About z: trace 1, r = 2*sqrt(2), z = 2 / r.
    const Quatf q = simd_quaternion(columns({0, 1, 0}, {-1, 0, 0}, {0, 0, 1}));
    const float half = std::sqrt(0.5f);
    EXPECT_EQ(q.vector.x, 0.0f);
    EXPECT_EQ(q.vector.y, 0.0f);
    EXPECT_LE(std::fabs(q.vector.z - half), std::nextafter(half, 1.0f) - half);
    EXPECT_EQ(q.vector.w, half);
}

// Random unit quaternions survive matrix and back (up to sign), every
// branch included.
TEST(Quaternion, RoundTripsThroughTheMatrix) {
    std::mt19937 rng(7);
    std::normal_distribution<float> n;
    for (int k = 0; k < 2000; ++k) {
        float x = n(rng), y = n(rng), z = n(rng), w = n(rng);
        const float len = std::sqrt(x * x + y * y + z * z + w * w);
        const Quatf in{{x / len, y / len, z / len, w / len}};
        const Quatf out = simd_quaternion(simd_matrix4x4(in));
        float dot = 0;
        for (int i = 0; i < 4; ++i) dot += in.vector[i] * out.vector[i];
        ASSERT_NEAR(std::fabs(dot), 1.0f, 2e-5) << k;
        // The branch's own component is r/4 >= 1/2, and positive.
        bool branchComponent = false;
        for (int i = 0; i < 4; ++i) branchComponent |= out.vector[i] >= 0.5f - 1e-4f;
        EXPECT_TRUE(branchComponent) << k;
    }
}

TEST(QuaternionToMatrix, QuarterTurnAboutZAndUnnormalisedInput) {
    const float h = std::sqrt(0.5f);
    const Float4x4 m = simd_matrix4x4(Quatf{{0, 0, h, h}});
    EXPECT_NEAR(m.columns[0].x, 0, 1e-6);
    EXPECT_NEAR(m.columns[0].y, 1, 1e-6);
    EXPECT_NEAR(m.columns[1].x, -1, 1e-6);
    EXPECT_NEAR(m.columns[1].y, 0, 1e-6);
    EXPECT_EQ(m.columns[2].z, 1.0f);
    EXPECT_EQ(m.columns[3].w, 1.0f);

    // Twice the identity quaternion is used as given: 1 - 2(x^2 + y^2) etc.
    const Float4x4 big = simd_matrix4x4(Quatf{{0, 0, 0, 2}});
    EXPECT_EQ(big, Float4x4::identity());
    const Float4x4 scaled = simd_matrix4x4(Quatf{{2, 0, 0, 0}});
    EXPECT_EQ(scaled.columns[0].x, 1.0f);
    EXPECT_EQ(scaled.columns[1].y, -7.0f);
    EXPECT_EQ(scaled.columns[2].z, -7.0f);
}

}  // namespace
}  // namespace kestrel
