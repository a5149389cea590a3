// The true state of a hand that a renderer drew into a camera image, carried
// with the image as a pixel-buffer attachment under kHandAttachmentKey. The
// simulated room writes it; the room's hand detector reads it.
//
// Text form (one line, '.'-decimal numbers whatever the locale):
//   "v1 chirality C intrinsics fx fy cx cy width height joints
//    x y z visibility (21 times, in HandJoint order)"
// Positions are metres in the camera's frame, phone convention (x right,
// y up, the camera looks along -z). Visibility is the share of the joint
// that the renderer found unhidden and inside the picture (0 to 1).
//
// Pure functions: any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/AR.h"
#include "platform/Hands.h"
#include "platform/Simd.h"

namespace kestrel {

inline constexpr const char* kHandAttachmentKey = "kestrel.hand";
inline constexpr size_t kHandJointCount = 21;

struct HandTruth {
    int chirality = 1;  // +1 right, -1 left
    CameraIntrinsics intrinsics;
    std::array<Float3, kHandJointCount> joints{};
    std::array<float, kHandJointCount> visibility{};
};

std::string encodeHandTruth(const HandTruth& hand);
// nullopt for anything that is not a whole, well-formed hand.
std::optional<HandTruth> decodeHandTruth(std::string_view text);

}  // namespace kestrel
