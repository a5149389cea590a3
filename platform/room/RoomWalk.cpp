// The scripted walk and hand of the simulated room (RoomWalk.h). Works with:
// RoomScene.cpp (the rooms the waypoints are laid out for), HandModel.cpp.
#include "platform/room/RoomWalk.h"

#include <algorithm>
#include <cmath>

namespace kestrel::tracking::room {

namespace {

constexpr double kStep = 3.0;  // seconds between waypoints
constexpr double kDeg = M_PI / 180.0;
constexpr double kEyeHeight = 1.5;

double smooth(double a, double b, double t) {  // smoothstep from a to b over t in [0, 1]
    t = std::clamp(t, 0.0, 1.0);
    return a + (b - a) * t * t * (3 - 2 * t);
}
// Position of t within [t0, t1] as 0..1.
double phase(double t, double t0, double t1) { return std::clamp((t - t0) / (t1 - t0), 0.0, 1.0); }

double catmullRom(double p0, double p1, double p2, double p3, double u) {
    return 0.5 * (2 * p1 + (-p0 + p2) * u + (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u +
                  (-p0 + 3 * p1 - 3 * p2 + p3) * u * u * u);
}

uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
double unit(uint64_t seed, int which) {
    return double(mix(seed * 0x9E3779B97F4A7C15ull + uint64_t(which)) >> 11) / double(1ull << 53);
}

}  // namespace

cv::Matx33d handOrientation(const HandPlacement& hand) {
    // Fingers up and leaning away by `tilt`, back of the hand towards the
    // camera; then leaning sideways about the view axis.
    return rotationAboutAxis({0, 0, 1}, -hand.lean) * rotationAboutAxis({1, 0, 0}, -hand.tilt);
}

RigidTransform devicePose(const cv::Vec3d& position, double yaw, double pitch, double roll) {
    cv::Matx33d R =
        rotationAboutAxis({0, 1, 0}, yaw) * rotationAboutAxis({1, 0, 0}, pitch) * rotationAboutAxis({0, 0, 1}, roll);
    return {R, position};
}

RoomWalk::RoomWalk(const RoomLayout& layout, uint64_t seed) {
    // Headings are unwrapped: the loop turns once around, left to right.
    if (layout.name == "workshop") {
        hiding_ = "locker";
        waypoints_ = {
            {0.3, 2.2, 0, -12},    {0.28, 2.15, 4, -12},   {0.1, 1.45, 15, -10},   {-0.85, 1.1, 40, -8},
            {-1.3, 0.5, 75, -6},   {-1.4, -0.4, 85, -8},   {-1.3, -1.4, 45, -10},  {-1.0, -2.1, 10, -6},
            {0.2, -2.0, -20, -4},  {1.6, -1.9, -50, -5},   {1.05, -0.1, -30, -3},  {1.05, 1.2, -5, 0},
            {1.7, 1.5, 0, 0},      {1.7, 1.5, 0, 0},       {1.2, 1.9, -70, -6},    {0.6, 2.2, -150, -10},
            {-0.3, 1.2, -210, -8}, {-0.1, 1.6, -280, -10}, {0.15, 2.0, -320, -11}, {0.28, 2.15, -345, -12},
        };
    } else {
        hiding_ = "cabinet";
        waypoints_ = {
            {0.5, 1.4, 0, -12},    {0.48, 1.38, 4, -12},   {0.2, 1.2, 14, -11},    {-0.5, 1.0, 35, -9},
            {-1.4, 0.7, 65, -6},   {-2.1, 0.0, 45, -8},    {-2.0, -1.1, 15, -10},  {-1.3, -1.6, -25, -10},
            {-0.1, -1.7, -60, -8}, {1.05, -1.65, -35, -5}, {1.45, -0.9, -10, -3},  {1.75, -0.2, 0, 0},
            {2.2, 0.1, 0, 0},      {2.2, 0.1, 0, 0},       {2.0, 0.8, -60, -8},    {1.3, 1.0, -140, -10},
            {0.6, 1.6, -190, -10}, {-0.6, 1.5, -240, -8},  {-0.2, 1.5, -300, -10}, {0.35, 1.45, -345, -12},
        };
    }
    handShift_ = (unit(seed, 1) - 0.5) * 0.6;
    bobPhase_ = unit(seed, 2) * 2 * M_PI;
    swayPhase_ = unit(seed, 3) * 2 * M_PI;
    rollPhase_ = unit(seed, 4) * 2 * M_PI;
}

WalkSample RoomWalk::at(double seconds) const {
    double t = std::fmod(seconds, kLoopSeconds);
    if (t < 0) t += kLoopSeconds;
    const int n = int(waypoints_.size());
    double s = t / kStep;
    int i = int(std::floor(s));
    double u = s - i;
    // Waypoint k of the endless loop: headings turn by a whole circle each lap.
    auto wp = [&](int k, int field) {
        int lap = int(std::floor(double(k) / n));
        const Waypoint& w = waypoints_[size_t(k - lap * n)];
        double v[4] = {w.x, w.z, w.yawDegrees - 360.0 * lap, w.pitchDegrees};
        return v[field];
    };
    double v[4];
    for (int f = 0; f < 4; ++f) v[f] = catmullRom(wp(i - 1, f), wp(i, f), wp(i + 1, f), wp(i + 2, f), u);
    // Sways repeat a whole number of times a loop.
    const double w = 2 * M_PI / kLoopSeconds;
    double bob = 0.012 * std::sin(108 * w * t + bobPhase_);
    double sway = 1.5 * kDeg * std::sin(15 * w * t + swayPhase_);
    double roll = 1.2 * kDeg * std::sin(11 * w * t + rollPhase_);
    double nod = 1.0 * kDeg * std::sin(21 * w * t + rollPhase_ * 0.5);
    WalkSample sample;
    sample.cameraToRoom = devicePose({v[0], kEyeHeight + bob, v[1]}, v[2] * kDeg + sway, v[3] * kDeg + nod, roll);
    sample.hand = handAt(t - handShift_);
    return sample;
}

HandPlacement RoomWalk::handAt(double t) const {
    HandPlacement h;
    h.wrist = {0.08, -0.16, -0.40};
    const double w = 2 * M_PI / kLoopSeconds;
    // A hand never holds perfectly still.
    h.lean = 0.12 + 0.06 * std::sin(37 * w * t);
    h.tilt = 0.6 + 0.08 * std::sin(29 * w * t);
    if (t >= 4 && t < 15) {
        h.shown = true;
        h.wrist[1] = smooth(-0.45, -0.16, phase(t, 4, 6));
        h.wrist[0] = smooth(0.08, 0.42, phase(t, 13, 15));
        // Open, fist, point, open.
        double flex = smooth(0, 1, phase(t, 7.5, 8.5)) - smooth(0, 1, phase(t, 9.5, 10.5));
        double point = smooth(0, 1, phase(t, 9.5, 10.5)) - smooth(0, 1, phase(t, 11.5, 12.5));
        h.shape = {flex, point};
    } else if (t >= 34.5 && t < 41) {
        // Beside the furniture, then behind it, then out again; at arm's
        // length past its back.
        h.shown = true;
        h.tilt = 0.25;
        h.lean = 0.05;
        double out = smooth(0.68, 0.0, phase(t, 35.5, 37.0)) + smooth(0.0, 0.68, phase(t, 38.5, 40.0));
        h.wrist = {out, smooth(-0.75, -0.15, phase(t, 34.5, 35.2)) - smooth(0, 0.6, phase(t, 40.2, 41.0)), -1.45};
        h.shape = {0.2 + 0.2 * std::sin(t * 2.0), 0};
    } else if (t >= 45 && t < 51) {
        h.shown = true;
        h.wrist = {smooth(0.35, 0.05, phase(t, 45, 46.5)) - smooth(0, 0.3, phase(t, 49.5, 51)),
                   -0.14 - smooth(0, 0.2, phase(t, 49.5, 51)), -0.38};
        double wave = std::sin((t - 45) * 4.0);
        h.lean = 0.1 + 0.25 * wave;
        h.shape = {0.15 + 0.15 * wave, smooth(0, 1, phase(t, 47.5, 48.2)) - smooth(0, 1, phase(t, 48.8, 49.5))};
    }
    return h;
}

RoomWalk::Moments RoomWalk::moments() const {
    return {2.0, 5.0 + handShift_, 7.0 + handShift_, 35.3 + handShift_, 37.7 + handShift_};
}

}  // namespace kestrel::tracking::room
