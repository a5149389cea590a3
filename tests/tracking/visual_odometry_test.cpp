// Visual odometry on the synthetic room: the motion it measures against the
// path the frames were drawn on, and what it does with frames it cannot
// measure (the pose holds, the next good frame continues).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/tracking/VisualOdometry.h"
#include "tests/tracking/SyntheticScene.h"

namespace kestrel {
namespace {

using namespace tracking;
using test::lookingAt;
using test::SyntheticRoom;
using test::SyntheticSource;

// About 0.3 m/s along x and z while turning 20 deg/s and nodding.
std::optional<RigidTransform> walk(size_t i) {
    double t = i / 30.0;
    return lookingAt({-1.0 + 0.25 * t, 0.1 * std::sin(2 * t), 1.2 - 0.15 * t}, 0.35 * t, 0.08 * std::sin(1.3 * t));
}

CameraIntrinsics pixelCentred(CameraIntrinsics k) {
    k.cx -= 0.5f;
    k.cy -= 0.5f;
    return k;
}

// The source's pose of a frame in vision camera axes, as the odometry reports.
RigidTransform truthOf(const SourceFrame& frame) { return phoneCameraPose(*frame.pose); }

OdometryEstimate trackFrame(VisualOdometry& odometry, const SourceFrame& frame, const PixelBuffer* depth) {
    return odometry.track(*frame.image, depth, pixelCentred(frame.intrinsics), frame.timestamp);
}

void expectNear(const RigidTransform& truth, const RigidTransform& got, double metres, double degrees,
                const std::string& where) {
    EXPECT_LT(cv::norm(truth.t - got.t), metres) << where;
    EXPECT_LT(rotationAngleBetween(truth.R, got.R) * 180 / M_PI, degrees) << where;
}

// Two seconds of walking and turning (0.6 m, 40 degrees), seeded with the
// first true pose: every frame tracked, within a centimetre and a
// third of a degree of the path, over several keyframes.
TEST(VisualOdometry, FollowsAWalkAcrossKeyframes) {
    SyntheticSource source(SyntheticRoom{}, 60, walk);
    VisualOdometry odometry;
    size_t keyframes = 0;
    for (size_t i = 0; i < 60; ++i) {
        SourceFrame frame = *source.read(i);
        if (i == 0) odometry.reset(truthOf(frame));
        OdometryEstimate e = trackFrame(odometry, frame, frame.depth.get());
        ASSERT_TRUE(e.tracked) << "frame " << i;
        EXPECT_EQ(e.reason, TrackingStateReason::None);
        keyframes += e.newKeyframe;
        expectNear(truthOf(frame), e.cameraToWorld, 0.01, 0.35, "frame " + std::to_string(i));
    }
    EXPECT_GE(keyframes, 4u);
}

// A quick turn of the head between two frames (up to 10 degrees, 300 deg/s,
// while moving up to 9 cm): out of a single solve's reach from a standing
// start, so the solve starts again from the turn the picture's shift shows.
TEST(VisualOdometry, KeepsUpWithQuickTurns) {
    for (double degrees : {6.0, 8.0, 10.0})
        for (double cm : {0.0, 4.5, 9.0}) {
            SyntheticSource source(SyntheticRoom{}, 2, [&](size_t i) {
                return std::optional<RigidTransform>(
                    lookingAt({-0.5 + double(i) * cm / 100, 0.1, 1.0}, 0.3 + double(i) * degrees * M_PI / 180));
            });
            VisualOdometry odometry;
            SourceFrame first = *source.read(0), second = *source.read(1);
            odometry.reset(truthOf(first));
            ASSERT_TRUE(trackFrame(odometry, first, first.depth.get()).tracked);
            OdometryEstimate e = trackFrame(odometry, second, second.depth.get());
            std::string where = std::to_string(degrees) + " deg, " + std::to_string(cm) + " cm";
            EXPECT_TRUE(e.tracked) << where;
            expectNear(truthOf(second), e.cameraToWorld, 0.005, 0.2, where);
        }
}

// Without reset() the first frame is the world's origin, and later poses are
// relative to it.
TEST(VisualOdometry, StartsAtTheOrigin) {
    SyntheticSource source(SyntheticRoom{}, 20, walk);
    VisualOdometry odometry;
    SourceFrame first = *source.read(0);
    OdometryEstimate e = trackFrame(odometry, first, first.depth.get());
    ASSERT_TRUE(e.tracked);
    expectNear({}, e.cameraToWorld, 1e-9, 1e-9, "first frame");
    SourceFrame last = *source.read(19);
    for (size_t i = 1; i < 20; ++i) {
        SourceFrame frame = *source.read(i);
        e = trackFrame(odometry, frame, frame.depth.get());
    }
    ASSERT_TRUE(e.tracked);
    expectNear(truthOf(first).inverse() * truthOf(last), e.cameraToWorld, 0.005, 0.2, "frame 19");
}

// Frames it cannot measure, one in the middle of the walk: not tracked, for
// the fitting reason, the pose held at the last tracked one; the frames
// after it are tracked again, on the path.
TEST(VisualOdometry, HoldsThePoseThroughFramesItCannotMeasureAndResumes) {
    enum class Fault { CoveredLens, NoDepth, BlankWalls, Jump };
    struct Case {
        const char* name;
        Fault fault;
        TrackingStateReason reason;
    };
    const Case cases[] = {
        {"covered lens", Fault::CoveredLens, TrackingStateReason::InsufficientFeatures},
        {"no depth", Fault::NoDepth, TrackingStateReason::InsufficientFeatures},
        {"blank walls", Fault::BlankWalls, TrackingStateReason::InsufficientFeatures},
        {"sudden jump", Fault::Jump, TrackingStateReason::ExcessiveMotion},
    };
    constexpr size_t kFault = 12, kEnd = 20;
    SyntheticSource source(SyntheticRoom{}, kEnd, walk);
    std::vector<SourceFrame> frames;
    for (size_t i = 0; i < kEnd; ++i) frames.push_back(*source.read(i));

    SyntheticRoom blank;
    blank.blank = true;
    SyntheticSource blankSource(blank, kEnd, walk);
    // A frame a metre and a half away, turned a quarter: what a dropped stretch
    // of frames or a bad read looks like.
    SyntheticSource jumped(SyntheticRoom{}, kEnd, [](size_t i) {
        RigidTransform pose = *walk(i);
        return lookingAt(pose.t + cv::Vec3d(1.2, 0.2, -0.8), 0.35 * i / 30.0 + M_PI / 2);
    });

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VisualOdometry odometry;
        odometry.reset(truthOf(frames[0]));
        RigidTransform held;
        for (size_t i = 0; i < kFault; ++i) {
            OdometryEstimate e = trackFrame(odometry, frames[i], frames[i].depth.get());
            ASSERT_TRUE(e.tracked) << "frame " << i;
            held = e.cameraToWorld;
        }

        SourceFrame faulty = frames[kFault];
        const PixelBuffer* depth = faulty.depth.get();
        switch (c.fault) {
        case Fault::CoveredLens: {
            auto black = HostPixelBuffer::makeNV12(faulty.image->width(), faulty.image->height());
            std::memset(black->mutablePlane(0), 16, black->bytesPerRowOfPlane(0) * black->height());
            std::memset(black->mutablePlane(1), 128, black->bytesPerRowOfPlane(1) * black->heightOfPlane(1));
            faulty.image = black;
            break;
        }
        case Fault::NoDepth: depth = nullptr; break;
        case Fault::BlankWalls: faulty = *blankSource.read(kFault); break;
        case Fault::Jump: faulty = *jumped.read(kFault); break;
        }
        if (c.fault != Fault::NoDepth) depth = faulty.depth.get();
        OdometryEstimate bad = trackFrame(odometry, faulty, depth);
        EXPECT_FALSE(bad.tracked);
        EXPECT_EQ(bad.reason, c.reason);
        EXPECT_EQ(cv::norm(held.R - bad.cameraToWorld.R) + cv::norm(held.t - bad.cameraToWorld.t), 0.0) << "held pose";

        for (size_t i = kFault + 1; i < kEnd; ++i) {
            OdometryEstimate e = trackFrame(odometry, frames[i], frames[i].depth.get());
            ASSERT_TRUE(e.tracked) << "frame " << i;
            expectNear(truthOf(frames[i]), e.cameraToWorld, 0.01, 0.35, "frame " + std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace kestrel
