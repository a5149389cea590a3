// The one controller of the screen. It owns all state of the system: the
// AR session, the views, the eye layouts, the frame cadence, the hand
// hand-off and the world-map saving. Its operations live one concern to a
// source file:
//   ARViewController.cpp   construction and preferences
//   ViewAssembly.cpp       viewDidLoad
//   Commands.cpp           script messages from the page, and the bounds
//                          of what a page's anchors may cost
//   WebHost.cpp            web view set-up and frame delivery
//   SessionLifecycle.cpp   startAR, stopAR, scheduleSave, saveMap
//   FrameUpdate.cpp        the per-frame update and the frame text
//   DepthGrid.cpp          the depth grid: appendDepthGrid (FrameText.h) for
//                          the frame text, depthJSON (the grid alone) for the
//                          depth grid's tests and the frame benchmark
//   HandDetection.cpp      detectHand and the hand text
//   Drawing.cpp            the drawing-view callbacks
//
// Threads: the controller and its state are the main thread's. Two pieces
// of its work run elsewhere and touch only what they were given: a hand
// detection on visionQueue (HandDetection.cpp), and a world map's
// completion on an engine thread (SessionLifecycle.cpp), which shares the
// map file's gate and the save reports, each under a mutex of its own.
// Deferred work (timers, delayed steps, hand detection) holds the
// controller weakly, so the controller is always owned by a shared_ptr:
// make it with make().
#pragma once

#include <stdexcept>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AR.h"
#include "platform/GPU.h"
#include "platform/Platform.h"
#include "platform/URL.h"
#include "platform/Web.h"
#include "render/EyeLayout.h"

namespace kestrel {

class CameraRenderer;
class DrawingView;
class ReasonReporter;

// A start-URL setting that does not make a valid URL.
struct ConfigurationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The label of visionQueue, the serial queue hand detections run on.
inline constexpr char kHandsQueueLabel[] = "kestrel.hands";

class ARViewController final : public ViewController,
                               public ScriptMessageHandler,
                               public ARSessionDelegate,
                               public DrawingViewDelegate,
                               public std::enable_shared_from_this<ARViewController> {
public:
    // The two construction paths of a view controller (made in code, or
    // restored from an archived interface); both give identical state. The
    // desktop makes it in code; the archived path is the phone's, kept so
    // that both stay one state (the controller's construction test).
    struct FromCode {};
    struct FromCoder {};

    // Throws ConfigurationError when platform.startPage is not an https URL,
    // or (without one) platform.startHost does not make a URL.
    static std::shared_ptr<ARViewController> make(const Platform& platform, FromCode = {});
    static std::shared_ptr<ARViewController> make(const Platform& platform, FromCoder);

    ARViewController(const Platform& platform, FromCode);
    ARViewController(const Platform& platform, FromCoder);

    // What a page's anchors may cost. An id names a thing of the page's
    // (a UUID with a prefix is some 45 bytes), and every anchor travels in
    // every frame text and in the world map: at most kMaxAnchorIdBytes
    // bytes of UTF-8 an id, at most kMaxPageAnchors anchors the page keeps,
    // those a loaded map brings back included. Over either, an "anchor" is
    // refused as malformed.
    static constexpr size_t kMaxAnchorIdBytes = 256;
    static constexpr size_t kMaxPageAnchors = 1000;

    bool prefersStatusBarHidden() const override { return true; }
    bool prefersHomeIndicatorAutoHidden() const override { return true; }
    unsigned supportedInterfaceOrientations() const override {
        return static_cast<unsigned>(OrientationMask::LandscapeRight);
    }

    // Session lifecycle and world map.
    void startAR(bool useMap);
    void stopAR();
    void scheduleSave();
    void saveMap();

    // Page bridge.
    void didReceiveScriptMessage(const ScriptMessage& message) override;
    void deliverFrame(const std::string& frameText);

    // Frame pipeline.
    void sessionDidUpdateFrame(ARSession& session, std::shared_ptr<const ARFrame> frame) override;
    // The depth grid alone (DepthGrid.cpp); the frame text appends it with
    // appendDepthGrid. Its callers are the depth grid's tests and the frame
    // benchmark.
    static std::string depthJSON(PixelBuffer& depthMap);
    void detectHand(std::shared_ptr<PixelBuffer> image, float scaleY);

    // Drawing view.
    void drawInMTKView(DrawingView& view) override;
    void drawableSizeWillChange(DrawingView& view, Size size) override;
    bool needsRedraw(DrawingView& view) override;

    // The world-map file: "vault.worldmap" in the documents directory.
    std::string worldMapPath() const;

    // ---- State, in declaration order. Written only by the operations above,
    // on the main thread; tests read it.
    std::shared_ptr<ARSession> session;
    std::shared_ptr<DrawingView> mtkView;
    std::shared_ptr<CameraRenderer> renderer;
    std::shared_ptr<WebView> webView;
    bool running;
    std::vector<EyeLayout> eyes;
    float scaleY;
    std::shared_ptr<const ARFrame> lastFrame;
    int64_t frameCount;
    std::shared_ptr<SerialQueue> visionQueue;
    bool visionBusy;
    std::optional<std::string> pendingHand;
    std::shared_ptr<RepeatingTimer> mapTimer;
    std::shared_ptr<WorkItem> saveSoon;
    URL startURL;

protected:
    void viewDidLoad() override;

private:
    void initialize();
    void setUpDrawingView();  // Drawing.cpp: drawing view and renderer, when a GPU device exists
    void setUpWebView();
    bool messageIsFromPage(const ScriptMessage& message) const;

    static std::shared_ptr<struct WorldMapGate> makeWorldMapGate();

    void handleLayout(const Value& body);
    void handleAnchor(const Value& body);
    void handleRemoveAnchor(const Value& body);
    void handleResetMap();
    // Says once why a page command was ignored (ReasonReporter.h).
    void ignoreCommand(std::string_view reason);
    // After a run's start: the page's anchors are those of its map.
    void countAnchorsOfNewRun(const ARWorldTrackingConfiguration& configuration);

    Platform platform_;
    // startURL's origin: the only sender of commands and receiver of frames.
    std::string pageOrigin_;
    // Shared with world-map captures in flight: "resetMap" advances its
    // generation, and a capture requested before the reset writes nothing.
    std::shared_ptr<struct WorldMapGate> mapGate_;
    // Reused across frames so that building a frame text allocates nothing
    // once the buffers have grown.
    std::string frameText_;
    std::string script_;
    // Why commands were ignored, and why world maps were not saved: each
    // reason said once, a bounded number of them (the second is shared
    // with the map captures in flight).
    std::shared_ptr<ReasonReporter> commandReports_;
    std::shared_ptr<ReasonReporter> saveReports_;
    // The page's anchors that the session holds, or will hold once the
    // run's map has relocalised: the map's, plus those placed, less those
    // removed. Removal is by the current frame's list, which still names an
    // anchor removed since it was made: removedIdentifiers_ holds those
    // already taken off through removalFrame_, so each counts once.
    size_t pageAnchors_ = 0;
    std::weak_ptr<const ARFrame> removalFrame_;
    std::vector<std::string> removedIdentifiers_;
    // What the drawing view shows: what its last refresh was drawn from
    // (Drawing.cpp). A frame let go of since can only differ from the next.
    struct Drawn {
        bool valid = false;  // false until the first refresh
        std::weak_ptr<const ARFrame> frame;
        bool hadFrame = false;
        std::vector<EyeLayout> eyes;
        float scaleY = 0;
        Size size;
    };
    Drawn drawn_;
};

}  // namespace kestrel
