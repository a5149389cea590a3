// The simulated room through its FrameSource on real OpenGL (Mesa,
// surfaceless EGL): what it draws against what its frames claim (pose,
// intrinsics, depth, hand), its determinism, the walk's promises and the
// tracking engine's states, map and relocalisation on its pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/room/EglContext.h"
#include "platform/room/HandAttachment.h"
#include "platform/captures/ImageConversion.h"
#include "platform/room/RoomRenderer.h"
#include "platform/room/RoomScene.h"
#include "platform/room/RoomSource.h"
#include "platform/room/RoomWalk.h"
#include "platform/tracking/TrackingRun.h"
#include "tests/room/RoomPictures.h"

namespace kestrel::tracking {
namespace {

class RoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        if (std::string why = room::RoomRenderer::probeContext(); !why.empty()) GTEST_SKIP() << why;
    }
    // The tests read the room at 30 frames a second: half the frames of the
    // default cadence for the same stretch of the walk (the cadence has a
    // test of its own).
    static constexpr int kFps = 30;
    static std::unique_ptr<FrameSource> open(const std::string& name, uint64_t seed = 1, size_t w = 640, size_t h = 480,
                                             std::shared_ptr<DeviceRig> rig = nullptr) {
        RoomOptions options;
        options.framesPerSecond = kFps;
        options.room = name;
        options.seed = seed;
        options.width = w;
        options.height = h;
        options.manual = rig != nullptr;
        return openRoom(options, std::move(rig));
    }
};

float depthAt(const SourceFrame& f, size_t x, size_t y) {
    f.depth->lockReadOnly();
    float d = static_cast<const float*>(f.depth->baseAddress())[y * f.depth->bytesPerRow() / 4 + x];
    f.depth->unlockReadOnly();
    return d;
}

// Pixel of a room point, counting pixel centres at whole numbers (the
// intrinsics' continuous coordinates less half a pixel).
cv::Point2d project(const SourceFrame& f, const cv::Vec3d& roomPoint) {
    cv::Vec3d c = f.pose->inverse() * roomPoint;  // phone camera: looks along -z
    const auto& k = f.intrinsics;
    return {k.fx * c[0] / -c[2] + k.cx - 0.5, k.fy * -c[1] / -c[2] + k.cy - 0.5};
}

TEST_F(RoomTest, OpensTheRoomsItNamesAndRefusesOthers) {
    ASSERT_EQ(roomNames(), (std::vector<std::string>{"studio", "workshop"}));
    auto source = open("studio");
    const SourceInfo& info = source->info();
    EXPECT_EQ(info.description, "room studio (seed 1)");
    EXPECT_EQ(info.frameCount, 1800u);
    EXPECT_TRUE(info.hasDepth);
    EXPECT_FALSE(info.concurrentReads);
    EXPECT_EQ(info.up, cv::Vec3d(0, 1, 0));
    auto frame = source->read(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->intrinsics.fx, frame->intrinsics.fy);
    // A centred pinhole, in continuous image coordinates.
    EXPECT_EQ(frame->intrinsics.cx, 320.0f);
    EXPECT_EQ(frame->intrinsics.cy, 240.0f);
    double fov = 2 * std::atan(320.0 / frame->intrinsics.fx) * 180 / M_PI;
    EXPECT_GT(fov, 60);
    EXPECT_LT(fov, 65);
    EXPECT_DOUBLE_EQ(source->read(45)->timestamp, 1.5);

    try {
        open("attic");
        FAIL() << "an unknown room opened";
    } catch (const CaptureError& e) {
        EXPECT_STREQ(e.what(), "unknown room attic; rooms: studio, workshop");
    }
    EXPECT_THROW(open("studio", 1, 642, 480), CaptureError);  // NV12 packing needs a width of fours
}

// The cadence sets how many frames sample the walk, never where the device
// is at a given second: the same moment has the same pose and picture at
// any cadence, the loop lasts 60 s, and frame times rise by 1/fps.
TEST_F(RoomTest, TheCadenceSamplesTheSameWalkInSeconds) {
    RoomOptions options;
    options.width = 256, options.height = 192;
    options.framesPerSecond = 30;
    auto reference = openRoom(options);
    const SourceFrame at = *reference->read(60);  // 2 s into the walk
    for (int fps : {1, 60, 120}) {
        SCOPED_TRACE(fps);
        options.framesPerSecond = fps;
        auto source = openRoom(options);
        EXPECT_EQ(source->info().frameCount, size_t(60 * fps));
        const auto frame = source->read(size_t(2 * fps));
        ASSERT_TRUE(frame && frame->pose);
        EXPECT_DOUBLE_EQ(frame->timestamp, 2.0);
        EXPECT_EQ(frame->pose->t, at.pose->t);
        EXPECT_EQ(nv12Bytes(*frame), nv12Bytes(at));
        EXPECT_DOUBLE_EQ(source->read(size_t(2 * fps) + 1)->timestamp, 2.0 + 1.0 / fps);
        EXPECT_FALSE(source->read(source->info().frameCount));
    }
    for (int fps : {0, -30, 121}) {
        options.framesPerSecond = fps;
        EXPECT_THROW(openRoom(options), CaptureError) << fps;
    }
}

// Edges of a box against the wall behind it, projected with the frame's own
// pose and intrinsics, must fall where the depth map changes from box to
// wall: every depth sample whose source pixel centre is more than 0.1 px
// from the projected edge is on the right side of it. At 256x192 the depth
// map is the picture's own pixels; at 640x480 it samples every 2.5th.
// Depth is the distance along the viewing axis: on the box's front (a
// plane) it matches the ray's intersection exactly.
TEST_F(RoomTest, DrawnEdgesAndDepthMatchTheFramesPoseAndIntrinsics) {
    const room::RoomBox* cabinet = room::roomLayout("studio")->find("cabinet");
    ASSERT_TRUE(cabinet);
    const double x0 = cabinet->low[0], y1 = cabinet->high[1], zf = cabinet->high[2];
    for (auto [w, h] : {std::pair<size_t, size_t>{256, 192}, {640, 480}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto rig = std::make_shared<DeviceRig>();
        auto source = open("studio", 1, w, h, rig);
        rig->set({2.2, 1.5, 0.2, 10 * M_PI / 180, 12 * M_PI / 180, 0, 0, false});
        auto f = source->read(0);
        ASSERT_TRUE(f && f->pose);
        const auto& k = f->intrinsics;
        cv::Point2d a = project(*f, {x0, 1.0, zf}), b = project(*f, {x0, y1 - 0.05, zf});
        cv::Point2d c = project(*f, {x0 + 0.05, y1, zf}), d = project(*f, {cabinet->high[0] - 0.05, y1, zf});
        size_t checked = 0, wrong = 0, onFront = 0;
        for (size_t ty = 0; ty < kDepthHeight; ++ty)
            for (size_t tx = 0; tx < kDepthWidth; ++tx) {
                double sx = double(nearestSourcePixel(tx, kDepthWidth, w));
                double sy = double(nearestSourcePixel(ty, kDepthHeight, h));
                float z = depthAt(*f, tx, ty);
                ASSERT_TRUE(std::isfinite(z));
                bool near = z < 1.8f;  // the cabinet's front is about 1 m away, the wall behind it 2.7 m
                if (sy > std::min(a.y, b.y) + 1 && sy < std::max(a.y, b.y) - 1) {
                    double edge = a.x + (b.x - a.x) * (sy - a.y) / (b.y - a.y);
                    if (std::abs(sx - edge) < 6 && std::abs(sx - edge) > 0.1) ++checked, wrong += near != (sx > edge);
                }
                if (sx > c.x + 1 && sx < d.x - 1) {
                    double edge = c.y + (d.y - c.y) * (sx - c.x) / (d.x - c.x);
                    if (std::abs(sy - edge) < 6 && std::abs(sy - edge) > 0.1) ++checked, wrong += near != (sy > edge);
                }
                // On the front, depth is where the pixel's ray meets its plane.
                if (near && sx > std::max(a.x, b.x) + 2 && sy > std::max(c.y, d.y) + 2 && tx % 7 == 0 && ty % 5 == 0) {
                    cv::Vec3d ray = f->pose->R * cv::Vec3d((sx + 0.5 - k.cx) / k.fx, -(sy + 0.5 - k.cy) / k.fy, -1);
                    double along = (zf - f->pose->t[2]) / ray[2];  // the ray's z is -1 in the camera: along = depth
                    EXPECT_NEAR(z, along, 1e-3) << tx << "," << ty;
                    ++onFront;
                }
            }
        EXPECT_GT(checked, 40u);
        EXPECT_EQ(wrong, 0u) << "of " << checked << " samples near the cabinet's edges";
        EXPECT_GT(onFront, 10u);
    }
}

struct HandView {
    std::optional<HandTruth> hand;
    size_t projectedInside = 0, visible = 0, hiddenInside = 0, outsideUnseen = 0;
};

HandView handView(const SourceFrame& f) {
    HandView v;
    auto text = f.image->attachment(kHandAttachmentKey);
    if (!text) return v;
    v.hand = decodeHandTruth(*text);
    if (!v.hand) return v;
    const auto& k = f.intrinsics;
    for (size_t j = 0; j < kHandJointCount; ++j) {
        const Float3& p = v.hand->joints[j];
        double u = k.fx * p.x / -p.z + k.cx - 0.5, vv = k.fy * -p.y / -p.z + k.cy - 0.5;  // pixel centres
        bool inside = p.z < 0 && u > 0 && vv > 0 && u < k.imageResolution.width - 1 &&
                      vv < k.imageResolution.height - 1;
        v.projectedInside += inside;
        v.visible += v.hand->visibility[j] > 0.5f;
        v.hiddenInside += inside && v.hand->visibility[j] < 0.15f;
        v.outsideUnseen += !inside && v.hand->visibility[j] == 0;
    }
    return v;
}

// The walk's promised hand moments, each checked against what was drawn.
TEST_F(RoomTest, TheHandsAttachmentSaysWhatWasDrawn) {
    auto source = open("studio");
    room::RoomWalk walk(*room::roomLayout("studio"), 1);
    auto m = walk.moments();
    auto at = [&](double seconds) { return *source->read(size_t(std::lround(seconds * kFps))); };

    EXPECT_FALSE(at(m.noHand).image->attachment(kHandAttachmentKey));

    SourceFrame open = at(m.handOpen);
    HandView v = handView(open);
    ASSERT_TRUE(v.hand) << "no hand at " << m.handOpen << " s";
    EXPECT_EQ(v.hand->chirality, 1);
    EXPECT_EQ(v.hand->intrinsics.fx, open.intrinsics.fx);
    EXPECT_EQ(v.projectedInside, kHandJointCount);
    EXPECT_GE(v.visible, 15u);
    // A fully visible joint is on the surface drawn at its pixel: the depth
    // map there is the joint's depth less at most its radius.
    size_t compared = 0;
    for (size_t j = 0; j < kHandJointCount; ++j) {
        if (v.hand->visibility[j] < 1) continue;
        const Float3& p = v.hand->joints[j];
        const auto& k = open.intrinsics;
        double u = k.fx * p.x / -p.z + k.cx - 0.5, vv = k.fy * -p.y / -p.z + k.cy - 0.5;  // pixel centres
        size_t tx = size_t(std::floor((u + 0.5) * kDepthWidth / 640)),
               ty = size_t(std::floor((vv + 0.5) * kDepthHeight / 480));
        float z = depthAt(open, tx, ty);
        if (std::abs(double(nearestSourcePixel(tx, kDepthWidth, 640)) - u) > 1.5) continue;  // sample off the joint
        EXPECT_NEAR(z, -p.z, 0.025) << "joint " << j;
        ++compared;
    }
    EXPECT_GE(compared, 3u);

    HandView half = handView(at(m.handHalfOut));
    ASSERT_TRUE(half.hand);
    EXPECT_GT(half.outsideUnseen, 2u) << "joints below the picture";
    EXPECT_GT(half.visible, 2u) << "joints inside it";

    HandView beside = handView(at(m.handBeside));
    ASSERT_TRUE(beside.hand);
    EXPECT_GE(beside.visible, 10u);

    HandView behind = handView(at(m.handBehindFurniture));
    ASSERT_TRUE(behind.hand);
    EXPECT_EQ(behind.projectedInside, kHandJointCount);
    EXPECT_EQ(behind.hiddenInside, kHandJointCount) << "the " << walk.hidingFurniture() << " hides the hand";

    RoomOptions left;
    left.width = 640, left.height = 480, left.leftHand = true;
    auto leftSource = openRoom(left);
    HandView l = handView(*leftSource->read(size_t(m.handOpen * left.framesPerSecond)));
    ASSERT_TRUE(l.hand);
    EXPECT_EQ(l.hand->chirality, -1);
}

TEST_F(RoomTest, TheSeedDecidesEveryByte) {
    auto a = open("studio", 7), b = open("studio", 7), c = open("studio", 8);
    for (size_t i : {0u, 140u, 300u}) {
        SCOPED_TRACE(i);
        auto fa = *a->read(i), fb = *b->read(i), fc = *c->read(i);
        auto bytes = nv12Bytes(fa);
        EXPECT_EQ(bytes, nv12Bytes(fb));
        EXPECT_NE(bytes, nv12Bytes(fc));
        EXPECT_EQ(fa.image->attachment(kHandAttachmentKey), fb.image->attachment(kHandAttachmentKey));
        if (i) {
            EXPECT_NE(fa.image->attachment(kHandAttachmentKey), fc.image->attachment(kHandAttachmentKey));
        }
        // Video range.
        size_t luma = 640 * 480;
        for (size_t p = 0; p < bytes.size(); ++p) {
            ASSERT_GE(bytes[p], 16) << p;
            ASSERT_LE(bytes[p], p < luma ? 235 : 240) << p;
        }
    }
}

// The room draws on threads where the program's window has its context
// current: every call puts back what it found, and a context made current
// twice still puts back what the first call found.
TEST_F(RoomTest, DrawingLeavesTheThreadsContextAsItWas) {
    room::EglContext window;
    window.makeCurrent();
    {
        room::RoomRenderer renderer(*room::roomLayout("studio"), 64, 48);
        EXPECT_TRUE(window.isCurrent());
        CameraIntrinsics k;
        k.fx = k.fy = 60, k.cx = 32, k.cy = 24;
        auto out = renderer.render(room::RoomWalk(*room::roomLayout("studio"), 1).at(0).cameraToRoom, k, nullptr,
                                   {{10, 10}}, {1, 1, 1});
        EXPECT_EQ(out.samples.size(), 1u);
        EXPECT_TRUE(window.isCurrent());
    }
    EXPECT_TRUE(window.isCurrent());

    room::EglContext other;
    other.makeCurrent();
    other.makeCurrent();
    EXPECT_TRUE(other.isCurrent());
    EXPECT_FALSE(window.isCurrent());
    other.release();
    EXPECT_TRUE(window.isCurrent());
    window.release();
    EXPECT_FALSE(window.isCurrent());
}

// Walk: clear of walls and furniture, at walking pace, turning gently, and
// back where it started after the loop. No drawing.
TEST(RoomWalk, KeepsClearWalksAndTurnsGentlyAndCloses) {
    for (const auto& name : roomNames()) {
        SCOPED_TRACE(name);
        const room::RoomLayout& layout = *room::roomLayout(name);
        room::RoomWalk walk(layout, 3);
        double minClear = 1e9, maxSpeed = 0, maxTurn = 0;
        size_t fastTurns = 0;
        RigidTransform last = walk.at(0).cameraToRoom;
        for (int i = 1; i <= 1800; ++i) {
            // The last step, frame 1799 to 1800 (the loop's start again), shows the loop closes.
            RigidTransform now = walk.at(i / 30.0).cameraToRoom;
            minClear = std::min(minClear, room::clearance(layout, now.t));
            maxSpeed = std::max(maxSpeed, cv::norm(now.t - last.t) * 30);
            double turn = rotationAngleBetween(last.R, now.R) * 30 * 180 / M_PI;
            maxTurn = std::max(maxTurn, turn);
            fastTurns += turn > 45;
            last = now;
        }
        EXPECT_GE(minClear, 0.28);
        EXPECT_LE(maxSpeed, 1.2);
        EXPECT_LE(maxTurn, 60);
        EXPECT_LT(fastTurns, 60u);
    }
}

TEST(DeviceRig, MovesInItsOwnFrameAndStaysInTheRoom) {
    struct Case {
        const char* what;
        DeviceRig::State start;
        double forward, right, yaw, pitch;
        cv::Vec3d expected;
        double expectedPitch;
    };
    const double deg = M_PI / 180;
    const Case cases[] = {
        {"forward along -z", {0.5, 1.5, 1.0}, 0.5, 0, 0, 0, {0.5, 1.5, 0.5}, 0},
        {"right after a left quarter turn is -z", {0.5, 1.5, 1.0}, 0, 0.4, 90 * deg, 0, {0.5, 1.5, 0.6}, 0},
        {"the wall stops it 0.3 m short", {0.5, 1.5, 0.3}, 0, 9, 0, 0, {2.7, 1.5, 0.3}, 0},
        {"the table stops it and it slides along", {0.3, 1.5, 0.5}, 1.0, 0.2, 0, 0, {0.5, 1.5, 0.1}, 0},
        {"pitch stops at 80 degrees", {0.5, 1.5, 1.0}, 0, 0, 0, 100 * deg, {0.5, 1.5, 1.0}, 80 * deg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rig = std::make_shared<DeviceRig>();
        const room::RoomLayout& studio = *room::roomLayout("studio");
        rig->setLimit([&](const DeviceRig::State& from, const DeviceRig::State& wanted) {
            auto out = wanted;
            cv::Vec3d p = room::keepClear(studio, {from.x, from.y, from.z}, {wanted.x, wanted.y, wanted.z}, 0.3);
            out.x = p[0], out.y = p[1], out.z = p[2];
            return out;
        });
        rig->set(c.start);
        rig->turn(c.yaw, c.pitch);
        rig->move(c.forward, c.right, 0);
        auto s = rig->state();
        EXPECT_NEAR(s.x, c.expected[0], 1e-6);
        EXPECT_NEAR(s.y, c.expected[1], 1e-6);
        EXPECT_NEAR(s.z, c.expected[2], 1e-6);
        EXPECT_NEAR(s.pitch, c.expectedPitch, 1e-9);
        EXPECT_GE(room::clearance(studio, {s.x, s.y, s.z}), 0.3 - 1e-6);
    }
}

// The engine on the room's pictures, unchanged: it initialises, maps as the
// walk goes, loses features facing the bare ceiling, relocalises against a
// map of the walk's first 20 s when the walk comes back, and never against a
// map of another room.
TEST_F(RoomTest, TheEngineMapsTracksAndRelocalisesInTheRoom) {
    auto source = open("studio");
    TrackingRun run;
    std::vector<FrameAnalysis> frames;
    for (size_t i = 0; i < 600; ++i) frames.push_back(run.analyse(*source->read(i), source->info().up));
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(frames[i].reason, TrackingStateReason::Initializing) << i;
    size_t normal = 0;
    for (size_t i = 10; i < 600; ++i) normal += frames[i].trackingState == TrackingState::Normal;
    EXPECT_GE(normal, 580u);
    std::vector<WorldMappingStatus> changes{frames[0].mapping};
    for (const auto& f : frames)
        if (f.mapping != changes.back()) changes.push_back(f.mapping);
    ASSERT_GE(changes.size(), 3u);
    EXPECT_EQ(changes[0], WorldMappingStatus::Limited);
    auto extending = std::find(changes.begin(), changes.end(), WorldMappingStatus::Extending);
    ASSERT_NE(extending, changes.end());
    EXPECT_NE(std::find(extending, changes.end(), WorldMappingStatus::Mapped), changes.end());
    EXPECT_GE(run.map().keyframes().size(), 20u);
    std::string why;
    auto saved = run.worldMap({}, why);
    ASSERT_TRUE(saved) << why;
    auto map = std::make_shared<const ARWorldMap>(std::move(*saved));

    // Facing the bare ceiling: too few features.
    auto rig = std::make_shared<DeviceRig>();
    auto manual = open("studio", 1, 640, 480, rig);
    TrackingRun blank;
    for (size_t i = 0; i < 12; ++i) blank.analyse(*manual->read(i), {0, 1, 0});
    rig->set({0.5, 1.5, 0.8, 0, 80 * M_PI / 180, 0, 0, false});
    for (size_t i = 12; i < 20; ++i) {
        auto a = blank.analyse(*manual->read(i), {0, 1, 0});
        if (i >= 16) {
            EXPECT_EQ(a.reason, TrackingStateReason::InsufficientFeatures) << i << ": " << a.features << " features";
        }
    }

    // The walk's return (from 56 s): relocalises within two seconds.
    TrackingRun again(map);
    size_t relocalisedAt = 0;
    for (size_t i = 1680; i < 1800 && !relocalisedAt; ++i)
        if (again.analyse(*source->read(i), source->info().up).relocalisedNow) relocalisedAt = i;
    EXPECT_GT(relocalisedAt, 0u) << "no relocalisation on the way back";
    EXPECT_LT(relocalisedAt, 1740u);

    auto workshop = open("workshop");
    TrackingRun elsewhere(map);
    for (size_t i = 0; i < 90; ++i)
        EXPECT_FALSE(elsewhere.analyse(*workshop->read(i), workshop->info().up).relocalisedNow) << i;
}

}  // namespace
}  // namespace kestrel::tracking
