// The simulated room's articulated hand: 21 joints (HandJoint order, see
// platform/Hands.h) from a few shape controls, and the spheres and tapered
// capsules that draw it. RoomWalk says where the hand is and what shape it
// takes; RoomRenderer draws the parts; RoomSource measures each joint's
// visibility from what was drawn.
//
// Model: an adult hand (palm about 9 cm long, middle finger about 8 cm).
// Hand frame: x across the back of the hand (thumb towards -x for a right
// hand), y along the fingers, z out of the back of the hand; the wrist at
// the origin. Fingers bend towards the palm (-z) at each joint; the thumb
// bends across the palm. A left hand is the right one mirrored in x. Each
// joint is a sphere; bones, the palm (capsules from the wrist to each
// knuckle and between knuckles) and a stub of forearm are capsules.
// Left out: skin deformation, nails, wrist bending, finger abduction beyond
// a fixed fan.
//
// Threads: pure functions; any thread.
#pragma once

#include <array>
#include <vector>

#include <opencv2/core.hpp>

namespace kestrel::tracking::room {

inline constexpr int kHandJoints = 21;

struct HandShape {
    double flex = 0;   // 0 open .. 1 fist
    double point = 0;  // 0 .. 1: the index finger straightens while the others close
};

// Joint positions in the hand frame, metres. chirality +1 right, -1 left.
std::array<cv::Vec3d, kHandJoints> handJoints(const HandShape& shape, int chirality);
double handJointRadius(int joint);

// A drawn part. Ids (what the renderer writes beside depth): joint j's
// sphere is j + 1; capsule k of handCapsules() is kCapsuleIdBase + k.
inline constexpr int kCapsuleIdBase = 100;
struct HandSphere {
    cv::Vec3f centre;
    float radius;
    float id;
};
struct HandCapsule {
    cv::Vec3f a, b;
    float radiusA, radiusB;
    float id;
};
struct HandPieces {
    std::vector<HandSphere> spheres;
    std::vector<HandCapsule> capsules;
};

// The joints each capsule joins; -1 for the forearm's far end.
const std::vector<std::pair<int, int>>& handCapsules();

// The pieces of a hand whose joints are given in some frame (the room's), with
// the forearm leaving the wrist along `forearm` (a unit vector).
HandPieces handPieces(const std::array<cv::Vec3d, kHandJoints>& joints, const cv::Vec3d& forearm);

// True when a drawn part id belongs to a joint: its own sphere or a capsule
// that ends at it.
bool pieceBelongsToJoint(int id, int joint);

}  // namespace kestrel::tracking::room
