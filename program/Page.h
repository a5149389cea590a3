// Which page the run shows, and who may inspect it. The page is the https
// address --url gives, else https://HOST/index.html?ar with HOST from --host
// or KESTREL_HOST. Without either, kestrel serves its bundled front end
// (Paths.h) on 127.0.0.1 over https with a certificate made at start that
// only its own web view trusts.
//
// Threads: main thread, at start; the fronts serve on the main loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/LoopbackFront.h"
#include "program/Options.h"

namespace kestrel::program {

// Throws SetupError for a certificate file that cannot be read or holds no
// certificate, and for a front end that cannot be served.
PageSource choosePageSource(const Options& options);

// Names on stderr the folder the run serves, with its address, when it
// serves one. Said once the setup has gone through, so that a refused run
// says only why.
void sayWhatIsServed(const Options& options, const PageSource& page);

// The folder the run serves its page from; nothing when the page is on a
// server of the user's (--url, --host).
std::optional<std::string> servedFolder(const Options& options);

// The address the page is loaded from, for messages before its load ends.
std::string pageAddress(const PageSource& page);

// WebKit's own variables would serve the inspector on any address they
// name, to anyone: only --inspector-port turns it on, behind a front on
// 127.0.0.1:PORT that admits only the inspector's own requests (said on
// stderr). A WebDriver driver reaches the program it started through
// WEBKIT_INSPECTOR_SERVER on the loopback address: with --automation, a
// front there admits that driver alone (LoopbackFront.h). Before WebKit
// starts; the fronts serve while they are kept. Throws SetupError when a
// port is taken.
using InspectorFronts = std::vector<std::unique_ptr<LoopbackFront>>;
InspectorFronts keepTheInspectorOnTheLoopback(const Options& options);

}  // namespace kestrel::program
