// The application shell on GTK 4: the process's application loop (a
// GtkApplication), the Application of the seam (screen bounds, idle timer
// as an idle inhibit, resign-active when a window stops being active) and
// its windows, whose child is the root controller's view (a GtkOverlay).
// Partner of platform/UI.h; main calls runApplication.
//
// Threads: main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/UI.h"
#include "platform/desktop/GtkView.h"

namespace kestrel {

struct ShellOptions {
    bool fullscreen = false;  // windows cover their monitor
};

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

    // Tells the observers; windows call it when they stop being active.
    void willResignActive();

private:
    GtkApplication* app_;
    ShellOptions options_;
    bool idleTimerDisabled_ = false;
    guint inhibitCookie_ = 0;
    std::vector<std::function<void()>> resignObservers_;
};

class GtkShellWindow final : public Window {
public:
    GtkShellWindow(GtkShellApplication& application, GtkApplication* app, Rect frame, bool fullscreen);
    ~GtkShellWindow() override;

    void setRootViewController(std::shared_ptr<ViewController> controller) override;
    void makeKeyAndVisible() override;

    GtkWindow* gtkWindow() const { return window_; }

private:
    static void onActiveChanged(GObject* window, GParamSpec*, gpointer self);

    GtkShellApplication& application_;
    GtkWindow* window_;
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
int runApplication(const char* programName, ShellOptions options, DelegateMaker makeDelegate);

}  // namespace kestrel
