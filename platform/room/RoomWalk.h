// The simulated room's scripted device: a looping walk through a room and
// what the hand in front of the camera does along it. RoomSource asks it
// for each frame's camera pose and hand; tests ask it for the moments it
// promises (hand in view, half out of view, behind furniture).
//
// Model: the path is a closed Catmull-Rom curve through waypoints three
// seconds apart (position on the floor plan, heading, pitch), walked at
// 0.2-1 m/s, turning mostly under 45 degrees a second; it returns to its
// start after kLoopSeconds. Eye height 1.5 m with a step bob, and small
// heading and roll sway; every sway repeats within the loop, so the walk
// ends where it started. The seed shifts the sway phases and the hand's
// timing by up to 0.3 s. The walk keeps about 0.3 m (at least 0.28) from walls and
// furniture (tests check it).
// The hand's script (loop seconds, before the seed's shift): none until 4;
// rises into view from below (half out at about 5); open, fist, pointing
// until 13; leaves to the right; none from 15; at 34.5 it appears beside the
// tall cabinet (locker) the device faces, passes behind it (hidden about
// 37.7) and comes back out; none from 41; in view again 45-51, leaving at
// the bottom left; none after 51 (the walk's return, where relocalisation
// is tried, is free of it).
//
// Threads: immutable after construction; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tracking/Geometry.h"
#include "platform/room/HandModel.h"
#include "platform/room/RoomScene.h"

namespace kestrel::tracking::room {

inline constexpr double kLoopSeconds = 60.0;

// Where the hand is, in the camera's frame (phone convention: x right,
// y up, the camera looks along -z).
struct HandPlacement {
    bool shown = false;
    cv::Vec3d wrist{0.08, -0.16, -0.40};
    double lean = 0;    // radians, fingers tilt towards +x
    double tilt = 0.6;  // radians, fingers lean away from the camera
    HandShape shape;
};

// Hand frame to camera frame rotation for a placement.
cv::Matx33d handOrientation(const HandPlacement& hand);

struct WalkSample {
    RigidTransform cameraToRoom;  // phone convention
    HandPlacement hand;
};

// Camera pose (phone convention) of a device at a room position looking
// along a heading (yaw, radians, left positive, 0 along -z) and pitch (up
// positive), with a roll.
RigidTransform devicePose(const cv::Vec3d& position, double yaw, double pitch, double roll = 0);

class RoomWalk {
public:
    RoomWalk(const RoomLayout& layout, uint64_t seed);
    WalkSample at(double seconds) const;

    // Loop seconds of the script's moments for this seed.
    struct Moments {
        double noHand, handHalfOut, handOpen, handBeside, handBehindFurniture;
    };
    Moments moments() const;
    // The furniture the hand passes behind.
    std::string hidingFurniture() const { return hiding_; }

private:
    struct Waypoint {
        double x, z, yawDegrees, pitchDegrees;
    };
    HandPlacement handAt(double seconds) const;

    std::vector<Waypoint> waypoints_;
    std::string hiding_;
    double handShift_ = 0, bobPhase_ = 0, swayPhase_ = 0, rollPhase_ = 0;
};

}  // namespace kestrel::tracking::room
