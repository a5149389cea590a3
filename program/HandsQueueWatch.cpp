// The watched hand-detection queue. See HandsQueueWatch.h.
#include "program/HandsQueueWatch.h"

#include <cstdio>
#include <utility>

namespace kestrel::program {

namespace {

// A serial queue that counts its blocks in Pending until each has run.
class CountingQueue final : public SerialQueue {
public:
    CountingQueue(std::shared_ptr<SerialQueue> queue, std::shared_ptr<HandsQueueWatch::Pending> pending)
        : queue_(std::move(queue)), pending_(std::move(pending)) {}

    const std::string& label() const override { return queue_->label(); }
    QualityOfService qualityOfService() const override { return queue_->qualityOfService(); }
    void async(std::function<void()> block) override {
        {
            // Counted before the hand-over: a block that ran first would take the count below
            // zero, and a waiter could see an idle queue with work still on its way.
            std::lock_guard lock(pending_->mutex);
            ++pending_->blocks;
        }
        queue_->async([pending = pending_, block = std::move(block)] {
            // Runs without the lock, so the block may queue more work here. The count falls only
            // after it returns, so what it posted elsewhere is already posted when a waiter wakes.
            block();
            std::lock_guard lock(pending->mutex);
            --pending->blocks;
            pending->idle.notify_all();
        });
    }

private:
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<HandsQueueWatch::Pending> pending_;
};

}  // namespace

HandsQueueWatch::HandsQueueWatch(std::shared_ptr<QueueFactory> queues, std::string label,
                                 std::chrono::milliseconds patience, std::function<void(const std::string&)> warn)
    : queues_(std::move(queues)), label_(std::move(label)), patience_(patience), warn_(std::move(warn)) {}

std::shared_ptr<SerialQueue> HandsQueueWatch::makeSerialQueue(const std::string& label, QualityOfService qos) {
    auto queue = queues_->makeSerialQueue(label, qos);
    // Other queues are returned unwrapped and never hold up a wait; those with the label share one
    // count.
    if (label != label_) return queue;
    return std::make_shared<CountingQueue>(std::move(queue), pending_);
}

void HandsQueueWatch::waitUntilIdle(const std::stop_token& stop) {
    std::unique_lock lock(pending_->mutex);
    if (pending_->gaveUp) return;
    // False means a stop request or the patience running out; the next line tells them apart.
    if (pending_->idle.wait_for(lock, stop, patience_, [&] { return pending_->blocks == 0; })) return;
    if (stop.stop_requested()) return;
    pending_->gaveUp = true;
    // Unlocked before warning, so a slow warn_ does not hold up threads that count blocks.
    lock.unlock();
    if (!warn_) return;
    char seconds[32];
    // %g drops trailing zeros: 1500 ms reads "1.5 s", 2000 ms "2 s".
    std::snprintf(seconds, sizeof seconds, "%g s", std::chrono::duration<double>(patience_).count());
    warn_(std::string("a hand detection took longer than ") + seconds +
          "; the replay goes on without waiting for hands, so which frame carries a hand may differ from run "
          "to run");
}

}  // namespace kestrel::program
