// The room's hand detector over the renderer's hand data
// (platform/room/RoomHandDetector): where it puts each joint, which hands
// reach the page through the system's hand text (app/HandDetection.cpp) and
// which give null, and that it finds nothing without good hand data.
#include <gtest/gtest.h>

#include <functional>

#include "app/FrameText.h"
#include "platform/room/RoomHandDetector.h"

namespace kestrel {
namespace {

// 640 x 480 with the principal point at the picture's centre (continuous
// image coordinates): x = +-0.32 m is the picture's edge half a metre away.
constexpr CameraIntrinsics kIntrinsics{500, 500, 320, 240, {640, 480}};

// A right hand half a metre ahead, its 21 joints on a 5 x 5 cm grid around
// the view's centre, fully visible.
HandTruth handAhead() {
    HandTruth hand;
    hand.chirality = 1;
    hand.intrinsics = kIntrinsics;
    for (size_t i = 0; i < kHandJointCount; ++i) {
        hand.joints[i] = {0.01f * float(i % 5) - 0.02f, 0.01f * float(i / 5) - 0.02f, -0.5f};
        hand.visibility[i] = 1;
    }
    return hand;
}

std::shared_ptr<HostPixelBuffer> imageWith(const std::optional<std::string>& attachment) {
    auto image = HostPixelBuffer::makeNV12(640, 480);
    if (attachment) image->setAttachment(kHandAttachmentKey, *attachment);
    return image;
}

HandPoseResult detect(const std::optional<std::string>& attachment, int maximumHandCount = 1) {
    RoomHandDetector detector;
    return detector.detect(*imageWith(attachment), maximumHandCount);
}

TEST(RoomHandDetector, AVisibleHandHasAllJointsProjectedOntoThePicture) {
    HandTruth hand = handAhead();
    // u = 320 + 500 * 0.125 / 0.5 = 445, v = 240 + 500 * 0.0625 / 0.5 = 302.5
    hand.joints[size_t(HandJoint::IndexTip)] = {0.125f, -0.0625f, -0.5f};
    const HandPoseResult result = detect(encodeHandTruth(hand));
    ASSERT_TRUE(result.performed);
    ASSERT_EQ(result.observations.size(), 1u);
    const HandObservation& seen = result.observations[0];
    EXPECT_EQ(seen.chirality, 1);
    EXPECT_TRUE(seen.pointsAvailable);
    ASSERT_EQ(seen.points.size(), kHandJointCount);
    const RecognizedPoint& tip = seen.points.at(HandJoint::IndexTip);
    EXPECT_DOUBLE_EQ(tip.x, 445.0 / 640);      // u / width
    EXPECT_DOUBLE_EQ(tip.y, 1 - 302.5 / 480);  // origin lower left
    EXPECT_FLOAT_EQ(tip.confidence, 0.9f);
    // The grid's centre joint sits at the picture's centre.
    EXPECT_DOUBLE_EQ(seen.points.at(HandJoint(12)).x, 0.5);
    EXPECT_DOUBLE_EQ(seen.points.at(HandJoint(12)).y, 0.5);
    EXPECT_EQ(handText(result, 1.0f).substr(0, 2), "[[");
}

// What the page gets for each kind of hand, through the system's own rules.
TEST(RoomHandDetector, ThePageGetsOnlyAWholeUnhiddenHand) {
    const struct {
        const char* what;
        std::function<void(HandTruth&)> change;
        bool observed;       // the detector answers with a hand
        const char* ending;  // of the page's hand text, or "null"
    } cases[] = {
        {"in view", [](HandTruth&) {}, true, R"("hd":"Left")"},
        {"left hand", [](HandTruth& h) { h.chirality = -1; }, true, R"("hd":"Right")"},
        {"half out of view (the renderer's visibility notwithstanding)",
         [](HandTruth& h) {
             for (auto& j : h.joints) j.x += 0.32f;
         },
         true, "null"},
        {"half out of view, outside joints invisible",
         [](HandTruth& h) {
             for (size_t i = 0; i < kHandJointCount; ++i) {
                 h.joints[i].x += 0.32f;
                 if (h.joints[i].x > 0.32f) h.visibility[i] = 0;
             }
         },
         true, "null"},
        {"one joint mostly hidden", [](HandTruth& h) { h.visibility[3] = 0.2f; }, true, "null"},
        {"hidden in the frustum", [](HandTruth& h) { h.visibility.fill(0); }, false, "null"},
        {"behind the camera",
         [](HandTruth& h) {
             for (auto& j : h.joints) j.z = 0.5f;
         },
         false, "null"},
        {"wholly out of view",
         [](HandTruth& h) {
             for (auto& j : h.joints) j.y += 1.0f;
         },
         false, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HandTruth hand = handAhead();
        c.change(hand);
        const HandPoseResult result = detect(encodeHandTruth(hand));
        EXPECT_TRUE(result.performed);
        ASSERT_EQ(result.observations.size(), c.observed ? 1u : 0u);
        if (c.observed) {
            EXPECT_EQ(result.observations[0].chirality, hand.chirality);
        }
        EXPECT_TRUE(handText(result, 1.0f).ends_with(c.ending)) << handText(result, 1.0f);
    }
}

TEST(RoomHandDetector, FindsNoHandWithoutGoodHandData) {
    const std::string good = encodeHandTruth(handAhead());
    const struct {
        const char* what;
        std::optional<std::string> attachment;
        int maximumHandCount;
    } cases[] = {
        {"no attachment (a recorded capture)", std::nullopt, 1},
        {"damaged attachment", good.substr(0, good.size() / 2), 1},
        {"another format", "v2" + good.substr(2), 1},
        {"empty attachment", "", 1},
        {"no hand asked for", good, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HandPoseResult result = detect(c.attachment, c.maximumHandCount);
        EXPECT_TRUE(result.performed);
        EXPECT_TRUE(result.observations.empty());
    }
}

// The image's memory is reached only under a read lock; the detector reads
// its attachment under one too, and leaves it unlocked.
class LockCheckedImage final : public PixelBuffer {
public:
    explicit LockCheckedImage(std::shared_ptr<HostPixelBuffer> image) : image_(std::move(image)) {}
    PixelFormat format() const override { return image_->format(); }
    void lockReadOnly() const override { image_->lockReadOnly(); }
    void unlockReadOnly() const override { image_->unlockReadOnly(); }
    size_t width() const override { return image_->width(); }
    size_t height() const override { return image_->height(); }
    size_t bytesPerRow() const override { return image_->bytesPerRow(); }
    const void* baseAddress() const override { return image_->baseAddress(); }
    size_t planeCount() const override { return image_->planeCount(); }
    size_t widthOfPlane(size_t p) const override { return image_->widthOfPlane(p); }
    size_t heightOfPlane(size_t p) const override { return image_->heightOfPlane(p); }
    size_t bytesPerRowOfPlane(size_t p) const override { return image_->bytesPerRowOfPlane(p); }
    const void* baseAddressOfPlane(size_t p) const override { return image_->baseAddressOfPlane(p); }
    std::optional<std::string> attachment(const std::string& key) const override {
        if (image_->lockCount() == 0) ++unlockedReads;
        return image_->attachment(key);
    }
    int lockCount() const { return image_->lockCount(); }
    mutable int unlockedReads = 0;

private:
    std::shared_ptr<HostPixelBuffer> image_;
};

TEST(RoomHandDetector, ReadsTheImageUnderAReadLock) {
    LockCheckedImage image(imageWith(encodeHandTruth(handAhead())));
    RoomHandDetector detector;
    EXPECT_EQ(detector.detect(image, 1).observations.size(), 1u);
    EXPECT_EQ(image.unlockedReads, 0);
    EXPECT_EQ(image.lockCount(), 0);
}

}  // namespace
}  // namespace kestrel
