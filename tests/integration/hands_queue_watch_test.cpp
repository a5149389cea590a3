// The replay's wait for hand detections (program/HandsQueueWatch.h): it
// waits for the hands queue's blocks and no other queue's, a stop ends a
// wait at once, and a detection that outlasts the patience is said once and
// not waited for again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/ThreadSerialQueue.h"
#include "program/HandsQueueWatch.h"

namespace kestrel::program {
namespace {

TEST(HandsQueueWatch, WaitsForTheHandsQueueWithinItsPatience) {
    std::vector<std::string> said;
    HandsQueueWatch watch(std::make_shared<ThreadQueueFactory>(), "hands", std::chrono::milliseconds(300),
                          [&](const std::string& message) { said.push_back(message); });
    auto hands = watch.makeSerialQueue("hands", QualityOfService::UserInteractive);
    auto other = watch.makeSerialQueue("other", QualityOfService::Utility);
    EXPECT_EQ(hands->label(), "hands");
    EXPECT_EQ(hands->qualityOfService(), QualityOfService::UserInteractive);

    std::promise<void> releaseOther, releaseHands;
    other->async([held = releaseOther.get_future().share()] { held.wait(); });
    std::atomic<int> ran = 0;
    for (int i = 0; i < 3; ++i)
        hands->async([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
        });
    watch.waitUntilIdle({});
    EXPECT_EQ(ran, 3);

    hands->async([held = releaseHands.get_future().share()] { held.wait(); });
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
    });
    watch.waitUntilIdle(stop.get_token());
    stopper.join();
    EXPECT_TRUE(said.empty()) << "a stopped wait is not a late detection";

    watch.waitUntilIdle({});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("longer than 0.3 s"), std::string::npos) << said[0];
    watch.waitUntilIdle({});
    EXPECT_EQ(said.size(), 1u) << "said once, and not waited for again";

    releaseHands.set_value();
    releaseOther.set_value();
}

}  // namespace
}  // namespace kestrel::program
