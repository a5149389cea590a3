// GLib sources for the main queue. See GLibMainQueue.h.
#include "platform/desktop/GLibMainQueue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/desktop/Report.h"

namespace kestrel {

namespace {

using Block = std::function<void()>;

guint millisecondsFrom(double seconds) {
    if (!(seconds > 0)) return 0;
    double ms = std::ceil(seconds * 1000.0);
    return ms > double(G_MAXUINT) ? G_MAXUINT : guint(ms);
}

gboolean runOnce(gpointer data) {
    runAtCallbackBoundary("main-queue work", *static_cast<Block*>(data));
    return G_SOURCE_REMOVE;
}

void deleteBlock(gpointer data) { delete static_cast<Block*>(data); }

// Attaches a one-shot source running block to the default main context.
void attachOnce(GSource* source, Block block) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new Block(std::move(block)), deleteBlock);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

class GLibRepeatingTimer final : public RepeatingTimer {
public:
    GLibRepeatingTimer(guint intervalMs, Block block) : source_(g_timeout_source_new(intervalMs)) {
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        g_source_set_callback(source_, fire, new Block(std::move(block)), deleteBlock);
        g_source_attach(source_, nullptr);
    }
    ~GLibRepeatingTimer() override { g_source_unref(source_); }  // keeps running, like a scheduled timer
    void invalidate() override { g_source_destroy(source_); }
    bool isValid() const override { return !g_source_is_destroyed(source_); }

private:
    static gboolean fire(gpointer data) {
        runAtCallbackBoundary("repeating timer", *static_cast<Block*>(data));
        return G_SOURCE_CONTINUE;
    }
    GSource* source_;
};

}  // namespace

void runAtCallbackBoundary(const char* where, const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (const std::exception& error) {
        report(Severity::Error, std::string("uncaught exception in ") + where + ": " + error.what());
        std::abort();
    } catch (...) {
        report(Severity::Error, std::string("uncaught exception in ") + where);
        std::abort();
    }
}

void GLibMainQueue::async(std::function<void()> block) { attachOnce(g_idle_source_new(), std::move(block)); }

void GLibMainQueue::asyncAfter(double seconds, std::function<void()> block) {
    attachOnce(g_timeout_source_new(millisecondsFrom(seconds)), std::move(block));
}

void GLibMainQueue::asyncAfter(double seconds, std::shared_ptr<WorkItem> item) {
    asyncAfter(seconds, [item = std::move(item)] { item->perform(); });
}

std::shared_ptr<RepeatingTimer> GLibMainQueue::scheduleRepeatingTimer(double intervalSeconds,
                                                                      std::function<void()> block) {
    return std::make_shared<GLibRepeatingTimer>(std::max(1u, millisecondsFrom(intervalSeconds)), std::move(block));
}

}  // namespace kestrel
