// An AR session driven by the test. It records what the system asks of it
// (runs with their configurations, pauses, anchors added and removed, world
// map requests) and produces the frames the test pushes. Anchors added or
// removed show in the frames pushed afterwards, as on the phone.
// Main thread, except that a world-map request may be answered from any
// thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/AR.h"

namespace kestrel::test {

struct FrameSpec {
    TrackingState tracking = TrackingState::Normal;
    TrackingStateReason reason = TrackingStateReason::None;
    WorldMappingStatus mapping = WorldMappingStatus::Mapped;
    Float4x4 cameraTransform = Float4x4::identity();
    size_t imageWidth = 64, imageHeight = 48;
    bool withDepth = false;
    size_t depthWidth = 64, depthHeight = 48;
};

class ScriptedSession final : public ARSession {
public:
    struct Run {
        ARWorldTrackingConfiguration configuration;
        uint32_t options;
    };

    bool supported = true;
    bool sceneDepthSupported = true;

    bool worldTrackingIsSupported() const override { return supported; }
    bool worldTrackingSupportsFrameSemantics(uint32_t semantics) const override;
    void setDelegate(std::weak_ptr<ARSessionDelegate> delegate) override { delegate_ = std::move(delegate); }
    void run(const ARWorldTrackingConfiguration& configuration, uint32_t options) override;
    void pause() override { ++pauseCount; }
    std::shared_ptr<const ARFrame> currentFrame() const override { return current_; }
    void addAnchor(std::shared_ptr<const ARAnchor> anchor) override;
    void removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) override;
    void getCurrentWorldMap(WorldMapCompletion completion) override;

    // Builds a frame from the shape and the session's anchors, makes it the
    // current frame and hands it to the delegate.
    std::shared_ptr<const ARFrame> pushFrame(const FrameSpec& shape = {});
    // Hands an already built frame to the delegate as the current frame.
    void deliver(std::shared_ptr<const ARFrame> frame);
    // Makes a frame current without telling the delegate.
    void setCurrentFrame(std::shared_ptr<const ARFrame> frame) { current_ = std::move(frame); }

    // Answers the oldest unanswered world-map request with a map of the
    // session's anchors (or with nothing). False when none is waiting.
    bool answerWorldMapRequest(bool deliverMap = true);
    // Answers it with the given map; touches nothing else of the session, so
    // it may run on another thread while the main thread uses the session.
    bool answerWorldMapRequestWith(std::shared_ptr<const ARWorldMap> map);
    size_t pendingWorldMapRequests() const;

    std::shared_ptr<const ARFrame> makeFrame(const FrameSpec& shape) const;

    std::vector<Run> runs;
    int pauseCount = 0;
    std::vector<std::shared_ptr<const ARAnchor>> added;
    std::vector<std::shared_ptr<const ARAnchor>> removed;
    // The anchors the session holds now.
    std::vector<std::shared_ptr<const ARAnchor>> anchors;
    int worldMapRequests = 0;

private:
    std::weak_ptr<ARSessionDelegate> delegate_;
    std::shared_ptr<const ARFrame> current_;
    mutable std::mutex requestsMutex_;
    std::vector<WorldMapCompletion> requests_;
};

}  // namespace kestrel::test
