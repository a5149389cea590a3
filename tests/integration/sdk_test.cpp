// The page SDK (web/kestrel.js) and the demo page built on it, in real
// WebKit. The SDK's commands post exactly their bodies to the host's
// handler, and a bad argument throws an error naming it and posts nothing;
// without the host, commands throw and `available` is false; frames are
// parsed from real frame texts (tests/web/room-frames.txt, frame texts the
// program gave a page over the simulated room: `kestrel --duration 8
// --frames-out` with a page that starts tracking and places an anchor "cup",
// then a later run relocalising against its map); projections land where a
// pinhole camera and the camera renderer put the point; and the demo page
// loads without script errors, sends its commands, and over the simulated
// room places, draws and removes anchors where it was tapped.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/ARViewController.h"
#include "app/FrameText.h"
#include "platform/Web.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/GtkShell.h"
#include "platform/room/RoomHandDetector.h"
#include "platform/room/RoomSource.h"
#include "platform/tracking/TrackingSession.h"
#include "tests/integration/WebTestSupport.h"
#include "tests/support/FrameScripts.h"

namespace kestrel::test {
namespace {

using nlohmann::json;

#ifdef KESTREL_SOURCE_DIR

std::string sourceText(const std::string& path) {
    std::ifstream file(std::string(KESTREL_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> roomFrames() {
    std::vector<std::string> lines;
    std::istringstream text(sourceText("tests/web/room-frames.txt"));
    for (std::string line; std::getline(text, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

json toJson(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Number: return v.asNumber();
    case Value::Kind::String: return v.asString();
    case Value::Kind::Array: {
        json items = json::array();
        for (const Value& item : v.items()) items.push_back(toJson(item));
        return items;
    }
    case Value::Kind::Dictionary: {
        json members = json::object();
        for (const ValueMember& member : v.members()) members[member.key] = toJson(member.value);
        return members;
    }
    }
    return nullptr;
}

class RecordingHandler final : public ScriptMessageHandler {
public:
    void didReceiveScriptMessage(const ScriptMessage& message) override { bodies.push_back(toJson(message.body)); }
    std::vector<json> bodies;
};

// Every error the page raises, from the start of its document on.
void recordPageErrors(WebKitWebView* view) {
    WebKitUserScript* script = webkit_user_script_new(
        "window.pageErrors = []; addEventListener('error', (e) => pageErrors.push(String(e.message)));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
}

// The SDK imported by a small page, as window.Kestrel (the default export)
// and window.sdk (the module), before the page's own head scripts.
constexpr const char* kSdkPage = R"(<!doctype html><meta charset="utf-8">
<script type="module">
import Kestrel, * as sdk from './kestrel.js';
window.Kestrel = Kestrel;
window.sdk = sdk;
window.sdkReady = true;
</script>)";

// A page in a real web view in a window of its own, served over https, its
// "oryx" messages recorded as the host's handler gets them. Without the
// host, the handler listens on another name, so the page has no "oryx".
class WebPage {
public:
    WebPage(const std::string& root, const std::string& path, bool withHost = true)
        : server_(root), factory_({{PageServer::kAddress, server_.certificate().certificatePem}}) {
        WebViewConfiguration configuration;
        configuration.addScriptMessageHandler(handler, withHost ? "oryx" : "elsewhere");
        view_ = std::dynamic_pointer_cast<WebKitView>(factory_.makeWebView({0, 0, 800, 600}, configuration));
        window_ = GTK_WINDOW(gtk_window_new());
        gtk_window_set_default_size(window_, 800, 600);
        gtk_window_set_child(window_, view_->widget());
        gtk_window_present(window_);
        recordPageErrors(web());
        LoadWatcher loads(web());
        view_->loadRequest({"https://" + server_.host() + path});
        loaded = loads.waitForLoads(1) && loads.failed == 0;
    }
    ~WebPage() {
        gtk_window_destroy(window_);
        view_->releaseHandlers();
    }

    WebKitWebView* web() const { return view_->webKitWebView(); }
    std::string eval(const std::string& script) const { return evaluate(web(), script); }
    json value(const std::string& script) const { return json::parse(eval(script), nullptr, false); }
    // The frame text handed over as the host hands it.
    void deliver(const std::string& frameText) const { eval(std::string(kFrameCallPrefix) + frameText + ")"); }
    // The error thrown by the statement, as "Name: message", or "none".
    std::string thrown(const std::string& statement) const {
        return value("(() => { try { " + statement +
                     "; return 'none'; } catch (e) { return e.name + ': ' + e.message; } })()")
            .get<std::string>();
    }
    // The bodies posted so far, once a marker posted after them has arrived.
    std::vector<json> bodiesSoFar() {
        const size_t before = handler->bodies.size();
        eval("window.webkit.messageHandlers.oryx.postMessage({type: 'marker'})");
        EXPECT_TRUE(runUntil([&] { return handler->bodies.size() > before; }));
        std::vector<json> bodies = handler->bodies;
        if (!bodies.empty() && bodies.back() == json{{"type", "marker"}}) bodies.pop_back();
        handler->bodies.clear();
        return bodies;
    }

    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    bool loaded = false;

private:
    PageServer server_;
    WebKitViewFactory factory_;
    std::shared_ptr<WebKitView> view_;
    GtkWindow* window_ = nullptr;
};

// The SDK with its test page, served from a folder of their own.
struct SdkPage {
    explicit SdkPage(bool withHost = true, const std::string& headScript = "") {
        dir.write("kestrel.js", sourceText("web/kestrel.js"));
        dir.write("index.html", "<!doctype html><script>" + headScript + "</script>" + kSdkPage);
        page = std::make_unique<WebPage>(dir.path(), "/index.html?ar", withHost);
        ready = page->loaded && runUntil([&] { return page->eval("window.sdkReady === true") == "true"; });
    }

    TempDir dir;  // outlives the page that serves it
    std::unique_ptr<WebPage> page;
    bool ready = false;
};

// >>commands

TEST(Sdk, CommandsPostExactlyTheirBodies) {
    SdkPage sdk;
    ASSERT_TRUE(sdk.ready);
    struct Case {
        const char* call;
        const char* body;
    };
    const Case cases[] = {
        {"Kestrel.start()", R"({"type":"start"})"},
        {"Kestrel.stop()", R"({"type":"stop"})"},
        {"Kestrel.resetMap()", R"({"type":"resetMap"})"},
        {"Kestrel.layout(Kestrel.monoLayout())",
         R"({"type":"layout","eyes":[{"x":0,"w":1,"shift":0,"crop":[0,0,1,1]}]})"},
        {"Kestrel.layout(Kestrel.sideBySideLayout(0.02))",
         R"({"type":"layout","eyes":[{"x":0,"w":0.5,"shift":0.02,"crop":[0,0,1,1]},)"
         R"({"x":0.5,"w":0.5,"shift":-0.02,"crop":[0,0,1,1]}]})"},
        {"Kestrel.layout([{x: 0.25}, {w: 0.5, crop: new Float32Array([0, 0.25, 1, 0.5])}])",
         R"({"type":"layout","eyes":[{"x":0.25,"w":1,"shift":0,"crop":[0,0,1,1]},)"
         R"({"x":0,"w":0.5,"shift":0,"crop":[0,0.25,1,0.5]}]})"},
        {"Kestrel.layout([])", R"({"type":"layout","eyes":[]})"},
        {"Kestrel.anchor('cup', [1, 2, -3])", R"({"type":"anchor","id":"cup","p":[1,2,-3],"q":[0,0,0,1]})"},
        {"Kestrel.anchor('turned', new Float64Array([0.5, 0, 0]), [0, 0, Math.SQRT1_2, Math.SQRT1_2])",
         R"({"type":"anchor","id":"turned","p":[0.5,0,0],"q":[0,0,0.7071067811865476,0.7071067811865476]})"},
        {"Kestrel.anchor('', [0, 0, 0])", R"({"type":"anchor","id":"","p":[0,0,0],"q":[0,0,0,1]})"},
        {"Kestrel.anchor('caf\\u00e9 \\u2713', [0, 0, 0])",
         "{\"type\":\"anchor\",\"id\":\"caf\xC3\xA9 \xE2\x9C\x93\",\"p\":[0,0,0],\"q\":[0,0,0,1]}"},
        {"Kestrel.removeAnchor('cup')", R"({"type":"removeAnchor","id":"cup"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(sdk.page->thrown(c.call), "none");
        const auto bodies = sdk.page->bodiesSoFar();
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0], json::parse(c.body)) << bodies[0].dump();
    }
    // The largest bodies the SDK sends arrive whole.
    EXPECT_EQ(sdk.page->thrown("Kestrel.layout(Array.from({length: Kestrel.MAX_EYES}, (_, i) => "
                               "({x: i / 64, w: 1 / 64, shift: -0.001, crop: [0.1, 0.2, 0.3, 0.4]})))"),
              "none");
    EXPECT_EQ(sdk.page->thrown("Kestrel.anchor('\u00e9'.repeat(Kestrel.MAX_ID_LENGTH / 2), [0, 0, 0])"), "none");
    auto largest = sdk.page->bodiesSoFar();
    ASSERT_EQ(largest.size(), 2u);
    ASSERT_EQ(largest[0]["eyes"].size(), 64u);
    EXPECT_EQ(largest[0]["eyes"][63],
              json::parse(R"({"x":0.984375,"w":0.015625,"shift":-0.001,"crop":[0.1,0.2,0.3,0.4]})"));
    std::string longId;
    for (int i = 0; i < 128; ++i) longId += "\xC3\xA9";  // 256 bytes
    EXPECT_EQ(largest[1]["id"], longId);

    // What layout() and anchor() return: what they sent, and the id.
    EXPECT_EQ(sdk.page->value("Kestrel.layout([{shift: 0.1}])"),
              json::parse(R"([{"x":0,"w":1,"shift":0.1,"crop":[0,0,1,1]}])"));
    EXPECT_EQ(sdk.page->value("Kestrel.anchor('mug', [0, 0, 0])"), "mug");
    sdk.page->bodiesSoFar();

    // Fresh ids: distinct, with their prefix, accepted by anchor().
    const json ids = sdk.page->value("[Kestrel.newAnchorId(), Kestrel.newAnchorId(), Kestrel.newAnchorId('demo')]");
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_TRUE(ids[0].get<std::string>().starts_with("anchor-"));
    EXPECT_TRUE(ids[2].get<std::string>().starts_with("demo-"));
    EXPECT_EQ(sdk.page->thrown("Kestrel.anchor(Kestrel.newAnchorId(), [0, 0, 0])"), "none");
    EXPECT_EQ(sdk.page->bodiesSoFar().size(), 1u);
}

// Each bad argument throws a TypeError or RangeError that names the command
// and the argument, and nothing reaches the host.
TEST(Sdk, BadArgumentsThrowAndPostNothing) {
    SdkPage sdk;
    ASSERT_TRUE(sdk.ready);
    struct Case {
        const char* call;
        const char* error;  // the start of "Name: message"
    };
    const Case cases[] = {
        {"Kestrel.anchor(42, [0, 0, 0])", "TypeError: Kestrel.anchor: id must be a string"},
        {"Kestrel.anchor(null, [0, 0, 0])", "TypeError: Kestrel.anchor: id must be a string"},
        {"Kestrel.anchor('\\ud800', [0, 0, 0])", "RangeError: Kestrel.anchor: id must be well-formed"},
        {"Kestrel.anchor('x'.repeat(257), [0, 0, 0])",
         "RangeError: Kestrel.anchor: id must be at most 256 bytes of UTF-8, got 257"},
        {"Kestrel.anchor('\u00e9'.repeat(128) + 'x', [0, 0, 0])",
         "RangeError: Kestrel.anchor: id must be at most 256 bytes of UTF-8, got 257"},
        {"Kestrel.anchor('\\u{1F426}'.repeat(64) + 'x', [0, 0, 0])",
         "RangeError: Kestrel.anchor: id must be at most 256 bytes of UTF-8, got 257"},
        {"Kestrel.removeAnchor('x'.repeat(3000000))", "RangeError: Kestrel.removeAnchor: id must be at most 256 bytes"},
        {"Kestrel.anchor('a')", "TypeError: Kestrel.anchor: position must be an array of 3 numbers"},
        {"Kestrel.anchor('a', {x: 0, y: 0, z: 0})", "TypeError: Kestrel.anchor: position must be an array"},
        {"Kestrel.anchor('a', [0, 0])", "RangeError: Kestrel.anchor: position must hold exactly 3 numbers, got 2"},
        {"Kestrel.anchor('a', [0, 0, 0, 0])",
         "RangeError: Kestrel.anchor: position must hold exactly 3 numbers, got 4"},
        {"Kestrel.anchor('a', [0, '1', 0])", "TypeError: Kestrel.anchor: position[1] must be a number"},
        {"Kestrel.anchor('a', [0, 0, true])", "TypeError: Kestrel.anchor: position[2] must be a number"},
        {"Kestrel.anchor('a', [, 0, 0])", "TypeError: Kestrel.anchor: position[0] must be a number"},
        {"Kestrel.anchor('a', [0, NaN, 0])", "RangeError: Kestrel.anchor: position[1] must be a finite number"},
        {"Kestrel.anchor('a', [0, 0, -Infinity])", "RangeError: Kestrel.anchor: position[2] must be a finite number"},
        {"Kestrel.anchor('a', [0, 0, 1e39])",
         "RangeError: Kestrel.anchor: position[2] is beyond the 32-bit float range"},
        {"Kestrel.anchor('a', [0, 0, 0], [0, 0, 1])",
         "RangeError: Kestrel.anchor: orientation must hold exactly 4 numbers"},
        {"Kestrel.anchor('a', [0, 0, 0], [0, 0, 0, 2])",
         "RangeError: Kestrel.anchor: orientation must be a unit quaternion"},
        {"Kestrel.anchor('a', [0, 0, 0], [0, 0, 0, 0])",
         "RangeError: Kestrel.anchor: orientation must be a unit quaternion"},
        {"Kestrel.anchor('a', [0, 0, 0], new BigInt64Array(4))",
         "TypeError: Kestrel.anchor: orientation[0] must be a number"},
        {"Kestrel.removeAnchor()", "TypeError: Kestrel.removeAnchor: id must be a string"},
        {"Kestrel.removeAnchor(['cup'])", "TypeError: Kestrel.removeAnchor: id must be a string"},
        {"Kestrel.layout()", "TypeError: Kestrel.layout: eyes must be an array"},
        {"Kestrel.layout({x: 0})", "TypeError: Kestrel.layout: eyes must be an array"},
        {"Kestrel.layout([1])", "TypeError: Kestrel.layout: eyes[0] must be an object"},
        {"Kestrel.layout([{}, null])", "TypeError: Kestrel.layout: eyes[1] must be an object"},
        {"Kestrel.layout([{}, [0, 1]])", "TypeError: Kestrel.layout: eyes[1] must be an object"},
        {"Kestrel.layout([{x: '0.5'}])", "TypeError: Kestrel.layout: eyes[0].x must be a number"},
        {"Kestrel.layout([{w: NaN}])", "RangeError: Kestrel.layout: eyes[0].w must be a finite number"},
        {"Kestrel.layout([{shift: null}])", "TypeError: Kestrel.layout: eyes[0].shift must be a number"},
        {"Kestrel.layout([{shift: 1e40}])", "RangeError: Kestrel.layout: eyes[0].shift is beyond"},
        {"Kestrel.layout([{crop: [0, 0, 1]}])", "RangeError: Kestrel.layout: eyes[0].crop must hold exactly 4 numbers"},
        {"Kestrel.layout([{crop: [0, 0, 1, 1, 0, 0]}])",
         "RangeError: Kestrel.layout: eyes[0].crop must hold exactly 4"},
        {"Kestrel.layout([{crop: [0, 0, '1', 1]}])", "TypeError: Kestrel.layout: eyes[0].crop[2] must be a number"},
        {"Kestrel.layout([{crop: 'all'}])", "TypeError: Kestrel.layout: eyes[0].crop must be an array"},
        {"Kestrel.layout([{x: 0, widht: 1}])", "TypeError: Kestrel.layout: eyes[0] has the unknown key \"widht\""},
        {"Kestrel.layout(Array.from({length: 65}, () => ({})))",
         "RangeError: Kestrel.layout: eyes must hold at most 64"},
        {"Kestrel.sideBySideLayout('0.02')", "TypeError: Kestrel.sideBySideLayout: lensShift must be a number"},
        {"Kestrel.newAnchorId(7)", "TypeError: Kestrel.newAnchorId: prefix must be a string"},
        {"Kestrel.onFrame('listener')", "TypeError: Kestrel.onFrame: listener must be a function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string error = sdk.page->thrown(c.call);
        EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
    EXPECT_EQ(sdk.page->bodiesSoFar(), std::vector<json>{});
    EXPECT_EQ(sdk.page->value("pageErrors"), json::array());
}

// Once frames come, anchor() counts what the host keeps for the page: the
// latest frame's anchors, less those removed since, plus those placed since.
TEST(Sdk, AnchorRefusesOneBeyondWhatTheHostKeeps) {
    SdkPage sdk;
    ASSERT_TRUE(sdk.ready);
    sdk.page->eval("Kestrel.onFrame(() => {})");
    const auto frameWith = [](int anchors) {
        std::string list;
        for (int i = 0; i < anchors; ++i)
            list += (i ? "," : "") + std::string("[\"a") + std::to_string(i) + "\",0,0,0,0,0,0,1]";
        return R"({"p":[0,0,0],"q":[0,0,0,1],"P":[1,0,0,0,0,1,0,0,0,0,-1,-1,0,0,-0.1,0],"s":1,"track":"normal","A":[)" +
               list + "]}";
    };
    const std::string tooMany = "RangeError: Kestrel.anchor: the page keeps 1000 anchors already";
    sdk.page->deliver(frameWith(998));
    EXPECT_EQ(sdk.page->thrown("Kestrel.anchor('b', [0, 0, 0])"), "none");
    EXPECT_EQ(sdk.page->thrown("Kestrel.anchor('c', [0, 0, 0])"), "none");
    EXPECT_TRUE(sdk.page->thrown("Kestrel.anchor('d', [0, 0, 0])").starts_with(tooMany));
    EXPECT_EQ(sdk.page->thrown("Kestrel.removeAnchor('a7')"), "none");
    EXPECT_EQ(sdk.page->thrown("Kestrel.removeAnchor('a7')"), "none");  // counted once
    EXPECT_EQ(sdk.page->thrown("Kestrel.anchor('d', [0, 0, 0])"), "none");
    EXPECT_TRUE(sdk.page->thrown("Kestrel.anchor('e', [0, 0, 0])").starts_with(tooMany));
    sdk.page->deliver(frameWith(1000));
    EXPECT_TRUE(sdk.page->thrown("Kestrel.anchor('e', [0, 0, 0])").starts_with(tooMany));
    sdk.page->deliver(frameWith(3));
    EXPECT_EQ(sdk.page->thrown("Kestrel.anchor('e', [0, 0, 0])"), "none");
    EXPECT_EQ(sdk.page->bodiesSoFar().size(), 6u);
    EXPECT_EQ(sdk.page->value("Kestrel.MAX_ANCHORS"), 1000);
}

// Not in the host: `available` is false, commands throw a
// KestrelUnavailableError after their arguments are checked, frames are
// still received.
TEST(Sdk, WithoutTheHostCommandsThrowAndAvailableIsFalse) {
    SdkPage sdk(false);
    ASSERT_TRUE(sdk.ready);
    EXPECT_EQ(sdk.page->value("[Kestrel.available, sdk.isAvailable()]"), json::parse("[false,false]"));
    for (const char* call : {"Kestrel.start()", "Kestrel.stop()", "Kestrel.resetMap()", "Kestrel.layout([])",
                             "Kestrel.anchor('a', [0, 0, 0])", "Kestrel.removeAnchor('a')"}) {
        SCOPED_TRACE(call);
        const std::string error = sdk.page->thrown(call);
        EXPECT_TRUE(error.starts_with("KestrelUnavailableError: Kestrel.")) << error;
        EXPECT_NE(error.find("not running in the Kestrel host"), std::string::npos) << error;
        EXPECT_EQ(sdk.page->value("(() => { try { " + std::string(call) +
                                  "; } catch (e) { return e instanceof sdk.KestrelUnavailableError; } })()"),
                  true);
    }
    EXPECT_TRUE(sdk.page->thrown("Kestrel.anchor('a', [0, 0])").starts_with("RangeError"));
    runFor(0.2);
    EXPECT_TRUE(sdk.page->handler->bodies.empty());

    sdk.page->eval("Kestrel.onFrame((f) => { window.got = f.trackingText; })");
    sdk.page->deliver(roomFrames()[0]);
    EXPECT_EQ(sdk.page->value("window.got"), "limited");
}

// >>frames

const char* const kJointNames[] = {
    "wrist",    "thumbCMC", "thumbMP",   "thumbIP",   "thumbTip",  "indexMCP",  "indexPIP",
    "indexDIP", "indexTip", "middleMCP", "middlePIP", "middleDIP", "middleTip", "ringMCP",
    "ringPIP",  "ringDIP",  "ringTip",   "littleMCP", "littlePIP", "littleDIP", "littleTip",
};

// The column-major rotation of a unit quaternion [x, y, z, w], with the
// translation p: the camera-to-world (or anchor) transform.
std::array<double, 16> poseMatrix(const json& p, const json& q) {
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    return {1 - 2 * (y * y + z * z),
            2 * (x * y + z * w),
            2 * (x * z - y * w),
            0,
            2 * (x * y - z * w),
            1 - 2 * (x * x + z * z),
            2 * (y * z + x * w),
            0,
            2 * (x * z + y * w),
            2 * (y * z - x * w),
            1 - 2 * (x * x + y * y),
            0,
            p[0],
            p[1],
            p[2],
            1};
}

void expectNear(const json& got, const std::array<double, 16>& expected, double tolerance) {
    ASSERT_EQ(got.size(), 16u);
    for (size_t k = 0; k < 16; ++k) EXPECT_NEAR(got[k].get<double>(), expected[k], tolerance) << k;
}

// What a listener sees of each frame, as JSON.
constexpr const char* kFrameSummaries = R"((() => {
window.summaries = [];
Kestrel.onFrame((f) => summaries.push({
  index: f.index,
  position: f.pose.position, orientation: f.pose.orientation, matrix: f.pose.matrix,
  projection: f.projection, scale: f.scale, trackingText: f.trackingText, tracking: f.tracking,
  anchors: [...f.anchors.values()].map((a) => ({id: a.id, position: a.position, orientation: a.orientation, matrix: a.matrix})),
  anchorCount: f.anchorList.length,
  hasDepth: 'depth' in f,
  depth: f.depth ? {width: f.depth.width, height: f.depth.height, metres: Array.from(f.depth.values),
                    centimetres: Array.from(f.depth.centimetres)} : null,
  hasHand: 'hand' in f,
  hand: f.hand ? {handedness: f.hand.handedness, byName: Kestrel.JOINT_NAMES.map((n) => [n, f.hand.joints[n].x, f.hand.joints[n].y]),
                  inOrder: f.hand.points.map((p) => p.name)} : null,
  raw: f.raw === window.lastRaw,
}));
window.oryxNative.frame = (f) => { window.lastRaw = f; };
})())";

TEST(Sdk, FramesFromRealFrameTexts) {
    SdkPage sdk;
    ASSERT_TRUE(sdk.ready);
    sdk.page->eval(kFrameSummaries);
    const auto lines = roomFrames();
    ASSERT_GE(lines.size(), 6u);
    for (const auto& line : lines) sdk.page->deliver(line);
    const json summaries = sdk.page->value("summaries");
    ASSERT_EQ(summaries.size(), lines.size()) << sdk.page->eval("pageErrors");
    bool sawDepth = false, sawHand = false, sawNoHand = false, sawAnchor = false, sawRelocalizing = false;
    for (size_t n = 0; n < lines.size(); ++n) {
        SCOPED_TRACE(lines[n].substr(0, 80));
        const json text = json::parse(lines[n]);
        const json& f = summaries[n];
        EXPECT_EQ(f["index"], n + 1);
        EXPECT_EQ(f["raw"], true);
        EXPECT_EQ(f["position"], text["p"]);
        EXPECT_EQ(f["orientation"], text["q"]);
        expectNear(f["matrix"], poseMatrix(text["p"], text["q"]), 1e-12);
        EXPECT_EQ(f["projection"], text["P"]);
        EXPECT_EQ(f["scale"], text["s"]);
        EXPECT_EQ(f["trackingText"], text["track"]);
        const std::string track = text["track"];
        const json tracking = track == "normal"         ? json{{"state", "normal"}, {"reason", nullptr}}
                              : track == "relocalizing" ? json{{"state", "limited"}, {"reason", "relocalizing"}}
                              : track == "limited"      ? json{{"state", "limited"}, {"reason", "other"}}
                                                        : json{{"state", "notAvailable"}, {"reason", nullptr}};
        EXPECT_EQ(f["tracking"], tracking);
        sawRelocalizing |= track == "relocalizing";

        ASSERT_EQ(f["anchors"].size(), text["A"].size());
        EXPECT_EQ(f["anchorCount"], text["A"].size());
        for (size_t a = 0; a < text["A"].size(); ++a) {
            const json& entry = text["A"][a];
            const json& anchor = f["anchors"][a];
            EXPECT_EQ(anchor["id"], entry[0]);
            const json p = {entry[1], entry[2], entry[3]}, q = {entry[4], entry[5], entry[6], entry[7]};
            EXPECT_EQ(anchor["position"], p);
            EXPECT_EQ(anchor["orientation"], q);
            expectNear(anchor["matrix"], poseMatrix(p, q), 1e-12);
            sawAnchor = true;
        }

        EXPECT_EQ(f["hasDepth"], text.contains("D"));
        if (text.contains("D")) {
            const json& grid = text["D"];
            ASSERT_TRUE(f["depth"].is_object());
            EXPECT_EQ(f["depth"]["width"], 64);
            EXPECT_EQ(f["depth"]["height"], 48);
            ASSERT_EQ(f["depth"]["metres"].size(), 64u * 48u);
            EXPECT_EQ(f["depth"]["centimetres"], grid["d"]);
            for (size_t k = 0; k < 64 * 48; ++k)
                ASSERT_EQ(f["depth"]["metres"][k].get<double>(), double(float(grid["d"][k].get<double>() / 100))) << k;
            sawDepth = true;
        }

        EXPECT_EQ(f["hasHand"], text.contains("h"));
        if (text.contains("h") && text["h"].is_null()) {
            EXPECT_TRUE(f["hand"].is_null());
            sawNoHand = true;
        } else if (text.contains("h")) {
            ASSERT_TRUE(f["hand"].is_object());
            EXPECT_EQ(f["hand"]["handedness"], text["hd"]);
            ASSERT_EQ(f["hand"]["byName"].size(), 21u);
            for (size_t j = 0; j < 21; ++j) {
                EXPECT_EQ(f["hand"]["byName"][j], (json{kJointNames[j], text["h"][j][0], text["h"][j][1]}));
                EXPECT_EQ(f["hand"]["inOrder"][j], kJointNames[j]);
            }
            sawHand = true;
        }
    }
    EXPECT_TRUE(sawDepth && sawHand && sawNoHand && sawAnchor && sawRelocalizing);
    EXPECT_EQ(sdk.page->value("[Kestrel.framesReceived, Kestrel.latestFrame.index]"),
              (json{lines.size(), lines.size()}));
    EXPECT_EQ(sdk.page->value("pageErrors"), json::array());
}

// A small depth grid whose samples are their own index plus one centimetre,
// one of them 0 (no reading), at the scale 0.5; the hand has no handedness.
TEST(Sdk, DepthAtAndHandJointsByName) {
    SdkPage sdk;
    ASSERT_TRUE(sdk.ready);
    std::string samples;
    for (int k = 0; k < 64 * 48; ++k) samples += (k ? "," : "") + std::to_string(k == 5 ? 0 : k + 1);
    std::string joints;
    for (int j = 0; j < 21; ++j) joints += (j ? "," : "") + ("[0." + std::to_string(10 + j) + ",0.5000]");
    const std::string frame = R"({"p":[0.0,0.0,0.0],"q":[0.0,0.0,0.0,1.0],"P":[1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,)"
                              R"(0.0,0.0,-1.0,-1.0,0.0,0.0,-0.1,0.0],"s":0.5,"track":"normal","A":[],)"
                              R"("D":{"w":64,"h":48,"d":[)" +
                              samples + R"(]},"h":[)" + joints + R"(],"hd":null})";
    sdk.page->eval("Kestrel.onFrame((f) => { window.f = f; })");
    sdk.page->deliver(frame);
    const auto metres = [](int k) { return double(float((k + 1) / 100.0)); };
    struct Case {
        const char* call;
        json expected;
    };
    const Case cases[] = {
        {"f.depth.at(0, 0)", metres(0)},
        {"f.depth.at(63, 47)", metres(47 * 64 + 63)},
        {"f.depth.at(5, 0)", nullptr},  // no reading
        {"f.depth.at(64, 0)", nullptr},
        {"f.depth.at(-1, 0)", nullptr},
        // Camera image coordinates: sample (i, j) lies at (i / 64, j / 48); the nearest is taken.
        {"f.depth.depthAtImage(10 / 64, 20 / 48)", metres(20 * 64 + 10)},
        {"f.depth.depthAtImage(10.4 / 64, 19.6 / 48)", metres(20 * 64 + 10)},
        {"f.depth.depthAtImage(1, 1)", metres(47 * 64 + 63)},
        {"f.depth.depthAtImage(0, 0)", metres(0)},
        {"f.depth.depthAtImage(1.01, 0.5)", nullptr},
        {"f.depth.depthAtImage(0.5, -0.01)", nullptr},
        {"f.depth.depthAtImage(NaN, 0.5)", nullptr},
        // Picture coordinates at scale 0.5: y 0 is the image's v 0.25, y 1 its v 0.75.
        {"f.depth.depthAt(0, 0)", metres(12 * 64)},
        {"f.depth.depthAt(32 / 64, 1)", metres(36 * 64 + 32)},
        {"f.depth.depthAt(0, -0.5)", metres(0)},
        {"f.depth.depthAt(0, 1.6)", nullptr},
        // The hand: joints by name and in order, no handedness.
        {"[f.hand.joints.wrist.x, f.hand.joints.thumbTip.x, f.hand.joints.littleTip.x, f.hand.joints.indexMCP.y]",
         json{0.10, 0.14, 0.30, 0.5}},
        {"f.hand.points.map((p) => p.name).join()", "wrist,thumbCMC,thumbMP,thumbIP,thumbTip,indexMCP,indexPIP,"
                                                    "indexDIP,indexTip,middleMCP,middlePIP,middleDIP,middleTip,"
                                                    "ringMCP,ringPIP,ringDIP,ringTip,littleMCP,littlePIP,littleDIP,"
                                                    "littleTip"},
        {"f.hand.handedness", nullptr},
        {"Kestrel.HAND_BONES.length", 23},
        {"Kestrel.HAND_BONES.flat().every((n) => Kestrel.JOINT_NAMES.includes(n))", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(sdk.page->value(c.call), c.expected);
    }
    // A depth map the host could not read, and a detection that found no hand.
    sdk.page->deliver(
        R"({"p":[0.0,0.0,0.0],"q":[0.0,0.0,0.0,1.0],"P":[],"s":1.0,"track":"na","A":[],"D":null,"h":null})");
    EXPECT_EQ(sdk.page->value("['depth' in f, f.depth, 'hand' in f, f.hand, f.tracking.state]"),
              json::parse(R"([true,null,true,null,"notAvailable"])"));
}

// The page's own frame function, set before the SDK's listeners or after,
// on window.oryxNative or as a new window.oryxNative, keeps being called; a
// listener that throws is reported and the others run; a stopped listener
// gets nothing more.
TEST(Sdk, OnFrameKeepsThePagesOwnFrameFunction) {
    SdkPage sdk(true, "window.own = []; window.oryxNative = {frame(f) { own.push('first'); }, kept: 7};");
    ASSERT_TRUE(sdk.ready);
    sdk.page->eval(R"((() => {
        window.seen = [];
        window.stopA = Kestrel.onFrame((f) => seen.push('a' + f.index));
        Kestrel.onFrame(() => { throw new Error('listener failed'); });
        Kestrel.onFrame((f) => seen.push('b' + f.index));
    })())");
    const std::string frame = roomFrames()[0];
    sdk.page->deliver(frame);
    sdk.page->eval("window.oryxNative.frame = (f) => own.push('second')");
    sdk.page->deliver(frame);
    EXPECT_EQ(sdk.page->value("window.oryxNative.kept"), 7);  // the page's object, other members and all
    sdk.page->eval("window.oryxNative = {frame(f) { own.push('third'); }}");
    sdk.page->deliver(frame);
    sdk.page->eval("stopA()");
    sdk.page->deliver(frame);
    EXPECT_EQ(sdk.page->value("own"), json::parse(R"(["first","second","third","third"])"));
    EXPECT_EQ(sdk.page->value("seen"), json::parse(R"(["a1","b1","a2","b2","a3","b3","b4"])"));
    EXPECT_EQ(sdk.page->value("pageErrors.filter((e) => e.includes('listener failed')).length"), 4);
    EXPECT_EQ(sdk.page->value("typeof window.oryxNative.frame"), "function");
}

// A page's oryxNative declared with var (a global that cannot be redefined),
// or frozen: its frame function is kept all the same.
TEST(Sdk, OnFrameKeepsAFrameFunctionDeclaredWithVarOrFrozen) {
    for (const char* head : {"var oryxNative = {frame(f) { own.push('page'); }};",
                             "window.oryxNative = Object.freeze({frame(f) { own.push('page'); }});"}) {
        SCOPED_TRACE(head);
        SdkPage sdk(true, std::string("window.own = [];") + head);
        ASSERT_TRUE(sdk.ready);
        sdk.page->eval("Kestrel.onFrame((f) => own.push('sdk' + f.index))");
        sdk.page->deliver(roomFrames()[0]);
        sdk.page->eval("oryxNative.frame = (f) => own.push('later')");
        sdk.page->deliver(roomFrames()[0]);
        EXPECT_EQ(sdk.page->value("own"), json::parse(R"(["page","sdk1","later","sdk2"])"));
        EXPECT_EQ(sdk.page->value("pageErrors"), json::array());
    }
}

// >>geometry

// A camera of known intrinsics and pose, its frame text made by the host's
// own code: world points land where the pinhole model puts them in the
// camera image, and that image point where the camera renderer draws it in
// each eye window (the central band of the image, scale of its height, over
// the window's height; the crop's part of the image; the shift).
TEST(Sdk, ProjectionMatchesThePinholeCameraAndTheRenderer) {
    SdkPage sdk;
    ASSERT_TRUE(sdk.ready);
    const double W = 1000, H = 500, imageW = 1280, imageH = 960;
    ARCamera camera;
    camera.intrinsics = {1000.0f, 990.0f, 650.0f, 470.0f, {imageW, imageH}};
    const double n = std::sqrt(0.1 * 0.1 + 0.3 * 0.3 + 0.05 * 0.05 + 0.95 * 0.95);
    FrameTextInputs inputs;
    inputs.cameraTransform = simd_matrix4x4(Quatf{{float(0.1 / n), float(0.3 / n), float(-0.05 / n), float(0.95 / n)}});
    inputs.cameraTransform.columns[3] = {0.4f, 1.5f, -0.2f, 1.0f};
    inputs.projection = camera.projectionMatrix(InterfaceOrientation::LandscapeRight, {W, H}, 0.05, 100);
    inputs.scaleY = float((imageW / imageH) / (W / H));
    inputs.track = "normal";
    std::string text;
    appendFrameText(text, inputs);
    sdk.page->eval("Kestrel.onFrame((f) => { window.f = f; })");
    sdk.page->deliver(text);
    const double s = inputs.scaleY;
    const Float4x4& m = inputs.cameraTransform;

    struct Eye {
        const char* script;
        double x, w, shift, crop[4];
    };
    const Eye eyes[] = {
        {"Kestrel.monoLayout()[0]", 0, 1, 0, {0, 0, 1, 1}},
        {"Kestrel.sideBySideLayout(0.03)[0]", 0, 0.5, 0.03, {0, 0, 1, 1}},
        {"Kestrel.sideBySideLayout(0.03)[1]", 0.5, 0.5, -0.03, {0, 0, 1, 1}},
        {"{x: 0.1, w: 0.8, crop: [0.25, 0.1, 0.5, 0.8]}", 0.1, 0.8, 0, {0.25, 0.1, 0.5, 0.8}},
    };
    // Camera-space points: x right, y up, looking down -z.
    const double points[][3] = {{0.1, -0.05, -1}, {-0.3, 0.2, -2}, {0, 0, -0.5}, {0.6, 0.3, -1.5}, {-0.5, -0.4, -0.8}};
    for (const Eye& eye : eyes) {
        for (const auto& c : points) {
            SCOPED_TRACE(std::string(eye.script) + " at camera point " + std::to_string(c[0]) + "," +
                         std::to_string(c[1]) + "," + std::to_string(c[2]));
            double world[3];
            for (int r = 0; r < 3; ++r)
                world[r] = m.columns[0][r] * c[0] + m.columns[1][r] * c[1] + m.columns[2][r] * c[2] + m.columns[3][r];
            // The image point, normalised, and where the renderer draws it.
            const double d = -c[2];
            const double u = (camera.intrinsics.cx + camera.intrinsics.fx * c[0] / d) / imageW;
            const double v = (camera.intrinsics.cy - camera.intrinsics.fy * c[1] / d) / imageH;
            const double bandX = (u - eye.crop[0]) / eye.crop[2], bandY = (v - eye.crop[1]) / eye.crop[3];
            const double x = W * (eye.x + eye.shift) + bandX * W * eye.w;
            const double y = ((bandY - 0.5) / s + 0.5) * H;
            const std::string point =
                "[" + json(world[0]).dump() + "," + json(world[1]).dump() + "," + json(world[2]).dump() + "]";
            const std::string args = "(f, " + point + ", " + eye.script + ", {width: 1000, height: 500})";
            const json projected = sdk.page->value("Kestrel.project" + args);
            ASSERT_TRUE(projected.is_object()) << projected;
            EXPECT_NEAR(projected["x"].get<double>(), x, 0.01);
            EXPECT_NEAR(projected["y"].get<double>(), y, 0.01);
            EXPECT_NEAR(projected["depth"].get<double>(), d, 1e-5);
            const double left = W * eye.x, right = W * (eye.x + eye.w);
            EXPECT_EQ(projected["inside"], x >= left && x <= right && y >= 0 && y <= H);

            // The ray through that page point passes through the world point.
            const json ray =
                sdk.page->value("(() => { const p = Kestrel.project" + args + "; return Kestrel.viewRay(f, p.x, p.y, " +
                                eye.script + ", {width: 1000, height: 500}); })()");
            double toPoint[3], length = 0;
            for (int r = 0; r < 3; ++r) {
                toPoint[r] = world[r] - ray["origin"][r].get<double>();
                length += toPoint[r] * toPoint[r];
            }
            length = std::sqrt(length);
            for (int r = 0; r < 3; ++r) EXPECT_NEAR(ray["direction"][r].get<double>(), toPoint[r] / length, 1e-5);
            // Picture and page coordinates convert both ways.
            const json back =
                sdk.page->value("(() => { const vp = {width: 1000, height: 500}, e = " + std::string(eye.script) +
                                "; const p = Kestrel.pageToPicture(f, 123, 234, e, vp); return "
                                "Kestrel.pictureToPage(f, p.x, p.y, e, vp); })()");
            EXPECT_NEAR(back["x"].get<double>(), 123, 1e-9);
            EXPECT_NEAR(back["y"].get<double>(), 234, 1e-9);
        }
    }
    // Behind the camera, and in its plane: nothing.
    for (const auto* c : {"[0, 0, 1]", "[0.2, 0.1, 0]"}) {
        const std::string world =
            "(() => { const m = f.pose.matrix, c = " + std::string(c) +
            "; return [0, 1, 2].map((r) => m[r] * c[0] + m[4 + r] * c[1] + m[8 + r] * c[2] + m[12 + r]); })()";
        EXPECT_EQ(sdk.page->value("Kestrel.project(f, " + world + ", undefined, {width: 1000, height: 500})"), nullptr)
            << c;
    }
    // Eye windows as the renderer clips them.
    EXPECT_EQ(sdk.page->value("Kestrel.eyeWindow({x: 0.75, w: 0.5}, {width: 2000, height: 1000})"),
              json::parse(R"({"left":1500,"top":0,"width":500,"height":1000})"));
    EXPECT_EQ(sdk.page->value("Kestrel.eyeWindow({x: 1.2}, {width: 2000, height: 1000})")["left"], 1999);
    EXPECT_EQ(sdk.page->value("Kestrel.eyeWindow({x: -0.3, w: 0}, {width: 2000, height: 1000})"),
              json::parse(R"({"left":0,"top":0,"width":1,"height":1000})"));
    EXPECT_EQ(sdk.page->value("[0, 999, 1000, 1999, 2000].map((x) => Kestrel.eyeAt(Kestrel.sideBySideLayout(0.1), x, "
                              "{width: 2000, height: 1000}))"),
              json::parse("[0,0,1,1,-1]"));
}

// >>the demo page

// Where a page draws a world point in an eye window, computed here from a
// frame text's "P", "p" and "q".
std::array<double, 2> pageProjection(const json& frame, const double world[3], double eyeX, double eyeW, double shift,
                                     double W, double H) {
    const auto m = poseMatrix(frame["p"], frame["q"]);
    double d[3], c[3];
    for (int r = 0; r < 3; ++r) d[r] = world[r] - m[12 + r];
    for (int k = 0; k < 3; ++k) c[k] = m[4 * k] * d[0] + m[4 * k + 1] * d[1] + m[4 * k + 2] * d[2];
    const json& P = frame["P"];
    double clip[4];
    for (int r = 0; r < 4; ++r)
        clip[r] = P[r].get<double>() * c[0] + P[4 + r].get<double>() * c[1] + P[8 + r].get<double>() * c[2] +
                  P[12 + r].get<double>();
    const double nx = clip[0] / clip[3], ny = clip[1] / clip[3];
    return {W * shift + W * eyeX + (nx + 1) / 2 * W * eyeW, (1 - ny) / 2 * H};
}

constexpr const char* kDemoReady = "typeof window.kestrelDemo === 'object' && document.readyState === 'complete'";

std::string clickAt(double x, double y) {
    return "document.getElementById('overlay').dispatchEvent(new MouseEvent('click', {clientX: " + json(x).dump() +
           ", clientY: " + json(y).dump() + ", bubbles: true}))";
}

// The demo in a web view over a handler that records its commands, fed real
// frame texts: it starts tracking in the host's mono layout, its buttons send
// their commands, it draws the frame's anchor where the frame's projection
// puts it and removes it when it is tapped, and a tap elsewhere places an
// anchor on the ray through the tap, 0.5 to 1 m ahead, facing the camera.
TEST(Demo, LoadsWithoutErrorsSendsItsCommandsAndHandlesTaps) {
    WebPage demo(std::string(KESTREL_SOURCE_DIR) + "/web", "/index.html?ar");
    ASSERT_TRUE(demo.loaded);
    ASSERT_TRUE(runUntil([&] { return demo.eval(kDemoReady) == "true"; }));
    EXPECT_EQ(demo.value("kestrelDemo.available"), true);
    EXPECT_EQ(demo.bodiesSoFar(),
              (std::vector<json>{json::parse(R"({"type":"layout","eyes":[{"x":0,"w":1,"shift":0,"crop":[0,0,1,1]}]})"),
                                 json::parse(R"({"type":"start"})")}));
    // kestrelDemo is read only.
    demo.eval("(() => { try { kestrelDemo.framesReceived = 5; window.kestrelDemo = null; } catch (e) {} })()");
    EXPECT_EQ(demo.value("kestrelDemo.framesReceived"), 0);

    struct Button {
        const char* script;
        const char* body;
    };
    const Button buttons[] = {
        {"document.getElementById('stop').click()", R"({"type":"stop"})"},
        {"document.getElementById('start').click()", R"({"type":"start"})"},
        {"document.getElementById('reset-map').click()", R"({"type":"resetMap"})"},
        {"(() => { const s = document.getElementById('lens-shift'); s.value = '0.02'; s.dispatchEvent(new "
         "Event('input')); "
         "document.getElementById('layout-stereo').click(); })()",
         R"({"type":"layout","eyes":[{"x":0,"w":0.5,"shift":0.02,"crop":[0,0,1,1]},{"x":0.5,"w":0.5,"shift":-0.02,"crop":[0,0,1,1]}]})"},
        {"document.getElementById('layout-mono').click()",
         R"({"type":"layout","eyes":[{"x":0,"w":1,"shift":0,"crop":[0,0,1,1]}]})"},
    };
    for (const Button& button : buttons) {
        SCOPED_TRACE(button.script);
        demo.eval(button.script);
        EXPECT_EQ(demo.bodiesSoFar(), std::vector<json>{json::parse(button.body)});
    }
    EXPECT_EQ(demo.value("[kestrelDemo.layout, kestrelDemo.lensShift]"), json::parse(R"(["mono",0.02])"));

    // A live host: the frame with the anchor "cup", a depth grid and a hand,
    // 30 times a second.
    const std::string line = roomFrames()[3];
    const json frame = json::parse(line);
    ASSERT_TRUE(frame.contains("D") && frame["h"].is_array() && frame["A"].size() == 1);
    const auto feed = [&](const json& text) {
        demo.eval("(clearInterval(window.feed), window.feed = setInterval(() => window.oryxNative.frame(" +
                  text.dump() + "), 33))");
    };
    // The overlay's painted pixels: an empty overlay is left untouched, so
    // what was drawn must still be cleared once it is gone.
    const auto inkedPixels = [&] {
        return demo
            .value("(() => { const c = document.getElementById('overlay'); "
                   "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; "
                   "let n = 0; for (let i = 3; i < d.length; i += 4) n += d[i] > 0; return n; })()")
            .get<int>();
    };
    json bare = frame;
    bare["A"] = json::array();
    bare["h"] = nullptr;
    feed(frame);
    ASSERT_TRUE(runUntil([&] { return demo.value("kestrelDemo.markers.length") == 1; }));
    EXPECT_GT(inkedPixels(), 0);
    feed(bare);
    ASSERT_TRUE(runUntil([&] { return demo.value("!kestrelDemo.hand && kestrelDemo.markers.length === 0") == true; }));
    const int draws = demo.value("kestrelDemo.draws").get<int>();
    ASSERT_TRUE(runUntil([&] { return demo.value("kestrelDemo.draws").get<int>() >= draws + 2; }));
    EXPECT_EQ(inkedPixels(), 0);
    feed(frame);
    ASSERT_TRUE(runUntil([&] { return demo.value("kestrelDemo.markers.length") == 1; }));
    EXPECT_EQ(
        demo.value("[kestrelDemo.tracking, kestrelDemo.handSeen, kestrelDemo.depthSeen, kestrelDemo.hand.handedness]"),
        (json{"normal", true, true, frame["hd"]}));
    EXPECT_EQ(demo.value("kestrelDemo.anchors.map((a) => [a.id, a.confirmed])"), json::parse(R"([["cup",true]])"));
    const json viewport = demo.value("[innerWidth, innerHeight]");
    const double W = viewport[0], H = viewport[1];
    const json marker = demo.value("kestrelDemo.markers[0]");
    const double cup[3] = {frame["A"][0][1], frame["A"][0][2], frame["A"][0][3]};
    const auto expected = pageProjection(frame, cup, 0, 1, 0, W, H);
    EXPECT_EQ(marker["id"], "cup");
    EXPECT_EQ(marker["eye"], 0);
    EXPECT_NEAR(marker["x"].get<double>(), expected[0], 0.01);
    EXPECT_NEAR(marker["y"].get<double>(), expected[1], 0.01);

    demo.eval(clickAt(marker["x"].get<double>() + 3, marker["y"].get<double>() - 2));
    EXPECT_EQ(demo.bodiesSoFar(), std::vector<json>{json::parse(R"({"type":"removeAnchor","id":"cup"})")});

    // A tap away from the marker.
    const double tapX = expected[0] < W / 2 ? W * 0.75 : W * 0.25, tapY = H * 0.4;
    demo.eval(clickAt(tapX, tapY));
    const auto placed = demo.bodiesSoFar();
    ASSERT_EQ(placed.size(), 1u);
    const json& body = placed[0];
    EXPECT_EQ(body["type"], "anchor");
    EXPECT_TRUE(body["id"].get<std::string>().starts_with("demo-")) << body;
    const double p[3] = {body["p"][0], body["p"][1], body["p"][2]};
    const auto tapped = pageProjection(frame, p, 0, 1, 0, W, H);
    EXPECT_NEAR(tapped[0], tapX, 0.01);
    EXPECT_NEAR(tapped[1], tapY, 0.01);
    const double distance = std::hypot(p[0] - frame["p"][0].get<double>(), p[1] - frame["p"][1].get<double>(),
                                       p[2] - frame["p"][2].get<double>());
    EXPECT_GE(distance, 0.5 - 1e-9);
    EXPECT_LE(distance, 1.0 + 1e-9);
    EXPECT_EQ(body["q"][0], 0);  // a turn about the vertical only
    EXPECT_EQ(body["q"][2], 0);
    EXPECT_NEAR(std::hypot(body["q"][1].get<double>(), body["q"][3].get<double>()), 1, 1e-12);
    EXPECT_EQ(demo.value("kestrelDemo.anchors.filter((a) => !a.confirmed).length"), 1);

    demo.eval("clearInterval(window.feed)");
    EXPECT_GT(demo.value("kestrelDemo.framesReceived").get<int>(), 1);
    EXPECT_EQ(demo.value("[pageErrors, kestrelDemo.errors]"), json::parse("[[],[]]"));
}

// The demo page in the program's web view, over the simulated room with a
// hand, the device held still: it starts tracking by itself, sees the hand
// and the depth grid, places an anchor where it is tapped and draws it there
// in each eye, removes it when its marker is tapped, and sends the two-eye
// layout with the lens shift.
struct RoomDemo {
    explicit RoomDemo(const std::string& documents) : server(std::string(KESTREL_SOURCE_DIR) + "/web") {
        tracking::RoomOptions room;
        room.width = 640;
        room.height = 480;
        room.manual = true;  // the rig below holds the device still
        std::shared_ptr<tracking::FrameSource> source =
            tracking::openRoom(room, std::make_shared<tracking::DeviceRig>());
        tracking::EngineOptions engine;
        engine.loop = true;
        DesktopPlatformOptions options;
        options.page = PageSource::servedBy(server);
        options.documentsDirectory = documents;
        options.makeSession = [source,
                               engine](const std::shared_ptr<MainQueue>& mainQueue) -> std::shared_ptr<ARSession> {
            return std::make_shared<tracking::TrackingSession>(mainQueue, source, engine);
        };
        options.handDetector = std::make_shared<RoomHandDetector>();
        options.application = application = std::make_shared<GtkShellApplication>(nullptr, ShellOptions{});
        options.gpu = false;
        Platform platform = makeDesktopPlatform(std::move(options));
        controller = ARViewController::make(platform);
        window = application->makeWindow({0, 0, 800, 600});
        window->setRootViewController(controller);
        window->makeKeyAndVisible();
    }
    ~RoomDemo() { webKitView().releaseHandlers(); }

    WebKitView& webKitView() const { return dynamic_cast<WebKitView&>(*controller->webView); }
    json value(const std::string& script) const {
        return json::parse(evaluate(webKitView().webKitWebView(), script), nullptr, false);
    }
    bool waitFor(const std::string& script, double seconds = 30) {
        return runUntil([&] { return value(script) == true; }, seconds);
    }

    PageServer server;
    std::shared_ptr<GtkShellApplication> application;
    std::shared_ptr<ARViewController> controller;
    std::shared_ptr<Window> window;
};

TEST(Demo, OverTheSimulatedRoomItPlacesDrawsAndRemovesAnchors) {
    TempDir documents;
    RoomDemo room(documents.path());
    ASSERT_TRUE(room.waitFor(kDemoReady));
    ASSERT_TRUE(room.waitFor("kestrelDemo.tracking === 'normal' && kestrelDemo.framesReceived > 10", 60))
        << room.value("[kestrelDemo.tracking, kestrelDemo.framesReceived]");
    EXPECT_TRUE(room.controller->running);
    ASSERT_TRUE(room.waitFor("kestrelDemo.handSeen && kestrelDemo.depthSeen"));
    const json viewport = room.value("[innerWidth, innerHeight]");
    const double W = viewport[0], H = viewport[1];

    // Mono: a tap in the middle places an anchor; its marker is drawn where the tap was.
    room.value(clickAt(W / 2, H / 2));
    ASSERT_TRUE(room.waitFor("kestrelDemo.anchors.length === 1 && kestrelDemo.anchors[0].confirmed"));
    ASSERT_TRUE(room.waitFor("kestrelDemo.markers.length === 1 && !kestrelDemo.markers[0].pending"));
    json marker = room.value("kestrelDemo.markers[0]");
    EXPECT_NEAR(marker["x"].get<double>(), W / 2, 3);
    EXPECT_NEAR(marker["y"].get<double>(), H / 2, 3);
    const json distance = room.value("(() => { const a = kestrelDemo.anchors[0].position, p = kestrelDemo.lastFrame.p; "
                                     "return Math.hypot(a[0] - p[0], a[1] - p[1], a[2] - p[2]); })()");
    EXPECT_GE(distance.get<double>(), 0.45);
    EXPECT_LE(distance.get<double>(), 1.05);
    room.value(clickAt(marker["x"].get<double>(), marker["y"].get<double>()));
    ASSERT_TRUE(room.waitFor("kestrelDemo.anchors.length === 0 && kestrelDemo.markers.length === 0"));

    // Two eyes with a lens shift: the host gets the layout; an anchor placed
    // in the right eye is drawn there and in the left eye.
    room.value("(() => { const s = document.getElementById('lens-shift'); s.value = '0.02'; "
               "s.dispatchEvent(new Event('input')); document.getElementById('layout-stereo').click(); })()");
    ASSERT_TRUE(runUntil([&] { return room.controller->eyes.size() == 2; }));
    EXPECT_EQ(room.controller->eyes[0], (EyeLayout{0, 0.5f, 0.02f, {0, 0, 1, 1}}));
    EXPECT_EQ(room.controller->eyes[1], (EyeLayout{0.5f, 0.5f, -0.02f, {0, 0, 1, 1}}));
    const double tapX = W * 0.72, tapY = H * 0.45;
    room.value(clickAt(tapX, tapY));
    ASSERT_TRUE(room.waitFor("kestrelDemo.markers.filter((m) => !m.pending).length === 2"));
    const json markers = room.value("kestrelDemo.markers.sort((a, b) => a.eye - b.eye)");
    EXPECT_EQ(markers[0]["eye"], 0);
    EXPECT_EQ(markers[1]["eye"], 1);
    EXPECT_NEAR(markers[1]["x"].get<double>(), tapX, 3);
    EXPECT_NEAR(markers[1]["y"].get<double>(), tapY, 3);
    // The same picture point, one eye window and twice the lens shift to the left.
    EXPECT_NEAR(markers[0]["x"].get<double>(), tapX - W * (0.5 - 2 * 0.02), 3);
    EXPECT_NEAR(markers[0]["y"].get<double>(), tapY, 3);

    EXPECT_EQ(room.value("kestrelDemo.errors"), json::array());
    EXPECT_GE(room.value("kestrelDemo.draws").get<int>(), 3);
}
// Stopped, the host saves the world map with the demo's anchor; the next
// start relocalises against it while the demo says so, and the anchor comes
// back where it was.
TEST(Demo, AnchorsComeBackWhenTheHostHasRelocalised) {
    TempDir documents;
    const std::string map = documents.path() + "/vault.worldmap";
    json placed;
    {
        RoomDemo room(documents.path());
        ASSERT_TRUE(room.waitFor(kDemoReady));
        ASSERT_TRUE(room.waitFor("kestrelDemo.tracking === 'normal'", 60));
        room.value(clickAt(300, 250));
        ASSERT_TRUE(room.waitFor("kestrelDemo.markers.filter((m) => !m.pending).length === 1"));
        placed = room.value("kestrelDemo.markers[0]");
        runFor(0.5);  // the map takes in the view around the anchor
        room.value("document.getElementById('stop').click()");
        ASSERT_TRUE(runUntil([&] { return g_file_test(map.c_str(), G_FILE_TEST_IS_REGULAR); }));
        EXPECT_EQ(room.value("kestrelDemo.tracking"), "stopped");
        ASSERT_TRUE(room.waitFor("kestrelDemo.markers.length === 0"));  // no picture, no markers
    }
    RoomDemo room(documents.path());
    ASSERT_TRUE(room.waitFor(kDemoReady));
    ASSERT_TRUE(room.waitFor("kestrelDemo.markers.filter((m) => !m.pending).length === 1", 60))
        << room.value("[kestrelDemo.trackingHistory, kestrelDemo.anchors]");
    EXPECT_EQ(room.value("kestrelDemo.trackingHistory[0]"), "relocalizing…");
    EXPECT_EQ(room.value("kestrelDemo.trackingHistory.at(-1)"), "normal");
    const json back = room.value("kestrelDemo.markers[0]");
    EXPECT_EQ(back["id"], placed["id"]);
    EXPECT_NEAR(back["x"].get<double>(), placed["x"].get<double>(), 3);
    EXPECT_NEAR(back["y"].get<double>(), placed["y"].get<double>(), 3);
    EXPECT_EQ(room.value("kestrelDemo.errors"), json::array());
}

#endif

}  // namespace
}  // namespace kestrel::test
