// The page's web view and the one call that hands it each frame text.
// Main thread.
#include "app/ARViewController.h"

namespace kestrel {

namespace {
// The script that hands the page one frame text: this, the text, ")". The
// page's contract (web/kestrel.js installs window.oryxNative.frame).
constexpr std::string_view kFrameCallPrefix = "window.oryxNative&&window.oryxNative.frame(";
}  // namespace

// Transparent, full size, scrolling, edge to edge, media inline without a
// gesture; the controller handles the page's "oryx" messages.
void ARViewController::setUpWebView() {
    WebViewConfiguration configuration;
    configuration.allowsInlineMediaPlayback = true;
    configuration.mediaTypesRequiringUserActionForPlayback = MediaTypesNone;
    configuration.addScriptMessageHandler(shared_from_this(), "oryx");

    webView = platform_.webViews->makeWebView(view().bounds(), configuration);
    webView->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    webView->setOpaque(false);
    webView->setBackgroundColor(Color::Clear);
    webView->setScrollBackgroundColor(Color::Clear);
    webView->setScrollEnabled(true);
    webView->setContentInsetAdjustmentBehavior(ContentInsetAdjustment::Never);
    view().addSubview(webView);
    webView->loadRequest(URLRequest{startURL.text, CachePolicy::UseProtocolCachePolicy, 60.0});
}

// Frames carry camera poses, depth and hands: they go only to the page of
// the start URL's origin, not to wherever the web view has navigated since.
// The frame observer sees just what the page was handed.
void ARViewController::deliverFrame(const std::string& frameText) {
    if (!webView || webView->currentOrigin() != pageOrigin_) return;
    script_.clear();
    script_.append(kFrameCallPrefix).append(frameText).push_back(')');
    webView->evaluateJavaScript(script_);
    if (platform_.frameObserver) platform_.frameObserver->frameHanded(frameText);
}

}  // namespace kestrel
