/*
 * Keeps one list of live anchors, which running, adding and removing edit, and which frames and
 * world maps copy, so each shows the anchors as they stood when it was built. A pushed frame
 * becomes current and then goes to the delegate. World-map requests wait in a first-in, first-out
 * list under their own mutex until the test answers them. The mutex guards nothing else, so the
 * anchors stay with the main thread.
 */
#include "tests/support/ScriptedSession.h"

#include <algorithm>

namespace kestrel::test {

bool ScriptedSession::worldTrackingSupportsFrameSemantics(uint32_t semantics) const {
    // Compares whole values, not bits, so a mask combining scene depth with another flag is
    // refused.
    return semantics == FrameSemanticsSceneDepth ? sceneDepthSupported : semantics == FrameSemanticsNone;
}

void ScriptedSession::run(const ARWorldTrackingConfiguration& configuration, uint32_t options) {
    runs.push_back({configuration, options});
    // Clearing comes before the map's anchors are added, or they would be lost too. With 2 anchors
    // held and 3 in the map, this option leaves 3; without it there are 5.
    if (options & RunOptionRemoveExistingAnchors) anchors.clear();
    if (configuration.initialWorldMap)
        for (const auto& a : configuration.initialWorldMap->anchors)
            anchors.push_back(std::make_shared<const ARAnchor>(a));
}

void ScriptedSession::addAnchor(std::shared_ptr<const ARAnchor> anchor) {
    added.push_back(anchor);
    anchors.push_back(std::move(anchor));
}

void ScriptedSession::removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) {
    removed.push_back(anchor);
    // Matches by identifier because anchors restored from a map are copies with other addresses.
    std::erase_if(anchors, [&](const auto& a) { return a->identifier() == anchor->identifier(); });
}

void ScriptedSession::getCurrentWorldMap(WorldMapCompletion completion) {
    ++worldMapRequests;
    std::lock_guard lock(requestsMutex_);
    requests_.push_back(std::move(completion));
}

bool ScriptedSession::answerWorldMapRequest(bool deliverMap) {
    if (!deliverMap) return answerWorldMapRequestWith(nullptr);
    auto map = std::make_shared<ARWorldMap>();
    for (const auto& a : anchors) map->anchors.push_back(*a);
    map->payload = {1, 2, 3, 4};
    return answerWorldMapRequestWith(std::move(map));
}

bool ScriptedSession::answerWorldMapRequestWith(std::shared_ptr<const ARWorldMap> map) {
    WorldMapCompletion completion;
    {
        std::lock_guard lock(requestsMutex_);
        if (requests_.empty()) return false;
        // Taken out under the lock but called after it is released, since a completion that asks
        // for another map would otherwise lock the same mutex twice.
        completion = std::move(requests_.front());
        requests_.erase(requests_.begin());
    }
    if (map) completion(std::move(map), std::nullopt);
    else completion(nullptr, ARError{"no map"});
    return true;
}

size_t ScriptedSession::pendingWorldMapRequests() const {
    std::lock_guard lock(requestsMutex_);
    return requests_.size();
}

std::shared_ptr<const ARFrame> ScriptedSession::makeFrame(const FrameSpec& shape) const {
    auto frame = std::make_shared<ARFrame>();
    frame->capturedImage = HostPixelBuffer::makeNV12(shape.imageWidth, shape.imageHeight);
    frame->camera.transform = shape.cameraTransform;
    frame->camera.trackingState = shape.tracking;
    frame->camera.trackingStateReason = shape.reason;
    frame->camera.intrinsics = {500,
                                500,
                                shape.imageWidth / 2.0f,
                                shape.imageHeight / 2.0f,
                                {double(shape.imageWidth), double(shape.imageHeight)}};
    frame->anchors = anchors;
    frame->worldMappingStatus = shape.mapping;
    if (shape.withDepth)
        frame->sceneDepth = ARDepthData{HostPixelBuffer::makeDepth(shape.depthWidth, shape.depthHeight)};
    return frame;
}

std::shared_ptr<const ARFrame> ScriptedSession::pushFrame(const FrameSpec& shape) {
    auto frame = makeFrame(shape);
    deliver(frame);
    return frame;
}

void ScriptedSession::deliver(std::shared_ptr<const ARFrame> frame) {
    // Set before the delegate is told, so currentFrame() already returns this frame inside the
    // callback, and is set even when the delegate is gone.
    current_ = frame;
    if (auto delegate = delegate_.lock()) delegate->sessionDidUpdateFrame(*this, std::move(frame));
}

}  // namespace kestrel::test
