// In-memory views, windows, application and web view for unit tests. The
// web view records everything the system asks of it; the application
// records the idle-timer switch and lets the test post resign-active.
// Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/UI.h"
#include "platform/URL.h"
#include "platform/Web.h"

namespace kestrel::test {

class FakeView : public View {
public:
    explicit FakeView(Rect frame = {0, 0, 844, 390}) : frame_(frame) {}
    Rect bounds() const override { return {0, 0, frame_.width, frame_.height}; }
    void setBounds(Size size) {
        frame_.width = size.width;
        frame_.height = size.height;
    }
    void setBackgroundColor(Color color) override { backgroundColor = color; }
    void setAutoresizingMask(unsigned mask) override { autoresizingMask = mask; }
    void addSubview(std::shared_ptr<View> view) override { subviews_.push_back(std::move(view)); }
    std::vector<std::shared_ptr<View>> subviews() const override { return subviews_; }

    std::optional<Color> backgroundColor;
    unsigned autoresizingMask = 0;

private:
    Rect frame_;
    std::vector<std::shared_ptr<View>> subviews_;
};

class RecordingWebView final : public WebView {
public:
    RecordingWebView(Rect frame, WebViewConfiguration configuration)
        : configuration(std::move(configuration)), view_(frame) {}

    Rect bounds() const override { return view_.bounds(); }
    void setBackgroundColor(Color color) override { backgroundColor = color; }
    void setAutoresizingMask(unsigned mask) override { autoresizingMask = mask; }
    void addSubview(std::shared_ptr<View> view) override { view_.addSubview(std::move(view)); }
    std::vector<std::shared_ptr<View>> subviews() const override { return view_.subviews(); }

    void setOpaque(bool value) override { opaque = value; }
    void setScrollBackgroundColor(Color color) override { scrollBackgroundColor = color; }
    void setScrollEnabled(bool enabled) override { scrollEnabled = enabled; }
    void setContentInsetAdjustmentBehavior(ContentInsetAdjustment behavior) override { insets = behavior; }
    void loadRequest(const URLRequest& request) override {
        requests.push_back(request);
        origin = originOfURL(request.url);
    }
    void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
    const std::string& currentOrigin() const override { return origin; }

    // Posts a message as the page would, from the main frame of the page
    // now shown unless told otherwise.
    void post(Value body, bool mainFrame = true, std::string fromOrigin = {});

    WebViewConfiguration configuration;
    std::vector<URLRequest> requests;
    std::vector<std::string> scripts;
    std::string origin;
    std::optional<Color> backgroundColor, scrollBackgroundColor;
    unsigned autoresizingMask = 0;
    std::optional<bool> opaque, scrollEnabled;
    std::optional<ContentInsetAdjustment> insets;

private:
    FakeView view_;
};

class RecordingWebViewFactory final : public WebViewFactory {
public:
    std::shared_ptr<WebView> makeWebView(Rect frame, const WebViewConfiguration& configuration) override {
        made = std::make_shared<RecordingWebView>(frame, configuration);
        return made;
    }
    std::shared_ptr<RecordingWebView> made;
};

class FakeWindow final : public Window {
public:
    explicit FakeWindow(Rect frame) : frame(frame) {}
    void setRootViewController(std::shared_ptr<ViewController> controller) override {
        rootViewController = std::move(controller);
    }
    void makeKeyAndVisible() override {
        visible = true;
        if (rootViewController) rootViewController->loadView(std::make_shared<FakeView>(frame));
    }
    Rect frame;
    std::shared_ptr<ViewController> rootViewController;
    bool visible = false;
};

class FakeApplication final : public Application {
public:
    Rect mainScreenBounds() const override { return {0, 0, 844, 390}; }
    std::shared_ptr<Window> makeWindow(Rect frame) override {
        auto window = std::make_shared<FakeWindow>(frame);
        windows.push_back(window);
        return window;
    }
    void setIdleTimerDisabled(bool disabled) override {
        idleTimerDisabled = disabled;
        ++idleTimerSwitches;
    }
    bool isIdleTimerDisabled() const override { return idleTimerDisabled; }
    void addWillResignActiveObserver(std::function<void()> observer) override {
        resignObservers.push_back(std::move(observer));
    }
    void resignActive() {
        for (auto& o : resignObservers) o();
    }

    // Held weakly, as the application's delegate owns its window (and the
    // controller, which holds the application, is the window's root).
    std::vector<std::weak_ptr<FakeWindow>> windows;
    bool idleTimerDisabled = false;
    int idleTimerSwitches = 0;
    std::vector<std::function<void()>> resignObservers;
};

}  // namespace kestrel::test
