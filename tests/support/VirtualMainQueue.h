// A main queue on a virtual clock. Nothing runs until the test says so:
// advance(seconds) moves the clock and runs, in time order, every delayed
// item, timer fire and posted block that falls due; runUntilIdle() runs what
// is due now. async() may be called from any thread (a background queue
// posting its result); waitForPosted() lets a test block until that happens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Dispatch.h"

namespace kestrel::test {

class VirtualMainQueue final : public MainQueue {
public:
    void async(std::function<void()> block) override;
    void asyncAfter(double seconds, std::function<void()> block) override;
    void asyncAfter(double seconds, std::shared_ptr<WorkItem> item) override;
    std::shared_ptr<RepeatingTimer> scheduleRepeatingTimer(double intervalSeconds,
                                                           std::function<void()> block) override;

    double now() const;
    // Moves the clock forward, running everything that falls due on the way.
    void advance(double seconds);
    // Runs everything due at the current time, including what that posts.
    void runUntilIdle();
    // Runs the one block due first, if any is due now.
    bool runNext() { return runOneDueBy(now()); }
    // Blocks until something is posted (from any thread) or the timeout ends.
    bool waitForPosted(std::chrono::milliseconds timeout);

    // Live timers (not invalidated).
    int activeTimerCount() const;
    // Entries scheduled and not yet run, the next fire of each timer included.
    size_t pendingCount() const;

private:
    class Timer;
    struct Entry {
        double due;
        uint64_t order;
        std::function<void()> block;
    };
    void schedule(double due, std::function<void()> block);
    bool runOneDueBy(double limit);

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    double now_ = 0;
    uint64_t nextOrder_ = 0;
    std::vector<Entry> entries_;
    std::vector<std::weak_ptr<Timer>> timers_;
};

}  // namespace kestrel::test
