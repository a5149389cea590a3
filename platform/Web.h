// The web view: configuration, script messages from the page, script
// evaluation into it. The desktop backend is WebKitGTK; tests use a
// recording double or the real backend.
//
// Threads: main thread only. Script messages are delivered on the main
// thread, in posting order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/UI.h"
#include "platform/Value.h"

namespace kestrel {

// Where a message came from: whether the sending frame is the page's main
// frame, and that frame's security origin ("https://host:port").
struct FrameInfo {
    bool isMainFrame = false;
    std::string securityOrigin;
};

struct ScriptMessage {
    std::string name;
    Value body;
    FrameInfo frameInfo;
};

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
};

enum MediaTypes : unsigned { MediaTypesNone = 0, MediaTypesAudio = 1, MediaTypesVideo = 2, MediaTypesAll = 3 };

struct WebViewConfiguration {
    bool allowsInlineMediaPlayback = false;
    unsigned mediaTypesRequiringUserActionForPlayback = MediaTypesAll;
    // Handlers by name; the web view holds each strongly for its life.
    std::vector<std::pair<std::string, std::shared_ptr<ScriptMessageHandler>>> scriptMessageHandlers;

    void addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, std::string name) {
        scriptMessageHandlers.emplace_back(std::move(name), std::move(handler));
    }
};

enum class CachePolicy { UseProtocolCachePolicy = 0 };

struct URLRequest {
    std::string url;
    CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
    double timeoutSeconds = 60;
};

enum class ContentInsetAdjustment { Automatic = 0, ScrollableAxes = 1, Never = 2, Always = 3 };

class WebView : public View {
public:
    virtual void setOpaque(bool opaque) = 0;
    virtual void setScrollBackgroundColor(Color color) = 0;
    virtual void setScrollEnabled(bool enabled) = 0;
    virtual void setContentInsetAdjustmentBehavior(ContentInsetAdjustment behavior) = 0;
    // Starts loading; the outcome is not reported.
    virtual void loadRequest(const URLRequest& request) = 0;
    // Runs the script in the page's global scope, later; result and errors
    // are dropped. Returns at once.
    virtual void evaluateJavaScript(const std::string& script) = 0;
    // Security origin ("https://host:port") of the page now shown; empty
    // when none.
    virtual const std::string& currentOrigin() const = 0;
};

class WebViewFactory {
public:
    virtual ~WebViewFactory() = default;
    virtual std::shared_ptr<WebView> makeWebView(Rect frame, const WebViewConfiguration& configuration) = 0;
};

}  // namespace kestrel
