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

namespace {

// Hands each frame text to several observers, in the order given.
class FrameObservers final : public FrameObserver {
public:
    explicit FrameObservers(std::vector<std::shared_ptr<FrameObserver>> observers) : observers_(std::move(observers)) {}
    void frameHanded(std::string_view frameText) override {
        // Calls run one after another on the caller's thread, and every observer gets the same
        // view of the text, so one that keeps the text must copy it.
        for (const auto& observer : observers_) observer->frameHanded(frameText);
    }

private:
    std::vector<std::shared_ptr<FrameObserver>> observers_;
};

}  // namespace

PageSource PageSource::serve(const std::string& webRoot) {
    auto server = std::make_shared<PageServer>(webRoot);
    // servedBy leaves the server field null because it only borrows; the next line stores the
    // shared pointer, which lets the source keep its own server alive.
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
    // With no PEM the trusted list stays empty and certificateHost is ignored.
    if (!certificatePem.empty()) source.trusted.push_back({certificateHost, certificatePem});
    return source;
}

PageSource PageSource::remotePage(const std::string& url, const std::string& certificateHost,
                                  const std::string& certificatePem) {
    // The host stays empty here, so the page is named by url alone; certificate handling is shared
    // with remote.
    PageSource source = remote({}, certificateHost, certificatePem);
    source.url = url;
    return source;
}

Platform makeDesktopPlatform(DesktopPlatformOptions options) {
    Platform platform;
    platform.mainQueue = std::make_shared<GLibMainQueue>();
    platform.queues = options.queues ? std::move(options.queues) : std::make_shared<ThreadQueueFactory>();
    // Files passed in by the caller win, and documentsDirectory is then not looked at.
    if (options.files) platform.files = std::move(options.files);
    else
        platform.files = std::make_shared<PosixFileManager>(options.documentsDirectory.empty()
                                                                ? PosixFileManager::xdgDataDocumentsDirectory()
                                                                : options.documentsDirectory,
                                                            std::vector<std::string>{kWorldMapFileName});
    platform.application = std::move(options.application);
    auto webKitViews = std::make_shared<WebKitViewFactory>(std::move(options.page.trusted), options.reportLoads,
                                                           std::move(options.automation));
    webKitViews->setUntrustedCertificateAdvice(std::move(options.untrustedCertificateAdvice));
    // Taken out before the next line moves the whole observer set away; the load observer reaches
    // the factory through its own setter.
    auto loadEnded = std::move(options.pageObservers.loadEnded);
    webKitViews->setObservers(std::move(options.pageObservers));
    webKitViews->setLoadObserver(std::move(loadEnded));
    // The page is reloaded when a file under its folder changes; the file's
    // name is anyone's to choose, so it is printed escaped.
    if (options.watchPage && options.page.server)
        options.page.server->watch([views = std::weak_ptr<WebKitViewFactory>(webKitViews)](const std::string& file) {
            if (auto factory = views.lock()) factory->reloadViews(printable(file) + " changed");
        });
    std::shared_ptr<WebViewFactory> webViews = webKitViews;
    // The wrapper tells the screenshots which view the page is in. They are added last, so the
    // caller's own observers have seen a frame text before the screenshots count it.
    if (options.frameScreenshots) {
        webViews = options.frameScreenshots->webViews(std::move(webViews));
        options.frameObservers.push_back(options.frameScreenshots);
    }
    platform.webViews = std::move(webViews);
    // A lone observer is used directly. With one from the caller plus the screenshots the size is
    // 2 and FrameObservers fans out; with none, frameObserver stays unset.
    if (options.frameObservers.size() == 1) platform.frameObserver = std::move(options.frameObservers.front());
    else if (!options.frameObservers.empty())
        platform.frameObserver = std::make_shared<FrameObservers>(std::move(options.frameObservers));
    // Must come before makeSession is moved into the platform below. The fallback
    // UnsupportedSession is not wrapped.
    if (options.makeSession && options.frameScreenshots)
        options.makeSession = options.frameScreenshots->holdingFrames(std::move(options.makeSession));
    if (options.makeSession)
        platform.makeSession = [make = std::move(options.makeSession), queue = platform.mainQueue] {
            return make(queue);
        };
    else platform.makeSession = [] { return std::make_shared<UnsupportedSession>(); };
    platform.handDetector = std::move(options.handDetector);
    if (options.gpu) {
        GLDrawingView::RefreshHandler onRefresh;
        // With neither listener, onRefresh stays empty. Otherwise the closure shares ownership of
        // the screenshots, so the GPU provider that receives it keeps them alive.
        if (options.drawn || options.frameScreenshots)
            onRefresh = [drawn = std::move(options.drawn), shots = options.frameScreenshots](bool drewNow) {
                if (drawn && drewNow) drawn();
                // A skipped refresh leaves the current picture on the window.
                if (shots) shots->drawn();
            };
        platform.gpu = std::make_shared<GtkGPUDeviceProvider>(std::move(onRefresh));
    }
    platform.diagnostics = std::make_shared<ReportDiagnostics>();
    // The page's server is not handed to the platform: the reference in options ends with this
    // call, so a caller that needs it served must hold its own.
    platform.startHost = std::move(options.page.host);
    platform.startPage = std::move(options.page.url);
    return platform;
}

}  // namespace kestrel
