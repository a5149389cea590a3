// The program as a WebDriver browser. See Automation.h.
#include "program/Automation.h"

#include <gtk/gtk.h>

#include <chrono>

#include "platform/desktop/GtkShell.h"

namespace kestrel::program {

namespace {

// Runs the loop until the program's window has been painted once more
// (boundedly). The window's picture at the quit is made from its last
// painting, which is gone while a repaint is pending, as it often is when
// WebKit hands over the close of a driven view.
void awaitNextPaint() {
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
    GdkFrameClock* clock = windows ? gtk_widget_get_frame_clock(GTK_WIDGET(windows->data)) : nullptr;
    if (!clock) return;
    bool painted = false;
    const gulong handler =
        g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* painted) { *painted = true; }), &painted);
    gtk_widget_queue_draw(GTK_WIDGET(windows->data));
    const gint64 deadline = g_get_monotonic_time() + 500000;
    while (!painted && g_get_monotonic_time() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    g_signal_handler_disconnect(clock, handler);
}

}  // namespace

// Closing the driven view quits the program, as closing its window does,
// but the quit's wait for its saves happens before WebKit answers the
// client: once answered, the client asks for the page again, finds it
// closing and reports an error, or, finding it gone, kills the program.
// Held until the saves are done (boundedly), the answer is never sent: the
// loop ends first, and the client takes the program's exit as the close.
WebKitViewFactory::Automation automation(std::function<bool()> settled, std::function<void()> started) {
    return {kBrowserName,
            KESTREL_VERSION_MAJOR,
            KESTREL_VERSION_MINOR,
            KESTREL_VERSION_PATCH,
            [settled = std::move(settled)] {
                awaitNextPaint();
                quitRunningApplication();
                const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(kQuitWait).count();
                // The quit polls its saves every few milliseconds, so this wakes.
                while (settled && !settled() && g_get_monotonic_time() < deadline)
                    g_main_context_iteration(nullptr, TRUE);
            },
            std::move(started)};
}

}  // namespace kestrel::program
