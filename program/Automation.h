// With --automation the program is the browser of a WebDriver session:
// WebKitWebDriver starts it, and the page's web view is the session's one
// window (WebKitView.h). The client's end of the session quits the program
// as closing its window does; a driver that goes away quits it too
// (RunMonitor.h), and so does a run that no driver opens a session with
// within the load timeout. A driver's connection reaches WebKit through a
// front that refuses any other driver (Page.h).
//
// Threads: main thread.
#pragma once

#include <functional>

#include "platform/desktop/WebKitView.h"

namespace kestrel::program {

// The name a WebDriver client knows the program by (its browserName).
inline constexpr const char* kBrowserName = "kestrel";

// What a WebDriver client is told of the program, and what its close of
// the driven view does: quit, waiting (boundedly) until settled() says the
// quit's saves are done. started is told when the client's session starts.
WebKitViewFactory::Automation automation(std::function<bool()> settled, std::function<void()> started);

}  // namespace kestrel::program
