// The tracking engine on a synthetic room: tracking states, mapping status,
// world frame, relocalisation, world maps, and the session's threads
// (anchors in later frames, pause, new runs, map requests).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <opencv2/features2d.hpp>

#include "platform/WorldMapArchive.h"
#include "platform/tracking/ImageFeatures.h"
#include "platform/tracking/TrackingRun.h"
#include "platform/tracking/TrackingSession.h"
#include "tests/support/VirtualMainQueue.h"
#include "tests/tracking/SyntheticScene.h"

namespace kestrel {
namespace {

using namespace tracking;
using test::lookingAt;
using test::SyntheticRoom;
using test::SyntheticSource;

// A slow walk along x while turning slowly: about 0.25 m/s and 15 deg/s.
std::optional<RigidTransform> slowWalk(size_t i) {
    double t = i / 30.0;
    return lookingAt({-1.0 + 0.25 * t, 0.1 * std::sin(t), 1.5}, 0.26 * t, 0.05 * std::sin(0.7 * t));
}

struct Replay {
    std::vector<FrameAnalysis> frames;
    std::unique_ptr<TrackingRun> run;
};

Replay analyseAll(FrameSource& source, size_t from, size_t to, std::shared_ptr<const ARWorldMap> map = nullptr) {
    Replay result;
    result.run = std::make_unique<TrackingRun>(std::move(map));
    for (size_t i = from; i < to; ++i) result.frames.push_back(result.run->analyse(*source.read(i), source.info().up));
    return result;
}

std::shared_ptr<const ARWorldMap> mapOf(const TrackingRun& run) {
    std::string why;
    auto map = run.worldMap({}, why);
    EXPECT_TRUE(map) << why;
    return map ? std::make_shared<const ARWorldMap>(std::move(*map)) : nullptr;
}

// The relocaliser's descriptor search gives OpenCV's brute-force matcher's
// distances, in order, for ORB's width and another one; ties keep the lower
// row; fewer rows than asked for leave the rest empty.
TEST(DescriptorSearch, FindsTheNearestRowsAsABruteForceMatcherDoes) {
    std::mt19937 random(7);
    for (int width : {32, 8}) {
        cv::Mat rows(600, width, CV_8U), queries(40, width, CV_8U);
        for (cv::Mat* m : {&rows, &queries})
            for (int r = 0; r < m->rows; ++r)
                for (int c = 0; c < width; ++c) m->at<uint8_t>(r, c) = uint8_t(random());
        // Near copies with a few bits changed, and a repeated row.
        for (int q = 0; q < queries.rows; q += 3) {
            rows.row(q * 7).copyTo(queries.row(q));
            queries.at<uint8_t>(q, q % width) ^= uint8_t(1u << (q % 8));
        }
        rows.row(10).copyTo(rows.row(500));
        rows.row(10).copyTo(queries.row(1));

        std::vector<std::vector<cv::DMatch>> expected;
        cv::BFMatcher(cv::NORM_HAMMING).knnMatch(queries, rows, expected, kestrel::tracking::kMaxNeighbours);
        auto found = kestrel::tracking::nearestDescriptors(queries, rows, kestrel::tracking::kMaxNeighbours);
        ASSERT_EQ(found.size(), expected.size());
        for (size_t q = 0; q < found.size(); ++q)
            for (size_t j = 0; j < expected[q].size(); ++j) {
                EXPECT_EQ(found[q][j].distance, int(expected[q][j].distance)) << width << " " << q << " " << j;
                EXPECT_EQ(cv::norm(queries.row(int(q)), rows.row(found[q][j].row), cv::NORM_HAMMING),
                          found[q][j].distance);
            }
        EXPECT_EQ(found[1][0].row, 10);
        EXPECT_EQ(found[1][1].row, 500);
    }
    cv::Mat two(2, 32, CV_8U, cv::Scalar(1)), one(1, 32, CV_8U, cv::Scalar(3));
    auto few = kestrel::tracking::nearestDescriptors(one, two, 4);
    EXPECT_EQ(few[0][0].row, 0);
    EXPECT_EQ(few[0][1].row, 1);
    EXPECT_EQ(few[0][2].row, -1);
    EXPECT_TRUE(kestrel::tracking::nearestDescriptors(cv::Mat(0, 32, CV_8U), two, 1).empty());
}

// Coverage counts every cell that some map point lands in, however near the
// picture's edges or the camera the point is: a point in each of the 8x6
// cells, at the cell's outermost pixel on the picture's border and at depths
// from 6 cm to 40 m, each its own keyframe, covers the whole view; turned
// away, none of it does.
TEST(KeyframeMapCoverage, PointsAtThePicturesEdgesAndNearTheCameraCount) {
    const CameraIntrinsics intrinsics{500, 480, 300, 250, {640, 480}};
    const RigidTransform view = lookingAt({0.4, -0.2, 1.5}, 0.7, -0.3);
    const double depths[] = {0.06, 0.5, 2.0, 40.0};
    FrameFeatures features;
    KeyframeMap map;
    for (int row = 0; row < 6; ++row)
        for (int column = 0; column < 8; ++column) {
            const double u = column == 0 ? 0.01 : column == 7 ? 639.99 : (column + 0.5) * 80;
            const double v = row == 0 ? 0.01 : row == 5 ? 479.99 : (row + 0.5) * 80;
            const double z = depths[(row * 8 + column) % 4];
            const cv::Vec3d inCamera((u - intrinsics.cx) / intrinsics.fx * z, (v - intrinsics.cy) / intrinsics.fy * z,
                                     z);
            features.pixels.emplace_back(float((column + 0.5) * 80), float((row + 0.5) * 80));
            features.points.emplace_back(0.f, 0.f, 1.f);
            Keyframe keyframe;
            keyframe.pose = view;
            const cv::Vec3d world = view * inCamera;
            keyframe.points.emplace_back(float(world[0]), float(world[1]), float(world[2]));
            keyframe.pixels.emplace_back(float(u), float(v));
            map.add(std::move(keyframe));
        }
    features.withDepth = features.size();
    EXPECT_DOUBLE_EQ(map.coverage(view, intrinsics, features, nullptr), 1.0);
    // Moved whole (as a relocalisation moves a map), the points still cover
    // the view moved with them.
    const RigidTransform moved = lookingAt({-2, 1, 0.5}, 2.0, 0.4);
    map.transformWorld(moved);
    EXPECT_DOUBLE_EQ(map.coverage(moved * view, intrinsics, features, nullptr), 1.0);
    const RigidTransform turnedAway = moved * view * RigidTransform{cv::Matx33d(-1, 0, 0, 0, 1, 0, 0, 0, -1), {}};
    EXPECT_DOUBLE_EQ(map.coverage(turnedAway, intrinsics, features, nullptr), 0.0);
}

TEST(TrackingEngine, InitialisesAfterAThirdOfASecondThenTracksNormally) {
    SyntheticSource source(SyntheticRoom{}, 20, slowWalk);
    Replay r = analyseAll(source, 0, 20);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(r.frames[i].trackingState, TrackingState::Limited) << i;
        EXPECT_EQ(r.frames[i].reason, TrackingStateReason::Initializing) << i;
        EXPECT_EQ(r.frames[i].mapping, WorldMappingStatus::Limited) << i;
    }
    // Frame 10 is a third of a second after frame 0.
    for (size_t i = 10; i < 20; ++i) {
        EXPECT_EQ(r.frames[i].trackingState, TrackingState::Normal) << i;
        EXPECT_NE(r.frames[i].mapping, WorldMappingStatus::Limited) << i;
    }
    std::string why;
    EXPECT_TRUE(r.run->worldMap({}, why));
}

TEST(TrackingEngine, StatesFollowWhatIsMeasured) {
    // Frames 0-14 slow; 15-19 not tracked; 20-29 a fast pan (240 deg/s);
    // 30-39 slow again.
    auto path = [](size_t i) -> std::optional<RigidTransform> {
        if (i >= 15 && i < 20) return std::nullopt;
        double yaw = i < 20 ? 0.0 : i < 30 ? (i - 20) * 4.2 / 30.0 : 1.4;
        return lookingAt({0, 0, 1}, yaw);
    };
    SyntheticSource source(SyntheticRoom{}, 40, path);
    Replay r = analyseAll(source, 0, 40);
    EXPECT_EQ(r.frames[14].trackingState, TrackingState::Normal);
    for (size_t i = 15; i < 20; ++i) {
        EXPECT_EQ(r.frames[i].trackingState, TrackingState::NotAvailable) << i;
        EXPECT_EQ(r.frames[i].mapping, WorldMappingStatus::NotAvailable) << i;
    }
    for (size_t i = 23; i < 30; ++i) EXPECT_EQ(r.frames[i].reason, TrackingStateReason::ExcessiveMotion) << i;
    EXPECT_GT(r.frames[25].imageSpeed, kMaxImageSpeed);
    for (size_t i = 34; i < 40; ++i) EXPECT_EQ(r.frames[i].trackingState, TrackingState::Normal) << i;

    // A blank room has nothing to track: it never initialises, and a
    // tracked run that turns to blank walls loses features.
    SyntheticRoom blank;
    blank.blank = true;
    SyntheticSource blankSource(blank, 15, slowWalk);
    Replay b = analyseAll(blankSource, 0, 15);
    EXPECT_EQ(b.frames.back().reason, TrackingStateReason::Initializing);
    EXPECT_EQ(b.frames.back().features, 0u);
    for (size_t i = 0; i < 5; ++i) {
        auto analysis = r.run->analyse(*blankSource.read(14), blankSource.info().up);
        EXPECT_EQ(analysis.reason, TrackingStateReason::InsufficientFeatures);
        EXPECT_EQ(analysis.mapping, WorldMappingStatus::Limited);
    }
}

TEST(TrackingEngine, MappingMovesFromLimitedToExtendingToMappedAsTheCameraTurns) {
    // Stand still, then turn a full circle at 45 deg/s, then stand still.
    auto path = [](size_t i) -> std::optional<RigidTransform> {
        double yaw = i < 20 ? 0 : std::min(2 * M_PI, (i - 20) * (M_PI / 4) / 30.0);
        return lookingAt({0, 0, 0}, yaw);
    };
    size_t frames = 20 + 240 + 20;
    SyntheticSource source(SyntheticRoom{}, frames, path);
    Replay r = analyseAll(source, 0, frames);
    std::vector<WorldMappingStatus> changes{r.frames[0].mapping};
    for (const auto& f : r.frames)
        if (f.mapping != changes.back()) changes.push_back(f.mapping);
    ASSERT_GE(changes.size(), 4u);
    EXPECT_EQ(changes[0], WorldMappingStatus::Limited);
    EXPECT_EQ(changes[1], WorldMappingStatus::Mapped);
    EXPECT_NE(std::find(changes.begin(), changes.end(), WorldMappingStatus::Extending), changes.end());
    EXPECT_EQ(r.frames.back().mapping, WorldMappingStatus::Mapped);
    // A full turn needs several keyframes; standing still adds none.
    EXPECT_GE(r.run->map().keyframes().size(), 6u);
    EXPECT_LE(r.run->map().keyframes().size(), 100u);
}

// The run's world: origin at the first camera, y up, -z the first view's
// heading, whatever frame the source's world is in.
TEST(TrackingEngine, WorldIsGravityAlignedAtTheFirstCamera) {
    RigidTransform roomToSource{rotationAboutAxis({0.3, 1, -0.5}, 1.1), {4, -2, 7}};
    // First camera: pitched down 20 degrees, heading 50 degrees left.
    auto path = [](size_t i) -> std::optional<RigidTransform> {
        return lookingAt({0.5, 0.2 + 0.01 * i, -0.3}, 0.87, -0.35);
    };
    SyntheticSource source(SyntheticRoom{}, 2, path, roomToSource);
    Replay r = analyseAll(source, 0, 2);
    const RigidTransform& first = r.frames[0].cameraToWorld;
    EXPECT_LT(cv::norm(first.t), 1e-9);
    // The view (-z of the camera) is level-headed along -z, pitched down.
    cv::Vec3d view = first.R * cv::Vec3d(0, 0, -1);
    EXPECT_NEAR(view[0], 0, 1e-9);
    EXPECT_NEAR(view[1], -std::sin(0.35), 1e-9);
    EXPECT_NEAR(view[2], -std::cos(0.35), 1e-9);
    // No roll: the camera's x axis stays level.
    EXPECT_NEAR((first.R * cv::Vec3d(1, 0, 0))[1], 0, 1e-9);
    // The second camera rose 1 cm: up is +y.
    cv::Vec3d moved = r.frames[1].cameraToWorld.t;
    EXPECT_NEAR(moved[1], 0.01, 1e-9);
    EXPECT_NEAR(std::hypot(moved[0], moved[2]), 0, 1e-9);
}

// Relocalisation in a room whose source world is moved by a random rigid
// transform: nothing but the pictures can explain the answer.
TEST(TrackingEngine, RelocalisesAgainstASavedMapAndReportsPosesInItsWorld) {
    SyntheticSource first(SyntheticRoom{}, 150, slowWalk);
    Replay mapping = analyseAll(first, 0, 150);
    ARWorldMap saved = *mapOf(*mapping.run);
    saved.anchors.emplace_back(std::string("oryx-cup"), Float4x4::identity(), "A1");
    auto decoded = unarchiveWorldMap(*archiveWorldMap(saved));
    ASSERT_TRUE(decoded);

    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(-1, 1);
    RigidTransform moved{rotationAboutAxis({unit(random), unit(random), unit(random)}, 3 * unit(random)),
                         {5 * unit(random), 5 * unit(random), 5 * unit(random)}};
    SyntheticSource second(SyntheticRoom{}, 150, slowWalk, moved);
    Replay again = analyseAll(second, 60, 150, std::make_shared<const ARWorldMap>(*decoded));

    size_t relocalisedAt = again.frames.size();
    for (size_t i = 0; i < again.frames.size(); ++i)
        if (again.frames[i].relocalisedNow) relocalisedAt = i;
    ASSERT_LT(relocalisedAt, again.frames.size());
    // The map's anchor comes back, and one placed during the run moves into
    // the map's world with it.
    auto placed = std::make_shared<const ARAnchor>(std::string("oryx-new"), Float4x4::identity(), "N");
    auto anchors = anchorsAfterRelocalisation(again.frames[relocalisedAt].mapAnchors, {placed},
                                              again.frames[relocalisedAt].mapFromRun);
    ASSERT_EQ(anchors.size(), 2u);
    EXPECT_EQ(anchors[0]->identifier(), "A1");
    EXPECT_EQ(anchors[1]->identifier(), "N");
    EXPECT_EQ(anchors[1]->transform(), toFloat4x4(again.frames[relocalisedAt].mapFromRun));
    ASSERT_LT(relocalisedAt, 10u) << "did not relocalise within 10 frames";
    for (size_t i = 0; i < relocalisedAt; ++i) EXPECT_EQ(again.frames[i].reason, TrackingStateReason::Relocalizing);
    for (size_t i = relocalisedAt + 1; i < again.frames.size(); ++i) {
        const auto& truth = mapping.frames[60 + i].cameraToWorld;
        const auto& got = again.frames[i].cameraToWorld;
        EXPECT_LT(cv::norm(truth.t - got.t), 0.01) << i;
        EXPECT_LT(rotationAngleBetween(truth.R, got.R), 0.5 * M_PI / 180) << i;
        EXPECT_EQ(again.frames[i].trackingState, TrackingState::Normal) << i;
    }
}

// A refinement step moves the run's anchors with the run's world; the map's
// stay where the map put them.
TEST(TrackingEngine, RefinementMovesTheRunsAnchorsAndNotTheMaps) {
    RigidTransform at{rotationAboutAxis({0, 1, 0}, 0.3), {1, 0, -2}};
    auto mapAnchor = std::make_shared<const ARAnchor>(std::string("oryx-cup"), toFloat4x4(at), "M");
    auto runAnchor = std::make_shared<const ARAnchor>(std::string("oryx-new"), toFloat4x4(at), "R");
    RigidTransform step{rotationAboutAxis({0, 0, 1}, 0.003), {0.004, -0.002, 0.001}};
    auto moved = anchorsAfterRefinement({mapAnchor, runAnchor}, {"M"}, step);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0]->transform(), mapAnchor->transform());
    EXPECT_EQ(moved[1]->identifier(), "R");
    EXPECT_EQ(moved[1]->name(), "oryx-new");
    RigidTransform got = fromFloat4x4(moved[1]->transform()), want = step * at;
    EXPECT_LT(cv::norm(got.t - want.t), 1e-6);
    EXPECT_LT(rotationAngleBetween(got.R, want.R), 1e-6);
}

TEST(TrackingEngine, AMapOfAnotherRoomNeverRelocalises) {
    SyntheticRoom other;
    other.seed = 99;
    SyntheticSource elsewhere(other, 60, slowWalk);
    Replay mapping = analyseAll(elsewhere, 0, 60);
    SyntheticSource here(SyntheticRoom{}, 60, slowWalk);
    Replay r = analyseAll(here, 0, 60, mapOf(*mapping.run));
    for (const auto& f : r.frames) EXPECT_EQ(f.reason, TrackingStateReason::Relocalizing);
}

TEST(TrackingEngine, DamagedMapPayloadStartsAFreshMap) {
    SyntheticSource source(SyntheticRoom{}, 40, slowWalk);
    Replay mapping = analyseAll(source, 0, 40);
    auto map = *mapOf(*mapping.run);
    std::vector<uint8_t> whole = map.payload;
    // Cut, flipped version, a non-rotation pose, and trailing bytes.
    std::vector<std::vector<uint8_t>> damaged{
        {whole.begin(), whole.begin() + long(whole.size() / 2)}, whole, whole, whole};
    damaged[1][4] ^= 0xFF;
    damaged[2][17] ^= 0x40;  // the exponent of the first rotation entry
    damaged[3].push_back(0);
    for (const auto& payload : damaged) {
        EXPECT_FALSE(KeyframeMap::decode(payload));
        auto bad = std::make_shared<ARWorldMap>(map);
        bad->payload = payload;
        TrackingRun run(bad);
        EXPECT_FALSE(run.relocalising());
    }
    ASSERT_TRUE(KeyframeMap::decode(whole));
    EXPECT_EQ(KeyframeMap::decode(whole)->encode(), whole);
}

// Keyframes the engine makes without a depth map have no grid, and one
// may hold no features: such maps decode to themselves (an empty part is
// read without touching its empty buffer).
TEST(TrackingEngine, MapsWithEmptyKeyframePartsDecodeToThemselves) {
    FrameFeatures oneFeature;
    oneFeature.pixels = {{10, 20}};
    oneFeature.points = {{0.1f, 0.2f, 1.5f}};
    oneFeature.descriptors = cv::Mat(1, 32, CV_8U, cv::Scalar(7));
    const CameraIntrinsics intrinsics{500, 500, 320, 240, {640, 480}};
    struct Case {
        const char* name;
        FrameFeatures features;
        bool withDepth;
    };
    const Case cases[] = {{"no grid", oneFeature, false}, {"no features", {}, true}, {"neither", {}, false}};
    for (const auto& c : cases) {
        auto depth = c.withDepth ? HostPixelBuffer::makeDepth(256, 192) : nullptr;
        KeyframeMap map;
        map.add(makeKeyframe(RigidTransform{}, intrinsics, c.features, depth.get()));
        std::vector<uint8_t> bytes = map.encode();
        auto decoded = KeyframeMap::decode(bytes);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(decoded->encode(), bytes) << c.name;
        EXPECT_EQ(decoded->pointCount(), c.features.size()) << c.name;
        EXPECT_EQ(decoded->keyframes()[0].depthWidth, c.withDepth ? kKeyDepthWidth : 0) << c.name;
    }
}

// >>session: threads and the delegate
// Vision measures the walk the recorded poses give, with the same states;
// a jump it cannot follow holds the pose with its reason, and a match
// against the run's own map finds the camera again.
TEST(TrackingEngine, VisionFollowsTheCameraAndFindsItAgainOnItsOwnMap) {
    // The walk, then back in a blink to where it was a second in (a mapped
    // place half a metre away), and on from there.
    auto path = [](size_t i) { return slowWalk(i < 75 ? i : i - 45); };
    const RigidTransform roomToSource = lookingAt({0.3, -0.2, 0.5}, 0.4, 0.1);
    SyntheticSource source(SyntheticRoom{}, 110, path, roomToSource);
    TrackingRun recorded, vision(nullptr, PoseSource::Vision);
    std::optional<size_t> foundAgain;
    RigidTransform held;
    for (size_t i = 0; i < 110; ++i) {
        auto frame = source.read(i);
        FrameAnalysis truth = recorded.analyse(*frame, source.info().up);
        FrameAnalysis seen = vision.analyse(*frame, source.info().up);
        SCOPED_TRACE("frame " + std::to_string(i));
        if (i < 75 || (foundAgain && i >= *foundAgain)) {
            EXPECT_EQ(seen.trackingState, truth.trackingState);
            EXPECT_EQ(seen.reason, truth.reason);
            EXPECT_LT(cv::norm(seen.cameraToWorld.t - truth.cameraToWorld.t), 0.02);
            EXPECT_LT(rotationAngleBetween(seen.cameraToWorld.R, truth.cameraToWorld.R), 0.01);
        } else if (seen.trackingState == TrackingState::Normal) {
            foundAgain = i;
            EXPECT_LT(cv::norm(seen.cameraToWorld.t - truth.cameraToWorld.t), 0.02);
        } else {
            EXPECT_EQ(seen.trackingState, TrackingState::Limited);
            EXPECT_EQ(seen.reason, TrackingStateReason::ExcessiveMotion);
            EXPECT_EQ(seen.cameraToWorld.t, held.t);  // where it was last measured
            EXPECT_EQ(seen.cameraToWorld.R, held.R);
        }
        if (i == 74) held = seen.cameraToWorld;
    }
    ASSERT_TRUE(foundAgain) << "never found again";
    EXPECT_LE(*foundAgain, 85u);  // within a third of a second
}

class RecordingDelegate final : public ARSessionDelegate {
public:
    void sessionDidUpdateFrame(ARSession&, std::shared_ptr<const ARFrame> frame) override {
        frames.push_back(frame);
        if (onFrame) onFrame(frames.size());
    }
    std::vector<std::shared_ptr<const ARFrame>> frames;
    std::function<void(size_t)> onFrame;
};

struct SessionFixture {
    explicit SessionFixture(size_t frames, EngineOptions options = {}, std::shared_ptr<FrameSource> source = nullptr) {
        options.rate = 0;
        if (!source) source = std::make_shared<SyntheticSource>(SyntheticRoom{}, frames, slowWalk);
        session = std::make_shared<TrackingSession>(queue, std::move(source), options);
        session->setDelegate(delegate);
    }
    // Runs the main queue until n more frames arrived.
    void pump(size_t n) {
        size_t target = delegate->frames.size() + n;
        while (delegate->frames.size() < target) {
            ASSERT_TRUE(queue->waitForPosted(std::chrono::seconds(20))) << "no frame came";
            queue->runUntilIdle();
        }
    }
    std::shared_ptr<test::VirtualMainQueue> queue = std::make_shared<test::VirtualMainQueue>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<TrackingSession> session;
};

ARWorldTrackingConfiguration depthConfiguration() {
    ARWorldTrackingConfiguration c;
    c.frameSemantics = FrameSemanticsSceneDepth;
    return c;
}

std::vector<std::string> anchorIds(const ARFrame& frame) {
    std::vector<std::string> ids;
    for (const auto& a : frame.anchors) ids.push_back(a->identifier());
    return ids;
}

TEST(TrackingSession, AnchorsChangeInTheNextFrameInOrder) {
    SessionFixture f(40);
    EXPECT_TRUE(f.session->worldTrackingIsSupported());
    EXPECT_TRUE(f.session->worldTrackingSupportsFrameSemantics(FrameSemanticsSceneDepth));
    auto a = std::make_shared<const ARAnchor>("oryx-a", Float4x4::identity(), "a");
    auto b = std::make_shared<const ARAnchor>("oryx-b", Float4x4::identity(), "b");
    f.delegate->onFrame = [&](size_t n) {
        if (n == 3) f.session->addAnchor(a), f.session->addAnchor(b);
        if (n == 5) f.session->removeAnchor(a);
    };
    f.session->run(depthConfiguration(), RunOptionResetTracking | RunOptionRemoveExistingAnchors);
    f.pump(7);
    auto& frames = f.delegate->frames;
    EXPECT_TRUE(frames[2]->anchors.empty());
    EXPECT_EQ(anchorIds(*frames[3]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(anchorIds(*frames[4]), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(anchorIds(*frames[5]), (std::vector<std::string>{"b"}));
    EXPECT_EQ(f.session->currentFrame(), frames.back());
    ASSERT_TRUE(frames[0]->sceneDepth);
    EXPECT_EQ(frames[0]->sceneDepth->depthMap->width(), kDepthWidth);
    EXPECT_EQ(frames[0]->capturedImage->format(), PixelFormat::NV12);
}

TEST(TrackingSession, PauseHoldsTheCaptureAndANewRunResetsTheWorldAndAnchors) {
    SessionFixture f(60);
    f.session->run({}, RunOptionResetTracking | RunOptionRemoveExistingAnchors);
    f.pump(12);
    EXPECT_FALSE(f.delegate->frames.back()->sceneDepth);  // not asked for
    f.session->addAnchor(std::make_shared<const ARAnchor>("oryx-a", Float4x4::identity(), "a"));
    f.pump(2);
    EXPECT_EQ(f.delegate->frames.back()->anchors.size(), 1u);
    f.session->pause();
    double pausedAt = f.delegate->frames.back()->timestamp;
    // Nothing arrives while paused (a frame already posted is not shown).
    size_t count = f.delegate->frames.size();
    f.queue->waitForPosted(std::chrono::milliseconds(200));
    f.queue->runUntilIdle();
    EXPECT_EQ(f.delegate->frames.size(), count);

    f.session->run({}, RunOptionResetTracking | RunOptionRemoveExistingAnchors);
    f.pump(1);
    // The new run's first frame (pumping may hand over more than one).
    const ARFrame& resumed = *f.delegate->frames[count];
    // The capture resumed where it stopped (a frame or so on: the one being
    // prepared at the pause is not shown), at the new run's origin.
    EXPECT_GT(resumed.timestamp, pausedAt);
    EXPECT_LT(resumed.timestamp, pausedAt + 0.1);
    EXPECT_TRUE(resumed.anchors.empty());
    EXPECT_EQ(resumed.camera.trackingStateReason, TrackingStateReason::Initializing);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(resumed.camera.transform.columns[3][c], 0.0f);
}

TEST(TrackingSession, WorldMapIsRefusedUntilMappingThenCarriesAnchorsAndKeyframes) {
    SessionFixture f(60);
    std::vector<std::pair<std::shared_ptr<const ARWorldMap>, std::optional<ARError>>> answers;
    std::mutex mutex;
    std::condition_variable answered;
    auto request = [&] {
        f.session->getCurrentWorldMap([&](std::shared_ptr<const ARWorldMap> map, std::optional<ARError> error) {
            std::lock_guard lock(mutex);
            answers.emplace_back(std::move(map), std::move(error));
            answered.notify_all();
        });
    };
    request();  // before any run
    f.session->run({}, RunOptionResetTracking | RunOptionRemoveExistingAnchors);
    f.pump(3);
    request();  // initialising
    f.pump(15);
    f.session->addAnchor(std::make_shared<const ARAnchor>("oryx-a", Float4x4::identity(), "a"));
    request();
    f.pump(2);
    // Completions come on a thread of their own, in the order asked.
    std::unique_lock lock(mutex);
    answered.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() >= 3; });
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_FALSE(answers[0].first);
    EXPECT_TRUE(answers[0].second);
    EXPECT_FALSE(answers[1].first);
    EXPECT_TRUE(answers[1].second);
    ASSERT_TRUE(answers[2].first);
    EXPECT_EQ(answers[2].first->anchors.size(), 1u);
    auto keyframes = KeyframeMap::decode(answers[2].first->payload);
    ASSERT_TRUE(keyframes);
    EXPECT_GE(keyframes->keyframes().size(), 1u);
}

// Writing a map takes a while: the frames go on meanwhile, and a map taken
// before the end is still handed over when the session stops.
TEST(TrackingSession, AMapsCompletionHoldsBackNoFrameAndRunsBeforeTheEnd) {
    SessionFixture f(200);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> completed;
    auto completion = [&](std::string name, bool waits) {
        return [&, name, waits](std::shared_ptr<const ARWorldMap>, std::optional<ARError>) {
            std::unique_lock lock(mutex);
            if (waits) changed.wait(lock, [&] { return released; });
            completed.push_back(name);
        };
    };
    f.session->run({}, RunOptionResetTracking | RunOptionRemoveExistingAnchors);
    f.pump(2);
    f.session->getCurrentWorldMap(completion("slow", true));
    f.session->getCurrentWorldMap(completion("next", false));
    f.pump(10);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(completed.empty());
        released = true;
    }
    changed.notify_all();
    f.session.reset();
    EXPECT_EQ(completed, (std::vector<std::string>{"slow", "next"}));
}

// The same frames and the same calls at the same frame numbers give the same
// frames, however the threads are timed.
TEST(TrackingSession, ReplaysAreRepeatable) {
    auto replay = [](size_t readAhead) {
        EngineOptions options;
        options.readAhead = readAhead;
        SessionFixture f(40, options);
        f.delegate->onFrame = [&](size_t n) {
            if (n == 12) f.session->addAnchor(std::make_shared<const ARAnchor>("oryx-a", Float4x4::identity(), "a"));
        };
        f.session->run({}, RunOptionResetTracking | RunOptionRemoveExistingAnchors);
        f.pump(40);
        std::vector<std::tuple<Float4x4, TrackingStateReason, WorldMappingStatus, size_t>> out;
        for (const auto& frame : f.delegate->frames)
            out.emplace_back(frame->camera.transform, frame->camera.trackingStateReason, frame->worldMappingStatus,
                             frame->anchors.size());
        return out;
    };
    EXPECT_EQ(replay(1), replay(16));
}

// The synthetic room with every other stretch of five frames a blank grey
// picture (a covered lens, depth kept): the frames' corners decide their
// states.
class CoveredNowAndThen final : public FrameSource {
public:
    explicit CoveredNowAndThen(size_t frames) : inner_(SyntheticRoom{}, frames, slowWalk) {}
    const SourceInfo& info() const override { return inner_.info(); }
    std::optional<SourceFrame> read(size_t position) override {
        auto frame = inner_.read(position);
        if (frame && (position / 5) % 2 == 1) {
            auto grey = HostPixelBuffer::makeNV12(frame->image->width(), frame->image->height());
            for (size_t plane = 0; plane < 2; ++plane)
                std::memset(grey->mutablePlane(plane), 128,
                            grey->bytesPerRowOfPlane(plane) * grey->heightOfPlane(plane));
            frame->image = grey;
        }
        return frame;
    }

private:
    SyntheticSource inner_;
};

// The session finds each frame's corners on its reader, ahead of the
// tracking thread; its frames come out as a run alone analyses them.
TEST(TrackingSession, FramesComeOutAsARunAloneAnalysesThem) {
    constexpr size_t kFrames = 40;
    SessionFixture f(kFrames, {}, std::make_shared<CoveredNowAndThen>(kFrames));
    f.session->run({}, RunOptionResetTracking);
    f.pump(kFrames);

    CoveredNowAndThen source(kFrames);
    Replay alone = analyseAll(source, 0, kFrames);
    ASSERT_EQ(f.delegate->frames.size(), alone.frames.size());
    std::set<TrackingStateReason> reasons;
    for (size_t i = 0; i < alone.frames.size(); ++i) {
        const ARFrame& frame = *f.delegate->frames[i];
        const FrameAnalysis& want = alone.frames[i];
        EXPECT_EQ(frame.camera.transform, toFloat4x4(want.cameraToWorld)) << i;
        EXPECT_EQ(frame.camera.trackingState, want.trackingState) << i;
        EXPECT_EQ(frame.camera.trackingStateReason, want.reason) << i;
        EXPECT_EQ(frame.worldMappingStatus, want.mapping) << i;
        reasons.insert(want.reason);
    }
    // The covered stretches lack features; the others track.
    EXPECT_TRUE(reasons.count(TrackingStateReason::InsufficientFeatures));
    EXPECT_TRUE(reasons.count(TrackingStateReason::None));
}

// Work the delegate starts on another thread for frame N, waited for in
// beforeDelivery, lands on the main queue between frames N and N + 1,
// however long it takes; ending the session while a wait is on returns.
TEST(TrackingSession, BeforeDeliveryLandsTheDelegatesWorkAheadOfTheNextFrame) {
    struct {
        std::mutex mutex;
        std::condition_variable_any idle;
        int running = 0;
    } work;
    std::vector<std::thread> workers;
    EngineOptions options;
    options.beforeDelivery = [&](std::stop_token stop) {
        std::unique_lock lock(work.mutex);
        work.idle.wait(lock, stop, [&] { return work.running == 0; });
    };
    SessionFixture f(12, options);
    std::vector<std::string> order, expected;
    f.delegate->onFrame = [&](size_t n) {
        order.push_back("frame " + std::to_string(n));
        std::lock_guard lock(work.mutex);
        ++work.running;
        workers.emplace_back([&, n] {
            std::this_thread::sleep_for(std::chrono::milliseconds(n % 3 * 4));
            f.queue->async([&, n] { order.push_back("work " + std::to_string(n)); });
            std::lock_guard done(work.mutex);
            --work.running;
            work.idle.notify_all();
        });
    };
    f.session->run({}, RunOptionResetTracking);
    f.pump(12);
    for (auto& worker : workers) worker.join();
    for (int n = 1; n <= 12; ++n)
        expected.insert(expected.end(), {"frame " + std::to_string(n), "work " + std::to_string(n)});
    expected.pop_back();  // the last frame's work may or may not have run yet
    order.resize(std::min(order.size(), expected.size()));
    EXPECT_EQ(order, expected);

    std::atomic<bool> waiting = false;
    EngineOptions stuck;
    stuck.beforeDelivery = [&](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        waiting = true;
        never.wait(lock, stop, [] { return false; });
    };
    SessionFixture held(5, stuck);
    held.session->run({}, RunOptionResetTracking);
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.session.reset();  // joins the tracking thread
    EXPECT_TRUE(held.delegate->frames.empty());
}

// A frame the delegate holds to hand on later stays in flight: nothing
// comes while it is held, and the frames go on in order once it is let go.
// Outside the delegate's call there is no frame to hold.
TEST(TrackingSession, AHeldFrameKeepsTheNextFromComing) {
    SessionFixture f(8);
    std::shared_ptr<ARFrameHold> hold;
    f.delegate->onFrame = [&](size_t n) {
        if (n == 2) hold = f.session->holdFrame();
    };
    EXPECT_FALSE(f.session->holdFrame());
    f.session->run({}, RunOptionResetTracking);
    f.pump(2);
    ASSERT_TRUE(hold);
    EXPECT_FALSE(f.queue->waitForPosted(std::chrono::milliseconds(300))) << "a frame came while one was held";
    EXPECT_FALSE(f.session->finished());
    hold.reset();
    f.pump(6);
    for (size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(f.delegate->frames[i]->timestamp, double(i) / 30) << i;
}

// What a recording of the run is given: each frame the engine took, in
// order, on two readers or one, and none that the source skipped.
TEST(TrackingSession, FrameTakenSeesEveryFrameTakenInOrder) {
    class Skipping final : public FrameSource {
    public:
        explicit Skipping(bool concurrent) : inner_(SyntheticRoom{}, 16, slowWalk) {
            info_ = inner_.info();
            info_.concurrentReads = concurrent;
        }
        const SourceInfo& info() const override { return info_; }
        std::optional<SourceFrame> read(size_t position) override {
            std::lock_guard lock(mutex_);
            if (position == 3 || position == 9) return std::nullopt;
            return inner_.read(position);
        }

    private:
        std::mutex mutex_;
        test::SyntheticSource inner_;
        SourceInfo info_;
    };
    for (bool concurrent : {false, true}) {
        std::vector<size_t> taken;
        EngineOptions options;
        options.rate = 0;
        options.frameTaken = [&](const SourceFrame& frame) { taken.push_back(frame.index); };
        auto queue = std::make_shared<test::VirtualMainQueue>();
        auto delegate = std::make_shared<RecordingDelegate>();
        auto session = std::make_shared<TrackingSession>(queue, std::make_shared<Skipping>(concurrent), options);
        session->setDelegate(delegate);
        session->run({}, RunOptionResetTracking);
        while (delegate->frames.size() < 14) {
            ASSERT_TRUE(queue->waitForPosted(std::chrono::seconds(20))) << "no frame came";
            queue->runUntilIdle();
        }
        session.reset();
        EXPECT_EQ(taken, (std::vector<size_t>{0, 1, 2, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15})) << concurrent;
    }
}

TEST(TrackingSession, EndOfTheSourceEndsTheFramesAndLoopStartsOver) {
    SessionFixture once(10);
    once.session->run({}, RunOptionResetTracking);
    once.pump(10);
    EXPECT_FALSE(once.queue->waitForPosted(std::chrono::milliseconds(200)));
    EXPECT_TRUE(once.session->finished());

    EngineOptions options;
    options.startFrame = 4;
    options.endFrame = 7;
    options.loop = true;
    SessionFixture looping(10, options);
    looping.session->run({}, RunOptionResetTracking);
    looping.pump(9);
    std::vector<long> times;
    for (const auto& frame : looping.delegate->frames) times.push_back(std::lround(frame->timestamp * 30));
    EXPECT_EQ(times, (std::vector<long>{4, 5, 6, 7, 4, 5, 6, 7, 4}));
}

// A recording without poses is tracked by vision without being asked.
TEST(TrackingSession, ASourceWithoutPosesIsTrackedByVision) {
    class WithoutPoses final : public FrameSource {
    public:
        WithoutPoses() : inner_(SyntheticRoom{}, 30, slowWalk), info_(inner_.info()) { info_.hasPoses = false; }
        const SourceInfo& info() const override { return info_; }
        std::optional<SourceFrame> read(size_t position) override {
            auto frame = inner_.read(position);
            if (frame) frame->pose.reset();
            return frame;
        }

    private:
        SyntheticSource inner_;
        SourceInfo info_;
    };
    SessionFixture f(30, {}, std::make_shared<WithoutPoses>());
    f.session->run(depthConfiguration(), RunOptionResetTracking);
    f.pump(30);
    EXPECT_EQ(f.delegate->frames.back()->camera.trackingState, TrackingState::Normal);
    // The camera moved, as the walk does (about 25 cm a second).
    const Float4x4 first = f.delegate->frames.front()->camera.transform,
                   last = f.delegate->frames.back()->camera.transform;
    EXPECT_GT(cv::norm(fromFloat4x4(last).t - fromFloat4x4(first).t), 0.15);
}

}  // namespace
}  // namespace kestrel
