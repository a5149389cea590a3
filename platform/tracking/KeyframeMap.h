// The engine's map of the surroundings: keyframes, each a camera pose in the
// map's world with the image features it saw (pixel, 3D position from depth,
// binary descriptor) and a coarse depth grid for geometric refinement. It is
// what a world map carries for relocalisation, and what the mapping status
// measures.
//
// Model:
//   - Coverage of a view: the picture is cut into an 8x6 grid; a cell that
//     holds features of the current frame (with depth) counts as covered
//     when some map point projects into it in front of the camera and agrees
//     with the measured depth there (so points behind a wall do not count).
//     Coverage is the covered fraction of those cells.
//   - Mapping status follows coverage: mapped at or above kMappedCoverage,
//     extending below it or while no keyframe was taken near this view (within
//     kKeyframeDistance and kKeyframeAngle); a keyframe is added when
//     coverage drops under kKeyframeCoverage or no keyframe is near, so the
//     status moves as the camera walks and turns. Keyframes this close keep
//     each view of a place within a few degrees of one in the map, which is
//     what relocalisation's depth refinement needs to be exact.
//   - Size: at most kMaxKeyframes; past that the keyframe closest to another
//     one (position and direction) is pruned.
//   - Left out: bundle adjustment. Poses come from the run's own tracking:
//     the source's recorded poses, or vision's (VisualOdometry.h), whose
//     drift a keyframe keeps until a return to a mapped place corrects it
//     (loop closure in TrackingRun.h).
//
// Encoded form (little-endian; versioned; decoded defensively):
//   "KTMP" u16 version u32 keyframe count, then per keyframe:
//   f64 x 12 pose (R row-major, t) | f32 fx fy cx cy | u32 width height
//   | u32 n | n x (f32 u v | f32 X Y Z | 32 descriptor bytes)
//   | u16 grid width, height | grid u16 millimetres (0: none)
//
// Threads: one thread at a time (the engine's tracking thread); an encoded
// copy may be used anywhere.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/AR.h"
#include "platform/PixelBuffer.h"
#include "platform/tracking/Geometry.h"
#include "platform/tracking/ImageFeatures.h"

namespace kestrel::tracking {

inline constexpr double kMappedCoverage = 0.8;
inline constexpr double kKeyframeCoverage = 0.6;
inline constexpr double kKeyframeDistance = 0.05;                               // metres
inline constexpr double kKeyframeAngle = 5.0 * 3.14159265358979323846 / 180.0;  // radians
inline constexpr size_t kMaxKeyframes = 256;
inline constexpr int kKeyDepthWidth = 128, kKeyDepthHeight = 96;

struct Keyframe {
    RigidTransform pose;  // vision camera to map world
    CameraIntrinsics intrinsics;
    std::vector<cv::Point2f> pixels;
    std::vector<cv::Point3f> points;  // map world
    cv::Mat descriptors;              // CV_8U, 32 bytes a row, one per point
    int depthWidth = 0, depthHeight = 0;
    std::vector<uint16_t> depthMillimetres;  // row-major; 0 = none
    // When the run took it (its frame's time); not stored: a loaded map's
    // keyframes are older than anything in the run.
    double takenAt = -std::numeric_limits<double>::infinity();

    // Depth in metres at a grid cell, NaN where none.
    float gridDepth(int x, int y) const;
    // Intrinsics of the depth grid (the image's, scaled).
    CameraIntrinsics gridIntrinsics() const;
};

// A keyframe from a frame's features (those with depth) and its depth map.
Keyframe makeKeyframe(const RigidTransform& pose, const CameraIntrinsics& intrinsics, const FrameFeatures& features,
                      const PixelBuffer* depth);

class KeyframeMap {
public:
    const std::vector<Keyframe>& keyframes() const { return keyframes_; }
    bool empty() const { return keyframes_.empty(); }
    size_t pointCount() const;

    // Fraction of the view's feature cells that the map covers, in [0, 1].
    double coverage(const RigidTransform& pose, const CameraIntrinsics& intrinsics, const FrameFeatures& features,
                    const PixelBuffer* depth) const;
    // True when some keyframe was taken within kKeyframeDistance and
    // kKeyframeAngle of this camera pose (vision camera to map world).
    bool hasKeyframeNear(const RigidTransform& pose) const;

    void add(Keyframe keyframe);
    // Moves every keyframe by a rigid transform of the world.
    void transformWorld(const RigidTransform& T);
    // Moves one keyframe (its pose and points) by a rigid transform of the
    // world.
    void transformKeyframe(size_t index, const RigidTransform& T);
    void append(const KeyframeMap& other);

    std::vector<uint8_t> encode() const;
    // nullopt for anything that is not a whole, well-formed map.
    static std::optional<KeyframeMap> decode(std::span<const uint8_t> bytes);

private:
    // A ball around a keyframe's points (map world), so that coverage
    // passes over a keyframe whose points all lie outside the view.
    struct Bounds {
        cv::Vec3d centre;
        double radius = 0;
    };
    static Bounds boundsOf(const Keyframe& keyframe);
    void pruneToLimit();
    std::vector<Keyframe> keyframes_;
    std::vector<Bounds> bounds_;  // one for each keyframe, in order
};

}  // namespace kestrel::tracking
