// An AR session on a machine without world tracking: it reports tracking
// unsupported, so the system never runs it, and it makes no frames. Anchors
// handed to it are kept (they would appear in frames, and there are none).
// The desktop assembly uses it when its caller gives no session (tests and
// benchmarks that need no tracking); the program always gives one.
//
// Threads: main thread; the world-map completion runs before
// getCurrentWorldMap returns.
#pragma once

#include <memory>
#include <vector>

#include "platform/AR.h"

namespace kestrel {

class UnsupportedSession final : public ARSession {
public:
    bool worldTrackingIsSupported() const override { return false; }
    bool worldTrackingSupportsFrameSemantics(uint32_t) const override { return false; }
    void setDelegate(std::weak_ptr<ARSessionDelegate> delegate) override { delegate_ = std::move(delegate); }
    void run(const ARWorldTrackingConfiguration&, uint32_t) override {}
    void pause() override {}
    std::shared_ptr<const ARFrame> currentFrame() const override { return nullptr; }
    void addAnchor(std::shared_ptr<const ARAnchor> anchor) override { anchors_.push_back(std::move(anchor)); }
    void removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) override;
    // No map exists: the completion gets none, with an error.
    void getCurrentWorldMap(WorldMapCompletion completion) override;

private:
    std::weak_ptr<ARSessionDelegate> delegate_;
    std::vector<std::shared_ptr<const ARAnchor>> anchors_;
};

}  // namespace kestrel
