// The pieces of the frame text handed to the page once per camera frame:
// number and string texts, the tracking-state text, the depth grid, the hand
// text, and the whole frame object built from plain inputs. Each appends to
// a caller's buffer, so a buffer reused across frames stops allocating once
// it has grown. The controller's frame update (FrameUpdate.cpp) is the
// caller; the benchmark builds frames with appendFrameText directly.
//
// Threads: pure functions of their arguments (appendDepthGrid locks the
// buffer it reads); any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/AR.h"
#include "platform/Hands.h"
#include "platform/PixelBuffer.h"
#include "platform/Simd.h"

namespace kestrel {

// A 32-bit float in its shortest round-trip form: the fewest significant
// digits that read back as the same float (nearest the exact value among
// ties). Plain decimal with a digit on each side of the point while the
// decimal exponent allows it and |v| <= 2^24, else d.ddde+XX / d.ddde-XX.
// Zero is 0.0 or -0.0.
void appendFloat(std::string& out, float v);

// One hand joint as "[x,y]", each number with four decimals, correctly
// rounded, a full stop as separator whatever the process locale.
void appendJoint(std::string& out, double x, double y);

// A JSON string literal (with its quotes) that is also a valid script
// literal: see FrameText.cpp for the escapes.
void appendJSONString(std::string& out, std::string_view s);

// "normal", "na", "relocalizing" or "limited".
std::string_view trackingStateText(TrackingState state, TrackingStateReason reason);

// The depth grid: {"w":64,"h":48,"d":[...]} of whole centimetres, or null
// when the map's memory cannot be reached (DepthGrid.cpp).
void appendDepthGrid(std::string& out, PixelBuffer& depthMap);

// The joints of a hand, in the order the page receives them.
inline constexpr std::array<HandJoint, 21> joints{
    HandJoint::Wrist,     HandJoint::ThumbCMC,  HandJoint::ThumbMP,   HandJoint::ThumbIP,   HandJoint::ThumbTip,
    HandJoint::IndexMCP,  HandJoint::IndexPIP,  HandJoint::IndexDIP,  HandJoint::IndexTip,  HandJoint::MiddleMCP,
    HandJoint::MiddlePIP, HandJoint::MiddleDIP, HandJoint::MiddleTip, HandJoint::RingMCP,   HandJoint::RingPIP,
    HandJoint::RingDIP,   HandJoint::RingTip,   HandJoint::LittleMCP, HandJoint::LittlePIP, HandJoint::LittleDIP,
    HandJoint::LittleTip,
};

// The hand text of one detection: null, or the joint array followed by
// ,"hd": and the handedness label (HandDetection.cpp).
std::string handText(const HandPoseResult& result, float scaleY);

// Everything one frame text is made of.
struct FrameTextInputs {
    Float4x4 cameraTransform = Float4x4::identity();
    Float4x4 projection = Float4x4::identity();
    float scaleY = 1.0f;
    std::string_view track = "na";
    // The frame's anchors; only those named "oryx-..." are written.
    std::span<const std::shared_ptr<const ARAnchor>> anchors;
    // Present: the frame carries "D" from this map.
    PixelBuffer* depthMap = nullptr;
    // Present: the frame carries "h" with this text.
    std::optional<std::string_view> hand;
};

// Appends the frame object to out (which the caller clears when reusing it).
void appendFrameText(std::string& out, const FrameTextInputs& in);

}  // namespace kestrel
