// Screenshots that belong to a frame: for each asked frame number N (1-based,
// the Nth frame text handed to the page, so line N of --frames-out), a PNG of
// the window taken right after the page was handed frame N and the camera
// view has drawn frame N's picture, before frame N+1 is handed over.
//
// How: this is a FrameTextSink behind the frame-recording web view, so it
// counts exactly the frame texts the page got. When the count reaches an
// asked N, the sessions made through holdingFrames() keep the frames that
// come next waiting. The camera view's next refresh draws the controller's
// last frame, which is N; once that refresh is on the window (an idle after
// the paint that drew it) the picture is saved and the waiting frames go on
// in order, none dropped. Should the camera view not draw within kDrawWait
// (no GL, a hidden window), frame N's picture is not taken and frames go on.
//
// The page's own drawing is not waited for: WebKit shows what the page had
// drawn by then, which may be a frame or a few behind N (see the guide).
//
// Threads: main thread only.
#pragma once

#include <glib.h>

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
#include "platform/desktop/FrameTextRecorder.h"

namespace kestrel {

class FrameScreenshots final : public FrameTextSink, public std::enable_shared_from_this<FrameScreenshots> {
public:
    // Saves what the window shows as a PNG at path; the error, or empty.
    using Save = std::function<std::string(const std::string& path)>;
    using SessionMaker = std::function<std::shared_ptr<ARSession>(const std::shared_ptr<MainQueue>&)>;

    // The longest frames wait for the camera view to draw an asked frame.
    static constexpr std::chrono::milliseconds kDrawWait{2000};

    FrameScreenshots(std::set<size_t> frames, std::string directory, Save save);
    ~FrameScreenshots() override;
    FrameScreenshots(const FrameScreenshots&) = delete;
    FrameScreenshots& operator=(const FrameScreenshots&) = delete;

    // "frame-000042.png": the file of frame 42 in the directory.
    static std::string fileName(size_t frame);

    // A frame text the page was handed.
    void record(std::string_view text) override;
    // The camera view has drawn a refresh.
    void drawn();
    // make, with each session's frames held while a screenshot is due.
    SessionMaker holdingFrames(SessionMaker make);

    // The files saved so far, in frame order of taking.
    const std::vector<std::string>& saved() const { return saved_; }
    // One line for each asked frame whose picture was not saved ("frame 42:
    // why"), the frames never reached included.
    std::vector<std::string> problems() const;

    bool holding() const { return due_ != 0; }

private:
    class Session;
    static gboolean onDrawnIdle(gpointer self);
    static gboolean onDrawWaitOver(gpointer self);
    void take();
    void release();

    std::set<size_t> frames_;
    std::string directory_;
    Save save_;
    size_t handed_ = 0;     // frame texts handed to the page so far
    size_t due_ = 0;        // the frame whose picture is due, or 0
    guint shotSource_ = 0;  // the idle that takes it, once drawn
    guint waitSource_ = 0;  // the bound on waiting for the draw
    std::vector<std::string> saved_;
    std::vector<std::string> failures_;
    std::vector<std::weak_ptr<Session>> sessions_;
};

}  // namespace kestrel
