// One worker thread per serial queue. See ThreadSerialQueue.h.
#include "platform/posix/ThreadSerialQueue.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <pthread.h>

namespace kestrel {

ThreadSerialQueue::ThreadSerialQueue(std::string label, QualityOfService qos)
    : label_(std::move(label)), qos_(qos), shared_(std::make_shared<Shared>()) {
    worker_ = std::thread(work, shared_);
    // Thread names are limited to 15 characters; longer labels are cut.
    pthread_setname_np(worker_.native_handle(), label_.substr(0, 15).c_str());
}

ThreadSerialQueue::~ThreadSerialQueue() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_one();
    if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
    else worker_.join();
}

void ThreadSerialQueue::async(std::function<void()> block) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->blocks.push_back(std::move(block));
    }
    shared_->wake.notify_one();
}

void ThreadSerialQueue::work(std::shared_ptr<Shared> shared) {
    for (;;) {
        std::function<void()> block;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->blocks.empty(); });
            if (shared->blocks.empty()) return;  // stopping, and nothing left to run
            block = std::move(shared->blocks.front());
            shared->blocks.pop_front();
        }
        try {
            block();
        } catch (const std::exception& error) {
            // A block that throws breaks its own contract; the process cannot go on sanely.
            std::fprintf(stderr, "kestrel: uncaught exception on a serial queue: %s\n", error.what());
            std::abort();
        }
    }
}

}  // namespace kestrel
