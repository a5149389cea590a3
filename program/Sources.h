// What the run sees: the frame source (a recorded capture when one is given,
// else the simulated room, looping) under the world-tracking engine, and the
// hand detector the options ask for.
//
// Threads: main thread, at start; source warnings may come from the
// engine's threads.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "platform/Hands.h"
#include "platform/captures/CaptureRecorder.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/room/RoomSource.h"
#include "program/Options.h"

namespace kestrel::program {

// The engine over the chosen source, as the session maker; the room is
// walked by rig when one is given (--manual). beforeDelivery, when given, is
// the engine's (TrackingSession.h). With --record, recorder is opened on
// the option's folder and given every frame the engine takes from the
// source (a write that fails is said once, and the recording stops). Opens
// the source now: throws SetupError for a capture or room that does not
// open, for a start or end frame past the source's last frame, and for a
// recording folder that is refused.
SessionMaker openSource(const Options& options, std::shared_ptr<tracking::DeviceRig> rig,
                        std::function<void(std::stop_token)> beforeDelivery = {},
                        const std::shared_ptr<tracking::CaptureRecorder>& recorder = nullptr);

// Sources hand over a few megabytes of pictures and depth a frame, freed
// on other threads than made them; glibc would give that memory back to the
// system and fault it in again every frame. Kept instead: blocks up to
// 16 MB come from the heap, and up to 64 MB freed at its top stays. Called
// first thing in main, before any thread.
void keepFreedFrameMemory();

// The room at the phone's picture size (at most 640x480) on a machine of
// four usable cores or more draws on its reader's thread: a frame takes it
// about 8 ms there, where a pool of rasteriser threads of its own only
// contended with the window's and the page's for the same cores (with the
// pool, a quarter of a core more and frames lost to the page whenever the
// machine was busy). On fewer cores, and for larger pictures, the room
// keeps its pool: drawing in parallel is what keeps it at its rate there.
// Does nothing for a capture, or where LP_NUM_THREADS is set. Called in
// main before any thread starts.
void chooseRoomRasterising(const Options& options);

// The hand detector the options ask for. The learned one needs its models:
// without them the run goes on with no hands, and says why.
std::shared_ptr<HandPoseDetector> handDetector(const Options& options);

}  // namespace kestrel::program
