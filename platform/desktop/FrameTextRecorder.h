// A record of the frame texts a page was really handed: a web view factory
// that wraps each web view it makes, so that every script evaluated in the
// page of the form window.oryxNative&&window.oryxNative.frame(TEXT) adds
// TEXT and a newline to one file. The controller calls that script only
// after its origin check, so the file holds exactly what reached the page.
// Each line goes out in one write(2), so a run that is killed leaves whole
// lines. Made by the program for --frames-out; partner of WebKitView.
//
// Threads: main thread (web views); the recorder itself is thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Web.h"
#include "platform/desktop/GtkView.h"

namespace kestrel {

// Takes each frame text handed to the page. Thread-safe.
class FrameTextSink {
public:
    virtual ~FrameTextSink() = default;
    virtual void record(std::string_view text) = 0;
};

class FrameTextRecorder final : public FrameTextSink {
public:
    // Creates or truncates the file. Throws std::system_error naming it when
    // it cannot be opened for writing.
    explicit FrameTextRecorder(const std::string& path);
    ~FrameTextRecorder();
    FrameTextRecorder(const FrameTextRecorder&) = delete;
    FrameTextRecorder& operator=(const FrameTextRecorder&) = delete;

    // The frame text inside a frame call, or nothing for any other script.
    static std::optional<std::string_view> frameTextOf(std::string_view script);

    // Appends text and a newline. A failed write is said once on stderr and
    // recording stops: the run itself goes on.
    void record(std::string_view text) override;
    size_t recorded() const;

private:
    mutable std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    size_t lines_ = 0;
    std::string line_;
};

// Makes the inner factory's web views, each wrapped to hand every frame
// text to a sink.
// The wrapper is a GtkWidgetOwner of the inner view's widget, so it takes
// the inner view's place in a GTK view tree.
class FrameRecordingWebViewFactory final : public WebViewFactory {
public:
    FrameRecordingWebViewFactory(std::shared_ptr<WebViewFactory> inner, std::shared_ptr<FrameTextSink> recorder)
        : inner_(std::move(inner)), recorder_(std::move(recorder)) {}
    std::shared_ptr<WebView> makeWebView(Rect frame, const WebViewConfiguration& configuration) override;

private:
    std::shared_ptr<WebViewFactory> inner_;
    std::shared_ptr<FrameTextSink> recorder_;
};

class FrameRecordingWebView final : public WebView, public GtkWidgetOwner {
public:
    FrameRecordingWebView(std::shared_ptr<WebView> inner, std::shared_ptr<FrameTextSink> recorder);

    const std::shared_ptr<WebView>& inner() const { return inner_; }
    GtkWidget* widget() const override { return widgetOwner_ ? widgetOwner_->widget() : nullptr; }
    void windowWillClose() override {
        if (widgetOwner_) widgetOwner_->windowWillClose();
    }
    bool windowKeyPressed(guint keyval, GdkModifierType modifiers) override {
        return widgetOwner_ && widgetOwner_->windowKeyPressed(keyval, modifiers);
    }

    Rect bounds() const override { return inner_->bounds(); }
    void setBackgroundColor(Color color) override { inner_->setBackgroundColor(color); }
    void setAutoresizingMask(unsigned mask) override { inner_->setAutoresizingMask(mask); }
    void addSubview(std::shared_ptr<View> view) override { inner_->addSubview(std::move(view)); }
    std::vector<std::shared_ptr<View>> subviews() const override { return inner_->subviews(); }
    void setOpaque(bool opaque) override { inner_->setOpaque(opaque); }
    void setScrollBackgroundColor(Color color) override { inner_->setScrollBackgroundColor(color); }
    void setScrollEnabled(bool enabled) override { inner_->setScrollEnabled(enabled); }
    void setContentInsetAdjustmentBehavior(ContentInsetAdjustment b) override {
        inner_->setContentInsetAdjustmentBehavior(b);
    }
    void loadRequest(const URLRequest& request) override { inner_->loadRequest(request); }
    void evaluateJavaScript(const std::string& script) override;
    const std::string& currentOrigin() const override { return inner_->currentOrigin(); }

private:
    std::shared_ptr<WebView> inner_;
    GtkWidgetOwner* widgetOwner_;
    std::shared_ptr<FrameTextSink> recorder_;
};

}  // namespace kestrel
