// The simulated room through the whole system: the same seed and the same
// page commands at the same frames give the same frame texts, bit for bit;
// another seed gives others. (Hand texts ride on whichever frame follows a
// detection on its own queue, so they are left out here; the hand's images
// and attachments are compared in room_source_test.)
#include <gtest/gtest.h>

#include "app/ARViewController.h"
#include "platform/room/RoomSource.h"
#include "platform/tracking/TrackingSession.h"
#include "tests/support/TestPlatform.h"

namespace kestrel::test {
namespace {

// Frame texts of `frames` frames of the walk, an anchor placed after frame 20.
std::vector<std::string> replay(uint64_t seed, size_t frames) {
    TestPlatform tp;
    tracking::RoomOptions options;
    options.width = 320;
    options.height = 240;
    options.seed = seed;
    tracking::EngineOptions engine;
    engine.rate = 0;
    engine.startFrame = 240;
    auto session = std::make_shared<tracking::TrackingSession>(
        tp.clock, std::shared_ptr<tracking::FrameSource>(tracking::openRoom(options)), engine);
    Platform platform = tp.platform();
    platform.makeSession = [session] { return session; };
    auto controller = ARViewController::make(platform);
    controller->loadView(tp.rootView());
    tp.webView().post(Value::dictionary({{"type", Value::string("start")}}));
    std::vector<std::string> texts;
    while (texts.size() < frames) {
        if (!tp.clock->waitForPosted(std::chrono::seconds(30))) break;
        tp.clock->runNext();
        for (auto& script : tp.webView().scripts) texts.push_back(std::move(script));
        tp.webView().scripts.clear();
        if (texts.size() == 20)
            tp.webView().post(Value::dictionary(
                {{"type", Value::string("anchor")},
                 {"id", Value::string("a1")},
                 {"p", Value::array({Value::number(0), Value::number(0), Value::number(-1)})},
                 {"q", Value::array({Value::number(0), Value::number(0), Value::number(0), Value::number(1)})}}));
    }
    tp.releaseController();
    return texts;
}

TEST(RoomReplay, TheSameSeedGivesTheSameFrameTexts) {
    auto first = replay(7, 60);
    ASSERT_EQ(first.size(), 60u);
    EXPECT_NE(first[21].find("\"a1\""), std::string::npos);
    EXPECT_EQ(replay(7, 60), first);
    EXPECT_NE(replay(8, 60), first);
}

}  // namespace
}  // namespace kestrel::test
