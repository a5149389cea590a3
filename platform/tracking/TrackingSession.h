// The world-tracking engine behind the ARSession seam. A FrameSource gives
// images, depth, poses and intrinsics; the engine gives what the phone's
// tracking gives: frames in a gravity-aligned world of the run, tracking
// states and world-mapping status measured from the images, anchors, world
// maps that carry what relocalisation needs, and relocalisation against a
// loaded map.
//
// Threads: ARSession calls on the main thread. A reader thread decodes ahead
// into a bounded queue; a tracking thread analyses each frame in order and
// posts it to the main queue, one frame in flight at a time (a slow consumer,
// or one that holds a frame to hand on later, delays the next frame; none is
// dropped). World-map completions run on the
// tracking thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/AR.h"
#include "platform/Dispatch.h"
#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking {

struct EngineOptions {
    size_t startFrame = 0;           // first source position of the first run
    std::optional<size_t> endFrame;  // last position replayed (inclusive)
    bool loop = false;               // start over at startFrame after endFrame
    double rate = 1.0;               // 1 = real time by the timestamps; 0 = unpaced
    size_t readAhead = 8;            // decoded frames queued ahead of tracking
    WarningHandler warn;             // skipped frames and the like
    // Where camera poses come from; unset: the source's recorded poses
    // where it has them, vision where it has none.
    std::optional<PoseSource> poses;
    // Called on the tracking thread before each frame is posted, after the
    // frame before was consumed: a replay waits here for work the consumer
    // started on that frame, so that its results reach the main queue ahead
    // of this frame, every run. The token is stopped when the session ends;
    // a wait must give up then. Empty: frames go out when ready.
    std::function<void(std::stop_token)> beforeDelivery;
    // Called on the tracking thread with each frame the engine takes from
    // the source, in order, before it is analysed (a frame the source
    // skipped never comes here): what a recording of the run keeps. Empty:
    // nothing is told.
    std::function<void(const SourceFrame&)> frameTaken;
};

class FramePump;

class TrackingSession final : public ARSession {
public:
    TrackingSession(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<FrameSource> source,
                    EngineOptions options = {});
    ~TrackingSession() override;

    bool worldTrackingIsSupported() const override;
    bool worldTrackingSupportsFrameSemantics(uint32_t semantics) const override;
    void setDelegate(std::weak_ptr<ARSessionDelegate> delegate) override;
    void run(const ARWorldTrackingConfiguration& configuration, uint32_t options) override;
    void pause() override;
    std::shared_ptr<const ARFrame> currentFrame() const override;
    void addAnchor(std::shared_ptr<const ARAnchor> anchor) override;
    void removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) override;
    void getCurrentWorldMap(WorldMapCompletion completion) override;
    std::shared_ptr<ARFrameHold> holdFrame() override;

    // True once the source has no more frames (end of capture, no loop).
    bool finished() const;

private:
    std::shared_ptr<FramePump> pump_;
};

}  // namespace kestrel::tracking
