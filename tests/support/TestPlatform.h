// Every double of the platform in one place, and the Platform that hands
// them to the system:
//   TestPlatform tp;
//   auto controller = ARViewController::make(tp.platform());
//   controller->loadView(tp.rootView());
//   tp.session->pushFrame(...); tp.clock->advance(30);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Platform.h"
#include "tests/support/FakeViews.h"
#include "tests/support/ManualQueue.h"
#include "tests/support/MemoryFileManager.h"
#include "tests/support/RecordingDiagnostics.h"
#include "tests/support/ScriptedSession.h"
#include "tests/support/VirtualMainQueue.h"

namespace kestrel::test {

// The frame texts the controller handed its observer, in order.
struct RecordingFrameObserver final : FrameObserver {
    std::vector<std::string> texts;
    void frameHanded(std::string_view frameText) override { texts.emplace_back(frameText); }
};

struct TestPlatform {
    std::shared_ptr<VirtualMainQueue> clock = std::make_shared<VirtualMainQueue>();
    std::shared_ptr<ManualQueueFactory> queues = std::make_shared<ManualQueueFactory>();
    std::shared_ptr<MemoryFileManager> files = std::make_shared<MemoryFileManager>();
    std::shared_ptr<FakeApplication> application = std::make_shared<FakeApplication>();
    std::shared_ptr<RecordingWebViewFactory> webViews = std::make_shared<RecordingWebViewFactory>();
    std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
    std::shared_ptr<HandPoseDetector> handDetector;
    std::shared_ptr<RecordingDiagnostics> diagnostics = std::make_shared<RecordingDiagnostics>();
    std::shared_ptr<RecordingFrameObserver> frameObserver = std::make_shared<RecordingFrameObserver>();
    std::string startHost = "pages.example";
    std::string startPage;

    // The web view holds the controller strongly as its message handler and
    // the controller holds the web view, for the life of the process; a
    // test ends that cycle here so that leak checking stays meaningful.
    ~TestPlatform() { releaseController(); }
    void releaseController() {
        if (webViews->made) webViews->made->configuration.scriptMessageHandlers.clear();
    }

    Platform platform() const {
        Platform p;
        p.mainQueue = clock;
        p.queues = queues;
        p.files = files;
        p.application = application;
        p.webViews = webViews;
        auto s = session;
        p.makeSession = [s] { return s; };
        p.handDetector = handDetector;
        p.diagnostics = diagnostics;
        p.frameObserver = frameObserver;
        p.startHost = startHost;
        p.startPage = startPage;
        return p;
    }
    std::shared_ptr<FakeView> rootView(Rect frame = {0, 0, 844, 390}) const {
        return std::make_shared<FakeView>(frame);
    }
    // The page's web view, once the controller's view has loaded.
    RecordingWebView& webView() const { return *webViews->made; }
    // The hand-detection queue the controller made.
    ManualSerialQueue& visionQueue() const { return *queues->queues.at(0); }
};

}  // namespace kestrel::test
