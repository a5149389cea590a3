// Construction, launch and view assembly of the controller.
#include "app/AppDelegate.h"
#include "tests/support/ControllerFixture.h"
#include "tests/support/FrameScripts.h"

namespace kestrel::test {
namespace {

// Checks fail softly here: a failed ASSERT returns from this helper only, so the calling test
// still goes on to its next controller. View members must be empty because no test using it has
// asked for a view yet.
void expectFreshState(const ARViewController& c) {
    EXPECT_FALSE(c.running);
    // Guards the index below, since an empty eyes vector would make eyes[0] undefined.
    ASSERT_EQ(c.eyes.size(), 1u);
    EXPECT_EQ(c.eyes[0], (EyeLayout{0.0f, 1.0f, 0.0f, {0.0f, 0.0f, 1.0f, 1.0f}}));
    EXPECT_EQ(c.scaleY, 1.0f);
    EXPECT_EQ(c.frameCount, 0);
    EXPECT_FALSE(c.visionBusy);
    EXPECT_FALSE(c.pendingHand);
    EXPECT_FALSE(c.lastFrame);
    EXPECT_FALSE(c.mapTimer);
    EXPECT_FALSE(c.saveSoon);
    EXPECT_FALSE(c.mtkView);
    EXPECT_FALSE(c.renderer);
    EXPECT_FALSE(c.webView);
    ASSERT_TRUE(c.session);
    // Has to stop the helper when null, because the next two lines dereference the queue.
    ASSERT_TRUE(c.visionQueue);
    EXPECT_EQ(c.visionQueue->label(), "kestrel.hands");
    EXPECT_EQ(c.visionQueue->qualityOfService(), QualityOfService::UserInteractive);
    EXPECT_EQ(c.startURL.text, "https://pages.example/index.html?ar");
}

TEST(ControllerConstruction, BothPathsGiveTheSameFreshState) {
    TestPlatform tp;
    auto fromCode = ARViewController::make(tp.platform(), ARViewController::FromCode{});
    auto fromCoder = ARViewController::make(tp.platform(), ARViewController::FromCoder{});
    expectFreshState(*fromCode);
    expectFreshState(*fromCoder);
    // Counted after both controllers exist, so neither way of construction may run the session.
    EXPECT_FALSE(tp.session->runs.size());
}

TEST(ControllerConstruction, PreferencesOfTheScreen) {
    TestPlatform tp;
    auto c = ARViewController::make(tp.platform());
    EXPECT_TRUE(c->prefersStatusBarHidden());
    EXPECT_TRUE(c->prefersHomeIndicatorAutoHidden());
    EXPECT_EQ(c->supportedInterfaceOrientations(), 8u);
}

TEST(ControllerConstruction, StartHostSetting) {
    for (std::string host : {"example.com", "127.0.0.1:8443", "[::1]:9000", "pages.example"}) {
        TestPlatform tp;
        tp.startHost = host;
        EXPECT_EQ(ARViewController::make(tp.platform())->startURL.text, "https://" + host + "/index.html?ar");
    }
    // Text that would not stay a plain host and port is refused while constructing, so no
    // controller comes into being. "evil.com/x?" would bring its own path and query, "user@host" a
    // user part, and 99999 is above the highest port, 65535.
    for (std::string host : {"", "a b", "evil.com/x?", "host:99999", "user@host", "host#frag"}) {
        TestPlatform tp;
        tp.startHost = host;
        EXPECT_THROW(ARViewController::make(tp.platform()), ConfigurationError) << host;
    }
}

// A whole start address takes the host's place: loaded as given, and its
// origin is the one the page's messages must come from.
TEST(ControllerConstruction, StartPageSetting) {
    TestPlatform tp;
    tp.startPage = "https://other.example:8443/app/check.html?mode=x";
    auto c = ARViewController::make(tp.platform());
    EXPECT_EQ(c->startURL.text, tp.startPage);
    // The origin keeps scheme, host and the explicit port but drops the path and query.
    EXPECT_EQ(c->startURL.origin(), "https://other.example:8443");
    // Refused in turn: a scheme other than https, no scheme, and a space in the host.
    for (std::string page : {"http://other.example/", "other.example/index.html", "https://a b/"}) {
        TestPlatform bad;
        bad.startPage = page;
        EXPECT_THROW(ARViewController::make(bad.platform()), ConfigurationError) << page;
    }
}

TEST(Launch, MakesTheWindowWithTheControllerAndLoadsThePage) {
    TestPlatform tp;
    AppDelegate delegate(tp.platform());
    EXPECT_TRUE(delegate.didFinishLaunching(*tp.application));
    ASSERT_EQ(tp.application->windows.size(), 1u);
    // The application's list holds the window weakly, so the lock both proves it is still alive
    // and keeps it so for the rest of the test.
    auto windowHeld = tp.application->windows[0].lock();
    ASSERT_TRUE(windowHeld);
    auto& window = *windowHeld;
    EXPECT_EQ(delegate.window.get(), &window);
    EXPECT_TRUE(window.visible);
    // Gives null when the root is some other controller type, which the next assertion catches.
    auto controller = std::dynamic_pointer_cast<ARViewController>(window.rootViewController);
    ASSERT_TRUE(controller);
    // Asked before view() is called, so the test's own access cannot be what loaded it.
    ASSERT_TRUE(controller->isViewLoaded());
    EXPECT_EQ(controller->view().bounds().width, tp.application->mainScreenBounds().width);
}

class ViewAssembly : public ControllerFixture {};

TEST_F(ViewAssembly, BlackRootWithTheTransparentPageAboveWhenThereIsNoGPU) {
    // Casting to a reference throws if the root is not a FakeView, which fails the test at once.
    auto& root = dynamic_cast<FakeView&>(controller->view());
    EXPECT_EQ(root.backgroundColor, Color::Black);
    EXPECT_FALSE(controller->mtkView);
    EXPECT_FALSE(controller->renderer);
    // With no Metal view made, the page is the sole subview; the size check also protects the
    // index below.
    ASSERT_EQ(root.subviews().size(), 1u);
    EXPECT_EQ(root.subviews()[0], controller->webView);

    auto& web = tp.webView();
    EXPECT_EQ(web.bounds().width, 844);
    EXPECT_EQ(web.autoresizingMask, 18u);
    // Opacity off and both backgrounds clear are needed together: any one of them left solid would
    // hide what lies beneath the page.
    EXPECT_EQ(web.opaque, false);
    EXPECT_EQ(web.backgroundColor, Color::Clear);
    EXPECT_EQ(web.scrollBackgroundColor, Color::Clear);
    EXPECT_EQ(web.scrollEnabled, true);
    EXPECT_EQ(web.insets, ContentInsetAdjustment::Never);
    EXPECT_TRUE(web.configuration.allowsInlineMediaPlayback);
    EXPECT_EQ(web.configuration.mediaTypesRequiringUserActionForPlayback, 0u);
    ASSERT_EQ(web.configuration.scriptMessageHandlers.size(), 1u);
    EXPECT_EQ(web.configuration.scriptMessageHandlers[0].first, "oryx");
    ASSERT_EQ(web.requests.size(), 1u);
    EXPECT_EQ(web.requests[0].url, "https://pages.example/index.html?ar");
    EXPECT_EQ(web.requests[0].cachePolicy, CachePolicy::UseProtocolCachePolicy);
    EXPECT_EQ(web.requests[0].timeoutSeconds, 60.0);
    // Tracking waits for the page.
    EXPECT_TRUE(tp.session->runs.empty());
}

TEST_F(ViewAssembly, ResignActiveTriesASaveWhileRunning) {
    tp.application->resignActive();
    setCurrentFrame();
    EXPECT_EQ(tp.session->worldMapRequests, 0);  // not running: nothing
    post("start");
    setCurrentFrame();
    tp.application->resignActive();
    // The count is cumulative, so exactly 1 also confirms that the resign before "start" asked for
    // no map.
    EXPECT_EQ(tp.session->worldMapRequests, 1);
}

// The frame observer sees exactly the texts the page was handed.
TEST_F(ViewAssembly, FramesGoOnlyToThePageOfTheStartOrigin) {
    controller->deliverFrame("{}");
    ASSERT_EQ(tp.webView().scripts.size(), 1u);
    // The JSON is spliced in as a JavaScript argument, not as a quoted string. The leading &&
    // makes the script do nothing on a page that has not defined window.oryxNative.
    EXPECT_EQ(tp.webView().scripts[0], "window.oryxNative&&window.oryxNative.frame({})");
    EXPECT_EQ(tp.frameObserver->texts, frameTexts(tp.webView()));

    tp.webView().origin = "https://elsewhere.example";  // the page navigated away
    controller->deliverFrame("{}");
    // Still the one script from before the origin changed: the second frame was dropped, not
    // queued, and the observer did not see it either.
    EXPECT_EQ(tp.webView().scripts.size(), 1u);
    EXPECT_EQ(tp.frameObserver->texts, frameTexts(tp.webView()));
}

}  // namespace
}  // namespace kestrel::test
