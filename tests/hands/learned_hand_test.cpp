// The learned hand detector on the real models: photos of a left hand (palm
// toward the camera) as taken, mirrored, turned and inside a large camera
// frame; a recorded kitchen with no hand; a hand half out of the picture;
// following the last hand; bit-for-bit repeatability. Skipped with a message
// when the models are not installed (bash .ci/fetch-hand-models.sh).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/FrameText.h"
#include "platform/hands/LearnedHandDetector.h"
#include "platform/captures/CaptureFiles.h"
#include "platform/captures/ImageConversion.h"

namespace {

using namespace kestrel;
namespace fs = std::filesystem;

const fs::path kPhotos = fs::path(KESTREL_SHARED_DIR) / "images/hands";
const fs::path kKitchen = fs::path(KESTREL_SHARED_DIR) / "captures/kitchen-7scenes";

bool modelsPresent() {
    for (const char* f : {"palm_detection_full.tflite", "hand_landmark_full.tflite", "palm_detection_lite.tflite",
                          "hand_landmark_lite.tflite"})
        if (!fs::exists(fs::path(KESTREL_HAND_MODELS_DIR) / f)) return false;
    return true;
}

#define REQUIRE_MODELS()                                                       \
    if (!modelsPresent())                                                      \
    GTEST_SKIP() << "hand models not installed in " << KESTREL_HAND_MODELS_DIR \
                 << " (run: bash .ci/fetch-hand-models.sh)"

// The photos and the kitchen recording are test data beside the project.
#define REQUIRE_PICTURES()                             \
    if (!fs::exists(kPhotos) || !fs::exists(kKitchen)) \
    GTEST_SKIP() << "the hand photos or the kitchen recording are not in " << KESTREL_SHARED_DIR

std::unique_ptr<LearnedHandDetector> makeDetector(int threads = 1, bool full = true) {
    LearnedHandDetector::Options options;
    options.modelsDir = KESTREL_HAND_MODELS_DIR;
    options.threads = threads;
    options.full = full;
    return std::make_unique<LearnedHandDetector>(options);
}

cv::Mat photo(const char* name) {
    cv::Mat image = cv::imread((kPhotos / name).string());
    if (image.empty()) ADD_FAILURE() << "cannot read " << (kPhotos / name);
    return image;
}

struct P {
    double x, y;
};
double distance(P a, P b) { return std::hypot(a.x - b.x, a.y - b.y); }
double cross(P o, P a, P b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Where the fingertips are in each photo (pixels, read off the pictures:
// the centre of each fingertip's pad), thumb to little finger.
struct PhotoTruth {
    const char* file;
    std::array<P, 5> tips;
};
const PhotoTruth kTruth[] = {
    {"open-palm-a.jpg", {{{247, 26}, {479, 138}, {530, 257}, {503, 325}, {421, 435}}}},
    {"open-palm-b.jpg", {{{384, 15}, {572, 212}, {573, 336}, {522, 395}, {404, 445}}}},
};
// A joint is "in its place" within this distance of the point read off the
// picture: about the width of a fingertip in these 640x480 photos.
constexpr double kTolerancePx = 30;

// A change of the photo and where it takes a point.
struct Transform {
    const char* name;
    bool mirrored;
    cv::Mat (*apply)(const cv::Mat&);
    P (*map)(P, cv::Size);
};
const Transform kTransforms[] = {
    {"as taken", false, [](const cv::Mat& m) { return m.clone(); }, [](P p, cv::Size) { return p; }},
    {"mirrored", true,
     [](const cv::Mat& m) {
         cv::Mat o;
         cv::flip(m, o, 1);
         return o;
     },
     [](P p, cv::Size s) {
         return P{s.width - p.x, p.y};
     }},
    {"turned 90", false,
     [](const cv::Mat& m) {
         cv::Mat o;
         cv::rotate(m, o, cv::ROTATE_90_CLOCKWISE);
         return o;
     },
     [](P p, cv::Size s) {
         return P{s.height - p.y, p.x};
     }},
    {"turned 180", false,
     [](const cv::Mat& m) {
         cv::Mat o;
         cv::rotate(m, o, cv::ROTATE_180);
         return o;
     },
     [](P p, cv::Size s) {
         return P{s.width - p.x, s.height - p.y};
     }},
    {"in a 1920x1440 frame", false,
     [](const cv::Mat& m) {
         cv::Mat frame(1440, 1920, CV_8UC3, cv::Scalar(90, 110, 120));
         m.copyTo(frame(cv::Rect(1100, 300, m.cols, m.rows)));
         return frame;
     },
     [](P p, cv::Size) {
         return P{p.x + 1100, p.y + 300};
     }},
    {"twice as large in a 1920x1440 frame, mirrored", true,
     [](const cv::Mat& m) {
         cv::Mat frame(1440, 1920, CV_8UC3, cv::Scalar(90, 110, 120)), big, flipped;
         cv::resize(m, big, {}, 2, 2, cv::INTER_LINEAR);
         cv::flip(big, flipped, 1);
         flipped.copyTo(frame(cv::Rect(200, 400, big.cols, big.rows)));
         return frame;
     },
     [](P p, cv::Size s) {
         return P{200 + 2 * (s.width - p.x), 400 + 2 * p.y};
     }},
};

TEST(LearnedHandDetector, FindsTheHandOnItsJointsInEveryPose) {
    REQUIRE_MODELS();
    REQUIRE_PICTURES();
    for (const bool lite : {false, true})
        for (const auto& truth : kTruth) {
            auto detector = makeDetector(1, !lite);
            const cv::Mat original = photo(truth.file);
            ASSERT_FALSE(original.empty());
            for (const auto& t : kTransforms) {
                SCOPED_TRACE(std::string(lite ? "lite" : "full") + " models, " + truth.file + ", " + t.name);
                const cv::Mat image = t.apply(original);
                const auto nv12 = tracking::bgrToNV12(image);
                detector->forget();
                const HandPoseResult result = detector->detect(*nv12, 1);
                ASSERT_TRUE(result.performed);
                ASSERT_EQ(result.observations.size(), 1u);
                const HandObservation& hand = result.observations[0];
                // The true side: the photos show a left hand, mirrored a right one.
                EXPECT_EQ(hand.chirality, t.mirrored ? +1 : -1);
                ASSERT_EQ(hand.points.size(), 21u);
                std::array<P, 21> j;
                for (size_t i = 0; i < 21; ++i) {
                    const RecognizedPoint& p = hand.points.at(static_cast<HandJoint>(i));
                    // Normalised with origin lower left, back to pixels (y down).
                    j[i] = {p.x * image.cols, (1 - p.y) * image.rows};
                    // Photo a's wrist lies on the picture's left edge and may be
                    // placed just outside it; every other joint is inside.
                    const bool inside = p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1;
                    if (inside) EXPECT_GT(p.confidence, 0.9f) << "joint " << i;
                    else EXPECT_LE(p.confidence, LearnedHandDetector::kOutsideConfidence) << "joint " << i;
                    EXPECT_TRUE(inside || (i == 0 && std::min({p.x, 1 - p.x, p.y, 1 - p.y}) > -0.03)) << "joint " << i;
                }
                // Each finger's tip lies beyond its base, seen from the wrist.
                const int base[5] = {1, 5, 9, 13, 17};
                for (int f = 0; f < 5; ++f) {
                    EXPECT_GT(distance(j[0], j[size_t(base[f] + 3)]), distance(j[0], j[size_t(base[f])]) + 20)
                        << "finger " << f;
                    EXPECT_LT(distance(j[size_t(base[f] + 3)], t.map(truth.tips[size_t(f)], original.size())),
                              kTolerancePx)
                        << "tip of finger " << f;
                }
                // The fingers come in order around the palm, turning one way for
                // a left hand seen from its palm and the other for a right one.
                for (int f = 0; f < 4; ++f) {
                    const double turn = cross(j[0], j[size_t(base[f] + 3)], j[size_t(base[f + 1] + 3)]);
                    EXPECT_GT(t.mirrored ? -turn : turn, 0) << "fingers " << f << " and " << f + 1;
                }
            }
        }
}

TEST(LearnedHandDetector, FindsNoHandInTheKitchen) {
    REQUIRE_MODELS();
    REQUIRE_PICTURES();
    ASSERT_TRUE(fs::exists(kKitchen)) << kKitchen;
    auto detector = makeDetector();
    int frames = 0;
    for (int n = 0;; ++n) {
        char name[40];
        std::snprintf(name, sizeof name, "frame-%06d.color.jpg", n);
        if (!fs::exists(kKitchen / name)) break;
        std::string why;
        const auto image = tracking::capture::loadColourNV12(kKitchen / name, &why);
        ASSERT_TRUE(image) << why;
        const HandPoseResult result = detector->detect(*image, 1);
        EXPECT_TRUE(result.performed);
        EXPECT_TRUE(result.observations.empty()) << name;
        ++frames;
    }
    EXPECT_EQ(frames, 200);
}

TEST(LearnedHandDetector, HandHalfOutOfViewGivesNoHandText) {
    REQUIRE_MODELS();
    REQUIRE_PICTURES();
    // The photo cut at x = 400: the fingertips lie beyond the right edge.
    const cv::Mat cut = photo("open-palm-a.jpg")(cv::Rect(0, 0, 400, 480)).clone();
    auto detector = makeDetector();
    const HandPoseResult result = detector->detect(*tracking::bgrToNV12(cut), 1);
    ASSERT_EQ(result.observations.size(), 1u);
    const auto& points = result.observations[0].points;
    for (HandJoint tip : {HandJoint::IndexTip, HandJoint::MiddleTip, HandJoint::RingTip}) {
        EXPECT_GT(points.at(tip).x, 1.0);
        EXPECT_LE(points.at(tip).confidence, LearnedHandDetector::kOutsideConfidence);
    }
    EXPECT_GT(points.at(HandJoint::ThumbTip).confidence, 0.9f);
    EXPECT_GT(points.at(HandJoint::IndexMCP).confidence, 0.9f);
    EXPECT_EQ(handText(result, 1.f), "null");
}

TEST(LearnedHandDetector, FollowsTheLastHandAndFallsBackToPalmDetection) {
    REQUIRE_MODELS();
    REQUIRE_PICTURES();
    const auto hand = tracking::bgrToNV12(photo("open-palm-b.jpg"));
    const auto empty = tracking::bgrToNV12(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
    auto detector = makeDetector();
    const auto first = detector->find(*hand);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->fromPalm);
    const auto second = detector->find(*hand);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->fromPalm);  // started from the last joints
    // Another crop of the same picture moves the joints a little (most the
    // wrist, which lies at the picture's edge here).
    for (size_t i = 0; i < 21; ++i)
        EXPECT_LT(std::hypot(first->joints[i][0] - second->joints[i][0], first->joints[i][1] - second->joints[i][1]), 20)
            << "joint " << i;
    EXPECT_FALSE(detector->find(*empty));  // the hand is gone from the last place
    const auto again = detector->find(*hand);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->fromPalm);
}

TEST(LearnedHandDetector, SameImageGivesTheSameJointsBitForBit) {
    REQUIRE_MODELS();
    REQUIRE_PICTURES();
    const cv::Mat big = kTransforms[4].apply(photo("open-palm-a.jpg"));
    const auto image = tracking::bgrToNV12(big);
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "full models" : "lite models");
        auto two = makeDetector(2, full), one = makeDetector(1, full);
        const auto a = two->find(*image);
        two->forget();
        const auto b = two->find(*image);
        const auto c = one->find(*image);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(0, std::memcmp(a->joints.data(), b->joints.data(), sizeof a->joints));
        EXPECT_EQ(0, std::memcmp(a->joints.data(), c->joints.data(), sizeof a->joints));
        EXPECT_EQ(a->presence, c->presence);
    }
}

TEST(LearnedHandDetector, ImageThatIsNotReadableIsNotPerformed) {
    REQUIRE_MODELS();
    auto detector = makeDetector();
    auto unreachable = HostPixelBuffer::makeNV12(640, 480);
    unreachable->setReachable(false);
    EXPECT_FALSE(detector->detect(*unreachable, 1).performed);
    EXPECT_EQ(unreachable->lockCount(), 0);
    EXPECT_FALSE(detector->detect(*HostPixelBuffer::makeDepth(64, 48), 1).performed);
}

TEST(LearnedHandDetector, MissingModelsGiveAnErrorNamingTheFile) {
    try {
        makeLearnedHandDetector("/nonexistent/models");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/models/palm_detection_lite.tflite"), std::string::npos)
            << e.what();
    }
}

}  // namespace
