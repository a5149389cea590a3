// The desktop assembly of the Platform. See DesktopPlatform.h.
#include "platform/desktop/DesktopPlatform.h"

#include "platform/WorldMapArchive.h"
#include "platform/desktop/GLDrawingView.h"
#include "platform/desktop/GLibMainQueue.h"
#include "platform/desktop/Report.h"
#include "platform/desktop/UnsupportedSession.h"
#include "platform/posix/PosixFileManager.h"
#include "platform/posix/ThreadSerialQueue.h"

namespace kestrel {

PageSource PageSource::serve(const std::string& webRoot) {
    auto server = std::make_shared<PageServer>(webRoot);
    PageSource source = servedBy(*server);
    source.server = std::move(server);
    return source;
}

PageSource PageSource::servedBy(const PageServer& server) {
    return PageSource{server.host(), {{PageServer::kAddress, server.certificate().certificatePem}}, nullptr, {}};
}

PageSource PageSource::remote(const std::string& host, const std::string& certificateHost,
                              const std::string& certificatePem) {
    PageSource source{host, {}, nullptr, {}};
    if (!certificatePem.empty()) source.trusted.push_back({certificateHost, certificatePem});
    return source;
}

PageSource PageSource::remotePage(const std::string& url, const std::string& certificateHost,
                                  const std::string& certificatePem) {
    PageSource source = remote({}, certificateHost, certificatePem);
    source.url = url;
    return source;
}

Platform makeDesktopPlatform(DesktopPlatformOptions options) {
    Platform platform;
    platform.mainQueue = std::make_shared<GLibMainQueue>();
    platform.queues = std::make_shared<ThreadQueueFactory>();
    if (options.files)
        platform.files = std::move(options.files);
    else
        platform.files = std::make_shared<PosixFileManager>(options.documentsDirectory.empty()
                                                                ? PosixFileManager::xdgDataDocumentsDirectory()
                                                                : options.documentsDirectory,
                                                            std::vector<std::string>{kWorldMapFileName});
    platform.application = std::move(options.application);
    auto webKitViews = std::make_shared<WebKitViewFactory>(std::move(options.page.trusted), options.reportLoads,
                                                           std::move(options.automation));
    webKitViews->setUntrustedCertificateAdvice(std::move(options.untrustedCertificateAdvice));
    if (options.figures) {
        webKitViews->setLoadObserver([figures = options.figures](bool loaded, const std::string& detail) {
            figures->pageLoadEnded(loaded, detail);
        });
        WebKitView::Observers observers;
        observers.consoleLine = [figures = options.figures](const PageConsoleLine& line) {
            figures->pageConsoleLine(line.kind);
        };
        observers.consoleLinesLeftOut = [figures = options.figures](size_t count) {
            figures->pageConsoleLinesLeftOut(count);
        };
        observers.reloaded = [figures = options.figures] { figures->pageReloaded(); };
        observers.webProcessEnded = [figures = options.figures](bool reloaded) { figures->webProcessEnded(reloaded); };
        webKitViews->setObservers(std::move(observers));
    }
    // The page is reloaded when a file under its folder changes.
    if (options.watchPage && options.page.server)
        options.page.server->watch([views = std::weak_ptr<WebKitViewFactory>(webKitViews)](const std::string& file) {
            if (auto factory = views.lock()) factory->reloadViews(file + " changed");
        });
    std::shared_ptr<WebViewFactory> webViews = webKitViews;
    if (options.framesOut)
        webViews = std::make_shared<FrameRecordingWebViewFactory>(std::move(webViews), std::move(options.framesOut));
    if (options.figures) webViews = std::make_shared<FrameRecordingWebViewFactory>(std::move(webViews), options.figures);
    if (options.frameScreenshots) webViews = options.frameScreenshots->webViews(std::move(webViews));
    platform.webViews = std::move(webViews);
    if (options.makeSession && options.frameScreenshots)
        options.makeSession = options.frameScreenshots->holdingFrames(std::move(options.makeSession));
    if (options.makeSession)
        platform.makeSession = [make = std::move(options.makeSession), queue = platform.mainQueue] {
            return make(queue);
        };
    else
        platform.makeSession = [] { return std::make_shared<UnsupportedSession>(); };
    platform.handDetector = std::move(options.handDetector);
    if (options.gpu) {
        std::function<void()> onRefresh;
        if (options.figures || options.frameScreenshots)
            onRefresh = [figures = options.figures, shots = options.frameScreenshots] {
                if (figures) figures->drawn();
                if (shots) shots->drawn();
            };
        platform.gpu = std::make_shared<GtkGPUDeviceProvider>(std::move(onRefresh));
    }
    platform.diagnostics = std::make_shared<ReportDiagnostics>();
    platform.startHost = std::move(options.page.host);
    platform.startPage = std::move(options.page.url);
    return platform;
}

}  // namespace kestrel
