// The page's commands and their failure table.
#include <cmath>

#include "tests/support/ControllerFixture.h"

namespace kestrel::test {
namespace {

class Commands : public ControllerFixture {
protected:
    // Nothing observable changed since SetUp.
    void expectUntouched() {
        EXPECT_TRUE(tp.session->runs.empty());
        EXPECT_EQ(tp.session->pauseCount, 0);
        EXPECT_TRUE(tp.session->added.empty());
        EXPECT_TRUE(tp.session->removed.empty());
        EXPECT_FALSE(controller->running);
        EXPECT_FALSE(controller->saveSoon);
        EXPECT_EQ(controller->eyes, std::vector<EyeLayout>{EyeLayout{}});
        EXPECT_TRUE(tp.files->exists(mapPath()));
    }
    void SetUp() override {
        ControllerFixture::SetUp();
        storeMap(ARWorldMap{});
    }
    Value anchor(Value id, Value p, Value q) {
        return dict({{"type", str("anchor")}, {"id", std::move(id)}, {"p", std::move(p)}, {"q", std::move(q)}});
    }
    Value layout(Value eyes) { return dict({{"type", str("layout")}, {"eyes", std::move(eyes)}}); }
};

Value deeplyNested(int depth) {
    Value v = Value::number(1);
    for (int i = 0; i < depth; ++i) {
        std::vector<Value> items;
        items.push_back(std::move(v));
        v = Value::array(std::move(items));
    }
    return v;
}

TEST_F(Commands, MalformedBodiesDoNothing) {
    const Value bodies[] = {
        str("start"),
        num(1),
        Value(),
        Value::array({str("start")}),
        dict({}),
        dict({{"type", num(1)}}),
        dict({{"type", Value()}}),
        dict({{"type", Value::array({str("start")})}}),
        dict({{"Type", str("start")}}),
        dict({{"type", str("Start")}}),
        dict({{"type", str("RESETMAP")}}),
        dict({{"type", str("start ")}}),
        dict({{"type", str("")}}),
        dict({{"type", str("reset")}}),
        layout(num(3)),
        layout(Value::array({dict({}), num(1)})),
        layout(deeplyNested(2000)),
        dict({{"type", str("layout")}}),
        anchor(num(7), numbers({1, 2, 3}), numbers({0, 0, 0, 1})),
        anchor(str("a"), numbers({1, 2, 3, 4}), numbers({0, 0, 0, 1})),
        anchor(str("a"), numbers({1, 2, 3}), numbers({0, 0, 1})),
        anchor(str("a"), numbers({1, 2}), numbers({0, 0, 0, 1})),
        anchor(str("a"), Value::array({num(1), num(2), str("3")}), numbers({0, 0, 0, 1})),
        anchor(str("a"), numbers({1, 2, 3}), dict({})),
        anchor(str("a"), numbers({1, 2, 3}), deeplyNested(500)),
        dict({{"type", str("anchor")}, {"p", numbers({1, 2, 3})}, {"q", numbers({0, 0, 0, 1})}}),
        dict({{"type", str("removeAnchor")}}),
        dict({{"type", str("removeAnchor")}, {"id", num(3)}}),
    };
    for (const Value& body : bodies) post(body);
    tp.clock->advance(10);
    expectUntouched();
    EXPECT_EQ(tp.session->worldMapRequests, 0);
}

TEST_F(Commands, OnlyTheMainFrameOfThePageOriginIsHeard) {
    auto start = dict({{"type", str("start")}});
    tp.webView().post(start, /*mainFrame=*/false);
    tp.webView().post(start, true, "https://evil.example");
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
    const EyeLayout d;
    Case cases[] = {
        {"empty list empties", Value::array(), {}},
        {"empty dictionaries take defaults", Value::array({dict({}), dict({})}), {d, d}},
        {"string x is not a number", Value::array({dict({{"x", str("0.5")}, {"w", num(0.5)}})}),
         {{0.0f, 0.5f, 0.0f, {0, 0, 1, 1}}}},
        {"two eyes", Value::array({dict({{"x", num(0)}, {"w", num(0.5)}, {"shift", num(-0.02)}}),
                                   dict({{"x", num(0.5)}, {"w", num(0.5)}, {"shift", num(0.02)}})}),
         {{0, 0.5f, -0.02f, {0, 0, 1, 1}}, {0.5f, 0.5f, 0.02f, {0, 0, 1, 1}}}},
        {"crop uses the first four of six", Value::array({dict({{"crop", numbers({.1, .2, .3, .4, .5, .6})}})}),
         {{0, 1, 0, {0.1f, 0.2f, 0.3f, 0.4f}}}},
        {"short crop takes the default", Value::array({dict({{"crop", numbers({.1, .2, .3})}})}), {d}},
        {"empty crop takes the default", Value::array({dict({{"crop", Value::array()}})}), {d}},
        {"crop with a string", Value::array({dict({{"crop", Value::array({num(.1), num(.2), num(.3), str("4")})}})}),
         {d}},
        {"out of range values are kept", Value::array({dict({{"x", num(-0.3)}, {"w", num(7)}})}),
         {{-0.3f, 7.0f, 0, {0, 0, 1, 1}}}},
        {"doubles narrowed to nearest float", Value::array({dict({{"x", num(0.1)}, {"w", num(1e300)}})}),
         {{0.1f, INFINITY, 0, {0, 0, 1, 1}}}},
    };
    for (auto& c : cases) {
        controller->eyes = {EyeLayout{9, 9, 9, {9, 9, 9, 9}}};
        post(layout(c.eyes));
        EXPECT_EQ(controller->eyes, c.expected) << c.name;
    }
}

TEST_F(Commands, LayoutWithManyEyes) {
    std::vector<Value> many(100000, dict({{"x", num(0.25)}}));
    post(layout(Value::array(std::move(many))));
    ASSERT_EQ(controller->eyes.size(), 100000u);
    EXPECT_EQ(controller->eyes.back().x, 0.25f);
}

TEST_F(Commands, AnchorTransformFromPositionAndQuaternion) {
    post(anchor(str("cup"), numbers({1, 2, 3}), numbers({0, 0, 0, 1})));
    const float h = std::sqrt(0.5f);
    post(anchor(str("turned"), numbers({0, 0, 0}), numbers({0, 0, h, h})));
    ASSERT_EQ(tp.session->added.size(), 2u);

    const auto& identity = *tp.session->added[0];
    EXPECT_EQ(identity.name(), "oryx-cup");
    Float4x4 expected = Float4x4::identity();
    expected.columns[3] = {1, 2, 3, 1};
    EXPECT_EQ(identity.transform(), expected);

    const auto& m = tp.session->added[1]->transform();
    const float want[4][4] = {{0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(m.columns[c][r], want[c][r], 1e-6) << c << "," << r;

    ASSERT_TRUE(controller->saveSoon);
    EXPECT_TRUE(tp.session->runs.empty());  // placed whatever the session's state
}

TEST_F(Commands, RemoveAnchorMatchesByNameOnTheCurrentFrameOnly) {
    auto place = [&](const char* id) { post(anchor(str(id), numbers({0, 0, 0}), numbers({0, 0, 0, 1}))); };
    // Before any frame: nothing removed, a save is still scheduled.
    post(dict({{"type", str("removeAnchor")}, {"id", str("a")}}));
    EXPECT_TRUE(tp.session->removed.empty());
    EXPECT_TRUE(controller->saveSoon);

    place("a");
    place("a");
    tp.session->addAnchor(std::make_shared<const ARAnchor>(std::nullopt, Float4x4::identity()));
    tp.session->addAnchor(std::make_shared<const ARAnchor>("ORYX-a", Float4x4::identity()));
    setCurrentFrame();  // the frame now lists all four
    place("a");         // not yet in the current frame
    post(dict({{"type", str("removeAnchor")}, {"id", str("a")}}));
    ASSERT_EQ(tp.session->removed.size(), 2u);
    EXPECT_EQ(tp.session->removed[0], tp.session->added[0]);
    EXPECT_EQ(tp.session->removed[1], tp.session->added[1]);
    // The one placed after the frame stays, as do the unnamed and other-case ones.
    EXPECT_EQ(tp.session->anchors.size(), 3u);
}

TEST_F(Commands, RemoveAnchorReachesAnchorsRestoredWithTheMap) {
    storeMap(ARWorldMap{{ARAnchor("oryx-old", Float4x4::identity(), "restored-1")}, {}});
    post("start");
    setCurrentFrame();
    post(dict({{"type", str("removeAnchor")}, {"id", str("old")}}));
    ASSERT_EQ(tp.session->removed.size(), 1u);
    EXPECT_EQ(tp.session->removed[0]->identifier(), "restored-1");
}

TEST_F(Commands, ResetMapDeletesTheFileAndStartsWithoutAMap) {
    post(anchor(str("a"), numbers({0, 0, 0}), numbers({0, 0, 0, 1})));  // a debounced save is pending
    post("resetMap");
    EXPECT_FALSE(tp.files->exists(mapPath()));
    ASSERT_EQ(tp.session->runs.size(), 1u);
    EXPECT_FALSE(tp.session->runs[0].configuration.initialWorldMap);
    EXPECT_EQ(tp.session->runs[0].options, 3u);
    EXPECT_TRUE(controller->running);

    // Without a file it starts all the same.
    post("resetMap");
    EXPECT_EQ(tp.session->runs.size(), 2u);

    // The pending debounced save was not cancelled: it runs and saves.
    setCurrentFrame();
    tp.clock->advance(3);
    EXPECT_EQ(tp.session->worldMapRequests, 1);
}

}  // namespace
}  // namespace kestrel::test
