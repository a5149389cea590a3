// Visual odometry: the camera's motion measured from its colour and depth,
// frame after frame, with no help from a source's recorded poses.
//
// Model: frame to keyframe. Each frame is brought to the depth map's grid
// (the luma plane resized to 256x192, intrinsics scaled with it) and aligned
// to the current keyframe by dense RGB-D odometry (point-to-plane ICP on the
// depth together with photometric alignment of the grey image, coarse to
// fine over a small pyramid), starting from a constant-velocity guess. A
// quick turn of the head can leave that guess out of the solve's reach, so a
// solve that fails or is not accepted is tried again over a deeper pyramid,
// from the guess and from the turn that the shift between the two pictures
// shows (phase correlation). The pose is the keyframe's pose times that
// alignment, so drift grows only when the keyframe changes, not with every
// frame. A frame becomes the next
// keyframe once it has moved kKeyframeDistance or turned kKeyframeAngle from
// the keyframe, or once less than kKeyframeOverlap of its depth agrees with
// the keyframe's.
//
// Health: a solve is accepted only when it is a motion a hand-held camera
// makes since the last tracked frame (kMaxSpeed, kMaxTurnRate) and enough of
// the frame's depth, moved by it, lands on the keyframe's surfaces
// (kMinAgreement). A frame without enough depth or texture (a covered lens,
// a blank wall) is InsufficientFeatures; one with no accepted solve is
// ExcessiveMotion. Either way the pose holds at the last tracked one, and the
// next frame is tried against the same keyframe again.
//
// What it sees: images, depth, intrinsics and timestamps. Never a source's
// poses; reset() is how the engine sets where it continues from.
//
// Threads: one thread at a time; OpenCV may spread a solve over its own
// worker threads.
#pragma once

#include <memory>

#include "platform/AR.h"
#include "platform/PixelBuffer.h"
#include "platform/tracking/Geometry.h"

namespace kestrel::tracking {

struct OdometryEstimate {
    bool tracked = false;          // false: the pose holds at the last tracked one
    RigidTransform cameraToWorld;  // vision camera axes (x right, y down, z forward), the odometry's world
    TrackingStateReason reason = TrackingStateReason::None;  // why not tracked: ExcessiveMotion, InsufficientFeatures
    // Health of this frame's solve.
    double depthFraction = 0;  // share of the grid with usable depth
    double agreement = 0;      // share of the frame's depth that lands on the keyframe's surfaces
    double residual = 0;       // RMS depth difference of those points, metres
    bool newKeyframe = false;  // this frame is now the keyframe
};

class VisualOdometry {
public:
    static constexpr int kWidth = 256, kHeight = 192;  // working grid: the depth map's
    static constexpr double kKeyframeDistance = 0.10;  // metres
    static constexpr double kKeyframeAngle = 0.15;     // radians
    static constexpr double kKeyframeOverlap = 0.75;
    static constexpr double kMinAgreement = 0.45;
    static constexpr double kMinDepthFraction = 0.10;
    static constexpr double kMinContrast = 4.0;  // grey standard deviation, 0..255
    static constexpr double kMaxSpeed = 3.0;     // metres per second
    static constexpr double kMaxTurnRate = 6.0;  // radians per second

    VisualOdometry();
    ~VisualOdometry();
    VisualOdometry(const VisualOdometry&) = delete;
    VisualOdometry& operator=(const VisualOdometry&) = delete;

    // One frame: NV12 image, depth (256x192 float metres, NaN = none; may be
    // null), the image's intrinsics with pixel centres at whole numbers,
    // timestamp in seconds.
    OdometryEstimate track(const PixelBuffer& image, const PixelBuffer* depth, const CameraIntrinsics& intrinsics,
                           double timestamp);
    // Continue from this pose: the next frame becomes the keyframe there.
    void reset(const RigidTransform& cameraToWorld);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrel::tracking
