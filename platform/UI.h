// Application shell: the application (idle timer, resign-active), windows,
// views and the view controller base. The desktop backend builds these on
// GTK; tests use simple in-memory views.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/AR.h"

namespace kestrel {

enum class Color { Black, Clear };

enum AutoresizingMask : unsigned {
    AutoresizingFlexibleWidth = 2,
    AutoresizingFlexibleHeight = 16,
};

enum class OrientationMask : unsigned { LandscapeRight = 8 };

class View {
public:
    virtual ~View() = default;
    virtual Rect bounds() const = 0;
    virtual void setBackgroundColor(Color color) = 0;
    virtual void setAutoresizingMask(unsigned mask) = 0;
    // Later subviews lie above earlier ones.
    virtual void addSubview(std::shared_ptr<View> view) = 0;
    virtual std::vector<std::shared_ptr<View>> subviews() const = 0;
};

// Base of a screen's controller. The window asks for its root view when it
// is shown; the view is made once and then viewDidLoad runs.
class ViewController {
public:
    virtual ~ViewController() = default;

    // Called by the window with the root view it made, once.
    void loadView(std::shared_ptr<View> root) {
        if (view_) return;
        view_ = std::move(root);
        viewDidLoad();
    }
    bool isViewLoaded() const { return view_ != nullptr; }
    View& view() const { return *view_; }

    virtual bool prefersStatusBarHidden() const { return false; }
    virtual bool prefersHomeIndicatorAutoHidden() const { return false; }
    virtual unsigned supportedInterfaceOrientations() const { return 0; }

protected:
    virtual void viewDidLoad() {}

private:
    std::shared_ptr<View> view_;
};

class Window {
public:
    virtual ~Window() = default;
    virtual void setRootViewController(std::shared_ptr<ViewController> controller) = 0;
    // Shows the window; loads the root controller's view if not loaded.
    virtual void makeKeyAndVisible() = 0;
};

class Application;

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual bool didFinishLaunching(Application& application) = 0;
};

class Application {
public:
    virtual ~Application() = default;
    virtual Rect mainScreenBounds() const = 0;
    virtual std::shared_ptr<Window> makeWindow(Rect frame) = 0;
    virtual void setIdleTimerDisabled(bool disabled) = 0;
    virtual bool isIdleTimerDisabled() const = 0;
    // The observer runs every time the application is about to resign
    // active. The registration is never removed.
    virtual void addWillResignActiveObserver(std::function<void()> observer) = 0;
};

}  // namespace kestrel
