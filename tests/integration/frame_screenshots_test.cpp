// Screenshots of given frames (platform/desktop/FrameScreenshots.h): the
// frames held while a picture is due stay within the engine's one frame in
// flight, and follow in order once it is taken; a picture still due when
// the run ends is named as not saved, and the run ends with status 1.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/FrameScreenshots.h"
#include "platform/desktop/GLibMainQueue.h"
#include "platform/tracking/TrackingSession.h"
#include "tests/integration/ProgramRun.h"
#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

// Grey pictures at 30 frames a second, standing still: frames as cheap as
// the engine makes them.
class StillSource final : public tracking::FrameSource {
public:
    explicit StillSource(size_t frames) {
        info_.description = "still";
        info_.frameCount = frames;
        info_.width = 64;
        info_.height = 48;
    }
    const tracking::SourceInfo& info() const override { return info_; }
    std::optional<tracking::SourceFrame> read(size_t position) override {
        tracking::SourceFrame frame;
        frame.index = position;
        frame.timestamp = double(position) / 30;
        frame.image = HostPixelBuffer::makeNV12(info_.width, info_.height);
        frame.pose = tracking::RigidTransform{};
        frame.intrinsics = {50, 50, 32, 24, {64, 48}};
        return frame;
    }

private:
    tracking::SourceInfo info_;
};

// The controller's part: each frame it gets is handed to the page, which
// the screenshots are told of.
class PageDelegate final : public ARSessionDelegate {
public:
    explicit PageDelegate(FrameScreenshots& shots) : shots_(shots) {}
    void sessionDidUpdateFrame(ARSession&, std::shared_ptr<const ARFrame> frame) override {
        handed.push_back(size_t(std::lround(frame->timestamp * 30)));
        shots_.frameHanded("{}");
    }
    std::vector<size_t> handed;  // source positions, in the order handed

private:
    FrameScreenshots& shots_;
};

// While frame 3's picture is due, the engine takes no frame beyond the one
// held back (at full speed it would otherwise run through the source); once
// the picture is taken every frame follows, in order, none dropped.
TEST(FrameScreenshots, FramesHeldForAPictureStayWithinOneInFlight) {
    constexpr size_t kFrames = 60, kAsked = 3;
    TempDir shotsDir;
    std::vector<std::string> saved;
    auto shots =
        std::make_shared<FrameScreenshots>(std::set<size_t>{kAsked}, shotsDir.path(), [&](const std::string& path) {
            saved.push_back(path);
            return std::string();
        });
    std::atomic<size_t> taken = 0;
    tracking::EngineOptions engine;
    engine.rate = 0;
    engine.frameTaken = [&](const tracking::SourceFrame&) { ++taken; };
    auto make = shots->holdingFrames([&](const std::shared_ptr<MainQueue>& queue) -> std::shared_ptr<ARSession> {
        return std::make_shared<tracking::TrackingSession>(queue, std::make_shared<StillSource>(kFrames), engine);
    });
    auto session = make(std::make_shared<GLibMainQueue>());
    auto page = std::make_shared<PageDelegate>(*shots);
    session->setDelegate(page);
    session->run({}, RunOptionResetTracking);

    ASSERT_TRUE(runUntil([&] { return page->handed.size() == kAsked; }));
    runFor(0.5);  // time enough for the engine to run through the source
    EXPECT_EQ(page->handed.size(), kAsked);
    EXPECT_LE(taken, kAsked + 1) << "frames taken while frame " << kAsked << "'s picture was due";
    // Were the run to end now, the picture due would be named as not saved.
    const std::vector<std::string> problems = shots->problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].starts_with("frame 3: ")) << problems[0];

    shots->drawn();
    ASSERT_TRUE(runUntil([&] { return page->handed.size() == kFrames; }));
    EXPECT_EQ(saved, std::vector<std::string>{shotsDir.path() + "/" + FrameScreenshots::fileName(kAsked)});
    for (size_t i = 0; i < kFrames; ++i) EXPECT_EQ(page->handed[i], i);
    EXPECT_TRUE(shots->problems().empty());
}

#ifdef KESTREL_PROGRAM

// A page that is busy for 8 s in its second frame call: it cannot draw
// before the run's 2 s are over, so frame 2's picture is still due when the
// run ends. Not saved, and said so: the summary counts it, a line names it
// and why, and the run ends with status 1. The frames asked beyond the
// run's are said in one line, however many.
TEST(FrameScreenshots, APictureStillDueWhenTheRunEndsIsNamedAndFailsTheRun) {
    TempDir site, out;
    site.write("index.html", R"(<!doctype html><script>
let handed = 0;
window.oryxNative = {frame(f) {
  if (++handed === 2) { const end = Date.now() + 8000; while (Date.now() < end); }
}};
window.webkit.messageHandlers.oryx.postMessage({type: 'start'});
</script>)");
    const std::string shots = out.path() + "/shots";
    Program kestrel(
        {"--headless", "--hands", "off", "--duration", "2", "--documents", out.path(), "--screenshot-frames",
         "2,900001,900002,900003,900004,900005,900006,900007,900008,900009", "--screenshot-dir", shots},
        {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(kestrel.exitStatus(60), 1) << kestrel.log() << kestrel.output();
    EXPECT_NE(kestrel.output().find("frame shots     0 of 10 saved in " + shots + "; frame 2: the run ended"),
              std::string::npos)
        << kestrel.output();
    EXPECT_NE(kestrel.output().find("; frames 900001 to 900009 (9 asked): not reached (the page was handed "),
              std::string::npos)
        << kestrel.output();
    EXPECT_NE(kestrel.log().find("kestrel: --screenshot-frames: frame 2: the run ended"), std::string::npos)
        << kestrel.log();
}

#endif

}  // namespace
}  // namespace kestrel::test
