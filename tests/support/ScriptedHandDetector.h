// A hand-pose detector that answers what the test scripted, optionally after
// a real delay, and records how it was called (how often, with which image
// and hand count, and whether two calls ever overlapped).
// detect() runs on whatever queue the system uses; the rest from the test.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/Hands.h"

namespace kestrel::test {

class ScriptedHandDetector final : public HandPoseDetector {
public:
    HandPoseResult detect(const PixelBuffer& image, int maximumHandCount) override {
        if (inFlight_.fetch_add(1) != 0) overlapped_ = true;
        // Look at the pixels, as a real detector would, while the main thread
        // may be reading the same buffer.
        image.lockReadOnly();
        if (const auto* base = static_cast<const unsigned char*>(image.baseAddress())) sampled_ += base[0];
        image.unlockReadOnly();
        std::this_thread::sleep_for(delay);
        HandPoseResult answer;
        {
            std::lock_guard lock(mutex_);
            ++calls_;
            lastImage_ = &image;
            lastMaximumHandCount_ = maximumHandCount;
            answer = result_;
        }
        inFlight_.fetch_sub(1);
        return answer;
    }

    void setResult(HandPoseResult result) {
        std::lock_guard lock(mutex_);
        result_ = std::move(result);
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    const PixelBuffer* lastImage() const {
        std::lock_guard lock(mutex_);
        return lastImage_;
    }
    int lastMaximumHandCount() const {
        std::lock_guard lock(mutex_);
        return lastMaximumHandCount_;
    }
    bool overlapped() const { return overlapped_; }

    // A found hand: every joint at the same place and confidence.
    static HandPoseResult hand(float confidence, double x, double y, int chirality) {
        HandObservation observation;
        for (int j = 0; j <= static_cast<int>(HandJoint::LittleTip); ++j)
            observation.points[static_cast<HandJoint>(j)] = {x, y, confidence};
        observation.chirality = chirality;
        return {true, {observation}};
    }

    // Set before the detector is shared.
    std::chrono::milliseconds delay{0};

private:
    mutable std::mutex mutex_;
    HandPoseResult result_{true, {}};
    int calls_ = 0;
    const PixelBuffer* lastImage_ = nullptr;
    int lastMaximumHandCount_ = 0;
    std::atomic<int> inFlight_{0};
    std::atomic<unsigned> sampled_{0};
    std::atomic<bool> overlapped_{false};
};

}  // namespace kestrel::test
