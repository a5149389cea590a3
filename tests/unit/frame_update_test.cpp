// The per-frame update: what a frame does to the controller and the frame
// text it hands to the page.
#include <gtest/gtest.h>

#include "tests/support/ControllerFixture.h"
#include "tests/support/FrameScripts.h"
#include "tests/support/ScriptedHandDetector.h"

#ifdef KESTREL_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

namespace kestrel {
namespace {

class FrameUpdate : public test::ControllerFixture {
protected:
    // The detector is put in place before the base setup runs, and "start" is posted last, so each
    // test begins with a session whose frames are counted from 1.
    void SetUp() override {
        tp.handDetector = std::make_shared<test::ScriptedHandDetector>();
        ControllerFixture::SetUp();
        post("start");
    }
    // Returns the text of the newest script, so it suits a running session only; after a stop the
    // newest script would be an older one. Tests that push while stopped call pushFrame directly.
    std::string push(test::FrameSpec shape = {}) {
        tp.session->pushFrame(shape);
        return test::frameTextOf(tp.webView().scripts.back());
    }
    // Lets a started detection finish, so the next even frame may start one.
    void finishDetection() {
        // The order matters: running the detection queue posts the result, and running the clock
        // then delivers it and clears the busy state. The other way round, the result would stay
        // undelivered.
        tp.visionQueue().runAll();
        tp.clock->runUntilIdle();
    }
    test::FakeView& rootView() { return dynamic_cast<test::FakeView&>(controller->view()); }
};

// Depth is due when the count is a multiple of 3 and detection when it is even, so frame 6 gets
// both.
TEST_F(FrameUpdate, DepthEveryThirdFrameAndDetectionEverySecond) {
    const struct {
        bool depth, detects;
    } expected[] = {{false, false}, {false, true}, {true, false}, {false, true}, {false, false}, {true, true}};
    for (int n = 1; n <= 6; ++n) {
        const std::string text = push({.withDepth = true});
        EXPECT_EQ(controller->frameCount, n);
        EXPECT_EQ(test::hasDepth(text), expected[n - 1].depth) << "frame " << n;
        EXPECT_EQ(tp.visionQueue().waiting(), expected[n - 1].detects ? 1u : 0u) << "frame " << n;
        // Without this, the detection from frame 2 would still be busy at frame 4 and suppress the
        // next one.
        finishDetection();
    }
}

// Frame 8 tells a kept count from a reset one: 8 is even, so a detection starts, and not a
// multiple of 3, so there is no depth. A count restarted at 1 would start no detection.
TEST_F(FrameUpdate, CadenceCarriesOnAcrossStopAndStart) {
    for (int n = 1; n <= 7; ++n) {
        push({.withDepth = true});
        finishDetection();
    }
    post("stop");
    tp.clock->advance(2);
    const auto kept = controller->lastFrame;
    const size_t delivered = tp.webView().scripts.size();
    tp.session->pushFrame({.withDepth = true});
    EXPECT_EQ(controller->frameCount, 7) << "a stopped session's frames are not counted";
    EXPECT_EQ(tp.webView().scripts.size(), delivered);

    post("start");
    const std::string text = push({.withDepth = true});
    EXPECT_EQ(controller->frameCount, 8);
    EXPECT_FALSE(test::hasDepth(text));
    EXPECT_EQ(tp.visionQueue().waiting(), 1u);
    EXPECT_EQ(controller->lastFrame, tp.session->currentFrame());
}

// The third frame is due for depth but has none, so the member is left out instead of being null.
TEST_F(FrameUpdate, DepthFrameWithoutDepthDataHasNoDepthMember) {
    for (int n = 1; n <= 2; ++n) push();
    EXPECT_FALSE(test::hasDepth(push()));
}

TEST_F(FrameUpdate, UnreachableDepthMapGivesNull) {
    push();
    push();
    // The frame is built by hand so that its depth map can be made unreachable before delivery.
    // The two pushes above make it the third frame, where depth is due.
    auto frame = std::const_pointer_cast<ARFrame>(tp.session->makeFrame({.withDepth = true}));
    std::static_pointer_cast<HostPixelBuffer>(frame->sceneDepth->depthMap)->setReachable(false);
    tp.session->deliver(frame);
    EXPECT_NE(test::frameTextOf(tp.webView().scripts.back()).find(R"(,"D":null)"), std::string::npos);
}

// The scale is the image's aspect ratio over the view's, capped at 1: (1920/1440) / (844/390) is
// about 0.6161, 1024 by 768 matches the image exactly, and 1000 by 800 would give about 1.067 and
// is held at 1.
TEST_F(FrameUpdate, VerticalScaleFromImageAndViewShapes) {
    const struct {
        double viewW, viewH;
        const char* text;
        float scale;
    } cases[] = {{844, 390, "0.6161137", 0.6161137f}, {1024, 768, "1.0", 1.0f}, {1000, 800, "1.0", 1.0f}};
    for (const auto& c : cases) {
        rootView().setBounds({c.viewW, c.viewH});
        const std::string text = push({.imageWidth = 1920, .imageHeight = 1440});
        EXPECT_EQ(controller->scaleY, c.scale);
        EXPECT_NE(text.find(std::string(R"("s":)") + c.text + ","), std::string::npos) << text;
    }
}

TEST_F(FrameUpdate, PoseOfTheCamera) {
    EXPECT_TRUE(push().starts_with(R"({"p":[0.0,0.0,0.0],"q":[0.0,0.0,0.0,1.0],"P":[)"));
    // Negating columns 0 and 2 is a half turn about y, whose quaternion is (0, 1, 0, 0). With w at
    // zero, a conversion that divides by w would fail here.
    Float4x4 turned = Float4x4::identity();
    turned.columns[0] = {-1, 0, 0, 0};
    turned.columns[2] = {0, 0, -1, 0};
    turned.columns[3] = {0.5f, 1.25f, -3, 1};
    EXPECT_TRUE(push({.cameraTransform = turned}).starts_with(R"({"p":[0.5,1.25,-3.0],"q":[0.0,1.0,0.0,0.0],)"));
}

TEST_F(FrameUpdate, TrackingStateTexts) {
    using S = TrackingState;
    using R = TrackingStateReason;
    const struct {
        S state;
        R reason;
        const char* text;
    } cases[] = {{S::Normal, R::None, "normal"},
                 {S::NotAvailable, R::None, "na"},
                 {S::Limited, R::Relocalizing, "relocalizing"},
                 {S::Limited, R::Initializing, "limited"},
                 {S::Limited, R::ExcessiveMotion, "limited"}};
    // The search includes the closing quote, so a longer text that merely starts the same way does
    // not match.
    for (const auto& c : cases)
        EXPECT_NE(push({.tracking = c.state, .reason = c.reason}).find(std::string(R"("track":")") + c.text + "\""),
                  std::string::npos)
            << c.text;
}

TEST_F(FrameUpdate, OnlyThePagesAnchorsAreReported) {
    // The closing brace in the search shows that "A" ends the object when there is no depth and no
    // hand.
    EXPECT_NE(push().find(R"("A":[]})"), std::string::npos);
    Float4x4 at = Float4x4::identity();
    at.columns[3] = {1, 2, 3, 1};
    // Only "oryx-cube" and "oryx-" carry the exact prefix; they appear in session order with the
    // prefix removed.
    for (const char* name : {"oryx-cube", "ORYX-x", "oryx", "my-oryx-1", "oryx-"})
        tp.session->anchors.push_back(std::make_shared<const ARAnchor>(std::string(name), at));
    tp.session->anchors.push_back(std::make_shared<const ARAnchor>(std::nullopt, at));
    EXPECT_NE(push().find(R"("A":[["cube",1.0,2.0,3.0,0.0,0.0,0.0,1.0],["",1.0,2.0,3.0,0.0,0.0,0.0,1.0]]})"),
              std::string::npos);
}

#ifdef KESTREL_HAVE_NLOHMANN_JSON
TEST_F(FrameUpdate, FrameTextIsOneJSONObjectWithTheCamerasProjection) {
    push();
    push();
    const std::string text = push({.imageWidth = 1920, .imageHeight = 1440, .withDepth = true});
    EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);
    const auto frame = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    // The parser's sorted keys show which members exist but not their order in the text, so the
    // leading "p" is checked on the text itself.
    for (const auto& item : frame.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"A", "D", "P", "p", "q", "s", "track"}));  // sorted by the parser
    EXPECT_EQ(text.find(R"({"p":)"), 0u);

    const Float4x4 expected =
        controller->lastFrame->camera.projectionMatrix(InterfaceOrientation::LandscapeRight, {844, 390}, 0.05, 100.0);
    ASSERT_EQ(frame["P"].size(), 16u);
    // The matrix is written column by column, so column 3, row 2 is at index 14. Exact comparison
    // works because the number texts read back to the same float.
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_EQ(frame["P"][4 * c + r].get<float>(), expected.columns[c][r]);
    EXPECT_EQ(frame["D"]["d"].size(), 3072u);
}
#endif

}  // namespace
}  // namespace kestrel
