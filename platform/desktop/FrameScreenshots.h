// Screenshots that belong to a frame: for each asked frame number N (1-based,
// the Nth frame text handed to the page, so line N of --frames-out), a PNG of
// the window taken after the page was handed frame N, the page has drawn
// once since, and the camera view has drawn frame N's picture, before frame
// N+1 is handed over.
//
// How: as a frame observer of the controller's (platform/FrameObserver.h)
// it counts exactly the frame texts the page got, and webViews() tells it
// which web view the page is in. When the count
// reaches an asked N, the sessions made through holdingFrames() keep the
// frames that come next waiting; the one that waits is held in the session
// they wrap (ARSession::holdFrame), and the tracking engine, which keeps one
// frame in flight, makes no more until it is handed on: what waits is one
// frame, however long the picture takes. The page is asked, after frame N's call,
// for two animation frames of its own (in the bridge's script world): the
// first is the page's next drawing, and the second comes once WebKit has
// composited it. The web process hands that picture to the window
// asynchronously, so after the answer two more paints of the window are
// awaited before the page's picture counts as on the window.
// A page that does not answer within kPageWait is not waited for longer.
// Then the camera view's next refresh draws the controller's last frame,
// which is N (or is skipped, N's picture being on the window already); once
// that refresh is on the window (an idle after the paint that drew it) the
// picture is saved and the waiting frames go on in order,
// none dropped. Should the camera view not draw within kDrawWait (no GL, a
// hidden window), frame N's picture is not taken and frames go on. A
// picture still due when the run ends is not taken either, and said so.
//
// Threads: main thread only.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AR.h"
#include "platform/Dispatch.h"
#include "platform/FrameObserver.h"
#include "platform/Web.h"

namespace kestrel {

class FrameScreenshots final : public FrameObserver, public std::enable_shared_from_this<FrameScreenshots> {
public:
    // Saves what the window shows as a PNG at path; the error, or empty.
    using Save = std::function<std::string(const std::string& path)>;
    using SessionMaker = std::function<std::shared_ptr<ARSession>(const std::shared_ptr<MainQueue>&)>;

    // The longest frames wait for the page's answer, and for the camera
    // view to draw an asked frame.
    static constexpr std::chrono::milliseconds kPageWait{5000};
    static constexpr std::chrono::milliseconds kDrawWait{10000};

    FrameScreenshots(std::set<size_t> frames, std::string directory, Save save);
    ~FrameScreenshots() override;
    FrameScreenshots(const FrameScreenshots&) = delete;
    FrameScreenshots& operator=(const FrameScreenshots&) = delete;

    // "frame-000042.png": the file of frame 42 in the directory.
    static std::string fileName(size_t frame);

    // A frame text the page was handed.
    void frameHanded(std::string_view text) override;
    // The camera view has drawn a refresh, or skipped one that would have
    // drawn the picture it shows: either way the window shows its latest.
    void drawn();
    // make, with each session's frames held while a screenshot is due.
    SessionMaker holdingFrames(SessionMaker make);
    // inner, telling this object of each web view it makes (the last one
    // made is the page's).
    std::shared_ptr<WebViewFactory> webViews(std::shared_ptr<WebViewFactory> inner);

    // The files saved so far, in frame order of taking.
    const std::vector<std::string>& saved() const { return saved_; }
    // For the run's end: one line for each asked frame whose picture was
    // not saved ("frame 42: why"), the one still due included, and one for
    // all the frames never reached ("frames 40 to 90 (12 asked): why").
    std::vector<std::string> problems() const;

    bool holding() const { return due_ != 0; }

private:
    class Session;
    class Views;
    static gboolean onAskPage(gpointer self);
    static void onPageAnswered(GObject* view, GAsyncResult* result, gpointer frame);
    static gboolean onPageWaitOver(gpointer self);
    static gboolean onDrawnIdle(gpointer self);
    static gboolean onDrawWaitOver(gpointer self);
    void awaitWindowPaints();
    static void onAfterPaint(GdkFrameClock* clock, gpointer self);
    void stopAwaitingPaints();
    void pageReady();
    void take();
    void release();

    std::set<size_t> frames_;
    std::string directory_;
    Save save_;
    size_t handed_ = 0;            // frame texts handed to the page so far
    size_t due_ = 0;               // the frame whose picture is due, or 0
    bool pageReady_ = false;       // the page has drawn since frame due_, or was waited for long enough
    guint askSource_ = 0;          // the idle that asks the page, after frame due_'s call
    guint pageWaitSource_ = 0;     // the bound on waiting for the page
    guint shotSource_ = 0;         // the idle that takes the picture, once drawn
    guint waitSource_ = 0;         // the bound on waiting for the draw
    std::weak_ptr<WebView> view_;  // the page's web view, the last one made
    // After the page's answer: its window's clock, and the paints still to
    // come before the page's picture counts as on the window.
    GdkFrameClock* paintClock_ = nullptr;
    gulong paintHandler_ = 0;
    int paintsLeft_ = 0;
    std::vector<std::string> saved_;
    std::vector<std::string> failures_;
    std::vector<std::weak_ptr<Session>> sessions_;
};

}  // namespace kestrel
