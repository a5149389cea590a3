// The main queue on the GLib main context of the process (the one GTK runs).
// Work, delays and repeating timers are GLib sources on the default main
// context; times are in milliseconds. Partner of platform/Dispatch.h.
//
// Threads: async from any thread (attaching a source is thread-safe and
// wakes the context); everything else from the main thread.
#pragma once

#include <glib.h>

#include "platform/Dispatch.h"

namespace kestrel {

class GLibMainQueue final : public MainQueue {
public:
    void async(std::function<void()> block) override;
    void asyncAfter(double seconds, std::function<void()> block) override;
    void asyncAfter(double seconds, std::shared_ptr<WorkItem> item) override;
    std::shared_ptr<RepeatingTimer> scheduleRepeatingTimer(double intervalSeconds,
                                                           std::function<void()> block) override;
};

// Runs body at a boundary where GLib or GTK called us: an exception must not
// unwind through C frames, so one that arrives here ends the process with
// its message. Expected failures are handled before they get this far.
void runAtCallbackBoundary(const char* where, const std::function<void()>& body) noexcept;

}  // namespace kestrel
