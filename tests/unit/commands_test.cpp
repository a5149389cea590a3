// The page's commands: what each does, the reason each malformed one says,
// and the bounds of what the page's anchors may cost.
#include <cmath>

#include "app/ReasonReporter.h"
#include "platform/tracking/ImageFeatures.h"
#include "platform/tracking/KeyframeMap.h"
#include "tests/support/ControllerFixture.h"

namespace kestrel::test {
namespace {

// Shorthands for the message bodies a page can post.
Value dict(std::vector<ValueMember> members) { return Value::dictionary(std::move(members)); }
Value num(double n) { return Value::number(n); }
Value str(std::string s) { return Value::string(std::move(s)); }
Value numbers(std::initializer_list<double> list) {
    std::vector<Value> items;
    for (double d : list) items.push_back(Value::number(d));
    return Value::array(std::move(items));
}
// Takes values of any kind, so the same helper makes both good anchors and malformed ones.
Value anchor(Value id, Value p, Value q) {
    return dict({{"type", str("anchor")}, {"id", std::move(id)}, {"p", std::move(p)}, {"q", std::move(q)}});
}
Value layout(Value eyes) { return dict({{"type", str("layout")}, {"eyes", std::move(eyes)}}); }

// Wraps a number in depth arrays, from the inside out and without recursion. Seen from outside it
// is an array of one item, whatever the depth.
Value deeplyNested(int depth) {
    Value v = Value::number(1);
    for (int i = 0; i < depth; ++i) {
        std::vector<Value> items;
        items.push_back(std::move(v));
        v = Value::array(std::move(items));
    }
    return v;
}

// Nothing observable changed since the controller was made over a stored map.
void expectUntouched(const TestPlatform& tp, const ARViewController& controller) {
    // Calls for a map stored beforehand: the last check, that the file exists, is what shows that
    // no reset got through. The eyes must still be the single default one.
    EXPECT_TRUE(tp.session->runs.empty());
    EXPECT_EQ(tp.session->pauseCount, 0);
    EXPECT_TRUE(tp.session->added.empty());
    EXPECT_TRUE(tp.session->removed.empty());
    EXPECT_FALSE(controller.running);
    EXPECT_FALSE(controller.saveSoon);
    EXPECT_EQ(controller.eyes, std::vector<EyeLayout>{EyeLayout{}});
    EXPECT_TRUE(tp.files->exists(controller.worldMapPath()));
}

class Commands : public ControllerFixture {
protected:
    // The member hides the free function of the same name, hence the full qualification.
    void expectUntouched() { kestrel::test::expectUntouched(tp, *controller); }
    void SetUp() override {
        ControllerFixture::SetUp();
        // Stored after the controller is made, so that a reset has a file to delete.
        storeMap(ARWorldMap{});
    }
};

// A controller of its own over a stored map, for cases that must not share
// one (each reason is said only once in a controller's life).
struct Host {
    Host() {
        controller = ARViewController::make(tp.platform());
        controller->loadView(tp.rootView());
        // The path comes from the controller, so the file can be written only after it is made.
        // Loading the view first gives post a web view to speak through.
        tp.files->writeFileAtomically(controller->worldMapPath(), *archiveWorldMap(ARWorldMap{}));
    }
    void post(Value body) { tp.webView().post(std::move(body)); }
    void expectUntouched() { kestrel::test::expectUntouched(tp, *controller); }

    // Declared before the controller so that it is made first and destroyed last.
    TestPlatform tp;
    std::shared_ptr<ARViewController> controller;
};

// Each malformed body is ignored, leaving everything as it was, and says
// why: one line, its reason.
TEST(CommandReasons, MalformedBodiesDoNothingAndSayWhy) {
    // One byte over the bound of 256.
    const std::string longId(ARViewController::kMaxAnchorIdBytes + 1, 'i');
    struct Case {
        Value body;
        std::string reason;
    };
    // The rows follow the order in which a command is read: the body, its type, then its fields.
    // Names are case sensitive, so "Type" counts as no type at all. One bad eye refuses the whole
    // layout. Long text is cut to 40 bytes with an ellipsis and its full size, which keeps a line
    // short even for 3000000 bytes. A nested value is described by its outermost array alone, so
    // depth costs nothing in the report.
    const Case cases[] = {
        {str("start"), "command that is not an object: the string \"start\""},
        {num(1), "command that is not an object: a number"},
        {Value(), "command that is not an object: null"},
        {Value::array({str("start")}), "command that is not an object: an array of 1"},
        {dict({}), "command without a type"},
        {dict({{"type", num(1)}}), "command type that is not a string: a number"},
        {dict({{"type", Value()}}), "command type that is not a string: null"},
        {dict({{"type", Value::array({str("start")})}}), "command type that is not a string: an array of 1"},
        {dict({{"Type", str("start")}}), "command without a type"},
        {dict({{"type", str("strat")}}), "unknown command type \"strat\""},
        {dict({{"type", str("Start")}}), "unknown command type \"Start\""},
        {dict({{"type", str("RESETMAP")}}), "unknown command type \"RESETMAP\""},
        {dict({{"type", str("start ")}}), "unknown command type \"start \""},
        {dict({{"type", str("")}}), "unknown command type \"\""},
        {dict({{"type", str("\x1b[2J\x1b]0;owned\x07")}}), "unknown command type \"\\u001b[2J\\u001b]0;owned\\u0007\""},
        {dict({{"type", str(std::string(3'000'000, 'x'))}}),
         "unknown command type \"" + std::string(40, 'x') + "\xE2\x80\xA6\" (3000000 bytes)"},
        {layout(num(3)), "layout eyes that are not an array: a number"},
        {layout(Value::array({dict({}), num(1)})), "layout eye that is not an object: a number"},
        {layout(deeplyNested(2000)), "layout eye that is not an object: an array of 1"},
        {dict({{"type", str("layout")}}), "layout without eyes"},
        {anchor(num(7), numbers({1, 2, 3}), numbers({0, 0, 0, 1})), "anchor id that is not a string: a number"},
        {anchor(str(longId), numbers({1, 2, 3}), numbers({0, 0, 0, 1})),
         "anchor id longer than 256 bytes: \"" + std::string(40, 'i') + "\xE2\x80\xA6\" (257 bytes)"},
        {anchor(str("a"), numbers({1, 2, 3, 4}), numbers({0, 0, 0, 1})),
         "anchor p that is not 3 numbers: an array of 4"},
        {anchor(str("a"), numbers({1, 2, 3}), numbers({0, 0, 1})), "anchor q that is not 4 numbers: an array of 3"},
        {anchor(str("a"), numbers({1, 2}), numbers({0, 0, 0, 1})), "anchor p that is not 3 numbers: an array of 2"},
        {anchor(str("a"), Value::array({num(1), num(2), str("3")}), numbers({0, 0, 0, 1})),
         "anchor p that is not 3 numbers: an array holding the string \"3\""},
        {anchor(str("a"), numbers({1, 2, 3}), dict({})), "anchor q that is not 4 numbers: an object"},
        {anchor(str("a"), numbers({1, 2, 3}), deeplyNested(500)), "anchor q that is not 4 numbers: an array of 1"},
        {dict({{"type", str("anchor")}, {"p", numbers({1, 2, 3})}, {"q", numbers({0, 0, 0, 1})}}),
         "anchor without an id"},
        {dict({{"type", str("anchor")}, {"id", str("a")}, {"q", numbers({0, 0, 0, 1})}}), "anchor without p"},
        {dict({{"type", str("removeAnchor")}}), "removeAnchor without an id"},
        {dict({{"type", str("removeAnchor")}, {"id", num(3)}}), "removeAnchor id that is not a string: a number"},
        {dict({{"type", str("removeAnchor")}, {"id", str(longId)}}),
         "removeAnchor id longer than 256 bytes: \"" + std::string(40, 'i') + "\xE2\x80\xA6\" (257 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A new controller for each row, or a reason that two rows share would be reported for the
        // first alone.
        Host host;
        host.post(c.body);
        // Longer than the delay of a debounced save, so a save scheduled by mistake would have
        // asked for a world map by now.
        host.tp.clock->advance(10);
        host.expectUntouched();
        EXPECT_EQ(host.tp.session->worldMapRequests, 0);
        // Compares the whole list, so a second line would fail as well.
        EXPECT_EQ(host.tp.diagnostics->lines(), std::vector<std::string>{"page command ignored: " + c.reason});
    }
}

// A reason is said once however often it recurs; a page that floods the
// host with distinct ones gets 16 lines and one closing line, then silence,
// and its commands are ignored all the same. Good commands still work.
TEST(CommandReasons, EachReasonOnceAndABoundedNumberOfThem) {
    Host host;
    const Value strat = dict({{"type", str("strat")}});
    // Three posts of one fault give one line.
    for (int i = 0; i < 3; ++i) host.post(strat);
    host.post(dict({{"type", str("anchor")}}));
    // Another reason came between, so this shows that earlier reasons are remembered and not just
    // the latest.
    host.post(strat);
    EXPECT_EQ(host.tp.diagnostics->lines(),
              (std::vector<std::string>{"page command ignored: unknown command type \"strat\"",
                                        "page command ignored: anchor without an id"}));

    // Two lines are used up, which leaves 14 of the 16 for flood-0 to flood-13. The flood-14
    // command brings the closing line, and the rest say nothing.
    for (int i = 0; i < 1000; ++i) host.post(dict({{"type", str("flood-" + std::to_string(i))}}));
    // A new kind of fault after the closing line, which must stay silent too.
    host.post(dict({{"type", str("removeAnchor")}}));
    const auto lines = host.tp.diagnostics->lines();
    ASSERT_EQ(lines.size(), 17u);
    // Index 15 is the sixteenth and last reason: 2 from before plus 14 of the flood.
    EXPECT_EQ(lines[15], "page command ignored: unknown command type \"flood-13\"");
    EXPECT_EQ(lines[16], "further malformed page commands are not reported");
    host.tp.clock->advance(10);
    host.expectUntouched();

    // The limit is on reporting, not on commands: a good one is still obeyed after the flood, and
    // adds no line.
    host.post(dict({{"type", str("start")}}));
    EXPECT_TRUE(host.controller->running);
    EXPECT_EQ(host.tp.diagnostics->lines().size(), 17u);
}

// What a report shows of a page's text: quoted, escaped so that nothing of
// it acts on a terminal, and cut short between whole characters.
TEST(CommandReasons, PageTextIsQuotedEscapedAndCutShort) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // The bound of 40 counts bytes of the page's text before escaping, so 40 escape characters are
    // shown whole as 240 characters. A character that would cross the bound is dropped entirely:
    // 39 letters and a two-byte one make 41 bytes and show 39. The text with a NUL gives its
    // length, 18, because a plain literal would end there, and it is split so that the hex escape
    // does not swallow the letter after it.
    const Case cases[] = {
        {"strat", "\"strat\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {std::string("nul\0bell\x07"
                     "esc\x1b del\x7f",
                     18),
         "\"nul\\u0000bell\\u0007esc\\u001b del\\u007f\""},
        {"csi\xC2\x9B"
         "2J nel\xC2\x85",
         "\"csi\\u009b2J nel\\u0085\""},                                                                 // C1 controls
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\xA6", "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x90\xA6\""},  // kept whole
        {"bad\xFF\xC3(", "\"bad\\xff\\xc3(\""},                                                          // not UTF-8
        {std::string(40, 'x'), "\"" + std::string(40, 'x') + "\""},                                      // at the bound
        {std::string(39, 'x') + "\xC3\xA9",  // é across the bound
         "\"" + std::string(39, 'x') + "\xE2\x80\xA6\" (41 bytes)"},
        {std::string(40, '\x1b') + "more", "\"" +
                                               [] {
                                                   std::string s;
                                                   // Each escape byte becomes six visible characters.
                                                   for (int i = 0; i < 40; ++i) s += "\\u001b";
                                                   return s;
                                               }() +
                                               "\xE2\x80\xA6\" (44 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(quotedForReport(c.text), c.shown) << c.text.substr(0, 60);
}

TEST_F(Commands, OnlyTheMainFrameOfThePageOriginIsHeard) {
    // A good command, used again at the end, so the refusals before it can only be due to the
    // sender.
    auto start = dict({{"type", str("start")}});
    tp.webView().post(start, /*mainFrame=*/false);
    tp.webView().post(start, true, "https://evil.example");
    // A reset is tried as well as a start because it leaves a different trace: the stored file
    // would be gone.
    tp.webView().post(dict({{"type", str("resetMap")}}), false);
    tp.webView().post(dict({{"type", str("resetMap")}}), true, "http://pages.example");
    expectUntouched();
    tp.webView().post(start);
    EXPECT_TRUE(controller->running);
}

TEST_F(Commands, LayoutReplacesTheEyes) {
    struct Case {
        const char* name;
        Value eyes;
        std::vector<EyeLayout> expected;
    };
    // The default eye: x 0, full width, no shift and the whole image as crop.
    const EyeLayout d;
    // A field of the wrong kind takes its default and the rest of the eye is kept, unlike an eye
    // that is not an object, which refuses the layout. A crop is taken or defaulted as a whole:
    // three numbers give the default, not three values and a filler. Numbers out of range pass
    // through here, and 1e300, too large for a float, becomes infinity; keeping windows inside the
    // drawable is the renderer's work.
    Case cases[] = {
        {"empty list empties", Value::array(), {}},
        {"empty dictionaries take defaults", Value::array({dict({}), dict({})}), {d, d}},
        {"string x is not a number",
         Value::array({dict({{"x", str("0.5")}, {"w", num(0.5)}})}),
         {{0.0f, 0.5f, 0.0f, {0, 0, 1, 1}}}},
        {"two eyes",
         Value::array({dict({{"x", num(0)}, {"w", num(0.5)}, {"shift", num(-0.02)}}),
                       dict({{"x", num(0.5)}, {"w", num(0.5)}, {"shift", num(0.02)}})}),
         {{0, 0.5f, -0.02f, {0, 0, 1, 1}}, {0.5f, 0.5f, 0.02f, {0, 0, 1, 1}}}},
        {"crop uses the first four of six",
         Value::array({dict({{"crop", numbers({.1, .2, .3, .4, .5, .6})}})}),
         {{0, 1, 0, {0.1f, 0.2f, 0.3f, 0.4f}}}},
        {"short crop takes the default", Value::array({dict({{"crop", numbers({.1, .2, .3})}})}), {d}},
        {"empty crop takes the default", Value::array({dict({{"crop", Value::array()}})}), {d}},
        {"crop with a string",
         Value::array({dict({{"crop", Value::array({num(.1), num(.2), num(.3), str("4")})}})}),
         {d}},
        {"out of range values are kept",
         Value::array({dict({{"x", num(-0.3)}, {"w", num(7)}})}),
         {{-0.3f, 7.0f, 0, {0, 0, 1, 1}}}},
        {"doubles narrowed to nearest float",
         Value::array({dict({{"x", num(0.1)}, {"w", num(1e300)}})}),
         {{0.1f, INFINITY, 0, {0, 0, 1, 1}}}},
    };
    for (auto& c : cases) {
        // Values that no row expects, so an eye or a field left over from before would show.
        controller->eyes = {EyeLayout{9, 9, 9, {9, 9, 9, 9}}};
        post(layout(c.eyes));
        EXPECT_EQ(controller->eyes, c.expected) << c.name;
    }
}

TEST_F(Commands, LayoutWithManyEyes) {
    // The number of eyes is not bounded, unlike that of anchors: the list is kept to its end.
    std::vector<Value> many(100000, dict({{"x", num(0.25)}}));
    post(layout(Value::array(std::move(many))));
    ASSERT_EQ(controller->eyes.size(), 100000u);
    EXPECT_EQ(controller->eyes.back().x, 0.25f);
}

TEST_F(Commands, AnchorTransformFromPositionAndQuaternion) {
    post(anchor(str("cup"), numbers({1, 2, 3}), numbers({0, 0, 0, 1})));
    // The quaternion is given as x, y, z, w. With z and w both the square root of a half, it is a
    // quarter turn about the z axis.
    const float h = std::sqrt(0.5f);
    post(anchor(str("turned"), numbers({0, 0, 0}), numbers({0, 0, h, h})));
    ASSERT_EQ(tp.session->added.size(), 2u);

    const auto& identity = *tp.session->added[0];
    EXPECT_EQ(identity.name(), "oryx-cup");
    Float4x4 expected = Float4x4::identity();
    // The position goes into the last column, whose fourth entry stays 1.
    expected.columns[3] = {1, 2, 3, 1};
    EXPECT_EQ(identity.transform(), expected);

    const auto& m = tp.session->added[1]->transform();
    // Listed column by column, as the matrix is stored. With z and w at h, 2 * h * h is 1, so the
    // x axis turns to (0, 1, 0) and the y axis to (-1, 0, 0).
    const float want[4][4] = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(m.columns[c][r], want[c][r], 1e-6) << c << "," << r;

    // Placing an anchor schedules a save.
    ASSERT_TRUE(controller->saveSoon);
    EXPECT_TRUE(tp.session->runs.empty());  // placed whatever the session's state
}

// Bytes of UTF-8 count: an id of 128 two-byte characters is at the bound.
TEST_F(Commands, AnchorIdsUpToTheBoundArePlacedAndLongerOnesRefused) {
    std::string atBound;
    // Two bytes a turn, so 128 turns give 256 bytes.
    for (size_t i = 0; i < ARViewController::kMaxAnchorIdBytes / 2; ++i) atBound += "\xC3\xA9";
    // 257 bytes but 129 characters: a bound counted in characters would let it through.
    const std::string over = atBound + "x";
    auto place = [&](const std::string& id) { post(anchor(str(id), numbers({0, 0, 0}), numbers({0, 0, 0, 1}))); };
    auto remove = [&](const std::string& id) { post(dict({{"type", str("removeAnchor")}, {"id", str(id)}})); };

    place(over);
    remove(over);
    EXPECT_TRUE(tp.session->added.empty());
    // A refused command does not schedule a save either.
    EXPECT_FALSE(controller->saveSoon);
    const auto lines = tp.diagnostics->lines();
    // The two commands name different reasons, so the same id is reported for both.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("page command ignored: anchor id longer than 256 bytes: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("page command ignored: removeAnchor id longer than 256 bytes: ")) << lines[1];

    place(atBound);
    ASSERT_EQ(tp.session->added.size(), 1u);
    EXPECT_EQ(tp.session->added[0]->name(), "oryx-" + atBound);
    // Removal looks anchors up in the current frame, so the new anchor must be in one first.
    setCurrentFrame();
    remove(atBound);
    EXPECT_EQ(tp.session->removed.size(), 1u);
    // Still the two lines from before: an id at the bound is not reported.
    EXPECT_EQ(tp.diagnostics->lines().size(), 2u);
}

// The page keeps at most kMaxPageAnchors anchors: those it placed, less
// those it removed (each once, however often it is named before the next
// frame), and those a run's map brings back.
TEST_F(Commands, AnchorsUpToTheBoundArePlacedCountingThoseOfTheMap) {
    const size_t bound = ARViewController::kMaxPageAnchors;
    auto place = [&](const std::string& id) { post(anchor(str(id), numbers({0, 0, 0}), numbers({0, 0, 0, 1}))); };
    auto remove = [&](const std::string& id) { post(dict({{"type", str("removeAnchor")}, {"id", str(id)}})); };
    post("start");
    for (size_t i = 0; i < bound; ++i) place(std::to_string(i));
    ASSERT_EQ(tp.session->added.size(), bound);
    // Refused and reported. The later refusals in this test give the same reason, so the count of
    // lines stays at one.
    place("one too many");
    EXPECT_EQ(tp.session->added.size(), bound);
    EXPECT_EQ(tp.diagnostics->lines(),
              std::vector<std::string>{"page command ignored: anchor beyond the 1000 the page may keep"});

    setCurrentFrame();
    // Brings the count from 1000 to 999.
    remove("5");
    remove("5");  // the frame still lists it: it is not counted twice
    place("x");
    place("y");
    // There was room for one: x brings the count back to 1000 and y is refused. Were the repeated
    // removal counted, y would have been placed too.
    EXPECT_EQ(tp.session->added.size(), bound + 1);
    EXPECT_EQ(tp.session->added.back()->name(), "oryx-x");

    // A run whose map holds the bound's worth: no room until one goes.
    ARWorldMap full;
    // The names carry the prefix that the page's own anchors get, so these count as the page's.
    for (size_t i = 0; i < bound; ++i) full.anchors.emplace_back("oryx-" + std::to_string(i), Float4x4::identity());
    storeMap(full);
    post("start");
    place("z");
    // The run took its count from the map, 1000, so z was refused.
    EXPECT_EQ(tp.session->added.size(), bound + 1);
    // Puts the restored anchors in the current frame, where the removal can find one.
    setCurrentFrame();
    remove("7");
    place("z");
    EXPECT_EQ(tp.session->added.size(), bound + 2);

    post("resetMap");  // a run without a map: room for the bound again
    for (size_t i = 0; i < bound; ++i) place("again-" + std::to_string(i));
    // The sum is 1000 at first, then x, then z, then 1000 more after the reset, which makes 2002.
    // A count carried over from the old run would have refused some of the last.
    EXPECT_EQ(tp.session->added.size(), 2 * bound + 2);
    EXPECT_EQ(tp.diagnostics->lines().size(), 1u);
}

// The largest map the engine makes: the most keyframes, each with the most
// features and the whole depth grid.
std::vector<uint8_t> largestEngineMap() {
    using namespace tracking;
    // What fills the keyframes does not matter, only how much there is of it.
    KeyframeMap map;
    for (size_t i = 0; i < kMaxKeyframes; ++i) {
        Keyframe k;
        k.intrinsics = {500, 500, 320, 240, {640, 480}};
        // Pixels, points and descriptor rows run in parallel, one of each per feature, so the
        // three must have the same length.
        k.pixels.assign(kMaxDescribedFeatures, {1, 2});
        k.points.assign(kMaxDescribedFeatures, {0.5f, 0.25f, float(i)});
        k.descriptors = cv::Mat(kMaxDescribedFeatures, 32, CV_8U, cv::Scalar(0xA5));
        k.depthWidth = kKeyDepthWidth;
        k.depthHeight = kKeyDepthHeight;
        // Widened before multiplying, so the product is computed as a size_t. The grid must hold
        // exactly width times height entries.
        k.depthMillimetres.assign(size_t(kKeyDepthWidth) * kKeyDepthHeight, 1234);
        map.add(std::move(k));
    }
    return map.encode();
}

// Every anchor at its bounds beside the engine's largest map: the file
// written is read back whole at the next start, anchors and all.
TEST_F(Commands, AMapWithEveryAnchorAtItsBoundsIsReadBack) {
    post("start");
    for (size_t i = 0; i < ARViewController::kMaxPageAnchors; ++i) {
        std::string id = std::to_string(i);
        // Pads the number to the full 256 bytes. Its digits stay in front, so the ids remain
        // distinct: 1 and 10 differ at the second byte.
        id.resize(ARViewController::kMaxAnchorIdBytes, 'x');
        post(anchor(str(id), numbers({0, 0, 0}), numbers({0, 0, 0, 1})));
    }
    ASSERT_EQ(tp.session->anchors.size(), ARViewController::kMaxPageAnchors);
    setCurrentFrame();
    // Asks the session for its world map. The file is written once the request is answered, which
    // the test does by hand below.
    controller->saveMap();
    auto written = std::make_shared<ARWorldMap>();
    // Takes the anchors the session holds, with the names the controller gave them, so the file
    // has what a real answer would carry.
    for (const auto& a : tp.session->anchors) written->anchors.push_back(*a);
    written->payload = largestEngineMap();
    ASSERT_TRUE(tp.session->answerWorldMapRequestWith(written));
    ASSERT_TRUE(tp.files->exists(mapPath())) << "not written";

    // This start reads the file back; the map it found is in the configuration of the latest run.
    post("start");
    auto map = tp.session->runs.back().configuration.initialWorldMap;
    ASSERT_TRUE(map) << "not read back: " << tp.files->contents(mapPath())->size() << " bytes";
    // Checked with an ASSERT because the next line reads the last anchor.
    ASSERT_EQ(map->anchors.size(), ARViewController::kMaxPageAnchors);
    EXPECT_EQ(map->anchors.back().name(), written->anchors.back().name());
    EXPECT_EQ(map->payload, written->payload);
    // Prints the sizes, to show how near the bounds come to the limit on a file.
    std::printf("a map at every bound: %zu bytes (the engine's part %zu)\n", tp.files->contents(mapPath())->size(),
                written->payload.size());
}

TEST_F(Commands, RemoveAnchorMatchesByNameOnTheCurrentFrameOnly) {
    auto place = [&](const char* id) { post(anchor(str(id), numbers({0, 0, 0}), numbers({0, 0, 0, 1}))); };
    // Before any frame: nothing removed, a save is still scheduled.
    post(dict({{"type", str("removeAnchor")}, {"id", str("a")}}));
    // The save is scheduled although nothing matched, unlike for a malformed removal.
    EXPECT_TRUE(tp.session->removed.empty());
    EXPECT_TRUE(controller->saveSoon);

    place("a");
    // One id may be placed twice, and a removal takes both.
    place("a");
    // Put into the session directly, past the controller, since a command could give neither an
    // anchor without a name nor one with another prefix.
    tp.session->addAnchor(std::make_shared<const ARAnchor>(std::nullopt, Float4x4::identity()));
    tp.session->addAnchor(std::make_shared<const ARAnchor>("ORYX-a", Float4x4::identity()));
    setCurrentFrame();  // the frame now lists all four
    place("a");         // not yet in the current frame
    post(dict({{"type", str("removeAnchor")}, {"id", str("a")}}));
    ASSERT_EQ(tp.session->removed.size(), 2u);
    // Compares pointers, so it must be the very anchors that were placed, in the order they were
    // added.
    EXPECT_EQ(tp.session->removed[0], tp.session->added[0]);
    EXPECT_EQ(tp.session->removed[1], tp.session->added[1]);
    // The one placed after the frame stays, as do the unnamed and other-case ones.
    EXPECT_EQ(tp.session->anchors.size(), 3u);
}

TEST_F(Commands, RemoveAnchorReachesAnchorsRestoredWithTheMap) {
    // The name and the identifier differ on purpose: the page's id "old" must match through the
    // name "oryx-old", and the identifier then shows which anchor was taken.
    storeMap(ARWorldMap{{ARAnchor("oryx-old", Float4x4::identity(), "restored-1")}, {}});
    post("start");
    // The restored anchor can be removed once a frame lists it.
    setCurrentFrame();
    post(dict({{"type", str("removeAnchor")}, {"id", str("old")}}));
    ASSERT_EQ(tp.session->removed.size(), 1u);
    EXPECT_EQ(tp.session->removed[0]->identifier(), "restored-1");
}

TEST_F(Commands, ResetMapDeletesTheFileAndStartsWithoutAMap) {
    post(anchor(str("a"), numbers({0, 0, 0}), numbers({0, 0, 0, 1})));  // a debounced save is pending
    post("resetMap");
    // Deleted before the run below looks for a map, or the run would start from the very map that
    // was to be forgotten.
    EXPECT_FALSE(tp.files->exists(mapPath()));
    ASSERT_EQ(tp.session->runs.size(), 1u);
    EXPECT_FALSE(tp.session->runs[0].configuration.initialWorldMap);
    EXPECT_EQ(tp.session->runs[0].options, 3u);
    EXPECT_TRUE(controller->running);

    // Without a file it starts all the same.
    post("resetMap");
    // A missing file is no error to a reset.
    EXPECT_EQ(tp.session->runs.size(), 2u);

    // The pending debounced save was not cancelled: it runs and saves.
    setCurrentFrame();
    // Enough for the delay of the save scheduled by the anchor at the top. One request means that
    // the two resets neither cancelled it nor added saves of their own.
    tp.clock->advance(3);
    EXPECT_EQ(tp.session->worldMapRequests, 1);
}

}  // namespace
}  // namespace kestrel::test
