// Starting and stopping world tracking, and keeping the world map in
// "vault.worldmap": every 30 s while running, 3 s after the last anchor
// change, on resign-active and at stop, each time only when tracking is
// normal and the map is extending or mapped. A save that fails keeps the
// old file whole and says why (once for each reason); the next save point
// tries again. Main thread; the world-map capture completes on an engine
// thread and touches only the file and the save reports.
#include <mutex>

#include "app/ARViewController.h"
#include "app/ReasonReporter.h"
#include "platform/WorldMapArchive.h"

namespace kestrel {

namespace {
constexpr double kSaveInterval = 30.0;
constexpr double kSaveDebounce = 3.0;
constexpr double kPauseDelay = 1.0;
}  // namespace

// What the map file's writers and its reset agree on. A reset advances the
// generation and deletes the file under the lock; a capture stages its
// write beside the file outside the lock (the slow part: a reset does not
// wait for it), then, under the lock, puts it in place only if the
// generation is still the one it was requested in, so a map that the page
// threw away never comes back.
struct WorldMapGate {
    std::mutex mutex;
    uint64_t generation = 0;
};

std::shared_ptr<WorldMapGate> ARViewController::makeWorldMapGate() { return std::make_shared<WorldMapGate>(); }

void ARViewController::startAR(bool useMap) {
    if (!session->worldTrackingIsSupported()) return;

    ARWorldTrackingConfiguration configuration;
    configuration.worldAlignment = WorldAlignment::Gravity;
    if (session->worldTrackingSupportsFrameSemantics(FrameSemanticsSceneDepth))
        configuration.frameSemantics |= FrameSemanticsSceneDepth;
    if (useMap) {
        // A missing, damaged, oversized or non-regular file starts a fresh
        // map; the file stays until the next save replaces it.
        if (auto bytes = platform_.files->readFile(worldMapPath(), kMaxWorldMapArchiveBytes))
            if (auto map = unarchiveWorldMap(*bytes))
                configuration.initialWorldMap = std::make_shared<const ARWorldMap>(std::move(*map));
    }
    session->run(configuration, RunOptionResetTracking | RunOptionRemoveExistingAnchors);
    countAnchorsOfNewRun(configuration);
    running = true;
    platform_.application->setIdleTimerDisabled(true);

    if (mapTimer) mapTimer->invalidate();
    mapTimer = platform_.mainQueue->scheduleRepeatingTimer(kSaveInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->saveMap();
    });
}

void ARViewController::stopAR() {
    saveMap();
    running = false;
    if (mapTimer) {
        mapTimer->invalidate();
        mapTimer.reset();
    }
    platform_.application->setIdleTimerDisabled(false);
    platform_.mainQueue->asyncAfter(kPauseDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->running) return;
        self->session->pause();
        self->lastFrame.reset();
    });
}

void ARViewController::scheduleSave() {
    if (saveSoon) saveSoon->cancel();
    saveSoon = std::make_shared<WorkItem>([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->saveMap();
    });
    platform_.mainQueue->asyncAfter(kSaveDebounce, saveSoon);
}

void ARViewController::saveMap() {
    if (!running) return;
    auto frame = session->currentFrame();
    if (!frame) return;
    if (frame->camera.trackingState != TrackingState::Normal) return;
    if (frame->worldMappingStatus != WorldMappingStatus::Mapped &&
        frame->worldMappingStatus != WorldMappingStatus::Extending)
        return;

    uint64_t generation;
    {
        std::lock_guard lock(mapGate_->mutex);
        generation = mapGate_->generation;
    }
    session->getCurrentWorldMap(
        [path = worldMapPath(), files = platform_.files, gate = mapGate_, generation, reports = saveReports_](
            const std::shared_ptr<const ARWorldMap>& map, const std::optional<ARError>&) {
            if (!map) return;
            auto data = archiveWorldMap(*map);
            if (!data) {
                reports->report("it would be larger than " + std::to_string(kMaxWorldMapArchiveBytes >> 20) + " MB");
                return;
            }
            auto staged = files->stageWrite(path, *data);
            WriteResult result;
            {
                std::lock_guard lock(gate->mutex);
                if (gate->generation != generation) return;  // dropped: the staged map goes
                result = staged->commit();
            }
            if (result) result = staged->settle();
            if (!result) reports->report(result.failure);
        });
}

void ARViewController::handleResetMap() {
    {
        std::lock_guard lock(mapGate_->mutex);
        ++mapGate_->generation;
        platform_.files->removeItem(worldMapPath());
    }
    startAR(false);
}

}  // namespace kestrel
