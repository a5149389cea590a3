// Which page the run shows, and who may inspect it. The page is the https
// address --url gives, else https://HOST/index.html?ar with HOST from --host
// or KESTREL_HOST. Without either, kestrel serves its bundled front end
// (Paths.h) on 127.0.0.1 over https with a certificate made at start that
// only its own web view trusts.
//
// Threads: main thread, at start.
#pragma once

#include <string>

#include "platform/desktop/DesktopPlatform.h"
#include "program/Options.h"

namespace kestrel::program {

// Throws SetupError for a certificate file that cannot be read or holds no
// certificate, and for a front end that cannot be served.
PageSource choosePageSource(const Options& options);

// The address the page is loaded from, for messages before its load ends.
std::string pageAddress(const PageSource& page);

// WebKit's own variables would serve the inspector on any address they
// name: only --inspector-port turns it on, on the loopback address (said
// on stderr). A WebDriver driver reaches the program it started through
// WEBKIT_INSPECTOR_SERVER on the loopback address: kept for --automation.
// Before WebKit starts. Throws SetupError when the port is taken.
void keepTheInspectorOnTheLoopback(const Options& options);

}  // namespace kestrel::program
