// The page author's loop in real WebKit, in a real window: the page's
// console lines and uncaught errors reach the report path in order with
// their level and source (those of its first script included), bounded in
// length and rate; F5 and Ctrl+R reload the page while the host's session
// and anchors go on, and F12 and Ctrl+Shift+I open its Web Inspector
// before GTK's own bindings see them; a web process that ends is reported,
// reloaded a bounded number of times a minute and counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/ARViewController.h"
#include "platform/desktop/DesktopPlatform.h"
#include "program/RunFigures.h"
#include "platform/desktop/GtkShell.h"
#include "platform/desktop/Report.h"
#include "tests/integration/WebTestSupport.h"
#include "tests/support/ScriptedSession.h"

namespace kestrel::test {
namespace {

// The reports made while it lives, as "kestrel: " lines would show them.
class ReportCatcher {
public:
    ReportCatcher() {
        previous_ = setReportSink([this](Severity, std::string_view what) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(what);
        });
    }
    ~ReportCatcher() { setReportSink(std::move(previous_)); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that start with the prefix, in order.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const auto& line : lines())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    ReportSink previous_;
};

// A controller in a real window over a scripted session, its page the
// site's index.html, its figures kept.
class PageHost {
public:
    explicit PageHost(const std::string& indexHtml) {
        site.page("index.html", indexHtml);
        DesktopPlatformOptions options;
        options.page = PageSource::servedBy(site.server);
        options.documentsDirectory = documents.path();
        keepRunFigures(options, figures);
        options.makeSession = [s = session](const std::shared_ptr<MainQueue>&) { return s; };
        options.application = application = std::make_shared<GtkShellApplication>(nullptr, ShellOptions{});
        options.gpu = false;
        Platform platform = makeDesktopPlatform(std::move(options));
        controller = ARViewController::make(platform);
        window = application->makeWindow({0, 0, 800, 600});
        window->setRootViewController(controller);
        window->makeKeyAndVisible();
        loads = std::make_unique<LoadWatcher>(web());
    }
    ~PageHost() {
        loads.reset();
        if (controller) webKitView().releaseHandlers();
    }

    WebKitView& webKitView() const { return dynamic_cast<WebKitView&>(*controller->webView); }
    WebKitWebView* web() const { return webKitView().webKitWebView(); }
    bool loaded(int count = 1) { return loads->waitForLoads(count) || loads->finished >= count; }

    // Presses the key in the window as GTK hands it to the window's key
    // controller; whether a view took it.
    bool press(guint keyval, GdkModifierType modifiers = GdkModifierType(0)) {
        GtkWidget* gtkWindow = GTK_WIDGET(dynamic_cast<GtkShellWindow&>(*window).gtkWindow());
        GListModel* controllers = gtk_widget_observe_controllers(gtkWindow);
        GtkEventController* keys = nullptr;
        for (guint i = 0; i < g_list_model_get_n_items(controllers) && !keys; ++i) {
            auto* controller = GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers, i));
            if (g_strcmp0(gtk_event_controller_get_name(controller), GtkShellWindow::kWindowKeysController) == 0)
                keys = controller;
            g_object_unref(controller);
        }
        g_object_unref(controllers);
        EXPECT_NE(keys, nullptr);
        if (!keys) return false;
        EXPECT_EQ(gtk_event_controller_get_propagation_phase(keys), GTK_PHASE_CAPTURE);
        gboolean taken = FALSE;
        g_signal_emit_by_name(keys, "key-pressed", keyval, 0u, modifiers, &taken);
        return taken;
    }

    ReportCatcher reports;  // first: it sees everything the view says
    PageSite site;
    TempDir documents;
    std::shared_ptr<RunFigures> figures = std::make_shared<RunFigures>();
    std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
    std::shared_ptr<GtkShellApplication> application;
    std::shared_ptr<ARViewController> controller;
    std::shared_ptr<Window> window;
    std::unique_ptr<LoadWatcher> loads;
};

// A source "https://127.0.0.1:PORT/FILE:LINE:COLUMN" with the site's origin
// taken out, so that lines compare whole.
std::vector<std::string> withoutOrigin(std::vector<std::string> lines, const std::string& origin) {
    for (auto& line : lines)
        for (size_t at; (at = line.find(origin)) != std::string::npos;) line.replace(at, origin.size(), "ORIGIN");
    return lines;
}

TEST(PageConsole, EveryLevelAndUncaughtErrorArrivesInOrderWithItsSource) {
    // The first line comes from the first script of the page, before its
    // body is parsed; a later script is a file of its own.
    PageHost host(R"(<!doctype html><html><head><script>console.log('first', 1, {a: [1, 'two']});</script>
<script src="app.js"></script></head><body><script>
console.info('%s is %d%% done', 'upload', 42.7);
console.warn('careful', new RangeError('too far'));
console.error('bad\nthing\x1b[31m');
console.debug(document.body, null, undefined);
Promise.reject(new TypeError('no answer'));
window.webkit.messageHandlers.oryx.postMessage({type: 'strat'});
notDefinedAnywhere();
</script></body></html>)");
    host.site.page("app.js", "function greet() {\n  console.log('from app.js');\n}\ngreet();\n"
                             "console.log('%d', Symbol('n'), new Proxy({}, {ownKeys() { throw 1; }}));\n");
    ASSERT_TRUE(host.loaded());
    // The page's lines; the malformed command has a report of its own.
    auto pageLines = [&] {
        std::vector<std::string> lines;
        for (auto& line : host.reports.starting("page "))
            if (!line.starts_with("page command ignored: ")) lines.push_back(std::move(line));
        return lines;
    };
    ASSERT_TRUE(runUntil([&] { return pageLines().size() >= 9; }));
    runFor(0.3);
    const std::vector<std::string> expected = {
        "page log: first 1 {a: [1, \"two\"]} (ORIGIN/index.html:1:47)",
        "page log: from app.js (ORIGIN/app.js:2:14)",
        "page log: Symbol(n) [object] (ORIGIN/app.js:5:12)",
        "page info: upload is 42% done (ORIGIN/index.html:3:13)",
        "page warn: careful RangeError: too far (ORIGIN/index.html:4:13)",
        "page error: bad\\nthing\\x1b[31m (ORIGIN/index.html:5:14)",
        "page debug: [object HTMLBodyElement] null undefined (ORIGIN/index.html:6:14)",
        "page error: uncaught ReferenceError: Can't find variable: notDefinedAnywhere (ORIGIN/index.html:9:19)",
        "page error: unhandled rejection: TypeError: no answer (ORIGIN/index.html:7:29)",
    };
    EXPECT_EQ(withoutOrigin(pageLines(), host.site.origin()), expected);
    EXPECT_EQ(host.reports.starting("page command ignored: "),
              std::vector<std::string>{"page command ignored: unknown command type \"strat\""});

    const PageConsoleCounts counts = host.figures->figures().console;
    using Kind = PageConsoleLine::Kind;
    EXPECT_EQ(counts.of(Kind::Log), 3u);
    EXPECT_EQ(counts.of(Kind::Error), 1u);
    EXPECT_EQ(counts.uncaughtErrors(), 2u);
    EXPECT_EQ(counts.leftOut, 0u);
    EXPECT_EQ(pageConsoleSummary(counts),
              "3 log, 1 info, 1 warn, 1 error, 1 debug, 1 uncaught exception, 1 unhandled rejection");
}

// A page loaded as index.html?ar that logs and then throws: both lines
// spell its document the same.
TEST(PageConsole, ALineAndAnUncaughtErrorSpellTheirDocumentAlike) {
    PageHost host("<script>\nconsole.log('then it throws');\nthrow new Error('thrown');\n</script>");
    ASSERT_TRUE(host.loaded());
    ASSERT_TRUE(runUntil([&] { return host.figures->figures().console.uncaughtErrors() == 1; }));
    runFor(0.3);
    const std::vector<std::string> expected = {"page log: then it throws (ORIGIN/index.html:2:12)",
                                               "page error: uncaught Error: thrown (ORIGIN/index.html:3:26)"};
    EXPECT_EQ(withoutOrigin(host.reports.starting("page "), host.site.origin()), expected);
}

// The console's other methods, one call a line: each line that should
// come says its level, its text and its place; an assert that holds says
// nothing.
TEST(PageConsole, TableDirTraceAndFailedAssertArrive) {
    struct Case {
        const char* call;
        const char* line;  // without its column; empty: nothing comes
    };
    const std::vector<Case> cases = {
        {"console.table([{a: 1}, {a: 2}], ['a']);", "page log: [{a: 1}, {a: 2}] (ORIGIN/index.html:2"},
        {"console.dir({b: {c: 'd'}}, {depth: 0});", "page log: {b: {c: \"d\"}} (ORIGIN/index.html:3"},
        {"(function outer() { (function inner() { console.trace('deep', 1); })(); })();",
         "page log: deep 1 (trace: inner < outer < global code) (ORIGIN/index.html:4"},
        {"console.trace();", "page log: (trace: global code) (ORIGIN/index.html:5"},
        {"console.assert(1 + 1 === 2, 'arithmetic holds');", ""},
        {"console.assert(false, 'expected %d items', 3);",
         "page error: Assertion failed: expected 3 items (ORIGIN/index.html:7"},
        {"console.assert(0);", "page error: Assertion failed (ORIGIN/index.html:8"},
        {"console.log('last');", "page log: last (ORIGIN/index.html:9"},
    };
    std::string page = "<script>\n";
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        page += std::string(c.call) + "\n";
        if (*c.line) expected.emplace_back(c.line);
    }
    PageHost host(page + "</script>");
    ASSERT_TRUE(host.loaded());
    ASSERT_TRUE(runUntil([&] { return host.reports.starting("page ").size() >= expected.size(); }));
    runFor(0.3);
    std::vector<std::string> lines = withoutOrigin(host.reports.starting("page "), host.site.origin());
    for (auto& line : lines) line = line.substr(0, line.rfind(':'));
    EXPECT_EQ(lines, expected);
}

// A page that logs in a loop and writes a huge line: what reaches the host
// is bounded, the rest is counted as left out, the error after the flood
// still arrives, and the host goes on.
TEST(PageConsole, APageThatLogsInALoopIsBoundedAndCounted) {
    PageHost host(R"(<script>
console.log('x'.repeat(100000));
for (let i = 0; i < 20000; i++) console.log('line ' + i);
setTimeout(() => { throw new Error('after the flood'); });
window.oryxNative = {frame(f) { window.gotFrame = true; }};
</script>)");
    ASSERT_TRUE(host.loaded());
    using Kind = PageConsoleLine::Kind;
    const auto all = [&] {
        const auto counts = host.figures->figures().console;
        return counts.of(Kind::Log) + counts.leftOut == 20001 && counts.uncaughtErrors() == 1;
    };
    ASSERT_TRUE(runUntil(all, 10));
    const auto lines = host.reports.starting("page log: ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" (")), "page log: " + std::string(kPageLineUnits, 'x') + "…");
    const RunFigures::Figures figures = host.figures->figures();
    // The burst, and what trickled in at the sustained rate meanwhile.
    EXPECT_GE(figures.console.of(Kind::Log), size_t(kPageLinesBurst));
    EXPECT_LT(figures.console.of(Kind::Log), size_t(kPageLinesBurst + 5 * kPageLinesPerSecond));
    EXPECT_EQ(host.reports.starting("page error: uncaught Error: after the flood").size(), 1u);
    // The count left out is said, at most once a second.
    size_t said = 0;
    const auto leftOut = host.reports.starting("page: ");
    for (const auto& line : leftOut) said += std::stoul(line.substr(6));
    EXPECT_EQ(said, figures.console.leftOut);
    EXPECT_LE(leftOut.size(), 3u);
    // The host is not stalled: a frame still reaches the page at once.
    host.controller->deliverFrame("{}");
    EXPECT_TRUE(runUntil([&] { return evaluate(host.web(), "window.gotFrame === true") == "true"; }, 5));
}

// A reload is the page's own: the host's session runs on with its anchors
// and is not run again; the new document gets frames as soon as it defines
// oryxNative, without sending start.
TEST(PageReload, F5AndCtrlRReloadThePageAndTheSessionGoesOn) {
    PageHost host(R"(<script>
window.got = [];
window.oryxNative = {frame(f) { got.push(f); }};
window.loadedAt = performance.timeOrigin;
if (!sessionStorage.started) {
  sessionStorage.started = 1;
  window.webkit.messageHandlers.oryx.postMessage({type: 'start'});
  window.webkit.messageHandlers.oryx.postMessage({type: 'anchor', id: 'cup', p: [1, 2, 3], q: [0, 0, 0, 1]});
}
</script>)");
    ASSERT_TRUE(host.loaded());
    ASSERT_TRUE(runUntil([&] { return host.session->added.size() == 1; }));
    ASSERT_EQ(host.session->runs.size(), 1u);

    struct Key {
        guint keyval;
        GdkModifierType modifiers;
    };
    int loads = 1;
    for (Key key : {Key{GDK_KEY_F5, GdkModifierType(0)}, Key{GDK_KEY_r, GDK_CONTROL_MASK}}) {
        SCOPED_TRACE(key.keyval);
        const std::string before = evaluate(host.web(), "loadedAt");
        EXPECT_TRUE(host.press(key.keyval, key.modifiers));
        ASSERT_TRUE(host.loaded(++loads));
        EXPECT_NE(evaluate(host.web(), "loadedAt"), before);
        host.session->pushFrame();
        ASSERT_TRUE(runUntil([&] { return evaluate(host.web(), "got.length") == "1"; }));
        EXPECT_EQ(evaluate(host.web(), "got[0].A.map((a) => a[0])"), "[\"cup\"]");
        EXPECT_TRUE(host.controller->running);
        EXPECT_EQ(host.session->runs.size(), 1u);
    }
    EXPECT_EQ(host.figures->figures().reloads, 2u);
    EXPECT_EQ(host.reports.starting("page reloaded: ").size(), 2u);
    // Other keys are the page's.
    EXPECT_FALSE(host.press(GDK_KEY_r));
    EXPECT_FALSE(host.press(GDK_KEY_F5, GDK_SHIFT_MASK));
}

TEST(PageInspector, F12AndCtrlShiftIOpenThePagesInspector) {
    PageHost host("<p>inspect me</p>");
    ASSERT_TRUE(host.loaded());
    WebKitSettings* settings = webkit_web_view_get_settings(host.web());
    EXPECT_TRUE(webkit_settings_get_enable_developer_extras(settings));  // Inspect Element in the menu

    struct Key {
        guint keyval;
        GdkModifierType modifiers;
    };
    for (Key key :
         {Key{GDK_KEY_F12, GdkModifierType(0)}, Key{GDK_KEY_I, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)}}) {
        SCOPED_TRACE(key.keyval);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(host.web());
        int asked = 0;
        // Asked to show itself, attached or in a window of its own; kept from
        // doing either here, where nobody looks.
        auto held = +[](WebKitWebInspector*, gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return TRUE;
        };
        const gulong attach = g_signal_connect(inspector, "attach", G_CALLBACK(held), &asked);
        const gulong open = g_signal_connect(inspector, "open-window", G_CALLBACK(held), &asked);
        // Taken in the capture phase: the window's own Ctrl+Shift+I (GTK's
        // debugger) never sees it.
        EXPECT_TRUE(host.press(key.keyval, key.modifiers));
        EXPECT_TRUE(runUntil([&] { return asked > 0; }, 20));
        g_signal_handler_disconnect(inspector, attach);
        g_signal_handler_disconnect(inspector, open);
        webkit_web_inspector_close(inspector);
        runFor(0.2);
    }
}

// Ended by the host here (a kill from outside is the program test's);
// reloaded three times in a minute, not a fourth, and frames flow again.
TEST(WebProcess, AnEndedWebProcessIsReportedReloadedAndCounted) {
    PageHost host("<script>window.got = 0; window.oryxNative = {frame(f) { got++; }};</script>");
    ASSERT_TRUE(host.loaded());
    const std::string origin = host.site.origin();
    int loads = 1;
    for (int end = 1; end <= WebKitView::kWebProcessReloads; ++end) {
        SCOPED_TRACE(end);
        webkit_web_view_terminate_web_process(host.web());
        ASSERT_TRUE(host.loaded(++loads));
        ASSERT_TRUE(runUntil([&] { return host.controller->webView->currentOrigin() == origin; }));
        host.controller->deliverFrame("{}");
        EXPECT_TRUE(runUntil([&] { return evaluate(host.web(), "got") == "1"; }));
    }
    webkit_web_view_terminate_web_process(host.web());
    runFor(1.0);
    EXPECT_EQ(host.loads->finished, loads);
    EXPECT_EQ(host.controller->webView->currentOrigin(), "");

    const auto ended = host.reports.starting("the page's web process ended (ended by the host); ");
    ASSERT_EQ(ended.size(), size_t(WebKitView::kWebProcessReloads + 1));
    EXPECT_EQ(ended.front(), "the page's web process ended (ended by the host); reloading the page");
    EXPECT_EQ(ended.back(), "the page's web process ended (ended by the host); not reloaded: it ended 3 times in "
                            "the last minute; the page gets no more frames");
    const RunFigures::Figures figures = host.figures->figures();
    EXPECT_EQ(figures.webProcessEnds, size_t(WebKitView::kWebProcessReloads + 1));
    EXPECT_EQ(figures.webProcessReloads, size_t(WebKitView::kWebProcessReloads));
}

TEST(Report, PrintableEscapesWhatCouldBreakTheLineOrDriveTheTerminal) {
    const struct {
        std::string text, expected;
    } cases[] = {
        {"plain ü € 🦅 text", "plain ü € 🦅 text"},
        {"two\nlines\r\tand\\", "two\\nlines\\r\\tand\\\\"},
        {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"c1 \xc2\x9b"
         "31m \xc2\xa0",
         "c1 \\x9b31m \xc2\xa0"},  // CSI as one code; no-break space kept
        {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
        // Direction embeddings, overrides and isolates reorder what follows;
        // the marks and other punctuation beside them are kept.
        {"gpj.\xe2\x80\xae"
         "exe \xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\x8f\xe2\x80\xaf\xe2\x81\xa5",
         "gpj.\\u202eexe \\u202a\\u2066\\u2069 \xe2\x80\x8f\xe2\x80\xaf\xe2\x81\xa5"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.expected) << c.text;
}

// Whatever a report is made of, it leaves as one line that cannot drive the
// terminal: a name that reached it raw is escaped there, and text made
// printable before is not escaped twice.
TEST(Report, ALineWithARawNameLeavesEscapedAndOnce) {
    std::vector<std::string> lines;
    ReportSink previous = setReportSink([&](Severity, std::string_view what) { lines.emplace_back(what); });
    report(Severity::Warning, "cannot read /tmp/a\\x\x1b]0;t\x07\nkestrel: forged\xe2\x80\xae.txt");
    report(Severity::Warning, "already " + printable("a\\b\nc"));
    setReportSink(previous);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "cannot read /tmp/a\\x\\x1b]0;t\\x07\\nkestrel: forged\\u202e.txt");
    EXPECT_EQ(lines[1], "already a\\\\b\\nc");
}

}  // namespace
}  // namespace kestrel::test
