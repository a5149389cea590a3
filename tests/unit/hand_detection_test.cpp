// Hand detection: the hand text of one detection, and the hand-off from the
// detection queue through the main queue into the next frame text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/FrameText.h"
#include "platform/posix/ThreadSerialQueue.h"
#include "tests/support/ControllerFixture.h"
#include "tests/support/FrameScripts.h"
#include "tests/support/ScriptedHandDetector.h"

namespace kestrel {
namespace {

using test::ScriptedHandDetector;

// Comparisons with NaN are false, so it exposes a range check that is written the wrong way round.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A hand whose joint k sits at x = k / 100, so the order shows in the text.
HandPoseResult orderedHand(float confidence, int chirality = 1) {
    HandPoseResult result = ScriptedHandDetector::hand(confidence, 0, 0.5, chirality);
    // The joint's enum value becomes its x, so a joint out of place would change the expected
    // text.
    for (auto& [joint, point] : result.observations[0].points) point.x = static_cast<int>(joint) / 100.0;
    return result;
}

// A confidence of 0.3 on every joint is enough. The y of 0.5 is unchanged by the flip and the
// scale, so only x varies between entries.
TEST(HandText, AllJointsInOrderWithTheirLabel) {
    std::string expected = "[";
    for (int k = 0; k < 21; ++k) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%s[%.4f,0.5000]", k ? "," : "", static_cast<float>(k / 100.0));
        expected += entry;
    }
    expected += R"(],"hd":"Left")";
    EXPECT_EQ(handText(orderedHand(0.3f), 1.0f), expected);
    // Spot checks that tie positions in the text to joints: the wrist first, the thumb tip at 4
    // and the little fingertip last.
    EXPECT_EQ(joints.front(), HandJoint::Wrist);
    EXPECT_EQ(joints[4], HandJoint::ThumbTip);
    EXPECT_EQ(joints.back(), HandJoint::LittleTip);
}

// The detector's -1 is reported as "Right" and 1 as "Left". Any other value tried, whether 0 or
// the out-of-range 7, keeps the joints and gives a null label.
TEST(HandText, HandednessIsTheOppositeSide) {
    const struct {
        int chirality;
        const char* ending;
    } cases[] = {{-1, R"(],"hd":"Right")"}, {1, R"(],"hd":"Left")"}, {0, R"(],"hd":null)"}, {7, R"(],"hd":null)"}};
    for (const auto& c : cases) EXPECT_TRUE(handText(orderedHand(0.9f, c.chirality), 1.0f).ends_with(c.ending));
}

// A single bad joint rejects the whole hand, so the text never holds fewer than 21 entries or a
// null coordinate.
TEST(HandText, NoUsableHandIsNull) {
    HandPoseResult oneAtThreshold = orderedHand(0.9f);
    // The limit is exclusive: exactly 0.25 is rejected, while 0.3 passes in the test above. 0.25
    // has an exact float value, so this really is the boundary.
    oneAtThreshold.observations[0].points[HandJoint::RingDIP].confidence = 0.25f;
    HandPoseResult oneNaN = orderedHand(0.9f);
    oneNaN.observations[0].points[HandJoint::Wrist].confidence = kNaN;
    HandPoseResult oneNaNX = orderedHand(0.9f);
    oneNaNX.observations[0].points[HandJoint::IndexTip].x = kNaN;
    HandPoseResult oneInfiniteY = orderedHand(0.9f);
    oneInfiniteY.observations[0].points[HandJoint::ThumbTip].y = std::numeric_limits<double>::infinity();
    HandPoseResult oneMissing = orderedHand(0.9f);
    oneMissing.observations[0].points.erase(HandJoint::LittleTip);
    HandPoseResult noPoints = orderedHand(0.9f);
    noPoints.observations[0].pointsAvailable = false;
    HandPoseResult failed = orderedHand(0.9f);
    failed.performed = false;

    const HandPoseResult cases[] = {
        orderedHand(0.25f),      oneAtThreshold, oneNaN, oneNaNX, oneInfiniteY, oneMissing, noPoints, failed,
        HandPoseResult{true, {}}};
    for (const auto& c : cases) EXPECT_EQ(handText(c, 1.0f), "null");
}

// A strong first hand is used whatever the second is like. After the swap, the weak hand comes
// first and the result is null, with no fallback to the good one behind it.
TEST(HandText, OnlyTheFirstObservationCounts) {
    HandPoseResult two = orderedHand(0.9f, -1);
    two.observations.push_back(orderedHand(0.1f).observations[0]);
    EXPECT_TRUE(handText(two, 1.0f).ends_with(R"("hd":"Right")"));
    std::swap(two.observations[0], two.observations[1]);
    EXPECT_EQ(handText(two, 1.0f), "null");
}

// The entries follow y' = (1 - y - 0.5) / scale + 0.5, a flip and then a stretch about the middle,
// with x unchanged. For y = 0.9 and scale 0.5 that is (0.1 - 0.5) / 0.5 + 0.5 = -0.3, so results
// outside 0 to 1 are not clamped. At the 0.01 floor, y = 0.49 gives 0.01 / 0.01 + 0.5 = 1.5.
TEST(HandText, PageCoordinatesFlipAndStretchByScale) {
    const struct {
        double x, y;
        float scaleY;
        const char* entry;
    } cases[] = {
        {0.5, 0.2, 1.0f, "[0.5000,0.8000]"},
        {0.25, 0.75, 0.5f, "[0.2500,0.0000]"},
        {0.25, 0.25, 0.5f, "[0.2500,1.0000]"},
        {0.25, 0.9, 0.5f, "[0.2500,-0.3000]"},
        // Scales at or below the floor, and not-a-number, divide by 0.01.
        {0.1, 0.49, 0.0f, "[0.1000,1.5000]"},
        {0.1, 0.49, -2.0f, "[0.1000,1.5000]"},
        {0.1, 0.49, kNaN, "[0.1000,1.5000]"},
        {0.1, 0.49, 0.01f, "[0.1000,1.5000]"},
        {0.1, 0.49, 0.02f, "[0.1000,1.0000]"},
    };
    for (const auto& c : cases) {
        const std::string text = handText(ScriptedHandDetector::hand(0.9f, c.x, c.y, 0), c.scaleY);
        EXPECT_TRUE(text.starts_with(std::string("[") + c.entry + ",")) << c.entry << " got " << text.substr(0, 20);
    }
}

// The controller with a scripted detector, tracking started.
class HandHandOff : public test::ControllerFixture {
protected:
    // As with the label and result checks below, the tests keep their own pointer to the detector,
    // which is installed before the base setup runs.
    void SetUp() override {
        tp.handDetector = detector;
        ControllerFixture::SetUp();
        post("start");
    }
    // Frames up to the next even one, which starts a detection.
    void pushUntilDetectionStarts() {
        // Pushes at least one frame and stops once a detection is in flight. Call it only when
        // none is, or it returns after one frame without starting a new one; with no detector it
        // would never end.
        do tp.session->pushFrame();
        while (!controller->visionBusy);
    }
    std::string lastFrameText() { return test::frameTextOf(tp.webView().scripts.back()); }

    std::shared_ptr<ScriptedHandDetector> detector = std::make_shared<ScriptedHandDetector>();
};

TEST_F(HandHandOff, ResultRidesOnTheNextFrameOnce) {
    detector->setResult(ScriptedHandDetector::hand(0.9f, 0.5, 0.2, -1));
    pushUntilDetectionStarts();
    EXPECT_EQ(tp.visionQueue().label(), "kestrel.hands");
    EXPECT_EQ(tp.visionQueue().qualityOfService(), QualityOfService::UserInteractive);
    // Runs the one queued detection here on the test's thread, which leaves its result posted but
    // not yet delivered.
    ASSERT_EQ(tp.visionQueue().runAll(), 1);
    EXPECT_EQ(detector->lastImage(), controller->lastFrame->capturedImage.get());
    EXPECT_EQ(detector->lastMaximumHandCount(), 1);
    // Nothing lands until the main queue runs the delivery.
    EXPECT_FALSE(controller->pendingHand);
    // Busy lasts until the main queue has delivered the result, not just until the detector is
    // done.
    EXPECT_TRUE(controller->visionBusy);
    tp.clock->runUntilIdle();
    EXPECT_FALSE(controller->visionBusy);
    ASSERT_TRUE(controller->pendingHand);

    // This frame takes the pending hand and clears it, so the frame after it has no hand member.
    tp.session->pushFrame();
    const auto hand = test::handOf(lastFrameText());
    // For the 0.9869 below: the scale is about 0.6161, and (0.8 - 0.5) / 0.6161 + 0.5 = 0.9869.
    ASSERT_TRUE(hand);
    // Flipped 0.8, stretched by the frame's scaleY ((64 / 48) / (844 / 390)).
    EXPECT_TRUE(hand->starts_with("[[0.5000,0.9869],")) << *hand;
    EXPECT_TRUE(lastFrameText().ends_with(R"(],"hd":"Right"})"));
    EXPECT_FALSE(controller->pendingHand);
    tp.session->pushFrame();
    EXPECT_FALSE(test::handOf(lastFrameText()));
}

// A finished detection that found nothing still reports "h":null once, which differs from a frame
// with no "h" member at all.
TEST_F(HandHandOff, NoHandGivesNullAndNoLabel) {
    pushUntilDetectionStarts();
    tp.visionQueue().runAll();
    tp.clock->runUntilIdle();
    tp.session->pushFrame();
    EXPECT_EQ(test::handOf(lastFrameText()), "null");
    EXPECT_EQ(lastFrameText().find("\"hd\""), std::string::npos);
}

TEST_F(HandHandOff, BusyDetectorSkipsFramesUntilItsResultIsBack) {
    pushUntilDetectionStarts();
    // These are frames 3 to 6. Frames 4 and 6 are even and due for a detection, but the busy state
    // holds them back, so just the first job is waiting.
    for (int i = 0; i < 4; ++i) tp.session->pushFrame();
    EXPECT_EQ(tp.visionQueue().waiting(), 1u);
    tp.visionQueue().runAll();
    // Frame 8 is even and the queue is empty, yet the undelivered result still blocks a new
    // detection.
    for (int i = 0; i < 2; ++i) tp.session->pushFrame();
    EXPECT_EQ(tp.visionQueue().waiting(), 0u) << "still busy until the main queue delivers";
    tp.clock->runUntilIdle();
    // Delivery has cleared the busy state, so frame 9 passes and frame 10 starts the next
    // detection.
    pushUntilDetectionStarts();
    EXPECT_EQ(tp.visionQueue().waiting(), 1u);
}

// Stopping does not discard a detection in flight: its hand is kept and goes out with the first
// frame after the restart.
TEST_F(HandHandOff, ResultArrivingWhileStoppedGoesOutAfterRestart) {
    detector->setResult(ScriptedHandDetector::hand(0.9f, 0.5, 0.5, 1));
    pushUntilDetectionStarts();
    post("stop");
    tp.visionQueue().runAll();
    tp.clock->advance(2);
    const size_t delivered = tp.webView().scripts.size();
    tp.session->pushFrame();
    EXPECT_EQ(tp.webView().scripts.size(), delivered) << "stopped: frames are ignored";
    post("start");
    tp.session->pushFrame();
    EXPECT_TRUE(lastFrameText().ends_with(R"("hd":"Left"})"));
}

TEST_F(HandHandOff, ReleasedControllerDropsTheResult) {
    pushUntilDetectionStarts();
    std::weak_ptr<ARViewController> weak = controller;
    // Both the test's reference and the one held by the test platform must go before the weak
    // pointer can expire.
    controller.reset();
    tp.releaseController();
    EXPECT_TRUE(weak.expired()) << "a detection in flight must not keep the controller alive";
    // Counted after the release, so the one extra task seen below can only come from the
    // detection.
    const size_t pending = tp.clock->pendingCount();
    EXPECT_EQ(tp.visionQueue().runAll(), 1);
    EXPECT_EQ(detector->calls(), 1);
    EXPECT_EQ(tp.clock->pendingCount(), pending + 1) << "the result is still posted";
    // The delivery runs with the controller already gone and must finish without touching it or
    // posting more work.
    tp.clock->runUntilIdle();
    EXPECT_EQ(tp.clock->pendingCount(), pending);
}

// Without a detector (--hands off) no detection is queued and no frame text
// has a hand member.
TEST(HandHandOffWithoutDetector, NothingIsQueuedAndNoFrameCarriesAHand) {
    test::TestPlatform tp;
    auto controller = ARViewController::make(tp.platform());
    controller->loadView(tp.rootView());
    controller->startAR(false);
    // Four frames include two even ones, 2 and 4, where a detection would otherwise start.
    for (int n = 1; n <= 4; ++n) {
        tp.session->pushFrame();
        EXPECT_FALSE(controller->visionBusy) << "frame " << n;
        EXPECT_EQ(tp.visionQueue().waiting(), 0u) << "frame " << n;
        tp.clock->runUntilIdle();
        const std::string text = test::frameTextOf(tp.webView().scripts.back());
        EXPECT_EQ(text.find(R"("h":)"), std::string::npos) << text;
    }
    EXPECT_FALSE(controller->pendingHand);
}

// Detection on a real thread that takes real time while the main thread
// keeps delivering frames and results (run under ThreadSanitizer too).
TEST(HandHandOffThreaded, DetectionOnItsOwnThreadWhileFramesArrive) {
    test::TestPlatform tp;
    auto detector = std::make_shared<ScriptedHandDetector>();
    // The delay makes a detection last long enough for frames to arrive while it is still running.
    detector->delay = std::chrono::milliseconds(3);
    detector->setResult(ScriptedHandDetector::hand(0.9f, 0.5, 0.5, -1));
    tp.handDetector = detector;
    Platform platform = tp.platform();
    // Swaps the hand-run queues for real threads. The main queue is still driven by the test
    // clock, so results land only when this thread runs it.
    platform.queues = std::make_shared<ThreadQueueFactory>();
    auto controller = ARViewController::make(platform);
    controller->loadView(tp.rootView());
    controller->startAR(false);

    int handsSent = 0;
    for (int i = 0; i < 300; ++i) {
        tp.session->pushFrame({.withDepth = true});
        if (test::handOf(test::frameTextOf(tp.webView().scripts.back()))) ++handsSent;
        // Every tenth frame waits up to 20 ms for a post from the detection thread. Without that,
        // the loop could finish its 300 frames before more than a few detections were done.
        if (i % 10 == 0) tp.clock->waitForPosted(std::chrono::milliseconds(20));
        tp.clock->runUntilIdle();
    }
    // Lets the last detection come back. The wait ends after 200 rounds of at most 10 ms, about
    // two seconds, so a stuck detection fails the check below instead of hanging the test.
    for (int i = 0; i < 200 && controller->visionBusy; ++i) {
        tp.clock->waitForPosted(std::chrono::milliseconds(10));
        tp.clock->runUntilIdle();
    }
    EXPECT_FALSE(controller->visionBusy);
    // The busy state allows one detection at a time, so two calls must never overlap, even on a
    // real thread.
    EXPECT_FALSE(detector->overlapped());
    EXPECT_GE(detector->calls(), 5);
    // The last result may be delivered after the final frame, with nothing left to carry it, so
    // one hand fewer than the number of calls is allowed.
    EXPECT_GE(handsSent, detector->calls() - 1);
    controller.reset();
    tp.releaseController();
}

}  // namespace
}  // namespace kestrel
