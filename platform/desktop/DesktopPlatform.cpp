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
    return PageSource{server.host(), {{PageServer::kAddress, server.certificate().certificatePem}}, nullptr};
}

PageSource PageSource::remote(const std::string& host, const std::string& certificateHost,
                              const std::string& certificatePem) {
    PageSource source{host, {}, nullptr};
    if (!certificatePem.empty()) source.trusted.push_back({certificateHost, certificatePem});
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
    auto webKitViews = std::make_shared<WebKitViewFactory>(std::move(options.page.trusted), options.reportLoads);
    if (options.figures)
        webKitViews->setLoadObserver([figures = options.figures](bool loaded, const std::string& detail) {
            figures->pageLoadEnded(loaded, detail);
        });
    std::shared_ptr<WebViewFactory> webViews = webKitViews;
    if (options.framesOut)
        webViews = std::make_shared<FrameRecordingWebViewFactory>(std::move(webViews), std::move(options.framesOut));
    if (options.figures) webViews = std::make_shared<FrameRecordingWebViewFactory>(std::move(webViews), options.figures);
    platform.webViews = std::move(webViews);
    if (options.makeSession)
        platform.makeSession = [make = std::move(options.makeSession), queue = platform.mainQueue] {
            return make(queue);
        };
    else
        platform.makeSession = [] { return std::make_shared<UnsupportedSession>(); };
    platform.handDetector = std::move(options.handDetector);
    if (options.gpu) {
        std::function<void()> onRefresh;
        if (options.figures) onRefresh = [figures = options.figures] { figures->drawn(); };
        platform.gpu = std::make_shared<GtkGPUDeviceProvider>(std::move(onRefresh));
    }
    platform.diagnostics = std::make_shared<ReportDiagnostics>();
    platform.startHost = std::move(options.page.host);
    return platform;
}

}  // namespace kestrel
