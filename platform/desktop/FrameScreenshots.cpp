// Screenshots that belong to a frame. See FrameScreenshots.h.
#include "platform/desktop/FrameScreenshots.h"

#include <webkit/webkit.h>

#include <cstdio>
#include <utility>

#include "platform/desktop/GLibMainQueue.h"
#include "platform/desktop/GtkView.h"

namespace kestrel {

// Forwards everything to the inner session; its frames reach the delegate
// through here, and wait while a screenshot is due. A frame that waits is
// held in the inner session too (holdFrame), which then makes no more, so
// one frame waits at most. The frames that wait belong to the run under
// way: a new run or a pause lets them go.
class FrameScreenshots::Session final : public ARSession,
                                        public ARSessionDelegate,
                                        public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<ARSession> inner, std::weak_ptr<FrameScreenshots> owner)
        : inner_(std::move(inner)), owner_(std::move(owner)) {}

    bool worldTrackingIsSupported() const override { return inner_->worldTrackingIsSupported(); }
    bool worldTrackingSupportsFrameSemantics(uint32_t semantics) const override {
        return inner_->worldTrackingSupportsFrameSemantics(semantics);
    }
    void setDelegate(std::weak_ptr<ARSessionDelegate> delegate) override {
        delegate_ = std::move(delegate);
        inner_->setDelegate(weak_from_this());
    }
    // The waiting frames go once the call is made: a frame the inner
    // session makes once they are let go belongs to the new state.
    void run(const ARWorldTrackingConfiguration& configuration, uint32_t options) override {
        inner_->run(configuration, options);
        waiting_.clear();
    }
    void pause() override {
        inner_->pause();
        waiting_.clear();
    }
    std::shared_ptr<const ARFrame> currentFrame() const override { return inner_->currentFrame(); }
    void addAnchor(std::shared_ptr<const ARAnchor> anchor) override { inner_->addAnchor(std::move(anchor)); }
    void removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) override { inner_->removeAnchor(anchor); }
    void getCurrentWorldMap(WorldMapCompletion completion) override {
        inner_->getCurrentWorldMap(std::move(completion));
    }
    // The frame being handed on: its own hold when it waited, else the
    // inner session's (it is being handed on inside the inner's call).
    std::shared_ptr<ARFrameHold> holdFrame() override {
        if (!handing_) return nullptr;
        return handingHold_ ? handingHold_ : inner_->holdFrame();
    }

    void sessionDidUpdateFrame(ARSession&, std::shared_ptr<const ARFrame> frame) override {
        waiting_.push_back({std::move(frame), nullptr});
        handOn();
        if (!waiting_.empty()) waiting_.back().hold = inner_->holdFrame();
    }

    // Hands the waiting frames on in order until a screenshot is due again.
    void handOn() {
        auto self = shared_from_this();  // a frame may end the controller, and with it this session
        while (!waiting_.empty()) {
            auto owner = owner_.lock();
            if (owner && owner->holding()) return;
            auto delegate = delegate_.lock();
            if (!delegate) {
                waiting_.clear();
                return;
            }
            Waiting next = std::move(waiting_.front());
            waiting_.pop_front();
            handing_ = true;
            handingHold_ = next.hold;
            delegate->sessionDidUpdateFrame(*this, std::move(next.frame));
            handing_ = false;
            handingHold_.reset();
        }  // each frame's hold goes once it was handed on: it is consumed
    }

private:
    struct Waiting {
        std::shared_ptr<const ARFrame> frame;
        std::shared_ptr<ARFrameHold> hold;  // null where the inner session does not wait
    };
    std::shared_ptr<ARSession> inner_;
    std::weak_ptr<FrameScreenshots> owner_;
    std::weak_ptr<ARSessionDelegate> delegate_;
    std::deque<Waiting> waiting_;
    bool handing_ = false;
    std::shared_ptr<ARFrameHold> handingHold_;
};

// Makes the inner factory's views, and tells the owner which view the page
// is in.
class FrameScreenshots::Views final : public WebViewFactory {
public:
    Views(std::shared_ptr<WebViewFactory> inner, std::shared_ptr<FrameScreenshots> owner)
        : inner_(std::move(inner)), owner_(std::move(owner)) {}
    std::shared_ptr<WebView> makeWebView(Rect frame, const WebViewConfiguration& configuration) override {
        auto view = inner_->makeWebView(frame, configuration);
        owner_->view_ = view;
        return view;
    }

private:
    std::shared_ptr<WebViewFactory> inner_;
    std::shared_ptr<FrameScreenshots> owner_;
};

// What an answer from the page is for: the frame it was asked after.
struct PageQuestion {
    std::weak_ptr<FrameScreenshots> owner;
    size_t frame;
};

FrameScreenshots::FrameScreenshots(std::set<size_t> frames, std::string directory, Save save)
    : frames_(std::move(frames)), directory_(std::move(directory)), save_(std::move(save)) {}

FrameScreenshots::~FrameScreenshots() {
    for (guint source : {askSource_, pageWaitSource_, shotSource_, waitSource_})
        if (source) g_source_remove(source);
    stopAwaitingPaints();
}

std::string FrameScreenshots::fileName(size_t frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06zu.png", frame);
    return name;
}

void FrameScreenshots::frameHanded(std::string_view) {
    ++handed_;
    if (!frames_.count(handed_)) return;
    due_ = handed_;
    pageReady_ = false;
    waitSource_ = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(kDrawWait.count()), onDrawWaitOver, this, nullptr);
    pageWaitSource_ = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(kPageWait.count()), onPageWaitOver, this, nullptr);
    // Asked once this call is over: after frame N's own script, which the
    // controller has sent to the web view before handing the text here.
    askSource_ = g_idle_add_full(G_PRIORITY_HIGH, onAskPage, this, nullptr);
}

gboolean FrameScreenshots::onAskPage(gpointer data) {
    auto* self = static_cast<FrameScreenshots*>(data);
    self->askSource_ = 0;
    auto view = self->view_.lock();
    auto* owner = view ? dynamic_cast<GtkWidgetOwner*>(view.get()) : nullptr;
    GtkWidget* widget = owner ? owner->widget() : nullptr;
    if (!widget || !WEBKIT_IS_WEB_VIEW(widget)) {
        self->pageReady();
        return G_SOURCE_REMOVE;
    }
    static constexpr const char* kTwoAnimationFrames =
        "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));";
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(widget), kTwoAnimationFrames, -1, nullptr,
                                                   "kestrel-bridge", nullptr, nullptr, onPageAnswered,
                                                   new PageQuestion{self->weak_from_this(), self->due_});
    return G_SOURCE_REMOVE;
}

void FrameScreenshots::onPageAnswered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PageQuestion> question(static_cast<PageQuestion*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    g_clear_error(&error);  // a page that cannot answer is waited for no longer either
    auto self = question->owner.lock();
    if (!self || self->due_ != question->frame) return;
    runAtCallbackBoundary("frame screenshot", [&] { self->awaitWindowPaints(); });
}

// The page's answer says it has drawn; its picture reaches the window at a
// later paint. Two paints of the window are awaited (still within
// kPageWait), a redraw asked for so that they come.
void FrameScreenshots::awaitWindowPaints() {
    auto view = view_.lock();
    auto* owner = view ? dynamic_cast<GtkWidgetOwner*>(view.get()) : nullptr;
    GtkWidget* widget = owner ? owner->widget() : nullptr;
    GdkFrameClock* clock = widget ? gtk_widget_get_frame_clock(widget) : nullptr;
    if (!clock) {
        pageReady();
        return;
    }
    stopAwaitingPaints();
    paintClock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    paintsLeft_ = 2;
    paintHandler_ = g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), this);
    gtk_widget_queue_draw(widget);
}

void FrameScreenshots::onAfterPaint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<FrameScreenshots*>(data);
    if (--self->paintsLeft_ > 0) {
        auto view = self->view_.lock();
        auto* owner = view ? dynamic_cast<GtkWidgetOwner*>(view.get()) : nullptr;
        if (GtkWidget* widget = owner ? owner->widget() : nullptr) gtk_widget_queue_draw(widget);
        return;
    }
    runAtCallbackBoundary("frame screenshot", [&] { self->pageReady(); });
}

void FrameScreenshots::stopAwaitingPaints() {
    if (paintClock_) {
        // A clock disposed with its window has dropped its handlers already.
        if (g_signal_handler_is_connected(paintClock_, paintHandler_))
            g_signal_handler_disconnect(paintClock_, paintHandler_);
        g_object_unref(std::exchange(paintClock_, nullptr));
    }
    paintHandler_ = 0;
    paintsLeft_ = 0;
}

gboolean FrameScreenshots::onPageWaitOver(gpointer data) {
    auto* self = static_cast<FrameScreenshots*>(data);
    self->pageWaitSource_ = 0;
    runAtCallbackBoundary("frame screenshot", [&] { self->pageReady(); });
    return G_SOURCE_REMOVE;
}

void FrameScreenshots::pageReady() {
    stopAwaitingPaints();
    if (pageWaitSource_) g_source_remove(std::exchange(pageWaitSource_, 0));
    pageReady_ = true;
}

void FrameScreenshots::drawn() {
    if (!due_ || !pageReady_ || shotSource_) return;
    // The refresh is drawn inside the window's paint; the picture is on the
    // window once that paint is over.
    shotSource_ = g_idle_add_full(G_PRIORITY_HIGH, onDrawnIdle, this, nullptr);
}

gboolean FrameScreenshots::onDrawnIdle(gpointer data) {
    auto* self = static_cast<FrameScreenshots*>(data);
    self->shotSource_ = 0;
    runAtCallbackBoundary("frame screenshot", [&] { self->take(); });
    return G_SOURCE_REMOVE;
}

gboolean FrameScreenshots::onDrawWaitOver(gpointer data) {
    auto* self = static_cast<FrameScreenshots*>(data);
    self->waitSource_ = 0;
    runAtCallbackBoundary("frame screenshot", [&] {
        self->failures_.push_back("frame " + std::to_string(self->due_) + ": the camera view did not draw it within " +
                                  std::to_string(kDrawWait.count() / 1000) + " s");
        self->release();
    });
    return G_SOURCE_REMOVE;
}

void FrameScreenshots::take() {
    const std::string path = directory_ + "/" + fileName(due_);
    const std::string error = save_ ? save_(path) : "no window to take it from";
    if (error.empty()) saved_.push_back(path);
    else failures_.push_back("frame " + std::to_string(due_) + ": " + error);
    release();
}

void FrameScreenshots::release() {
    due_ = 0;
    stopAwaitingPaints();
    for (guint* source : {&askSource_, &pageWaitSource_, &shotSource_, &waitSource_})
        if (*source) g_source_remove(std::exchange(*source, 0));
    auto self = shared_from_this();
    for (size_t i = 0; i < sessions_.size(); ++i) {
        if (holding()) return;  // a frame handed on was asked for too
        if (auto session = sessions_[i].lock()) session->handOn();
    }
}

FrameScreenshots::SessionMaker FrameScreenshots::holdingFrames(SessionMaker make) {
    if (!make) return make;
    return [make = std::move(make),
            weak = weak_from_this()](const std::shared_ptr<MainQueue>& mainQueue) -> std::shared_ptr<ARSession> {
        auto session = std::make_shared<Session>(make(mainQueue), weak);
        if (auto owner = weak.lock()) owner->sessions_.push_back(session);
        return session;
    };
}

std::shared_ptr<WebViewFactory> FrameScreenshots::webViews(std::shared_ptr<WebViewFactory> inner) {
    return std::make_shared<Views>(std::move(inner), shared_from_this());
}

std::vector<std::string> FrameScreenshots::problems() const {
    std::vector<std::string> lines = failures_;
    if (due_)
        lines.push_back("frame " + std::to_string(due_) + ": the run ended before its picture was taken (" +
                        (pageReady_ ? "the camera view had not drawn it" : "the page had not drawn since") + ")");
    // The frames never reached share their reason: one line, however many
    // were asked (a run may ask for thousands).
    std::vector<size_t> unreached;
    for (size_t frame : frames_)
        if (frame > handed_) unreached.push_back(frame);
    if (!unreached.empty()) {
        constexpr size_t kNamed = 8;
        std::string which = unreached.size() == 1 ? "frame " : "frames ";
        if (unreached.size() <= kNamed) {
            for (size_t i = 0; i < unreached.size(); ++i)
                which += (i == 0 ? "" : i + 1 == unreached.size() ? " and " : ", ") + std::to_string(unreached[i]);
        } else {
            which += std::to_string(unreached.front()) + " to " + std::to_string(unreached.back()) + " (" +
                     std::to_string(unreached.size()) + " asked)";
        }
        lines.push_back(which + ": not reached (the page was handed " + std::to_string(handed_) + " frames)");
    }
    return lines;
}

}  // namespace kestrel
