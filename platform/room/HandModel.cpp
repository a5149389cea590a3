// Joints and drawn parts of the simulated hand (HandModel.h). Works with:
// RoomWalk.cpp (shape and placement), RoomRenderer.cpp (drawing),
// RoomSource.cpp (visibility).
#include "platform/room/HandModel.h"

#include <algorithm>
#include <cmath>

#include "platform/tracking/Geometry.h"

namespace kestrel::tracking::room {

namespace {

// Turns two shape controls into 21 joint positions, then into the spheres and capsules that draw
// them. Joint numbers tie the steps together: 0 is the wrist, 1 to 4 the thumb, and row f of the
// finger table owns 5 + 4f to 8 + 4f, knuckle first. The order of handCapsules fixes the capsule
// ids, which handPieces writes and pieceBelongsToJoint reads back, so both go through that one
// list.
struct Finger {
    double mcpX, mcpY;  // knuckle in the hand frame (right hand)
    double lengths[3];  // proximal, middle, distal bones
    double fan;         // radians, towards +x (away from the thumb)
};
// Index, middle, ring, little.
const Finger kFingers[4] = {
    {-0.027, 0.088, {0.041, 0.025, 0.021}, -0.12},
    {-0.005, 0.092, {0.046, 0.029, 0.022}, -0.02},
    {0.015, 0.086, {0.043, 0.027, 0.021}, 0.08},
    {0.033, 0.074, {0.034, 0.020, 0.019}, 0.19},
};
// Bend of the three finger joints in a fist (MCP, PIP, DIP), radians.
const double kFistBend[3] = {1.45, 1.75, 1.1};

// Metres, indexed by joint number, so a change of joint order must reorder this table too.
const double kRadii[kHandJoints] = {0.021,  0.016,  0.0115, 0.0098, 0.0088, 0.0112, 0.0098,
                                    0.0088, 0.0080, 0.0115, 0.0100, 0.0090, 0.0082, 0.0110,
                                    0.0097, 0.0087, 0.0080, 0.0100, 0.0088, 0.0080, 0.0074};

}  // namespace

double handJointRadius(int joint) { return kRadii[joint]; }

std::array<cv::Vec3d, kHandJoints> handJoints(const HandShape& shape, int chirality) {
    // Zero-filled, and j[0] stays so: the wrist is the origin of the hand frame.
    std::array<cv::Vec3d, kHandJoints> j{};
    const double flex = std::clamp(shape.flex, 0.0, 1.0), point = std::clamp(shape.point, 0.0, 1.0);
    const cv::Vec3d palmward(0, 0, -1);
    for (int f = 0; f < 4; ++f) {
        const Finger& finger = kFingers[f];
        // Pointing opens the index finger while it closes the rest: flex 0.5 with point 1 gives
        // the index 0 and the others 1.
        double bend = f == 0 ? flex * (1 - point) : std::max(flex, point);
        // The fan narrows as the finger closes: at full bend 40% is left, so 0.19 becomes 0.076.
        double fan = finger.fan * (1 - 0.6 * bend);
        cv::Vec3d along(std::sin(fan), std::cos(fan), 0);
        cv::Vec3d p(finger.mcpX, finger.mcpY, 0);
        int base = 5 + 4 * f;
        j[size_t(base)] = p;
        double angle = 0;
        for (int b = 0; b < 3; ++b) {
            // Angles add up because each bone turns relative to the one before. In a fist they
            // reach 1.45, 3.20 and 4.30 radians, so the middle bone points back towards the wrist.
            angle += bend * kFistBend[b];
            p += (along * std::cos(angle) + palmward * std::sin(angle)) * finger.lengths[b];
            j[size_t(base) + 1 + size_t(b)] = p;
        }
    }
    // Thumb: from its base towards the index side, bending across the palm.
    const cv::Vec3d cmc(-0.022, 0.022, -0.012), palmCentre(0.0, 0.055, -0.03);
    cv::Vec3d along = cv::normalize(cv::Vec3d(-0.62, 0.7, -0.35));
    // Perpendicular to the thumb and to the line to the palm's centre, so the bending thumb stays
    // in the plane of those two.
    cv::Vec3d axis = cv::normalize(along.cross(palmCentre - cmc));
    const double lengths[3] = {0.042, 0.033, 0.028}, fistBend[3] = {0.35, 0.6, 0.65};
    double bend = std::max(flex, 0.9 * point);
    j[1] = cmc;
    cv::Vec3d p = cmc;
    double angle = 0;
    for (int b = 0; b < 3; ++b) {
        angle += bend * fistBend[b];
        p += rotationAboutAxis(axis, angle) * along * lengths[b];
        j[2 + size_t(b)] = p;
    }
    // Mirroring comes last, so the bends above need only the right hand's signs.
    if (chirality < 0)
        for (auto& q : j) q[0] = -q[0];
    return j;
}

const std::vector<std::pair<int, int>>& handCapsules() {
    static const std::vector<std::pair<int, int>> capsules = [] {
        std::vector<std::pair<int, int>> c;
        for (int finger = 0; finger < 5; ++finger) {
            int base = 1 + 4 * finger;
            c.emplace_back(0, base);
            for (int b = 0; b < 3; ++b) c.emplace_back(base + b, base + b + 1);
        }
        // Capsules 0 to 19 belong to the fingers, 20 to 23 to the palm's edge and 24 to the
        // forearm. Inserting one earlier renumbers the ids after it.
        c.emplace_back(5, 9);
        c.emplace_back(9, 13);
        c.emplace_back(13, 17);
        c.emplace_back(1, 5);
        c.emplace_back(0, -1);  // forearm
        return c;
    }();
    return capsules;
}

HandPieces handPieces(const std::array<cv::Vec3d, kHandJoints>& joints, const cv::Vec3d& forearm) {
    HandPieces parts;
    for (int i = 0; i < kHandJoints; ++i)
        parts.spheres.push_back({cv::Vec3f(joints[size_t(i)]), float(kRadii[i]), float(i + 1)});
    const auto& capsules = handCapsules();
    for (size_t k = 0; k < capsules.size(); ++k) {
        auto [a, b] = capsules[k];
        float id = float(kCapsuleIdBase + int(k));
        // Handled before the radii are looked up, since -1 is no joint index.
        if (b < 0) {
            parts.capsules.push_back({cv::Vec3f(joints[0]), cv::Vec3f(joints[0] + forearm * 0.25), 0.024f, 0.03f, id});
            continue;
        }
        // Palm capsules (from the wrist) are thicker: together they fill the palm.
        float ra = a == 0 ? 0.017f : float(kRadii[a]), rb = float(kRadii[b]);
        parts.capsules.push_back({cv::Vec3f(joints[size_t(a)]), cv::Vec3f(joints[size_t(b)]), ra, rb, id});
    }
    return parts;
}

bool pieceBelongsToJoint(int id, int joint) {
    if (id == joint + 1) return true;
    // Sphere ids give a negative k and fail the range check below. Id 120 gives k = 20, the
    // capsule between joints 5 and 9.
    int k = id - kCapsuleIdBase;
    const auto& capsules = handCapsules();
    if (k < 0 || k >= int(capsules.size())) return false;
    return capsules[size_t(k)].first == joint || capsules[size_t(k)].second == joint;
}

}  // namespace kestrel::tracking::room
