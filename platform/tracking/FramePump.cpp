// The frame pump (FramePump.h): its threads, the calls it takes from the
// main thread, pacing and delivery.
#include "platform/tracking/FramePump.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace kestrel::tracking {

FramePump::FramePump(std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<FrameSource> source, EngineOptions options)
    : mainQueue_(std::move(mainQueue)), source_(std::move(source)), options_(std::move(options)) {
    size_t count = source_->info().frameCount;
    first_ = std::min(options_.startFrame, count ? count - 1 : 0);
    last_ = count ? count - 1 : 0;
    if (options_.endFrame) last_ = std::min(last_, *options_.endFrame);
    nextToRead_ = first_;
    if (count == 0 || first_ > last_) readerDone_ = claimsDone_ = true;
}

void FramePump::startThreads() {
    // Two readers where the source can read two frames at once (each frame
    // is files of its own): decoding is most of a replay's work.
    size_t readers = source_->info().concurrentReads ? 2 : 1;
    for (size_t i = 0; i < readers; ++i) readers_.emplace_back([this] { readerLoop(); });
    tracker_ = std::thread([this] { trackingLoop(); });
    completer_ = std::thread([this] { completionLoop(); });
}

void FramePump::stopThreads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopDelivery_.request_stop();
    readersWake_.notify_all();
    trackerWake_.notify_all();
    for (auto& reader : readers_) reader.join();
    if (tracker_.joinable()) tracker_.join();
    // The maps already taken are still written: the completions run out.
    {
        std::lock_guard lock(mutex_);
        completionsEnd_ = true;
    }
    completerWake_.notify_all();
    if (completer_.joinable()) completer_.join();
}

// >>main-thread calls
void FramePump::run(const ARWorldTrackingConfiguration& configuration, uint32_t options) {
    ++mainGeneration_;
    mainPaused_ = false;
    if (options & RunOptionRemoveExistingAnchors) anchors_.clear();
    enqueue(RunCall{configuration, options, mainGeneration_});
    std::lock_guard lock(mutex_);
    paused_ = false;
    trackerWake_.notify_all();
}

void FramePump::pause() {
    mainPaused_ = true;
    std::lock_guard lock(mutex_);
    paused_ = true;
    trackerWake_.notify_all();
}

void FramePump::addAnchor(std::shared_ptr<const ARAnchor> anchor) {
    if (anchor) anchors_.push_back(std::move(anchor));
}

void FramePump::removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) {
    if (anchor) std::erase_if(anchors_, [&](const auto& a) { return a->identifier() == anchor->identifier(); });
}

void FramePump::getCurrentWorldMap(ARSession::WorldMapCompletion completion) {
    enqueue(MapCall{std::move(completion), anchors_});
}

std::shared_ptr<ARFrameHold> FramePump::holdFrame() {
    if (!delivering_) return nullptr;
    if (auto hold = hold_.lock()) return hold;
    auto hold = std::make_shared<ARFrameHold>([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->consumed();
    });
    hold_ = hold;
    return hold;
}

bool FramePump::finished() const {
    std::lock_guard lock(mutex_);
    return readerDone_ && ready_.empty() && !inFlight_;
}

void FramePump::enqueue(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    trackerWake_.notify_all();
}

// >>reader thread
void FramePump::readerLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        readersWake_.wait(lock, [&] {
            return stopping_ || claimsDone_ ||
                   ready_.size() + finished_.size() + reading_ < std::max<size_t>(1, options_.readAhead);
        });
        if (stopping_ || claimsDone_) return;
        uint64_t sequence = nextClaim_++;
        size_t position = nextToRead_;
        bool startsLoop = std::exchange(wrapNext_, false);
        if (position >= last_) {
            if (options_.loop) nextToRead_ = first_, wrapNext_ = true;
            else claimsDone_ = true;
        } else {
            nextToRead_ = position + 1;
        }
        ++reading_;
        lock.unlock();
        std::optional<SourceFrame> frame;
        std::optional<FrameFeatures> corners;
        try {
            frame = source_->read(position);
            if (frame && frame->image) corners = TrackingRun::cornersOf(*frame);
        } catch (const std::exception& error) {
            if (options_.warn) options_.warn("skipped frame " + std::to_string(position) + ": " + error.what());
            frame.reset();
        }
        lock.lock();
        --reading_;
        const bool skipped = !frame;
        finished_.emplace(sequence, Finished{std::move(frame), std::move(corners), startsLoop});
        for (auto it = finished_.begin(); it != finished_.end() && it->first == nextInOrder_;
             it = finished_.erase(it), ++nextInOrder_) {
            // A skipped frame passes its loop mark on to the next one.
            bool loop = it->second.startsLoop || carryLoop_;
            carryLoop_ = !it->second.frame && loop;
            if (it->second.frame) ready_.push_back({std::move(*it->second.frame), std::move(it->second.corners), loop});
        }
        if (claimsDone_ && reading_ == 0 && finished_.empty()) readerDone_ = true;
        trackerWake_.notify_all();
        if (skipped) readersWake_.notify_all();  // it takes no room in the queue
    }
}

// >>tracking thread
void FramePump::trackingLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        // Wait for the frame in flight to be consumed, then for something
        // to do: calls, or a frame while running.
        trackerWake_.wait(lock, [&] {
            return stopping_ || (!inFlight_ && (!calls_.empty() || (!paused_ && started_ && !ready_.empty())));
        });
        if (stopping_) return;
        if (!calls_.empty()) {
            Call call = std::move(calls_.front());
            calls_.pop_front();
            lock.unlock();
            handle(std::move(call));
            lock.lock();
            continue;
        }
        SourceFrame frame = std::move(ready_.front().frame);
        std::optional<FrameFeatures> corners = std::move(ready_.front().corners);
        // The source starts over: its clock jumps back.
        if (ready_.front().startsLoop) pacingTimestamp_.reset();
        ready_.pop_front();
        readersWake_.notify_all();  // room in the read-ahead queue
        lock.unlock();

        if (options_.frameTaken) options_.frameTaken(frame);
        FrameAnalysis analysis = run_->analyse(frame, source_->info().up, std::move(corners));
        auto arFrame = makeFrame(frame, analysis);
        std::optional<Relocalisation> relocalised;
        if (analysis.relocalisedNow) relocalised = Relocalisation{analysis.mapFromRun, std::move(analysis.mapAnchors)};
        else if (analysis.refinedNow) relocalised = Relocalisation{analysis.refinement, {}, true};
        if (options_.beforeDelivery) options_.beforeDelivery(stopDelivery_.get_token());

        lock.lock();
        if (!waitForFrameTime(lock, frame.timestamp)) {
            if (stopping_) return;
            continue;  // paused meanwhile: pause stops the frames
        }
        inFlight_ = true;
        post(std::move(arFrame), std::move(relocalised), runGeneration_);
    }
}

void FramePump::handle(Call call) {
    if (auto* r = std::get_if<RunCall>(&call)) {
        if (!run_ || (r->options & RunOptionResetTracking))
            run_ = std::make_unique<TrackingRun>(
                r->configuration.initialWorldMap,
                options_.poses.value_or(source_->info().hasPoses ? PoseSource::Recorded : PoseSource::Vision));
        sceneDepth_ = (r->configuration.frameSemantics & FrameSemanticsSceneDepth) && source_->info().hasDepth;
        std::lock_guard lock(mutex_);
        runGeneration_ = r->generation;
        started_ = true;
        pacingTimestamp_.reset();
    } else if (auto* m = std::get_if<MapCall>(&call)) {
        std::string whyNot = "no tracking run";
        std::optional<ARWorldMap> map = run_ ? run_->worldMap(m->anchors, whyNot) : std::nullopt;
        std::function<void()> complete;
        if (map)
            complete = [completion = std::move(m->completion),
                        taken = std::make_shared<const ARWorldMap>(std::move(*map))] {
                completion(taken, std::nullopt);
            };
        else complete = [completion = std::move(m->completion), whyNot] { completion(nullptr, ARError{whyNot}); };
        std::lock_guard lock(mutex_);
        completions_.push_back(std::move(complete));
        completerWake_.notify_all();
    }
}

// >>completion thread
void FramePump::completionLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        completerWake_.wait(lock, [&] { return completionsEnd_ || !completions_.empty(); });
        if (completions_.empty()) return;
        std::function<void()> complete = std::move(completions_.front());
        completions_.pop_front();
        lock.unlock();
        complete();
        complete = nullptr;  // what it holds goes outside the lock
        lock.lock();
    }
}

std::shared_ptr<ARFrame> FramePump::makeFrame(const SourceFrame& source, const FrameAnalysis& analysis) const {
    auto frame = std::make_shared<ARFrame>();
    frame->timestamp = source.timestamp;
    frame->capturedImage = source.image;
    frame->camera.transform = toFloat4x4(analysis.cameraToWorld);
    frame->camera.trackingState = analysis.trackingState;
    frame->camera.trackingStateReason = analysis.reason;
    frame->camera.intrinsics = source.intrinsics;
    frame->worldMappingStatus = analysis.mapping;
    if (sceneDepth_ && source.depth) frame->sceneDepth = ARDepthData{source.depth};
    return frame;
}

bool FramePump::waitForFrameTime(std::unique_lock<std::mutex>& lock, double timestamp) {
    if (stopping_ || paused_) return false;
    if (options_.rate <= 0) return true;
    auto now = Clock::now();
    if (!pacingTimestamp_) {
        pacingTimestamp_ = timestamp;
        pacingStart_ = now;
        return true;
    }
    auto due = pacingStart_ + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>((timestamp - *pacingTimestamp_) / options_.rate));
    // Far behind (a slow consumer, a long pause in the source): start the
    // clock again from here rather than rush to catch up.
    if (now - due > std::chrono::milliseconds(250) || timestamp < *pacingTimestamp_) {
        pacingTimestamp_ = timestamp;
        pacingStart_ = now;
        return true;
    }
    trackerWake_.wait_until(lock, due, [&] { return stopping_ || paused_; });
    return !stopping_ && !paused_;
}

void FramePump::post(std::shared_ptr<ARFrame> frame, std::optional<Relocalisation> relocalised, uint64_t generation) {
    mainQueue_->async([weak = weak_from_this(), frame = std::move(frame), relocalised = std::move(relocalised),
                       generation]() mutable {
        if (auto self = weak.lock()) self->deliver(frame, std::move(relocalised), generation);
    });
}

// >>main thread
void FramePump::deliver(const std::shared_ptr<ARFrame>& frame, std::optional<Relocalisation> relocalised,
                        uint64_t generation) {
    bool current = generation == mainGeneration_ && !mainPaused_;
    if (current) {
        if (relocalised && relocalised->refinement) {
            anchors_ = anchorsAfterRefinement(anchors_, mapAnchorIdentifiers_, relocalised->mapFromRun);
        } else if (relocalised) {
            mapAnchorIdentifiers_.clear();
            for (const auto& anchor : relocalised->mapAnchors) mapAnchorIdentifiers_.push_back(anchor.identifier());
            anchors_ = anchorsAfterRelocalisation(relocalised->mapAnchors, anchors_, relocalised->mapFromRun);
        }
        frame->anchors = anchors_;
        currentFrame_ = frame;
        delivering_ = true;
        if (auto delegate = delegate_.lock()) delegate->sessionDidUpdateFrame(*session_, frame);
        delivering_ = false;
        if (!hold_.expired()) return;  // consumed once the delegate lets go of it
    }
    consumed();
}

void FramePump::consumed() {
    if (delivering_) return;  // a hold let go inside the delegate's call: consumed as that call returns
    std::lock_guard lock(mutex_);
    inFlight_ = false;
    trackerWake_.notify_all();
}

}  // namespace kestrel::tracking
