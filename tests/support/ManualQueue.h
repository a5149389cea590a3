// Serial queues whose blocks wait until the test runs them, on the test's
// own thread: the hand-off through a background queue without threads.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Dispatch.h"

namespace kestrel::test {

class ManualSerialQueue final : public SerialQueue {
public:
    ManualSerialQueue(std::string label, QualityOfService qos) : label_(std::move(label)), qos_(qos) {}
    const std::string& label() const override { return label_; }
    QualityOfService qualityOfService() const override { return qos_; }
    void async(std::function<void()> block) override {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
    }
    // Runs every waiting block, in order. Returns how many ran.
    int runAll() {
        int n = 0;
        for (;;) {
            std::function<void()> block;
            {
                std::lock_guard lock(mutex_);
                if (blocks_.empty()) return n;
                block = std::move(blocks_.front());
                blocks_.pop_front();
            }
            block();
            ++n;
        }
    }
    size_t waiting() const {
        std::lock_guard lock(mutex_);
        return blocks_.size();
    }

private:
    std::string label_;
    QualityOfService qos_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> blocks_;
};

class ManualQueueFactory final : public QueueFactory {
public:
    std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label, QualityOfService qos) override {
        queues.push_back(std::make_shared<ManualSerialQueue>(label, qos));
        return queues.back();
    }
    std::vector<std::shared_ptr<ManualSerialQueue>> queues;
};

}  // namespace kestrel::test
