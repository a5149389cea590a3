#include "tests/support/VirtualMainQueue.h"

#include <algorithm>

namespace kestrel::test {

class VirtualMainQueue::Timer final : public RepeatingTimer,
                                      public std::enable_shared_from_this<VirtualMainQueue::Timer> {
public:
    Timer(VirtualMainQueue& queue, double interval, std::function<void()> block)
        : queue_(queue), interval_(interval), block_(std::move(block)) {}

    void arm(double due) {
        std::weak_ptr<Timer> weak = shared_from_this();
        queue_.schedule(due, [weak, due] {
            if (auto self = weak.lock()) self->fire(due);
        });
    }
    void invalidate() override { valid_ = false; }
    bool isValid() const override { return valid_; }

private:
    void fire(double due) {
        if (!valid_) return;
        arm(due + interval_);
        block_();
    }

    VirtualMainQueue& queue_;
    double interval_;
    std::function<void()> block_;
    bool valid_ = true;
};

void VirtualMainQueue::schedule(double due, std::function<void()> block) {
    {
        std::lock_guard lock(mutex_);
        entries_.push_back({due, nextOrder_++, std::move(block)});
    }
    posted_.notify_all();
}

void VirtualMainQueue::async(std::function<void()> block) {
    double due;
    {
        std::lock_guard lock(mutex_);
        due = now_;
    }
    schedule(due, std::move(block));
}

void VirtualMainQueue::asyncAfter(double seconds, std::function<void()> block) {
    schedule(now() + seconds, std::move(block));
}

void VirtualMainQueue::asyncAfter(double seconds, std::shared_ptr<WorkItem> item) {
    schedule(now() + seconds, [item] { item->perform(); });
}

std::shared_ptr<RepeatingTimer> VirtualMainQueue::scheduleRepeatingTimer(double interval, std::function<void()> block) {
    auto timer = std::make_shared<Timer>(*this, interval, std::move(block));
    timer->arm(now() + interval);
    std::lock_guard lock(mutex_);
    timers_.push_back(timer);
    return timer;
}

double VirtualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool VirtualMainQueue::runOneDueBy(double limit) {
    std::function<void()> block;
    {
        std::lock_guard lock(mutex_);
        auto it = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (it == entries_.end() || it->due > limit) return false;
        now_ = std::max(now_, it->due);
        block = std::move(it->block);
        entries_.erase(it);
    }
    block();
    return true;
}

void VirtualMainQueue::advance(double seconds) {
    const double target = now() + seconds;
    while (runOneDueBy(target)) {
    }
    std::lock_guard lock(mutex_);
    now_ = target;
}

void VirtualMainQueue::runUntilIdle() {
    while (runOneDueBy(now())) {
    }
}

bool VirtualMainQueue::waitForPosted(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return posted_.wait_for(lock, timeout, [this] {
        return std::any_of(entries_.begin(), entries_.end(), [this](const Entry& e) { return e.due <= now_; });
    });
}

int VirtualMainQueue::activeTimerCount() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& weak : timers_)
        if (auto t = weak.lock(); t && t->isValid()) ++n;
    return n;
}

size_t VirtualMainQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kestrel::test
