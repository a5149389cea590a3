// JavaScript values of every kind posted by a page in the real web view
// arrive as message bodies without harm, with the sender's frame and origin.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

class RecordingHandler final : public ScriptMessageHandler {
public:
    void didReceiveScriptMessage(const ScriptMessage& message) override { messages.push_back(message); }
    std::vector<ScriptMessage> messages;
};

// Depth of the chain of first members/items below value.
int depthOf(const Value& value) {
    if (value.isDictionary() && !value.members().empty()) return 1 + depthOf(value.members().front().value);
    if (value.isArray() && !value.items().empty()) return 1 + depthOf(value.items().front());
    return 0;
}

struct Case {
    const char* name;
    const char* expression;
    std::function<void(const Value&)> check;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"nested", "({type: 'layout', eyes: [{x: 0.5, crop: [0, 0, 1, 1]}], deep: {a: {b: 'c'}}})",
         [](const Value& v) {
             ASSERT_TRUE(v.isDictionary());
             EXPECT_EQ(v.find("type")->asString(), "layout");
             EXPECT_EQ(v.find("eyes")->items()[0].find("crop")->items().size(), 4u);
             EXPECT_EQ(v.find("deep")->find("a")->find("b")->asString(), "c");
         }},
        {"scalars", "[1, -2.5, true, false, null, undefined, 'two']",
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
        {"numbers", "[1e308, 5e-324, -0, NaN, Infinity]",
         [](const Value& v) {
             EXPECT_EQ(v.items()[0].asNumber(), 1e308);
             EXPECT_EQ(v.items()[1].asNumber(), 5e-324);
             EXPECT_TRUE(std::isnan(v.items()[3].asNumber()));
             EXPECT_TRUE(std::isinf(v.items()[4].asNumber()));
         }},
        {"bare string", "'start'", [](const Value& v) { EXPECT_EQ(v.asString(), "start"); }},
        {"undefined", "undefined", [](const Value& v) { EXPECT_TRUE(v.isNull()); }},
        {"non-ASCII", "'h\\u00e9llo \\u2713 \\ud83d\\ude00'",
         [](const Value& v) { EXPECT_EQ(v.asString(), "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"); }},
        {"lone surrogates", "['a\\ud800b', '\\udfff']",
         [](const Value& v) {
             EXPECT_EQ(v.items()[0].asString(), "a\xEF\xBF\xBD" "b");
             EXPECT_EQ(v.items()[1].asString(), "\xEF\xBF\xBD");
         }},
        {"long string", "'x'.repeat(8 * 1024 * 1024)",
         [](const Value& v) { EXPECT_EQ(v.asString().size(), 8u * 1024 * 1024); }},
        {"functions and symbols", "({f() {}, s: Symbol('s'), ok: 1})",
         [](const Value& v) {
             EXPECT_TRUE(v.find("f")->isNull());
             EXPECT_TRUE(v.find("s")->isNull());
             EXPECT_EQ(v.find("ok")->asNumber(), 1);
         }},
        {"cycle", "(() => { const o = {type: 'start'}; o.self = o; return o; })()",
         [](const Value& v) { EXPECT_EQ(v.find("type")->asString(), "start"); }},
        {"deep nesting", "(() => { let o = 1; for (let i = 0; i < 5000; i++) o = [o]; return o; })()",
         [](const Value& v) { EXPECT_LE(depthOf(v), 65); }},
        {"shared explosion", "(() => { let o = {}; for (let i = 0; i < 60; i++) o = {a: o, b: o}; return o; })()",
         [](const Value& v) { EXPECT_TRUE(v.isDictionary()); }},
    };
    return table;
}

TEST(ScriptValues, EveryKindOfValueArrivesAsABody) {
    PageSite site;
    site.page("index.html", "<p>values</p>");
    WebKitViewFactory factory({{PageServer::kAddress, site.server.certificate().certificatePem}});
    auto handler = std::make_shared<RecordingHandler>();
    WebViewConfiguration configuration;
    configuration.addScriptMessageHandler(handler, "oryx");
    auto view = std::dynamic_pointer_cast<WebKitView>(factory.makeWebView({0, 0, 400, 300}, configuration));
    LoadWatcher loads(view->webKitWebView());
    view->loadRequest({site.url("/index.html?ar")});
    ASSERT_TRUE(loads.waitForLoads(1));

    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        size_t before = handler->messages.size();
        evaluate(view->webKitWebView(), std::string("window.webkit.messageHandlers.oryx.postMessage(") +
                                            c.expression + ")");
        ASSERT_TRUE(runUntil([&] { return handler->messages.size() == before + 1; }));
        const ScriptMessage& message = handler->messages.back();
        EXPECT_EQ(message.name, "oryx");
        EXPECT_TRUE(message.frameInfo.isMainFrame);
        EXPECT_EQ(message.frameInfo.securityOrigin, site.origin());
        c.check(message.body);
    }
    view->releaseHandlers();
}

}  // namespace
}  // namespace kestrel::test
