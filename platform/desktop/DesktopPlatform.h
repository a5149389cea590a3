// The one assembly of the Linux backends into the system's Platform: GLib
// main queue, thread queues, files in a documents directory, the WebKit web
// view factory for the page source, the GL device provider, the system's
// diagnostics on the report path, and the AR session, hand detector and
// frame observers the caller picks. What happens to the page and the
// camera view is told to the caller's observers. The program, the
// benchmarks and the integration tests all build their Platform here, so a
// new backend reaches all of them at once.
//
// Threads: main thread (GTK must be initialised before makeDesktopPlatform).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/desktop/FrameScreenshots.h"
#include "platform/desktop/PageServer.h"
#include "platform/desktop/WebKitView.h"
#include "platform/posix/PosixFileManager.h"

namespace kestrel {

// Where the page comes from: the start URL's host and the certificates the
// web view trusts for it. A locally served page keeps its server here; the
// caller keeps the PageSource for as long as the page is shown.
struct PageSource {
    std::string host;
    std::vector<WebKitViewFactory::TrustedCertificate> trusted;
    std::shared_ptr<PageServer> server;
    std::string url;  // a whole start URL, in place of the one built from host

    // Serves webRoot on 127.0.0.1 over https with a certificate made now.
    // Throws std::runtime_error when it cannot.
    static PageSource serve(const std::string& webRoot);
    // A page server the caller runs and keeps alive.
    static PageSource servedBy(const PageServer& server);
    // A page host of the user's (valid as a start URL host), trusting
    // certificatePem for it when one is given.
    static PageSource remote(const std::string& host, const std::string& certificateHost = {},
                             const std::string& certificatePem = {});
    // A page of the user's at a whole https address (valid as a start URL).
    static PageSource remotePage(const std::string& url, const std::string& certificateHost = {},
                                 const std::string& certificatePem = {});
};

using SessionMaker = std::function<std::shared_ptr<ARSession>(const std::shared_ptr<MainQueue>&)>;

struct DesktopPlatformOptions {
    PageSource page;
    bool reportLoads = false;                // say on stderr when the page loads or fails to
    std::string untrustedCertificateAdvice;  // added to a load that failed on the server's certificate
    // Present: the page's view is the one a WebDriver client drives (WebKitView.h).
    std::optional<WebKitViewFactory::Automation> automation;
    bool watchPage = false;                   // reload the page when a file of the served folder changes
    std::string documentsDirectory;           // empty: $XDG_DATA_HOME/kestrel; made when missing
    std::shared_ptr<PosixFileManager> files;  // absent: one made for documentsDirectory
    std::shared_ptr<QueueFactory> queues;     // absent: a thread of its own for each serial queue
    // Each sees every frame text the page was handed (the controller holds them).
    std::vector<std::shared_ptr<FrameObserver>> frameObservers;
    WebKitView::Observers pageObservers;                 // told what happens to the page; each may be empty
    std::function<void()> drawn;                         // the camera view has drawn a refresh; may be empty
    std::shared_ptr<FrameScreenshots> frameScreenshots;  // absent: no screenshot of a given frame
    SessionMaker makeSession;                        // absent: a session without world tracking (UnsupportedSession)
    std::shared_ptr<HandPoseDetector> handDetector;  // absent: no hand is ever found
    std::shared_ptr<Application> application;
    bool gpu = true;  // false: no GPU device, nothing drawn
};

// Throws std::system_error when the documents directory cannot be made and
// std::runtime_error when a trusted certificate does not parse or automation
// cannot be allowed.
Platform makeDesktopPlatform(DesktopPlatformOptions options);

}  // namespace kestrel
