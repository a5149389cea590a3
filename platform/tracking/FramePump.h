// The frame pump behind a TrackingSession: its threads, runs, pacing and
// delivery. The analysis itself is TrackingRun's (TrackingRun.h).
//
// Flow of one frame: the reader thread reads the source ahead into a bounded
// queue, with the frame's corners (they depend on the frame alone, and finding
// them there keeps them off the serial path); the tracking thread waits until
// the frame before has been consumed: handed to the delegate, and let go by
// it where it held the frame to hand on later (holdFrame). So a slow
// consumer delays the next frame, nothing is dropped, and what waits for a
// consumer is one frame. It applies the calls made meanwhile
// (runs and map requests) in the order they were made, analyses the
// frame, calls the options' beforeDelivery, waits for its time (the source's
// timestamps divided by the rate), and posts it to the main queue. Anchors live
// on the main thread and are attached to a frame when it is handed to the
// delegate, so an anchor call made between frames N and N + 1 shows in frame
// N + 1. Each frame is analysed only after the one before was consumed, so map
// requests and runs take effect at the same frame boundary each time: replays
// are repeatable bit for bit, whatever the threads' timing. A world map is
// taken on the tracking thread at its frame boundary; its completion (which
// archives and writes it, a tenth of a second) runs on a thread of its own,
// in the order asked, so the frames do not wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "platform/AR.h"
#include "platform/Dispatch.h"
#include "platform/tracking/FrameSource.h"
#include "platform/tracking/TrackingRun.h"
#include "platform/tracking/TrackingSession.h"

namespace kestrel::tracking {

class FramePump : public std::enable_shared_from_this<FramePump> {
public:
    FramePump(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<FrameSource> source, EngineOptions options);

    void startThreads();
    // Joins the threads: a reader is at most inside one source read, and a
    // source's read never blocks on what is at a path (capture files are
    // opened without blocking, and only regular files of bounded size are
    // read), so this waits for at most one frame's decoding.
    void stopThreads();

    const SourceInfo& info() const { return source_->info(); }

    // >>main-thread calls
    void setDelegate(std::weak_ptr<ARSessionDelegate> delegate) { delegate_ = std::move(delegate); }
    void run(const ARWorldTrackingConfiguration& configuration, uint32_t options);
    void pause();
    std::shared_ptr<const ARFrame> currentFrame() const { return currentFrame_; }
    void addAnchor(std::shared_ptr<const ARAnchor> anchor);
    void removeAnchor(const std::shared_ptr<const ARAnchor>& anchor);
    void getCurrentWorldMap(ARSession::WorldMapCompletion completion);
    // Inside the delegate's call: the frame delivered stays in flight until
    // the hold is gone. Null outside it.
    std::shared_ptr<ARFrameHold> holdFrame();
    bool finished() const;

    ARSession* session_ = nullptr;

private:
    using Clock = std::chrono::steady_clock;

    struct RunCall {
        ARWorldTrackingConfiguration configuration;
        uint32_t options;
        uint64_t generation;
    };
    struct MapCall {
        ARSession::WorldMapCompletion completion;
        std::vector<std::shared_ptr<const ARAnchor>> anchors;  // as at the request
    };
    using Call = std::variant<RunCall, MapCall>;

    // Relocalised (the map's world from the run's, the map's anchors), or a
    // refinement step after it (how the run's world moved in the map's).
    struct Relocalisation {
        RigidTransform mapFromRun;
        std::vector<ARAnchor> mapAnchors;
        bool refinement = false;
    };

    void enqueue(Call call);

    // >>reader thread
    // Readers claim positions in order and may finish out of order (a source
    // that reads concurrently has several); finished frames wait in
    // `finished_` until every earlier one is in, so `ready_` stays in order.
    void readerLoop();

    // >>tracking thread
    void trackingLoop();
    void handle(Call call);
    std::shared_ptr<ARFrame> makeFrame(const SourceFrame& source, const FrameAnalysis& analysis) const;
    // Waits until the frame's time by the source's clock. False when the
    // wait was cut short by a pause, a new run or the end.
    bool waitForFrameTime(std::unique_lock<std::mutex>& lock, double timestamp);
    void post(std::shared_ptr<ARFrame> frame, std::optional<Relocalisation> relocalised, uint64_t generation);

    // >>completion thread
    void completionLoop();

    // Main thread.
    void deliver(const std::shared_ptr<ARFrame>& frame, std::optional<Relocalisation> relocalised, uint64_t generation);
    void consumed();

    std::shared_ptr<MainQueue> mainQueue_;
    std::shared_ptr<FrameSource> source_;
    EngineOptions options_;

    // Main thread only.
    std::weak_ptr<ARSessionDelegate> delegate_;
    std::shared_ptr<const ARFrame> currentFrame_;
    std::vector<std::string> mapAnchorIdentifiers_;  // of the map the run relocalised against
    std::vector<std::shared_ptr<const ARAnchor>> anchors_;
    uint64_t mainGeneration_ = 0;
    bool mainPaused_ = false;
    bool delivering_ = false;          // inside the delegate's call
    std::weak_ptr<ARFrameHold> hold_;  // of the frame in flight, while the delegate holds it

    // Shared, under mutex_.
    mutable std::mutex mutex_;
    // Each waits for its own thread's conditions: readers for room in the
    // queue, the tracker for frames, calls, consumption and its frame's
    // time, the completer for completions; all for the stop.
    std::condition_variable readersWake_, trackerWake_, completerWake_;
    bool stopping_ = false;
    bool paused_ = false;
    bool started_ = false;
    bool inFlight_ = false;
    bool readerDone_ = false;
    size_t first_ = 0, last_ = 0, nextToRead_ = 0;
    struct Ready {
        SourceFrame frame;
        std::optional<FrameFeatures> corners;  // found by the reader that read it
        bool startsLoop;                       // first frame after the source started over
    };
    std::deque<Ready> ready_;
    bool wrapNext_ = false;
    struct Finished {
        std::optional<SourceFrame> frame;
        std::optional<FrameFeatures> corners;
        bool startsLoop;
    };
    bool claimsDone_ = false;
    size_t reading_ = 0;
    uint64_t nextClaim_ = 0, nextInOrder_ = 0;
    bool carryLoop_ = false;
    std::map<uint64_t, Finished> finished_;
    std::deque<Call> calls_;
    uint64_t runGeneration_ = 0;
    std::optional<double> pacingTimestamp_;
    Clock::time_point pacingStart_;
    std::deque<std::function<void()>> completions_;  // world-map completions to run
    bool completionsEnd_ = false;                    // set once no more can come

    // Tracking thread only.
    std::unique_ptr<TrackingRun> run_;
    bool sceneDepth_ = false;

    // Stopped by stopThreads, for a beforeDelivery that is waiting.
    std::stop_source stopDelivery_;

    std::vector<std::thread> readers_;
    std::thread tracker_;
    std::thread completer_;
};

}  // namespace kestrel::tracking
