// What the integration tests share: running the GLib main loop until
// something happens, temporary page sites served over https by the real
// PageServer, and reading values back out of a page in a real web view.
// Main thread only; GTK is initialised by the test program's main.
#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/PageServer.h"
#include "platform/desktop/WebKitView.h"

namespace kestrel::test {

// Runs the main loop until done() or the time is up; done() at the end.
bool runUntil(const std::function<bool()>& done, double seconds = 20);
// Runs the main loop for a while, for things that must not happen.
void runFor(double seconds);

// A directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& contents) const;

private:
    std::string path_;
};

// Pages in a temporary directory, served over https on 127.0.0.1.
class PageSite {
public:
    PageSite() : server(dir.path()) {}
    std::string url(const std::string& path) const { return "https://" + server.host() + path; }
    std::string origin() const { return "https://" + server.host(); }
    void page(const std::string& name, const std::string& html) const { dir.write(name, html); }

    TempDir dir;
    PageServer server;
};

// Counts finished and failed loads of a web view.
class LoadWatcher {
public:
    explicit LoadWatcher(WebKitWebView* view);
    ~LoadWatcher();
    bool waitForLoads(int finished, double seconds = 20);
    int finished = 0;
    int failed = 0;
    int tlsFailed = 0;

private:
    WebKitWebView* view_;
};

// The script's value as JSON text (JSON.stringify of it, in the page's
// world), or "<error: ...>" when it throws.
std::string evaluate(WebKitWebView* view, const std::string& script);

}  // namespace kestrel::test
