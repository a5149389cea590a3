// A serial queue with one worker thread of its own, and the factory that
// makes them. Partner of platform/Dispatch.h; picked by main.
//
// Blocks run one at a time in submission order on the worker. The quality of
// service is kept as a label only: the worker runs at the process's priority.
// Linux has no class of service for a thread; the nearest, a thread's nice
// value, can only be lowered without privilege, and the one queue there is
// (the hand detector's, user-interactive) asks for more, not less.
// Destroying the queue lets the worker finish the blocks already submitted,
// then joins it (or detaches it when the last owner goes on the worker itself).
//
// Threads: async from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Dispatch.h"

namespace kestrel {

class ThreadSerialQueue final : public SerialQueue {
public:
    ThreadSerialQueue(std::string label, QualityOfService qos);
    ~ThreadSerialQueue() override;
    ThreadSerialQueue(const ThreadSerialQueue&) = delete;
    ThreadSerialQueue& operator=(const ThreadSerialQueue&) = delete;

    const std::string& label() const override { return label_; }
    QualityOfService qualityOfService() const override { return qos_; }
    void async(std::function<void()> block) override;

private:
    // What the worker needs, shared so that a detached worker outlives us.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> blocks;
        bool stopping = false;
    };
    static void work(std::shared_ptr<Shared> shared);

    std::string label_;
    QualityOfService qos_;
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

class ThreadQueueFactory final : public QueueFactory {
public:
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label, QualityOfService qos) override {
        return std::make_shared<ThreadSerialQueue>(label, qos);
    }
};

}  // namespace kestrel
