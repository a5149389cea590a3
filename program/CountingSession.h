// An AR session that forwards every call to another and counts its
// world-map requests until each completion has returned (the completion is
// what writes the map file), so that the program's quit can wait for the
// saves that resign-active began. Partner: program/main.cpp wraps the
// session maker with it; the shell's quit (GtkShell) reads the count.
//
// A completion that the session drops without calling also ends its count.
//
// Threads: the session calls on the main thread as ever; the count is
// atomic and ends on whichever thread runs (or drops) the completion.
#pragma once

#include <atomic>
#include <memory>

#include "platform/AR.h"
#include "platform/desktop/DesktopPlatform.h"

namespace kestrel {

class CountingSession final : public ARSession {
public:
    CountingSession(std::shared_ptr<ARSession> inner, std::shared_ptr<std::atomic<int>> pendingMapRequests);

    bool worldTrackingIsSupported() const override { return inner_->worldTrackingIsSupported(); }
    bool worldTrackingSupportsFrameSemantics(uint32_t semantics) const override {
        return inner_->worldTrackingSupportsFrameSemantics(semantics);
    }
    void setDelegate(std::weak_ptr<ARSessionDelegate> delegate) override { inner_->setDelegate(std::move(delegate)); }
    void run(const ARWorldTrackingConfiguration& configuration, uint32_t options) override {
        inner_->run(configuration, options);
    }
    void pause() override { inner_->pause(); }
    std::shared_ptr<const ARFrame> currentFrame() const override { return inner_->currentFrame(); }
    void addAnchor(std::shared_ptr<const ARAnchor> anchor) override { inner_->addAnchor(std::move(anchor)); }
    void removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) override { inner_->removeAnchor(anchor); }
    void getCurrentWorldMap(WorldMapCompletion completion) override;
    std::shared_ptr<ARFrameHold> holdFrame() override { return inner_->holdFrame(); }

private:
    std::shared_ptr<ARSession> inner_;
    std::shared_ptr<std::atomic<int>> pending_;
};

// make, with each session it makes counted in pendingMapRequests.
SessionMaker countingMapRequests(SessionMaker make, std::shared_ptr<std::atomic<int>> pendingMapRequests);

}  // namespace kestrel
