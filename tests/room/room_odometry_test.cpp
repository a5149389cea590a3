// Visual odometry on the simulated room's pictures (real OpenGL, Mesa's
// software rasteriser): the measured motion against the walk's exact poses,
// and the bare ceiling, where neither the picture nor the depth says how the
// camera slides.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/room/RoomRenderer.h"
#include "platform/room/RoomSource.h"
#include "platform/tracking/VisualOdometry.h"

namespace kestrel::tracking {
namespace {

CameraIntrinsics pixelCentred(CameraIntrinsics k) {
    k.cx -= 0.5f;
    k.cy -= 0.5f;
    return k;
}

class RoomOdometryTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        if (std::string why = room::RoomRenderer::probeContext(); !why.empty()) GTEST_SKIP() << why;
    }
};

// Five seconds of the default walk at 320x240, seeded with the first true
// pose: every frame tracked, within a centimetre and half a degree.
TEST_F(RoomOdometryTest, FollowsTheWalk) {
    RoomOptions options;
    options.width = 320, options.height = 240, options.hand = false;
    auto source = openRoom(options);
    VisualOdometry odometry;
    for (size_t i = 0; i < 150; ++i) {
        auto frame = source->read(i);
        ASSERT_TRUE(frame && frame->pose);
        RigidTransform truth = phoneCameraPose(*frame->pose);
        if (i == 0) odometry.reset(truth);
        OdometryEstimate e =
            odometry.track(*frame->image, frame->depth.get(), pixelCentred(frame->intrinsics), frame->timestamp);
        ASSERT_TRUE(e.tracked) << "frame " << i;
        EXPECT_LT(cv::norm(e.cameraToWorld.t - truth.t), 0.01) << "frame " << i;
        EXPECT_LT(rotationAngleBetween(e.cameraToWorld.R, truth.R) * 180 / M_PI, 0.5) << "frame " << i;
    }
}

// Turned up to the bare ceiling from a tracked view: too few features, the
// pose held; back down, tracked again where the camera is.
TEST_F(RoomOdometryTest, TheBareCeilingIsTooFewFeatures) {
    auto rig = std::make_shared<DeviceRig>();
    RoomOptions options;
    options.width = 320, options.height = 240, options.hand = false, options.manual = true;
    auto source = openRoom(options, rig);
    VisualOdometry odometry;
    const DeviceRig::State start{0.5, 1.5, 0.8, 0, 0, 0, 0, false};
    rig->set(start);
    size_t position = 0;
    // The next frame's estimate and true pose; the first one seeds the pose.
    auto next = [&] {
        auto frame = source->read(position++);
        RigidTransform truth = phoneCameraPose(*frame->pose);
        if (position == 1) odometry.reset(truth);
        return std::make_pair(
            odometry.track(*frame->image, frame->depth.get(), pixelCentred(frame->intrinsics), frame->timestamp),
            truth);
    };
    auto [first, firstTruth] = next();
    ASSERT_TRUE(first.tracked);
    ASSERT_TRUE(next().first.tracked);

    DeviceRig::State up = start;
    up.pitch = 80 * M_PI / 180;
    rig->set(up);
    for (int i = 0; i < 5; ++i) {
        auto [e, truth] = next();
        EXPECT_FALSE(e.tracked) << i;
        EXPECT_EQ(e.reason, TrackingStateReason::InsufficientFeatures) << i;
        EXPECT_LT(cv::norm(e.cameraToWorld.t - firstTruth.t), 1e-9) << i;
    }

    rig->set(start);
    auto [back, truth] = next();
    ASSERT_TRUE(back.tracked);
    EXPECT_LT(cv::norm(back.cameraToWorld.t - truth.t), 0.01);
}

}  // namespace
}  // namespace kestrel::tracking
