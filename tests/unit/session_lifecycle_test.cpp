// Starting and stopping tracking, and when the world map is saved.
#include <thread>

#include "tests/support/ControllerFixture.h"

namespace kestrel::test {
namespace {

// Drives the controller through posted messages, direct saveMap calls and the application's
// resign-active event, then reads what the session, clock, files and application recorded. Nothing
// timed happens until a test advances the clock, so each delay can be checked to the millisecond.
// A save has two halves: the controller requests a world map from the session, and the file is
// written only once the test answers that request. Tests place resets, stops and write failures
// between the halves. A save needs a suitable current frame first, otherwise no request is
// counted.
class SessionLifecycle : public ControllerFixture {
protected:
    void startRunningWithGoodFrame() {
        post("start");
        setCurrentFrame();
    }
    // The id "a" comes back in saved maps as the anchor name "oryx-a". Each call also restarts the
    // three-second wait for a debounced save.
    void anchorChange() {
        post(
            dict({{"type", str("anchor")}, {"id", str("a")}, {"p", numbers({0, 0, 0})}, {"q", numbers({0, 0, 0, 1})}}));
    }
};

TEST_F(SessionLifecycle, StartRunsGravityAlignedWithDepthAndResets) {
    post("start");
    ASSERT_EQ(tp.session->runs.size(), 1u);
    const auto& run = tp.session->runs[0];
    EXPECT_EQ(run.configuration.worldAlignment, WorldAlignment::Gravity);
    EXPECT_EQ(run.configuration.frameSemantics, FrameSemanticsSceneDepth);
    // Equality, not a bit test: both options must be set and no others.
    EXPECT_EQ(run.options, RunOptionResetTracking | RunOptionRemoveExistingAnchors);
    EXPECT_TRUE(controller->running);
    EXPECT_TRUE(tp.application->idleTimerDisabled);
    EXPECT_EQ(tp.clock->activeTimerCount(), 1);
}

TEST_F(SessionLifecycle, WithoutSceneDepthNoDepthSemantics) {
    tp.session->sceneDepthSupported = false;
    post("start");
    EXPECT_EQ(tp.session->runs.at(0).configuration.frameSemantics, FrameSemanticsNone);
}

TEST_F(SessionLifecycle, UnsupportedDeviceChangesNothing) {
    // Support is switched off before the first message. The count of idle timer switches is
    // checked because it would also reveal a switch on and back off, which the flag alone would
    // hide.
    tp.session->supported = false;
    post("start");
    post("resetMap");
    EXPECT_FALSE(controller->running);
    EXPECT_TRUE(tp.session->runs.empty());
    EXPECT_FALSE(controller->mapTimer);
    EXPECT_EQ(tp.application->idleTimerSwitches, 0);
}

TEST_F(SessionLifecycle, StartTwiceKeepsOneTimerAndReloadsTheMap) {
    post("start");
    // Stored between the two starts, so the first run has no initial map and the second has one:
    // the file is read at every start.
    storeMap(ARWorldMap{{ARAnchor("oryx-saved", Float4x4::identity())}, {7}});
    post("start");
    EXPECT_EQ(tp.clock->activeTimerCount(), 1);
    ASSERT_EQ(tp.session->runs.size(), 2u);
    EXPECT_FALSE(tp.session->runs[0].configuration.initialWorldMap);
    auto map = tp.session->runs[1].configuration.initialWorldMap;
    ASSERT_TRUE(map);
    ASSERT_EQ(map->anchors.size(), 1u);
    EXPECT_EQ(map->anchors[0].name(), "oryx-saved");

    // One timer: one save attempt per 30 s.
    setCurrentFrame();
    // A timer left over from the first start would make two requests here. The first request is
    // never answered, so the second one also shows that an outstanding request does not hold back
    // the next save.
    tp.clock->advance(30);
    EXPECT_EQ(tp.session->worldMapRequests, 1);
    tp.clock->advance(30);
    EXPECT_EQ(tp.session->worldMapRequests, 2);
}

TEST_F(SessionLifecycle, DamagedMapFileStartsFreshAndIsReplacedByTheNextSave) {
    // These bytes do not load as a map; start must still run the session, only without an initial
    // map.
    tp.files->writeFileAtomically(mapPath(), {'K', 'W', 'M', 'A', 1, 0, 0xff});
    post("start");
    EXPECT_FALSE(tp.session->runs.at(0).configuration.initialWorldMap);
    EXPECT_TRUE(tp.files->exists(mapPath()));  // left in place
    // Read held to the archive's bound: a huge file is never read whole.
    EXPECT_EQ(tp.files->readBounds(), std::vector<size_t>{kMaxWorldMapArchiveBytes});
    anchorChange();
    setCurrentFrame();
    // Reaches the debounced save of the anchor change, well before the 30 s timer.
    tp.clock->advance(3);
    ASSERT_TRUE(tp.session->answerWorldMapRequest());
    auto map = storedMap();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->anchors.at(0).name(), "oryx-a");
}

TEST_F(SessionLifecycle, StopSavesThenPausesOneSecondLater) {
    startRunningWithGoodFrame();
    // Set by hand so that the pause has a frame to clear; the last check of the test depends on
    // it.
    controller->lastFrame = tp.session->currentFrame();
    post("stop");
    EXPECT_EQ(tp.session->worldMapRequests, 1);
    EXPECT_FALSE(controller->running);
    EXPECT_FALSE(controller->mapTimer);
    EXPECT_EQ(tp.clock->activeTimerCount(), 0);
    EXPECT_FALSE(tp.application->idleTimerDisabled);
    // The two steps bracket the delay: no pause at 0.999 s, one pause at 1.000 s.
    tp.clock->advance(0.999);
    EXPECT_EQ(tp.session->pauseCount, 0);
    tp.clock->advance(0.001);
    EXPECT_EQ(tp.session->pauseCount, 1);
    EXPECT_FALSE(controller->lastFrame);
}

TEST_F(SessionLifecycle, StopThenStartWithinASecondDoesNotPause) {
    startRunningWithGoodFrame();
    controller->lastFrame = tp.session->currentFrame();
    post("stop");
    tp.clock->advance(0.5);
    post("start");
    // The clock ends 5.5 s after the stop, well past the moment the pause was due. The kept
    // lastFrame confirms it too, since a pause would have cleared it.
    tp.clock->advance(5);
    EXPECT_EQ(tp.session->pauseCount, 0);
    EXPECT_TRUE(controller->lastFrame);
    EXPECT_TRUE(controller->running);
}

TEST_F(SessionLifecycle, StopWhileNotRunning) {
    setCurrentFrame();
    post("stop");
    EXPECT_EQ(tp.session->worldMapRequests, 0);
    // Stop switches the idle timer off and schedules the pause even when nothing was running; only
    // the save depends on the running state.
    EXPECT_EQ(tp.application->idleTimerSwitches, 1);
    EXPECT_FALSE(tp.application->idleTimerDisabled);
    tp.clock->advance(1);
    EXPECT_EQ(tp.session->pauseCount, 1);
}

TEST_F(SessionLifecycle, SaveGuards) {
    struct Case {
        TrackingState tracking;
        TrackingStateReason reason;
        WorldMappingStatus mapping;
        bool saves;
    };
    using TS = TrackingState;
    using R = TrackingStateReason;
    using M = WorldMappingStatus;
    // A save needs Normal tracking together with Mapped or Extending. Each refusing row breaks
    // just one of these two conditions, so neither check can cover for the other.
    const Case cases[] = {
        {TS::Normal, R::None, M::Mapped, true},           {TS::Normal, R::None, M::Extending, true},
        {TS::Normal, R::None, M::Limited, false},         {TS::Normal, R::None, M::NotAvailable, false},
        {TS::Limited, R::Relocalizing, M::Mapped, false}, {TS::Limited, R::Initializing, M::Extending, false},
        {TS::NotAvailable, R::None, M::Mapped, false},
    };
    post("start");
    controller->saveMap();  // no current frame
    EXPECT_EQ(tp.session->worldMapRequests, 0);
    for (const auto& c : cases) {
        FrameSpec shape;
        shape.tracking = c.tracking;
        shape.reason = c.reason;
        shape.mapping = c.mapping;
        setCurrentFrame(shape);
        const int before = tp.session->worldMapRequests;
        controller->saveMap();
        EXPECT_EQ(tp.session->worldMapRequests - before, c.saves ? 1 : 0)
            << int(c.tracking) << " " << int(c.reason) << " " << int(c.mapping);
    }
    post("stop");
    // Counted after the stop, so a request made by the stop itself would not matter. The good
    // frame set next leaves the stopped state as the only reason to refuse.
    const int before = tp.session->worldMapRequests;
    setCurrentFrame();
    controller->saveMap();
    tp.application->resignActive();
    EXPECT_EQ(tp.session->worldMapRequests, before);  // not running
}

TEST_F(SessionLifecycle, BurstOfAnchorChangesGivesOneSaveThreeSecondsAfterTheLast) {
    startRunningWithGoodFrame();
    // Changes fall at 0, 1, 2, 3 and 4 s and the loop ends at 5 s. The first change's own deadline
    // at 3 s passes without a save, as each change restarts the wait; the save is due at 4 + 3 = 7
    // s, which the next steps approach as 6.999 and 7.000.
    for (int i = 0; i < 5; ++i) {
        anchorChange();
        tp.clock->advance(1);
    }
    EXPECT_EQ(tp.session->worldMapRequests, 0);  // 1 s after the fifth
    tp.clock->advance(1.999);
    EXPECT_EQ(tp.session->worldMapRequests, 0);
    tp.clock->advance(0.001);
    EXPECT_EQ(tp.session->worldMapRequests, 1);
    tp.clock->advance(20);  // before the 30 s timer: nothing more
    EXPECT_EQ(tp.session->worldMapRequests, 1);
}

TEST_F(SessionLifecycle, DebouncedSaveDueAfterStopDoesNothing) {
    startRunningWithGoodFrame();
    anchorChange();
    post("stop");
    // Includes the save that stop makes itself; only the debounced one, due at 3 s, is being ruled
    // out.
    const int atStop = tp.session->worldMapRequests;
    tp.clock->advance(5);
    EXPECT_EQ(tp.session->worldMapRequests, atStop);
}

TEST_F(SessionLifecycle, RelocalisingAfterStartWritesNothingUntilTrackingIsNormal) {
    storeMap(ARWorldMap{{ARAnchor("oryx-old", Float4x4::identity())}, {}});
    post("start");
    FrameSpec relocalising;
    relocalising.tracking = TrackingState::Limited;
    relocalising.reason = TrackingStateReason::Relocalizing;
    setCurrentFrame(relocalising);
    anchorChange();
    tp.application->resignActive();
    // Passes both the debounced save at 3 s and the timer at 30 s, so together with resign-active
    // three save points meet the relocalising frame. The next advance goes from 31 to 61 s and
    // meets one timer tick, at 60 s.
    tp.clock->advance(31);
    EXPECT_EQ(tp.session->worldMapRequests, 0);
    setCurrentFrame();
    tp.clock->advance(30);
    EXPECT_EQ(tp.session->worldMapRequests, 1);
}

TEST_F(SessionLifecycle, CapturedMapIsWrittenWholeOnCompletion) {
    startRunningWithGoodFrame();
    anchorChange();
    setCurrentFrame();
    controller->saveMap();
    EXPECT_FALSE(tp.files->exists(mapPath()));  // only when the map arrives
    ASSERT_TRUE(tp.session->answerWorldMapRequest());
    auto map = storedMap();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->anchors.size(), 1u);
    EXPECT_EQ(map->payload, (std::vector<uint8_t>{1, 2, 3, 4}));

    // No map delivered, or a failing write: the old file stays whole.
    controller->saveMap();
    ASSERT_TRUE(tp.session->answerWorldMapRequest(/*deliverMap=*/false));
    tp.files->failWrites("no space left on device");
    controller->saveMap();
    ASSERT_TRUE(tp.session->answerWorldMapRequest());
    EXPECT_EQ(storedMap()->anchors.size(), 1u);
}

// A save that fails keeps the old file, says why once for each reason,
// and the next save point tries again.
TEST_F(SessionLifecycle, AFailedSaveSaysWhyOnceAndTheNextSavePointTriesAgain) {
    // Stored before writes are made to fail, because storing the map is itself a counted write.
    storeMap(ARWorldMap{{ARAnchor("oryx-old", Float4x4::identity())}, {}});
    const auto old = tp.files->contents(mapPath());
    startRunningWithGoodFrame();
    anchorChange();
    setCurrentFrame();
    tp.files->failWrites("no space left on device");
    tp.clock->advance(3);  // the anchor change's save
    ASSERT_TRUE(tp.session->answerWorldMapRequest());
    tp.clock->advance(30);  // the timer's, failing the same way
    ASSERT_TRUE(tp.session->answerWorldMapRequest());
    tp.files->failWrites("permission denied");
    // A third save point, failing for a new reason and so adding the second line; the repeated
    // failure just before it added none.
    tp.application->resignActive();
    ASSERT_TRUE(tp.session->answerWorldMapRequest());
    EXPECT_EQ(tp.files->contents(mapPath()), old);
    EXPECT_EQ(tp.diagnostics->lines(), (std::vector<std::string>{
                                           "the world map was not saved: no space left on device",
                                           "the world map was not saved: permission denied",
                                       }));

    tp.files->failWrites("");
    tp.clock->advance(30);  // the next save point: written
    ASSERT_TRUE(tp.session->answerWorldMapRequest());
    auto map = storedMap();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->anchors.size(), 2u);  // the map's own, and the one placed
    EXPECT_EQ(map->anchors[1].name(), "oryx-a");
    // Failed attempts count as writes: one stored map, three failures and one success.
    EXPECT_EQ(tp.files->writeCount(), 5);  // the stored map, and one for each save point
    EXPECT_EQ(tp.diagnostics->lines().size(), 2u);
}

TEST_F(SessionLifecycle, ResetMapWinsOverACaptureRequestedBeforeIt) {
    startRunningWithGoodFrame();
    controller->saveMap();  // capture in flight
    // The reset leaves the request outstanding, so it can still be answered; the controller has to
    // discard the map when it arrives.
    post("resetMap");
    ASSERT_TRUE(tp.session->answerWorldMapRequest());
    EXPECT_FALSE(tp.files->exists(mapPath()));  // the thrown-away map does not come back

    setCurrentFrame();
    controller->saveMap();  // a capture after the reset saves as usual
    ASSERT_TRUE(tp.session->answerWorldMapRequest());
    EXPECT_TRUE(tp.files->exists(mapPath()));
}

TEST_F(SessionLifecycle, ResetMapRacingCapturesOnAnotherThread) {
    startRunningWithGoodFrame();
    auto map = std::make_shared<const ARWorldMap>(ARWorldMap{{ARAnchor("oryx-a", Float4x4::identity())}, {1}});
    for (int round = 0; round < 200; ++round) {
        controller->saveMap();
        // The request already exists when the thread starts, so the answer may land before, during
        // or after the reset. If it lands before, the reset must delete the written file; if
        // after, the map must be dropped.
        std::thread engine([&] { tp.session->answerWorldMapRequestWith(map); });
        post("resetMap");
        // Joined before the check, or the answer could still write the file after the check had
        // passed.
        engine.join();
        // Whatever the interleaving, a map requested before the reset never
        // survives it.
        EXPECT_FALSE(tp.files->exists(mapPath())) << round;
        setCurrentFrame();
    }
}

// A reset does not wait for a save's write, which a slow disk may hold for
// seconds: it returns while the write is under way, and the map being
// written is then thrown away, never put in place of the file.
TEST_F(SessionLifecycle, ResetMapDoesNotWaitForASaveBeingWritten) {
    startRunningWithGoodFrame();
    auto map = std::make_shared<const ARWorldMap>(ARWorldMap{{ARAnchor("oryx-a", Float4x4::identity())}, {1}});
    controller->saveMap();
    // Set before the thread starts, so its write cannot slip through unheld.
    tp.files->holdWrites();
    std::thread engine([&] { tp.session->answerWorldMapRequestWith(map); });
    // Without this wait the reset could run before the write began, and the test would not reach
    // the case it is for.
    ASSERT_TRUE(tp.files->awaitHeldWrite());
    post("resetMap");
    // The write is released only below, so one still held here means the reset returned while it
    // was in progress.
    EXPECT_EQ(tp.files->heldWrites(), 1) << "the reset waited for the write to end";
    // Must come before the join: the engine thread cannot finish while its write is held.
    tp.files->releaseWrites();
    engine.join();
    EXPECT_FALSE(tp.files->exists(mapPath()));
}

TEST_F(SessionLifecycle, DeferredWorkDoesNothingOnceTheControllerIsGone) {
    startRunningWithGoodFrame();
    anchorChange();
    post("stop");
    post("start");
    // Start, anchor change, stop and start again leave a debounced save, a cancelled pause and a
    // map timer behind. The counts are taken before the controller goes, as the stop has already
    // made a request.
    const int requests = tp.session->worldMapRequests;
    const int pauses = tp.session->pauseCount;
    tp.releaseController();
    controller.reset();
    // Long enough for the 1 s pause, the 3 s debounce and four periods of the 30 s timer.
    tp.clock->advance(120);
    EXPECT_EQ(tp.session->worldMapRequests, requests);
    EXPECT_EQ(tp.session->pauseCount, pauses);
}

}  // namespace
}  // namespace kestrel::test
