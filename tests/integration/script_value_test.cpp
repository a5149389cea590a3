// Message bodies from JavaScript values. Partner of
// platform/desktop/ScriptValue and the bridge in WebKitView: values of every
// kind posted by a page in the real web view, through the page's
// postMessage or past it (the page dispatching the bridge's event itself),
// arrive as bodies with their strings whole, or as null when past the
// bounds; and the conversion alone, on values built in a JavaScriptCore
// context of its own (getters, proxies and the like, which a web page
// cannot send), keeps to its count of steps. Main thread.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/ScriptValue.h"
#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

using namespace std::string_literals;

class RecordingHandler final : public ScriptMessageHandler {
public:
    void didReceiveScriptMessage(const ScriptMessage& message) override { messages.push_back(message); }
    std::vector<ScriptMessage> messages;
};

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// How a page's value reaches the bridge.
enum class Route {
    PostMessage,  // window.webkit.messageHandlers.oryx.postMessage(value)
    OwnEvent,     // the page dispatches the bridge's event with the value itself
};

struct Case {
    const char* name;
    Route route;
    const char* expression;
    std::function<void(const Value&)> check;
};

void isNull(const Value& v) { EXPECT_TRUE(v.isNull()); }

const std::vector<Case>& webCases() {
    static const std::vector<Case> table = {
        {"nested", Route::PostMessage, "({type: 'layout', eyes: [{x: 0.5, crop: [0, 0, 1, 1]}], deep: {a: {b: 'c'}}})",
         [](const Value& v) {
             ASSERT_TRUE(v.isDictionary());
             EXPECT_EQ(v.find("type")->asString(), "layout");
             EXPECT_EQ(v.find("eyes")->items()[0].find("crop")->items().size(), 4u);
             EXPECT_EQ(v.find("deep")->find("a")->find("b")->asString(), "c");
         }},
        {"scalars", Route::PostMessage, "[1, -2.5, true, false, null, undefined, 'two']",
         [](const Value& v) {
             ASSERT_EQ(v.items().size(), 7u);
             EXPECT_EQ(v.items()[1].asNumber(), -2.5);
             EXPECT_EQ(v.items()[2].asNumber(), 1);
             EXPECT_TRUE(v.items()[3].isNumber());
             EXPECT_EQ(v.items()[3].asNumber(), 0);
             EXPECT_TRUE(v.items()[4].isNull());
             EXPECT_TRUE(v.items()[5].isNull());
             EXPECT_EQ(v.items()[6].asString(), "two");
         }},
        {"numbers", Route::PostMessage, "[1e308, 5e-324, -0, NaN, Infinity]",
         [](const Value& v) {
             EXPECT_EQ(v.items()[0].asNumber(), 1e308);
             EXPECT_EQ(v.items()[1].asNumber(), 5e-324);
             EXPECT_TRUE(std::isnan(v.items()[3].asNumber()));
             EXPECT_TRUE(std::isinf(v.items()[4].asNumber()));
         }},
        {"bare string", Route::PostMessage, "'start'", [](const Value& v) { EXPECT_EQ(v.asString(), "start"); }},
        {"undefined", Route::PostMessage, "undefined", isNull},
        {"non-ASCII", Route::PostMessage, "'h\\u00e9llo \\u2713 \\ud83d\\ude00'",
         [](const Value& v) { EXPECT_EQ(v.asString(), "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"); }},
        {"functions and symbols", Route::PostMessage, "({f() {}, s: Symbol('s'), ok: 1})",
         [](const Value& v) {
             EXPECT_TRUE(v.find("f")->isNull());
             EXPECT_TRUE(v.find("s")->isNull());
             EXPECT_EQ(v.find("ok")->asNumber(), 1);
         }},
        {"long string", Route::PostMessage, "'x'.repeat(1 << 20)",
         [](const Value& v) { EXPECT_EQ(v.asString().size(), 1u << 20); }},

        // Strings are whole: a NUL does not end them, a lone surrogate is
        // U+FFFD, by either route, in values and in keys.
        {"NUL in a type", Route::PostMessage, "({type: 'resetMap\\u0000x'})",
         [](const Value& v) { EXPECT_EQ(v.find("type")->asString(), "resetMap\0x"s); }},
        {"NUL in a type, own event", Route::OwnEvent, "({type: 'resetMap\\u0000x'})",
         [](const Value& v) { EXPECT_EQ(v.find("type")->asString(), "resetMap\0x"s); }},
        {"NUL inside an id", Route::PostMessage,
         "({type: 'anchor', id: 'cup\\u0000plate', p: [1, 2, 3], q: [0, 0, 0, 1]})",
         [](const Value& v) { EXPECT_EQ(v.find("id")->asString(), "cup\0plate"s); }},
        {"lone surrogates", Route::PostMessage, "['a\\ud800b', '\\udfff']",
         [](const Value& v) {
             EXPECT_EQ(v.items()[0].asString(), "a" + kReplacement + "b");
             EXPECT_EQ(v.items()[1].asString(), kReplacement);
         }},
        {"lone surrogate in a type, own event", Route::OwnEvent, "({type: 'resetMap\\ud800x'})",
         [](const Value& v) { EXPECT_EQ(v.find("type")->asString(), "resetMap" + kReplacement + "x"); }},
        {"lone surrogates, own event", Route::OwnEvent, "['\\udc00', 'a\\ud83d', '\\ud83d\\ude00']",
         [](const Value& v) {
             EXPECT_EQ(v.items()[0].asString(), kReplacement);
             EXPECT_EQ(v.items()[1].asString(), "a" + kReplacement);
             EXPECT_EQ(v.items()[2].asString(), "\xF0\x9F\x98\x80");
         }},
        {"NUL and lone surrogate in keys, own event", Route::OwnEvent,
         "({'type\\u0000': 'resetMap', 'type\\ud800': 'stop'})",
         [](const Value& v) {
             ASSERT_EQ(v.members().size(), 2u);
             EXPECT_EQ(v.find("type"), nullptr);
             EXPECT_EQ(v.members()[0].key, "type\0"s);
             EXPECT_EQ(v.members()[1].key, "type" + kReplacement);
         }},

        // Past the bounds the whole body is null (a malformed command), by
        // either route, and soon.
        {"array of length 2**32 - 1", Route::PostMessage,
         "(() => { const a = []; a.length = 2 ** 32 - 1; return {type: 'layout', eyes: a}; })()", isNull},
        // (Past the page's wrapper a length of 2**32 - 1 keeps the page's own
        // process busy copying the event: see the conversion's table below.)
        {"sparse array of length 1e7, own event", Route::OwnEvent,
         "(() => { const a = []; a.length = 1e7; a[5] = {x: 1}; return {type: 'layout', eyes: a}; })()", isNull},
        {"a million undefined, own event", Route::OwnEvent, "({type: 'layout', eyes: new Array(1e6).fill(undefined)})",
         isNull},
        {"long string past the bound", Route::PostMessage, "({type: 'x'.repeat(8 << 20)})", isNull},
        {"cycle", Route::PostMessage, "(() => { const o = {type: 'start'}; o.self = o; return o; })()", isNull},
        {"deep nesting", Route::OwnEvent, "(() => { let o = 1; for (let i = 0; i < 5000; i++) o = [o]; return o; })()",
         isNull},
        {"shared explosion", Route::PostMessage,
         "(() => { let o = {}; for (let i = 0; i < 60; i++) o = {a: o, b: o}; return o; })()", isNull},
    };
    return table;
}

std::string sendScript(const Case& c) {
    if (c.route == Route::PostMessage)
        return std::string("window.webkit.messageHandlers.oryx.postMessage(") + c.expression + ")";
    return std::string("document.dispatchEvent(new CustomEvent('kestrel-bridge-message', "
                       "{detail: {name: 'oryx', body: ") +
           c.expression + "}}))";
}

// A page of a site served here in a bare web view whose "oryx" messages a
// recording handler takes.
struct BridgePage {
    BridgePage() {
        site.page("index.html", "<p>bridge</p>");
        configuration.addScriptMessageHandler(handler, "oryx");
        view = std::dynamic_pointer_cast<WebKitView>(factory.makeWebView({0, 0, 400, 300}, configuration));
        loads = std::make_unique<LoadWatcher>(view->webKitWebView());
        view->loadRequest({site.url("/index.html?ar")});
    }
    ~BridgePage() {
        loads.reset();
        view->releaseHandlers();
    }
    bool loaded() { return loads->waitForLoads(1); }

    PageSite site;
    WebKitViewFactory factory{{{PageServer::kAddress, site.server.certificate().certificatePem}}};
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    WebViewConfiguration configuration;
    std::shared_ptr<WebKitView> view;
    std::unique_ptr<LoadWatcher> loads;
};

TEST(ScriptValues, EveryKindOfValueArrivesAsABody) {
    BridgePage page;
    ASSERT_TRUE(page.loaded());
    PageSite& site = page.site;
    auto& handler = page.handler;
    auto& view = page.view;

    for (const Case& c : webCases()) {
        SCOPED_TRACE(c.name);
        size_t before = handler->messages.size();
        evaluate(view->webKitWebView(), sendScript(c));
        ASSERT_TRUE(runUntil([&] { return handler->messages.size() == before + 1; }));
        const ScriptMessage& message = handler->messages.back();
        EXPECT_EQ(message.name, "oryx");
        EXPECT_TRUE(message.frameInfo.isMainFrame);
        EXPECT_EQ(message.frameInfo.securityOrigin, site.origin());
        c.check(message.body);
    }
}

// A page that posts faster than the host handles fills the relay's queue,
// not the host's: what is past the few on their way and the waiting ones is
// let go, the rest arrives in order.
TEST(ScriptValues, AFloodWaitsInTheBridgeNotInTheHost) {
    BridgePage page;
    ASSERT_TRUE(page.loaded());
    auto& handler = page.handler;
    auto& view = page.view;

    const size_t passed = WebKitView::kMessagesInFlight + WebKitView::kMessagesWaiting;
    evaluate(
        view->webKitWebView(),
        "(() => { for (let n = 0; n < 2000; n++) window.webkit.messageHandlers.oryx.postMessage({type: 'x', n}); })()");
    ASSERT_TRUE(runUntil([&] { return handler->messages.size() >= passed; }));
    runFor(0.5);
    ASSERT_EQ(handler->messages.size(), passed);
    for (size_t i = 0; i < passed; ++i) ASSERT_EQ(handler->messages[i].body.find("n")->asNumber(), double(i));

    // Once the host has caught up, the page is heard again.
    evaluate(view->webKitWebView(), "window.webkit.messageHandlers.oryx.postMessage({type: 'y'})");
    ASSERT_TRUE(runUntil([&] { return handler->messages.size() == passed + 1; }));
    EXPECT_EQ(handler->messages.back().body.find("type")->asString(), "y");
}

// >>the conversion alone

// A JavaScriptCore context of the test's own, and values evaluated in it.
class Context {
public:
    Context() : context_(jsc_context_new()) {}
    ~Context() { g_object_unref(context_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    ScriptValueConversion convert(const std::string& script, std::size_t maxSteps = kMaxScriptValueSteps) {
        JSCValue* value = jsc_context_evaluate(context_, script.c_str(), -1);
        EXPECT_EQ(jsc_context_get_exception(context_), nullptr) << script;
        ScriptValueConversion result = convertScriptValue(value, maxSteps);
        g_object_unref(value);
        return result;
    }

private:
    JSCContext* context_;
};

struct Bounded {
    const char* name;
    const char* expression;
    bool cutOff;
    std::size_t mostSteps;  // what it may cost at most
};

TEST(ScriptValues, ConversionKeepsToItsSteps) {
    constexpr std::size_t kAll = kMaxScriptValueSteps;
    const Bounded table[] = {
        // Lengths and counts past the budget are cut off before their work.
        {"array of length 2**32 - 1",
         "(() => { const a = []; a.length = 2 ** 32 - 1; return {type: 'layout', eyes: a}; })()", true, 40},
        {"a million undefined", "({type: 'layout', eyes: new Array(1e6).fill(undefined)})", true, 40},
        {"object of a million indices", "(() => { const o = {}; for (let i = 0; i < 1e6; i++) o[i] = 0; return o; })()",
         true, 20},
        {"string of 2**29 units",
         "(() => { let s = 'x'.repeat(1 << 20); for (let i = 0; i < 9; i++) s += s; return s; })()", true, 10},
        {"key of 2**22 units", "({['k'.repeat(1 << 22)]: 1})", true, 20},
        // Whatever else spends at most the budget.
        {"many undefined", "new Array(kAll).fill(undefined)", true, kAll},
        {"many nulls, within", "new Array(kAll / 2 - 1).fill(null)", false, kAll},
        {"many short strings", "Array.from({length: kAll}, (_, i) => 's' + i)", true, kAll},
        {"many empty objects", "Array.from({length: kAll}, () => ({}))", true, kAll},
        {"shared explosion", "(() => { let o = {}; for (let i = 0; i < 60; i++) o = {a: o, b: o}; return o; })()", true,
         kAll},
        {"cycle", "(() => { const o = {type: 'start'}; o.self = o; return o; })()", true, kAll},
        {"deep arrays", "(() => { let o = 1; for (let i = 0; i < 1e5; i++) o = [o]; return o; })()", true, kAll},
        {"64 levels", "(() => { let o = 1; for (let i = 0; i < 64; i++) o = [o]; return o; })()", false, kAll},
        {"65 levels", "(() => { let o = 1; for (let i = 0; i < 65; i++) o = [o]; return o; })()", true, kAll},
        // Reading that throws cuts the body off.
        {"getter that throws", "({type: 'start', get x() { throw new Error('no'); }})", true, 20},
        {"item getter that throws",
         "(() => { const a = [1, 2]; Object.defineProperty(a, 1, {get() { throw 1; }}); return a; })()", true, 20},
        {"proxy whose traps throw", "new Proxy({}, {ownKeys() { throw 1; }})", true, 20},
        {"revoked proxy", "(() => { const p = Proxy.revocable({}, {}); p.revoke(); return p.proxy; })()", true, 20},
        // Objects of other kinds are null, without their indices listed.
        {"typed array", "new Uint8Array(1e8)", false, 20},
        {"string object", "new String('x'.repeat(1e7))", false, 20},
    };
    Context context;
    for (const Bounded& b : table) {
        SCOPED_TRACE(b.name);
        std::string script = "(() => { const kAll = " + std::to_string(kAll) + "; return " + b.expression + "; })()";
        ScriptValueConversion result = context.convert(script);
        EXPECT_EQ(result.cutOff, b.cutOff);
        EXPECT_LE(result.steps, b.mostSteps);
        if (result.cutOff) {
            EXPECT_TRUE(result.value.isNull());
        }
    }
}

// The budget is what a body may cost: one that fits converts whole, the same
// body with a step less is cut off.
TEST(ScriptValues, ABodyFitsItsStepsExactly) {
    Context context;
    const char* body = "({type: 'anchor', id: 'a\\u0000b', p: [1, 2, 3], q: [0, 0, 0, 1], x: {y: [null, true, 'z']}})";
    ScriptValueConversion whole = context.convert(body);
    ASSERT_FALSE(whole.cutOff);
    EXPECT_EQ(whole.value.find("id")->asString(), "a\0b"s);
    EXPECT_EQ(context.convert(body, whole.steps).value.find("id")->asString(), "a\0b"s);
    ScriptValueConversion short_ = context.convert(body, whole.steps - 1);
    EXPECT_TRUE(short_.cutOff);
    EXPECT_TRUE(short_.value.isNull());
}

}  // namespace
}  // namespace kestrel::test
