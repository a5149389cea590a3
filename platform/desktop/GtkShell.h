// The application shell on GTK 4: the process's application loop (a
// GtkApplication), the Application of the seam (screen bounds, idle timer
// as an idle inhibit, resign-active when a window stops being active) and
// its windows, whose child is the root controller's view (a GtkOverlay).
// Partner of platform/UI.h; main calls runApplication.
//
// Quitting is as the phone leaves an application: closing a window, SIGINT,
// SIGTERM and quitRunningApplication() all first tell the resign-active
// observers (the system saves its map then), keep the loop running until
// ShellOptions::quitSettled says the saves are done or kQuitWait has
// passed, and end the loop with status 0. Asking again ends the wait.
// Windows, the delegate and the application are released when the loop has
// ended but the GtkApplication is still registered (its shutdown), so that
// an idle inhibit still held goes back to the session manager then.
//
// Threads: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platform/UI.h"
#include "platform/desktop/GtkView.h"

namespace kestrel {

struct ShellOptions {
    bool fullscreen = false;  // windows cover their monitor
    // Called once for each window when it first shows the root controller's
    // view, with the window and that view's overlay (the system's views are
    // in it by then): where the program adds input controllers and overlays
    // of its own, above the system's views.
    std::function<void(GtkWindow* window, GtkOverlay* root)> windowShown;
    // Polled while quitting: true once what resign-active began (map
    // requests, file writes) is done. Absent: the loop ends at once.
    std::function<bool()> quitSettled;
    // Called once when a quit begins, before anything resigns or hides:
    // the windows still show what the user saw.
    std::function<void()> willQuit;
};

// The longest a quit waits for quitSettled.
constexpr std::chrono::milliseconds kQuitWait{3000};

class GtkShellWindow;

class GtkShellApplication final : public Application {
public:
    // app may be null (windows are then plain top-level windows).
    GtkShellApplication(GtkApplication* app, ShellOptions options);
    ~GtkShellApplication() override;

    // The first monitor's area when fullscreen, else a 1280 x 720 window.
    Rect mainScreenBounds() const override;
    std::shared_ptr<Window> makeWindow(Rect frame) override;
    void setIdleTimerDisabled(bool disabled) override;
    bool isIdleTimerDisabled() const override { return idleTimerDisabled_; }
    void addWillResignActiveObserver(std::function<void()> observer) override;

    const ShellOptions& options() const { return options_; }

    // Tells the observers; windows call it when they stop being active.
    void willResignActive();

    // Begins the quit (see above); when one is under way, ends its wait.
    // False when there is no application loop to end.
    bool quit();
    bool quitting() const { return quitting_; }

    // Saves what the first open window shows (camera picture and page
    // together, as the user sees them) as a PNG file. The error, or empty.
    std::string saveScreenshot(const std::string& path) const;

private:
    static gboolean pollQuit(gpointer self);
    static void onShutdown(GApplication* app, gpointer self);
    void releaseInhibit();
    bool settled() const { return !options_.quitSettled || options_.quitSettled(); }
    void endLoop();

    GtkApplication* app_;
    ShellOptions options_;
    bool idleTimerDisabled_ = false;
    guint inhibitCookie_ = 0;
    bool finished_ = false;  // app_ has shut down: no inhibit asked or released
    std::vector<std::function<void()>> resignObservers_;
    std::vector<std::weak_ptr<GtkShellWindow>> windows_;
    bool quitting_ = false;
    gint64 quitDeadline_ = 0;  // monotonic microseconds
    guint quitPoll_ = 0;
};

class GtkShellWindow final : public Window {
public:
    // The name of the window's key controller, which offers each key to the
    // views (GtkWidgetOwner::windowKeyPressed) before any widget sees it.
    static constexpr const char* kWindowKeysController = "kestrel-window-keys";

    GtkShellWindow(GtkShellApplication& application, GtkApplication* app, Rect frame, bool fullscreen);
    ~GtkShellWindow() override;

    void setRootViewController(std::shared_ptr<ViewController> controller) override;
    void makeKeyAndVisible() override;

    GtkWindow* gtkWindow() const { return window_; }
    // The window as its latest paint drew it, or null before the first:
    // it stays while a new paint is pending, when the window's own drawing
    // has been let go.
    GdkPaintable* lastPainted() const { return lastPainted_; }

private:
    static void onActiveChanged(GObject* window, GParamSpec*, gpointer self);
    static void onRealize(GtkWidget* window, gpointer self);
    static void onUnrealize(GtkWidget* window, gpointer self);
    static void onAfterPaint(GdkFrameClock* clock, gpointer self);
    void stopWatchingPaints();
    static gboolean onCloseRequest(GtkWindow* window, gpointer self);
    static gboolean onKeyPressed(GtkEventControllerKey*, guint keyval, guint keycode, GdkModifierType state,
                                 gpointer self);

    GtkShellApplication& application_;
    GtkWindow* window_;
    GdkPaintable* lastPainted_ = nullptr;
    GdkFrameClock* paintClock_ = nullptr;  // the window's, while it is realized
    gulong afterPaint_ = 0;
    Rect frame_;
    bool fullscreen_;
    std::shared_ptr<ViewController> rootViewController_;
    std::shared_ptr<GtkView> rootView_;
};

using DelegateMaker = std::function<std::unique_ptr<ApplicationDelegate>(std::shared_ptr<Application>)>;

// Runs the application loop until its last window closes and returns the
// exit status. At launch (GTK is up, no window yet) it makes the delegate
// with the application and calls didFinishLaunching. An exception thrown by
// either ends the loop before the window is shown, and is rethrown here.
// SIGINT and SIGTERM quit it too, as above.
int runApplication(const char* programName, ShellOptions options, DelegateMaker makeDelegate);

// Quits the running application as closing its window does. Main thread.
void quitRunningApplication();

}  // namespace kestrel
