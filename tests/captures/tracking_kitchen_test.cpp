// The tracking engine on the real kitchen recording: conventions and
// gravity, relocalisation accuracy against the recording's own poses, maps
// of other places, and repeatable replays through the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "app/ARViewController.h"
#include "platform/WorldMapArchive.h"
#include "platform/captures/CaptureSources.h"
#include "platform/tracking/TrackingRun.h"
#include "platform/tracking/TrackingSession.h"
#include "tests/support/TestPlatform.h"
#include "tests/tracking/SyntheticScene.h"

namespace kestrel {
namespace {

using namespace tracking;

std::string kitchenPath() {
#ifdef KESTREL_CAPTURES_DIR
    return std::string(KESTREL_CAPTURES_DIR) + "/kitchen-7scenes";
#else
    return "../shared/captures/kitchen-7scenes";
#endif
}

#define REQUIRE_KITCHEN()                                                   \
    if (!std::filesystem::exists(kitchenPath() + "/frame-000000.pose.txt")) \
    GTEST_SKIP() << "the kitchen recording is not at " << kitchenPath()

// The source's world moved by a rigid transform: poses and gravity move
// with it, the pictures stay.
class MovedSource final : public FrameSource {
public:
    MovedSource(std::shared_ptr<FrameSource> inner, RigidTransform move) : inner_(std::move(inner)), move_(move) {
        info_ = inner_->info();
        info_.up = move.R * info_.up;
    }
    const SourceInfo& info() const override { return info_; }
    std::optional<SourceFrame> read(size_t position) override {
        auto frame = inner_->read(position);
        if (frame && frame->pose) frame->pose = move_ * *frame->pose;
        return frame;
    }

private:
    std::shared_ptr<FrameSource> inner_;
    RigidTransform move_;
    SourceInfo info_;
};

cv::Vec3d gravityFile() {
    std::ifstream in(kitchenPath() + "/gravity-direction.txt");
    cv::Vec3d g;
    in >> g[0] >> g[1] >> g[2];
    return g;
}

double degrees(double radians) { return radians * 180 / M_PI; }

TEST(TrackingKitchen, PosesAndGravityBecomeTheRunsGravityAlignedWorld) {
    REQUIRE_KITCHEN();
    std::shared_ptr<FrameSource> source = openCapture(kitchenPath());
    cv::Vec3d g = gravityFile();
    // The source's up is against the recorded gravity.
    EXPECT_LT(cv::norm(source->info().up + g * (1 / cv::norm(g))), 1e-9);

    TrackingRun run;
    auto first = source->read(0);
    RigidTransform world = gravityAlignedWorld(*first->pose, source->info().up);
    // Gravity points down the run's y axis.
    cv::Vec3d down = world.R * g * (1 / cv::norm(g));
    EXPECT_NEAR(down[1], -1, 1e-9);

    for (size_t i : {0, 50, 120, 199}) {
        auto frame = source->read(i);
        FrameAnalysis a = run.analyse(*frame, source->info().up);
        // The recording's vision camera: x right, y down, z forward.
        cv::Matx33d vision = frame->pose->R * kVisionToPhoneCamera;
        cv::Vec3d right = vision * cv::Vec3d(1, 0, 0), forward = vision * cv::Vec3d(0, 0, 1);
        cv::Vec3d up = -g * (1 / cv::norm(g));
        // Reported camera: its x axis rises as far above the horizon as the
        // recorded camera's right axis does against gravity (a level camera
        // reports a level horizon), and its view (-z) pitches as the
        // recorded forward axis does.
        cv::Vec3d reportedRight = a.cameraToWorld.R * cv::Vec3d(1, 0, 0);
        cv::Vec3d reportedView = a.cameraToWorld.R * cv::Vec3d(0, 0, -1);
        EXPECT_NEAR(reportedRight[1], right.dot(up), 1e-6) << i;
        EXPECT_NEAR(reportedView[1], forward.dot(up), 1e-6) << i;
        if (i == 0) {
            EXPECT_LT(cv::norm(a.cameraToWorld.t), 1e-9);
            EXPECT_NEAR(reportedView[0], 0, 1e-9);
            EXPECT_LT(reportedView[2], 0);
        }
    }
}

struct Error {
    double metres, degrees;
};

// Truth for a frame in the world of a run that started at frame 0.
RigidTransform truthInFirstRunWorld(FrameSource& source, size_t i) {
    RigidTransform world = gravityAlignedWorld(*source.read(0)->pose, source.info().up);
    return world * *source.read(i)->pose;
}

TEST(TrackingKitchen, RelocalisesInAMovedWorldWithinCentimetres) {
    REQUIRE_KITCHEN();
    std::shared_ptr<FrameSource> kitchen = openCapture(kitchenPath());
    TrackingRun mapping;
    for (size_t i = 0; i < 100; ++i) mapping.analyse(*kitchen->read(i), kitchen->info().up);
    std::string why;
    auto map = mapping.worldMap({}, why);
    ASSERT_TRUE(map) << why;
    map->anchors.emplace_back(std::string("oryx-kettle"), Float4x4::identity(), "K");
    auto bytes = archiveWorldMap(*map);
    ASSERT_TRUE(bytes);
    auto restored = unarchiveWorldMap(*bytes);
    ASSERT_TRUE(restored);
    std::printf("map: %zu keyframes, %zu bytes, %.0f bytes a keyframe\n", mapping.map().keyframes().size(),
                bytes->size(), double(bytes->size()) / double(mapping.map().keyframes().size()));

    std::mt19937 random(2026);
    std::uniform_real_distribution<double> unit(-1, 1);
    RigidTransform move{rotationAboutAxis({unit(random), unit(random), unit(random)}, M_PI * unit(random)),
                        {10 * unit(random), 10 * unit(random), 10 * unit(random)}};
    MovedSource moved(kitchen, move);
    TrackingRun run(std::make_shared<const ARWorldMap>(std::move(*restored)));
    std::optional<size_t> relocalisedAt;
    std::vector<Error> errors;
    for (size_t i = 100; i < 200; ++i) {
        FrameAnalysis a = run.analyse(*moved.read(i), moved.info().up);
        if (a.relocalisedNow) {
            relocalisedAt = i;
            ASSERT_EQ(a.mapAnchors.size(), 1u);
            EXPECT_EQ(a.mapAnchors[0].identifier(), "K");
        }
        if (!relocalisedAt) {
            EXPECT_EQ(a.reason, TrackingStateReason::Relocalizing) << i;
            continue;
        }
        EXPECT_EQ(a.trackingState, TrackingState::Normal) << i;
        RigidTransform truth = truthInFirstRunWorld(*kitchen, i);
        errors.push_back(
            {cv::norm(truth.t - a.cameraToWorld.t), degrees(rotationAngleBetween(truth.R, a.cameraToWorld.R))});
    }
    ASSERT_TRUE(relocalisedAt) << "never relocalised";
    std::vector<double> metres, angles;
    for (auto e : errors) metres.push_back(e.metres), angles.push_back(e.degrees);
    std::sort(metres.begin(), metres.end());
    std::sort(angles.begin(), angles.end());
    double medianMetres = metres[metres.size() / 2], medianDegrees = angles[angles.size() / 2];
    std::printf("relocalised at frame %zu; error median %.1f cm %.2f deg, worst %.1f cm %.2f deg\n", *relocalisedAt,
                medianMetres * 100, medianDegrees, metres.back() * 100, angles.back());
    EXPECT_LT(*relocalisedAt, 130u);
    EXPECT_LT(medianMetres, 0.03);
    EXPECT_LT(medianDegrees, 2.0);
}

TEST(TrackingKitchen, AMapOfAnotherPlaceNeverRelocalises) {
    REQUIRE_KITCHEN();
    test::SyntheticSource room(
        test::SyntheticRoom{}, 90,
        [](size_t i) -> std::optional<RigidTransform> {
            return test::lookingAt({0, 0, 0.5}, i * 0.03);
        },
        {}, 640, 480);
    TrackingRun elsewhere;
    for (size_t i = 0; i < 90; ++i) elsewhere.analyse(*room.read(i), room.info().up);
    std::string why;
    auto map = elsewhere.worldMap({}, why);
    ASSERT_TRUE(map) << why;

    std::shared_ptr<FrameSource> kitchen = openCapture(kitchenPath());
    TrackingRun run(std::make_shared<const ARWorldMap>(std::move(*map)));
    for (size_t i = 0; i < 200; i += 2)
        EXPECT_EQ(run.analyse(*kitchen->read(i), kitchen->info().up).reason, TrackingStateReason::Relocalizing) << i;
}

// A world map of kitchen frames [from, to], made once per test binary, and
// the transform from the recording's world to the map's.
struct KitchenMap {
    std::shared_ptr<const ARWorldMap> map;
    RigidTransform sourceToMap;
};
const KitchenMap& kitchenMap(size_t from, size_t to) {
    static std::map<std::pair<size_t, size_t>, KitchenMap> made;
    auto& entry = made[{from, to}];
    if (!entry.map) {
        std::shared_ptr<FrameSource> kitchen = openCapture(kitchenPath());
        TrackingRun mapping;
        for (size_t i = from; i <= to; ++i) mapping.analyse(*kitchen->read(i), kitchen->info().up);
        std::string why;
        auto map = mapping.worldMap({}, why);
        EXPECT_TRUE(map) << why;
        if (map) entry.map = std::make_shared<const ARWorldMap>(std::move(*map));
        entry.sourceToMap = gravityAlignedWorld(*kitchen->read(from)->pose, kitchen->info().up);
    }
    return entry;
}

// Views about 20-25 cm and 10 degrees from the nearest keyframe, the map
// behind them, walking away from it (either way through the recording).
// Twice each: the same frames give the same poses, refinement included.
TEST(TrackingKitchen, RelocalisesFromViewsFarFromEveryKeyframe) {
    REQUIRE_KITCHEN();
    struct Case {
        size_t mapFrom, mapTo, queryFrom;
        int direction;
    };
    for (Case c : {Case{0, 99, 125, +1}, Case{100, 199, 75, -1}}) {
        SCOPED_TRACE("map " + std::to_string(c.mapFrom) + "-" + std::to_string(c.mapTo) + ", query from " +
                     std::to_string(c.queryFrom));
        const KitchenMap& map = kitchenMap(c.mapFrom, c.mapTo);
        ASSERT_TRUE(map.map);
        std::shared_ptr<FrameSource> kitchen = openCapture(kitchenPath());
        std::vector<Float4x4> firstPoses;
        for (int pass = 0; pass < 2; ++pass) {
            TrackingRun run(map.map);
            std::optional<size_t> relocalisedAfter;
            std::vector<Float4x4> poses;
            for (size_t n = 0; n < 20; ++n) {
                size_t i = size_t(long(c.queryFrom) + c.direction * long(n));
                FrameAnalysis a = run.analyse(*kitchen->read(i), kitchen->info().up);
                poses.push_back(toFloat4x4(a.cameraToWorld));
                if (!a.relocalisedNow || pass > 0) continue;
                relocalisedAfter = n;
                RigidTransform truth = map.sourceToMap * *kitchen->read(i)->pose;
                double metres = cv::norm(truth.t - a.cameraToWorld.t);
                double angle = degrees(rotationAngleBetween(truth.R, a.cameraToWorld.R));
                std::printf("relocalised after %zu frames, %.1f cm %.2f deg\n", n, metres * 100, angle);
                EXPECT_LT(n, 10u);
                EXPECT_LT(metres, 0.10);
                EXPECT_LT(angle, 5.0);
            }
            if (pass == 0) {
                EXPECT_TRUE(relocalisedAfter) << "never relocalised";
                firstPoses = poses;
            } else {
                EXPECT_TRUE(poses == firstPoses) << "a second run gave other poses";
            }
        }
    }
}

// Relocalised from afar, then walking toward the mapped views: the estimate
// comes closer to the recording's poses, never more than 5 mm and 0.2
// degrees a frame beyond what the camera itself did.
TEST(TrackingKitchen, RefinementMovesInSmallStepsTowardTheTruth) {
    REQUIRE_KITCHEN();
    const KitchenMap& map = kitchenMap(0, 99);
    ASSERT_TRUE(map.map);
    std::shared_ptr<FrameSource> kitchen = openCapture(kitchenPath());
    TrackingRun run(map.map);
    std::optional<Error> atRelocalisation;
    Error last{};
    std::optional<RigidTransform> previousMapFromRun;
    size_t steps = 0;
    for (size_t i = 130; i >= 100; --i) {
        FrameAnalysis a = run.analyse(*kitchen->read(i), kitchen->info().up);
        RigidTransform truth = map.sourceToMap * *kitchen->read(i)->pose;
        Error e{cv::norm(truth.t - a.cameraToWorld.t), degrees(rotationAngleBetween(truth.R, a.cameraToWorld.R))};
        if (a.relocalisedNow) atRelocalisation = e;
        if (previousMapFromRun) {
            // The run's world moved by the refinement alone: the camera's
            // reported pose moved that much beyond its own motion.
            RigidTransform step = run.mapFromRun() * previousMapFromRun->inverse();
            if (a.refinedNow) ++steps;
            cv::Vec3d camera = a.cameraToWorld.t;
            cv::Vec3d before = step.inverse() * camera;
            EXPECT_LT(cv::norm(camera - before), 0.005) << i;
            EXPECT_LT(degrees(rotationAngleBetween(step.R, cv::Matx33d::eye())), 0.2) << i;
        }
        if (atRelocalisation) previousMapFromRun = run.mapFromRun();
        last = e;
    }
    ASSERT_TRUE(atRelocalisation) << "never relocalised";
    std::printf("at relocalisation %.1f cm %.2f deg; at frame 100 %.1f cm %.2f deg after %zu steps\n",
                atRelocalisation->metres * 100, atRelocalisation->degrees, last.metres * 100, last.degrees, steps);
    EXPECT_GT(steps, 0u);
    EXPECT_LT(last.metres, atRelocalisation->metres - 0.01);
    EXPECT_LT(last.degrees, atRelocalisation->degrees);
    EXPECT_LT(last.metres, 0.03);
}

// Tracked by vision there and back (frames 40-199-40): back at the start, the
// places mapped on the way out take out the drift gathered since, moving the
// reported camera no more than 5 mm and 0.2 degrees a frame beyond what the
// camera itself did. Without loop closure the drift stays.
TEST(TrackingKitchen, VisionsDriftIsTakenOutOnReturningToMappedPlaces) {
    REQUIRE_KITCHEN();
    std::shared_ptr<FrameSource> kitchen = openCapture(kitchenPath());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "two vision runs of 319 frames: too long under a sanitizer, run in the plain build";
#endif
    constexpr size_t first = 40;
    auto endError = [&](bool closeLoops) {
        TrackingRun run(nullptr, PoseSource::Vision, closeLoops);
        FrameAnalysis a;
        RigidTransform previousMapFromRun;
        const size_t n = 2 * (200 - first) - 1;
        for (size_t step = 0; step < n; ++step) {
            auto frame = kitchen->read(first + (step < 200 - first ? step : n - 1 - step));
            frame->timestamp = double(step) / 30.0;
            a = run.analyse(*frame, kitchen->info().up);
            RigidTransform moved = run.mapFromRun() * previousMapFromRun.inverse();
            EXPECT_LT(cv::norm(a.cameraToWorld.t - moved.inverse() * a.cameraToWorld.t), 0.005) << step;
            EXPECT_LT(degrees(rotationAngleBetween(moved.R, cv::Matx33d::eye())), 0.2) << step;
            previousMapFromRun = run.mapFromRun();
        }
        RigidTransform world = gravityAlignedWorld(*kitchen->read(first)->pose, kitchen->info().up);
        return cv::norm(a.cameraToWorld.t - (world * *kitchen->read(first)->pose).t);
    };
    const double drift = endError(false), corrected = endError(true);
    std::printf("back at the start: %.2f cm without loop closure, %.2f cm with\n", drift * 100, corrected * 100);
    EXPECT_GT(drift, 0.01);
    EXPECT_LT(corrected, 0.006);
}

// A map of the kitchen in the synthetic room: never.
TEST(TrackingKitchen, AKitchenMapNeverRelocalisesElsewhere) {
    REQUIRE_KITCHEN();
    const KitchenMap& map = kitchenMap(0, 99);
    ASSERT_TRUE(map.map);
    test::SyntheticSource room(
        test::SyntheticRoom{}, 90,
        [](size_t i) -> std::optional<RigidTransform> {
            return test::lookingAt({0, 0, 0.5}, i * 0.03);
        },
        {}, 640, 480);
    TrackingRun run(map.map);
    for (size_t i = 0; i < 90; ++i)
        EXPECT_EQ(run.analyse(*room.read(i), room.info().up).reason, TrackingStateReason::Relocalizing) << i;
}

// The frame texts the page is given, for frames 0-199 through the
// controller, with an anchor placed at frame 40.
std::vector<std::string> replayFrameTexts() {
    test::TestPlatform tp;
    EngineOptions options;
    options.rate = 0;
    auto session =
        std::make_shared<TrackingSession>(tp.clock, std::shared_ptr<FrameSource>(openCapture(kitchenPath())), options);
    Platform platform = tp.platform();
    platform.makeSession = [session] { return session; };
    auto controller = ARViewController::make(platform);
    controller->loadView(tp.rootView());
    auto post = [&](std::vector<ValueMember> members) { tp.webView().post(Value::dictionary(std::move(members))); };
    post({{"type", Value::string("start")}});
    std::vector<std::string> texts;
    while (!session->finished() || tp.clock->pendingCount() > 0) {
        if (!tp.clock->waitForPosted(std::chrono::seconds(20))) break;
        tp.clock->runNext();
        for (auto& script : tp.webView().scripts) texts.push_back(std::move(script));
        tp.webView().scripts.clear();
        if (texts.size() == 40)
            post({{"type", Value::string("anchor")},
                  {"id", Value::string("a1")},
                  {"p", Value::array({Value::number(0.1), Value::number(0), Value::number(-1)})},
                  {"q", Value::array({Value::number(0), Value::number(0), Value::number(0), Value::number(1)})}});
        if (texts.size() >= 200) break;
    }
    tp.releaseController();
    return texts;
}

TEST(TrackingKitchen, ReplayingTwiceGivesTheSameFrameTexts) {
    REQUIRE_KITCHEN();
    auto first = replayFrameTexts();
    ASSERT_EQ(first.size(), 200u);
    EXPECT_NE(first[41].find("\"a1\""), std::string::npos);
    // Depth rides on every third frame.
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(first[i].find("\"D\"") != std::string::npos, i % 3 == 2) << i;
    auto second = replayFrameTexts();
    ASSERT_EQ(second.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i], second[i]) << "frame " << i;
}

}  // namespace
}  // namespace kestrel
