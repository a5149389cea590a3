// The hand-detection queue of a replayed run, watched. The controller starts
// a detection on its "kestrel.hands" queue while it handles a frame, and
// the result goes to the main queue when the detection ends; a replay waits
// here (the engine's beforeDelivery) until that queue is idle before the
// next frame goes out, so the result rides on the same later frame every
// run, at any rate. The wait is bounded: a detection that takes longer than
// the patience is reported once, and the run goes on without waiting again.
//
// Threads: makeSerialQueue on the main thread; waitUntilIdle on the engine's
// tracking thread; the counting on whichever thread queues or runs a block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/Dispatch.h"

namespace kestrel::program {

class HandsQueueWatch final : public QueueFactory {
public:
    // Makes queues with `queues`; those labelled `label` are watched.
    HandsQueueWatch(std::shared_ptr<QueueFactory> queues, std::string label, std::chrono::milliseconds patience,
                    std::function<void(const std::string&)> warn);

    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label, QualityOfService qos) override;

    // Returns once no block is waiting or running on a watched queue, when
    // stop is requested, or after the patience (then says so, once, and
    // returns at once from here on).
    void waitUntilIdle(const std::stop_token& stop);

    // Blocks queued on the watched queues and not yet finished; shared with
    // the queues, which may outlive this factory.
    struct Pending {
        std::mutex mutex;
        std::condition_variable_any idle;
        size_t blocks = 0;
        bool gaveUp = false;
    };

private:
    std::shared_ptr<QueueFactory> queues_;
    std::string label_;
    std::chrono::milliseconds patience_;
    std::function<void(const std::string&)> warn_;
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

}  // namespace kestrel::program
