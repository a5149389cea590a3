// Scheduling: the main queue (async, delayed, cancellable work items,
// repeating timers) and serial background queues. Every timer and delay of
// the system goes through here, so tests run it on a virtual clock.
//
// Threads: MainQueue::async may be called from any thread; everything else
// on MainQueue from the main thread only. SerialQueue::async from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kestrel {

enum class QualityOfService { Unspecified, Background, Utility, Default, UserInitiated, UserInteractive };

// A block that can be cancelled before it starts. Cancelling one that has run
// or is running has no effect.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> block) : block_(std::move(block)) {}
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    // Runs the block unless cancelled.
    void perform() {
        if (!cancelled_ && block_) block_();
    }

private:
    std::function<void()> block_;
    bool cancelled_ = false;
};

class RepeatingTimer {
public:
    virtual ~RepeatingTimer() = default;
    // Stops the timer for good; its block never runs again.
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual void async(std::function<void()> block) = 0;
    virtual void asyncAfter(double seconds, std::function<void()> block) = 0;
    virtual void asyncAfter(double seconds, std::shared_ptr<WorkItem> item) = 0;
    // First fire one interval from now, then every interval until invalidated.
    virtual std::shared_ptr<RepeatingTimer> scheduleRepeatingTimer(double intervalSeconds,
                                                                   std::function<void()> block) = 0;
};

class SerialQueue {
public:
    virtual ~SerialQueue() = default;
    virtual const std::string& label() const = 0;
    virtual QualityOfService qualityOfService() const = 0;
    // Runs blocks one at a time, in order, off the main thread.
    virtual void async(std::function<void()> block) = 0;
};

class QueueFactory {
public:
    virtual ~QueueFactory() = default;
    virtual std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label, QualityOfService qos) = 0;
};

}  // namespace kestrel
