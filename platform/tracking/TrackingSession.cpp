// The tracking engine's session (TrackingSession.h): the seam's AR session
// over a frame pump (FramePump.h), which does the work.
#include "platform/tracking/TrackingSession.h"

#include "platform/tracking/FramePump.h"

namespace kestrel::tracking {

// >>session
TrackingSession::TrackingSession(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<FrameSource> source,
                                 EngineOptions options)
    : pump_(std::make_shared<FramePump>(std::move(mainQueue), std::move(source), std::move(options))) {
    // The pump gets its way back to this session before its threads start, so none of them can run
    // while it is unset.
    pump_->session_ = this;
    pump_->startThreads();
}

// The pump is shared and may have other holders, so its threads are stopped here explicitly, while
// the session that session_ refers to still exists, and not left to the release of pump_.
TrackingSession::~TrackingSession() { pump_->stopThreads(); }

bool TrackingSession::worldTrackingIsSupported() const { return true; }

// The value is compared whole, not bit by bit: scene depth alone is supported when the source has
// depth, no semantics at all is always supported, and scene depth combined with another bit gives
// false.
bool TrackingSession::worldTrackingSupportsFrameSemantics(uint32_t semantics) const {
    if (semantics == FrameSemanticsSceneDepth) return pump_->info().hasDepth;
    return semantics == FrameSemanticsNone;
}

void TrackingSession::setDelegate(std::weak_ptr<ARSessionDelegate> delegate) {
    pump_->setDelegate(std::move(delegate));
}
void TrackingSession::run(const ARWorldTrackingConfiguration& configuration, uint32_t options) {
    pump_->run(configuration, options);
}
void TrackingSession::pause() { pump_->pause(); }
std::shared_ptr<const ARFrame> TrackingSession::currentFrame() const { return pump_->currentFrame(); }
void TrackingSession::addAnchor(std::shared_ptr<const ARAnchor> anchor) { pump_->addAnchor(std::move(anchor)); }
void TrackingSession::removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) { pump_->removeAnchor(anchor); }
void TrackingSession::getCurrentWorldMap(WorldMapCompletion completion) {
    pump_->getCurrentWorldMap(std::move(completion));
}
std::shared_ptr<ARFrameHold> TrackingSession::holdFrame() { return pump_->holdFrame(); }
// The pump keeps this state.
bool TrackingSession::finished() const { return pump_->finished(); }

}  // namespace kestrel::tracking
