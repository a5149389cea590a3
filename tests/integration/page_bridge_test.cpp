// The page bridge end to end: the controller over the real WebKit web view
// (its frame texts recorded, as --frames-out does), the GTK shell
// window and the https page server. Commands posted by a page change the
// controller's state; frame texts reach the page in order, and the record
// holds exactly those; a frame of another origin, or a page navigated to
// one, gets nothing through; malformed commands are said on the report
// path.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/ARViewController.h"
#include "platform/desktop/DesktopPlatform.h"
#include "program/FrameTextRecorder.h"
#include "platform/desktop/GtkShell.h"
#include "platform/desktop/Report.h"
#include "tests/integration/WebTestSupport.h"
#include "tests/support/ScriptedSession.h"

namespace kestrel::test {
namespace {

constexpr const char* kPostHelper =
    "<script>window.post = (b) => window.webkit.messageHandlers.oryx.postMessage(b);</script>";

// A controller in a real window, its page the site's index.html.
class ControllerHost {
public:
    explicit ControllerHost(const std::string& indexHtml, PageSite* otherSite = nullptr) {
        site.page("index.html", indexHtml);
        DesktopPlatformOptions options;
        options.page = PageSource::servedBy(site.server);
        if (otherSite) options.page.trusted.push_back(PageSource::servedBy(otherSite->server).trusted[0]);
        options.documentsDirectory = documents.path();
        options.frameObservers.push_back(std::make_shared<FrameTextRecorder>(framesFile()));
        options.makeSession = [s = session](const std::shared_ptr<MainQueue>&) { return s; };
        options.application = application = std::make_shared<GtkShellApplication>(nullptr, ShellOptions{});
        options.gpu = false;
        Platform platform = makeDesktopPlatform(std::move(options));
        files = platform.files;
        controller = ARViewController::make(platform);
        window = application->makeWindow({0, 0, 800, 600});
        window->setRootViewController(controller);
        window->makeKeyAndVisible();
        loads = std::make_unique<LoadWatcher>(web());
    }
    ~ControllerHost() {
        loads.reset();
        if (controller) webKitView().releaseHandlers();
    }

    WebKitView& webKitView() const { return dynamic_cast<WebKitView&>(*controller->webView); }
    std::string framesFile() const { return documents.path() + "/frames.txt"; }
    std::string recordedFrames() const {
        gchar* text = nullptr;
        g_file_get_contents(framesFile().c_str(), &text, nullptr, nullptr);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }
    WebKitWebView* web() const { return webKitView().webKitWebView(); }
    bool loaded(int count = 1) { return loads->waitForLoads(count) || loads->finished >= count; }
    std::string mapPath() const { return controller->worldMapPath(); }
    bool mapExists() const { return files->readFile(mapPath(), SIZE_MAX).has_value(); }

    PageSite site;
    TempDir documents;
    std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
    std::shared_ptr<FileManager> files;
    std::shared_ptr<GtkShellApplication> application;
    std::shared_ptr<ARViewController> controller;
    std::shared_ptr<Window> window;
    std::unique_ptr<LoadWatcher> loads;
};

TEST(PageBridge, CommandsFromThePageChangeTheController) {
    ControllerHost host(kPostHelper);
    ASSERT_TRUE(host.loaded());
    ASSERT_TRUE(host.files->writeFileAtomically(host.mapPath(), {1, 2, 3}));

    evaluate(host.web(), "post({type: 'layout', eyes: [{x: 0, w: 0.5}, {x: 0.5, w: 0.5, shift: 0.25}]})");
    ASSERT_TRUE(runUntil([&] { return host.controller->eyes.size() == 2; }));
    EXPECT_FLOAT_EQ(host.controller->eyes[1].x, 0.5f);
    EXPECT_FLOAT_EQ(host.controller->eyes[1].shift, 0.25f);

    evaluate(host.web(), "post({type: 'start'})");
    ASSERT_TRUE(runUntil([&] { return host.controller->running; }));
    EXPECT_TRUE(host.application->isIdleTimerDisabled());
    EXPECT_TRUE(host.mapExists());

    evaluate(host.web(), "post({type: 'anchor', id: 'cup', p: [1, 2, 3], q: [0, 0, 0, 1]})");
    ASSERT_TRUE(runUntil([&] { return host.session->added.size() == 1; }));
    EXPECT_EQ(host.session->added[0]->name(), "oryx-cup");
    EXPECT_FLOAT_EQ(host.session->added[0]->transform().columns[3][2], 3.0f);

    host.session->pushFrame();  // the anchor is in the current frame now
    evaluate(host.web(), "post({type: 'removeAnchor', id: 'cup'})");
    ASSERT_TRUE(runUntil([&] { return host.session->removed.size() == 1; }));

    evaluate(host.web(), "post({type: 'stop'})");
    ASSERT_TRUE(runUntil([&] { return !host.controller->running; }));
    EXPECT_FALSE(host.application->isIdleTimerDisabled());

    evaluate(host.web(), "post({type: 'resetMap'})");
    ASSERT_TRUE(runUntil([&] { return !host.mapExists(); }));
    EXPECT_TRUE(host.controller->running);
    ASSERT_EQ(host.session->runs.size(), 2u);
    EXPECT_EQ(host.session->runs[1].configuration.initialWorldMap, nullptr);
}

// What a real page posts wrongly reaches the report path as a warning, once
// for each reason, the page's text escaped.
TEST(PageBridge, MalformedCommandsAreSaidOnTheReportPathOnceEach) {
    std::vector<std::string> said;
    ReportSink previous = setReportSink([&](Severity severity, std::string_view what) {
        if (severity == Severity::Warning) said.emplace_back(what);
    });
    {
        ControllerHost host(kPostHelper);
        ASSERT_TRUE(host.loaded());
        evaluate(host.web(), "post({type: 'strat'}), post({type: 'strat'}), post({type: 'anchor', p: [0, 0, 0]}),"
                             "post({type: '\\u001b[2J'}), post({type: 'anchor', id: 'x'.repeat(2900000), "
                             "p: [0, 0, 0], q: [0, 0, 0, 1]}), post({type: 'start'})");
        EXPECT_TRUE(runUntil([&] { return host.controller->running; }));
    }
    setReportSink(previous);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "page command ignored: unknown command type \"strat\"",
                        "page command ignored: anchor without an id",
                        "page command ignored: unknown command type \"\\u001b[2J\"",
                        "page command ignored: anchor id longer than 256 bytes: \"" + std::string(40, 'x') +
                            "\xE2\x80\xA6\" (2900000 bytes)",
                    }));
}

TEST(PageBridge, FrameTextsArriveAsObjectsInOrder) {
    ControllerHost host("<script>window.got = []; window.oryxNative = {frame(f) { got.push(f); }};</script>");
    ASSERT_TRUE(host.loaded());
    const std::string first = R"({"p":[0.5,1,-2],"q":[0,0,0.7071068,0.7071068],"s":1.25,"track":"normal",)"
                              R"("A":{"cup":{"p":[1,2,3],"q":[0,0,0,1]}},"D":{"w":2,"h":1,"d":[120,0]}})";
    std::string expected = "[" + first, recorded = first + "\n";
    host.controller->deliverFrame(first);
    for (int i = 0; i < 300; ++i) {
        std::string text = R"({"n":)" + std::to_string(i) + "}";
        host.controller->deliverFrame(text);
        expected += "," + text;
        recorded += text + "\n";
    }
    expected += "]";
    ASSERT_TRUE(runUntil([&] { return evaluate(host.web(), "got.length") == "301"; }));
    EXPECT_EQ(evaluate(host.web(), "got"), expected);
    EXPECT_EQ(host.recordedFrames(), recorded);
}

// Without oryxNative the call does nothing; without frame it throws in the
// page. Either way the host goes on, and frames flow once the page is ready.
TEST(PageBridge, PagesNotReadyForFramesRaiseNothingOnTheHost) {
    for (const char* setup : {"", "<script>window.oryxNative = {};</script>"}) {
        SCOPED_TRACE(setup);
        ControllerHost host(setup);
        ASSERT_TRUE(host.loaded());
        for (int i = 0; i < 20; ++i) host.controller->deliverFrame(R"({"n":)" + std::to_string(i) + "}");
        runFor(0.3);
        evaluate(host.web(), "window.oryxNative = {frame(f) { (window.got ||= []).push(f.n); }}");
        for (int i = 20; i < 23; ++i) host.controller->deliverFrame(R"({"n":)" + std::to_string(i) + "}");
        ASSERT_TRUE(runUntil([&] { return evaluate(host.web(), "window.got && got.length") == "3"; }));
        EXPECT_EQ(evaluate(host.web(), "got"), "[20,21,22]");
    }
}

// An iframe of another origin tries every way to the handler it can think
// of; none reaches the controller, while the page's own message does.
TEST(PageBridge, AnIframeOfAnotherOriginChangesNothing) {
    PageSite other;
    other.page("evil.html", R"(<script>
        const tries = [];
        const attempt = (name, f) => { try { f(); tries.push(name + ':sent'); } catch (e) { tries.push(name + ':' + e.name); } };
        const reset = {type: 'resetMap'};
        const event = () => new CustomEvent('kestrel-bridge-message', {detail: {name: 'oryx', body: reset}});
        attempt('own', () => window.webkit.messageHandlers.oryx.postMessage(reset));
        attempt('top', () => window.top.webkit.messageHandlers.oryx.postMessage(reset));
        attempt('topEvent', () => window.top.document.dispatchEvent(event()));
        attempt('ownEvent', () => document.dispatchEvent(event()));
        window.top.postMessage(tries.join(','), '*');
        </script>)");
    ControllerHost host(std::string(kPostHelper) +
                            "<script>addEventListener('message', (e) => { window.report = e.data; });</script>"
                            "<iframe src='" +
                            other.url("/evil.html") + "'></iframe>",
                        &other);
    ASSERT_TRUE(host.files->writeFileAtomically(host.mapPath(), {1}));
    ASSERT_TRUE(host.loaded());
    std::string report;
    ASSERT_TRUE(runUntil([&] { return (report = evaluate(host.web(), "window.report || ''")) != "\"\""; }));
    EXPECT_EQ(report, "\"own:TypeError,top:SecurityError,topEvent:SecurityError,ownEvent:sent\"");
    runFor(0.5);
    EXPECT_TRUE(host.mapExists());
    EXPECT_TRUE(host.session->runs.empty());

    evaluate(host.web(), "post({type: 'resetMap'})");
    EXPECT_TRUE(runUntil([&] { return !host.mapExists(); }));
}

TEST(PageBridge, APageNavigatedToAnotherOriginGetsNoFramesAndIsNotObeyed) {
    PageSite other;
    other.page("other.html", std::string(kPostHelper) +
                                 "<script>window.got = []; window.oryxNative = {frame(f) { got.push(f); }};</script>");
    ControllerHost host(
        std::string(kPostHelper) + "<script>window.got = []; window.oryxNative = {frame(f) { got.push(f); }};</script>",
        &other);
    ASSERT_TRUE(host.loaded());
    host.controller->deliverFrame("{}");
    ASSERT_TRUE(runUntil([&] { return evaluate(host.web(), "got.length") == "1"; }));

    evaluate(host.web(), "location.href = '" + other.url("/other.html") + "'");
    ASSERT_TRUE(host.loaded(2));
    ASSERT_EQ(evaluate(host.web(), "location.origin"), "\"" + other.origin() + "\"");
    for (int i = 0; i < 10; ++i) host.controller->deliverFrame("{}");
    evaluate(host.web(), "post({type: 'start'})");
    runFor(0.5);
    EXPECT_EQ(evaluate(host.web(), "got.length"), "0");
    EXPECT_FALSE(host.controller->running);
    EXPECT_EQ(host.recordedFrames(), "{}\n");  // only the frame evaluated in the page
}

// The web view holds its message handler, the controller that owns the view:
// the window's end breaks that cycle, so the controller and the session it
// runs (with its threads) end before the program does.
TEST(PageBridge, TheControllerEndsWithItsWindow) {
    ControllerHost host(kPostHelper);
    ASSERT_TRUE(host.loaded());
    std::weak_ptr<ARViewController> controller = host.controller;
    host.controller.reset();
    ASSERT_FALSE(controller.expired());  // the window holds it
    host.window.reset();
    EXPECT_TRUE(controller.expired());
}

}  // namespace
}  // namespace kestrel::test
