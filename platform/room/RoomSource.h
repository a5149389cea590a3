// The simulated room: a furnished, textured room drawn with OpenGL into
// NV12 camera images with exact depth, seen by a device that walks a
// scripted path (or is walked by hand through a DeviceRig), with an
// articulated hand in front of the camera whose true state rides on each
// image (platform/room/HandAttachment.h). It is a FrameSource like any
// capture: nothing in the engine knows it is simulated.
//
// Threads: openRoom on any thread; read() on one thread (the engine's
// reader), which owns the room's GL context. DeviceRig from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking {

struct RoomOptions {
    std::string room = "studio";  // one of roomNames()
    uint64_t seed = 1;            // the walk's and the hand's variations
    // What the tracking and the hand detector need: larger pictures cost
    // software rendering more than they give them.
    size_t width = 640, height = 480;
    // Frames a second, as a phone's camera gives them. The walk is timed in
    // seconds: the cadence changes how many frames a second sample it, never
    // where the device is at a given time.
    int framesPerSecond = 60;
    bool hand = true;
    bool manual = false;    // the device follows a DeviceRig instead of the walk
    bool leftHand = false;  // the hand is a left one (chirality -1)
};

// The rooms there are ("studio" first: the default).
std::vector<std::string> roomNames();

// Device and hand moved by hand (keys and mouse in the program). Moves are
// in the device's own frame: forward along its view, right, up along
// gravity; turns in radians (yaw left positive, pitch up positive).
class DeviceRig {
public:
    void move(double forward, double right, double up);
    void turn(double yaw, double pitch);
    void raiseHand(double metres);  // up (positive) or down in the view
    void flexHand(double amount);   // 0 open .. 1 fist, added and clamped
    void toggleHand();              // show or hide the hand

    struct State {
        double x = 0, y = 1.5, z = 1.0;  // room metres, y up
        double yaw = 0, pitch = 0;
        double handHeight = 0, handFlex = 0;
        bool handShown = true;
    };
    State state() const;
    void set(const State& state);

    // What keeps the device in its room: given where it was and where a
    // move or set() would put it, where it may go. openRoom installs the
    // room's walls and furniture (and applies them to the current state).
    using Limit = std::function<State(const State& from, const State& wanted)>;
    void setLimit(Limit limit);

private:
    void apply(const State& wanted);  // under mutex_
    mutable std::mutex mutex_;
    State state_;
    Limit limit_;
};

// The cadences a room can have, in frames a second.
inline constexpr int kRoomMinFramesPerSecond = 1, kRoomMaxFramesPerSecond = 120;

// Throws CaptureError for an unknown room, a cadence outside the range above
// or a GL context that cannot be made (the message says which). A rig is
// required when options.manual.
std::unique_ptr<FrameSource> openRoom(const RoomOptions& options, std::shared_ptr<DeviceRig> rig = nullptr);

}  // namespace kestrel::tracking
