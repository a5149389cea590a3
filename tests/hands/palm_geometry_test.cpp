// Palm detection's geometry: anchors, decoding, suppression and the crops.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/hands/PalmDecoding.h"

namespace {

using namespace kestrel::hands;

constexpr float kPi = 3.14159265f;

TEST(PalmGeometry, AnchorsFollowTheModelsTwoGrids) {
    const auto anchors = ssdAnchors(192, {8, 16, 16, 16}, 2);
    ASSERT_EQ(anchors.size(), 2016u);  // 24x24 cells x 2 + 12x12 cells x 6
    // The stride-8 grid first, two anchors a cell, row by row.
    EXPECT_FLOAT_EQ(anchors[0].x, 0.5f / 24);
    EXPECT_FLOAT_EQ(anchors[1].x, 0.5f / 24);
    EXPECT_FLOAT_EQ(anchors[2].x, 1.5f / 24);
    EXPECT_FLOAT_EQ(anchors[48].y, 1.5f / 24);
    // Then the stride-16 grid with the three layers' anchors together.
    EXPECT_FLOAT_EQ(anchors[1152].x, 0.5f / 12);
    EXPECT_FLOAT_EQ(anchors[1157].x, 0.5f / 12);
    EXPECT_FLOAT_EQ(anchors[1158].x, 1.5f / 12);
    EXPECT_FLOAT_EQ(anchors[2015].x, 11.5f / 12);
    EXPECT_FLOAT_EQ(anchors[2015].y, 11.5f / 12);
}

TEST(PalmGeometry, DecodingMovesBoxesFromTheirAnchorAndDropsLowScores) {
    const std::vector<Point2> anchors{{0.25f, 0.25f}, {0.75f, 0.5f}, {0.5f, 0.5f}};
    std::vector<float> boxes(18 * 3, 0.f), scores{4.f, -4.f, 0.f};
    boxes[0] = 19.2f;         // x offset: 0.1 of the 192 input
    boxes[1] = -9.6f;         // y: -0.05
    boxes[2] = 38.4f;         // w: 0.2
    boxes[3] = 57.6f;         // h: 0.3
    boxes[4 + 2 * 2] = 96.f;  // keypoint 2 x: +0.5
    const auto palms = decodePalms(boxes.data(), scores.data(), anchors, 192, 0.5f);
    ASSERT_EQ(palms.size(), 1u);  // 0.5 itself (logit 0) does not pass
    EXPECT_NEAR(palms[0].score, 1 / (1 + std::exp(-4.f)), 1e-6);
    EXPECT_NEAR(palms[0].cx, 0.35f, 1e-6);
    EXPECT_NEAR(palms[0].cy, 0.2f, 1e-6);
    EXPECT_NEAR(palms[0].w, 0.2f, 1e-6);
    EXPECT_NEAR(palms[0].h, 0.3f, 1e-6);
    EXPECT_NEAR(palms[0].keypoints[2].x, 0.75f, 1e-6);
    EXPECT_NEAR(palms[0].keypoints[2].y, 0.25f, 1e-6);
}

TEST(PalmGeometry, SuppressionMergesOverlapsByScoreAndKeepsSeparatePalms) {
    PalmDetection a{0.9f, 0.50f, 0.5f, 0.2f, 0.2f, {}};
    PalmDetection b{0.6f, 0.53f, 0.5f, 0.2f, 0.2f, {}};  // overlaps a
    PalmDetection c{0.8f, 0.10f, 0.1f, 0.1f, 0.1f, {}};  // apart
    a.keypoints[0] = {0.4f, 0.6f};
    b.keypoints[0] = {0.5f, 0.6f};
    const auto kept = weightedSuppression({b, c, a}, 0.3f);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_FLOAT_EQ(kept[0].score, 0.9f);
    EXPECT_NEAR(kept[0].cx, (0.9f * 0.50f + 0.6f * 0.53f) / 1.5f, 1e-6);
    EXPECT_NEAR(kept[0].keypoints[0].x, (0.9f * 0.4f + 0.6f * 0.5f) / 1.5f, 1e-6);
    EXPECT_FLOAT_EQ(kept[1].cx, 0.10f);
}

TEST(PalmGeometry, CropTurnsTheFingersUpAndCoversTheHand) {
    // A palm in a 400x200 image (letterboxed in a 400 square), wrist left of
    // the middle finger's base: the fingers point right.
    PalmDetection palm{0.9f, 0.5f, 0.5f, 0.1f, 0.1f, {}};
    palm.keypoints[0] = {0.45f, 0.5f};
    palm.keypoints[2] = {0.55f, 0.5f};
    const RotatedRect r = palmCrop(palm, 400, 200);
    EXPECT_NEAR(r.angle, kPi / 2, 1e-5);
    EXPECT_NEAR(r.w, 0.1f * 400 * 2.6f, 1e-3);
    EXPECT_NEAR(r.h, r.w, 1e-6);
    // Moved half the palm's size towards the fingers (right).
    EXPECT_NEAR(r.cx, 200 + 20, 1e-3);
    EXPECT_NEAR(r.cy, 100, 1e-3);
    // The crop's top edge lies on the fingers' side.
    const Point2 top = r.toImage(0.5f, 0.f);
    EXPECT_NEAR(top.x, r.cx + r.w / 2, 1e-3);
    EXPECT_NEAR(top.y, r.cy, 1e-3);
}

TEST(PalmGeometry, HandCropFollowsTheJointsRotation) {
    // An upright hand (fingers up) and the same turned by 90 degrees.
    std::array<Point2, 21> up{};
    for (size_t i = 0; i < 21; ++i) up[i] = {100.f + float(i % 5) * 10, 300.f - float(i) * 8};
    up[0] = {120, 320};
    up[9] = {120, 250};
    std::array<Point2, 21> turned{};
    for (size_t i = 0; i < 21; ++i) turned[i] = {400 - up[i].y, up[i].x};  // clockwise about the origin, shifted
    const RotatedRect a = handCrop(up), b = handCrop(turned);
    EXPECT_NEAR(a.angle, 0, 1e-5);
    EXPECT_NEAR(b.angle, kPi / 2, 1e-5);
    EXPECT_NEAR(a.w, b.w, 1e-3);
    EXPECT_NEAR(b.cx, 400 - a.cy, 1e-3);
    EXPECT_NEAR(b.cy, a.cx, 1e-3);
}

}  // namespace
