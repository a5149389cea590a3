// Relocalisation: where is this camera in a map's world, from its picture
// and depth alone.
//
// Model (one attempt per frame):
//   1. Match the frame's ORB descriptors against the map's (Hamming
//      distance, an absolute cap): every keyframe's when the map holds at
//      most kSearchRows descriptors, else those of the kSearchKeyframes
//      keyframes that half the frame's features vote for among a subset of
//      every keyframe's descriptors. So an attempt's cost is bounded
//      whatever the map's size.
//      Each feature keeps its nearest map descriptor when it passes the
//      ratio test against the nearest one of another place (more than 5 cm
//      away): neighbouring keyframes see the same points from several views.
//   2. Solve the camera pose from the matches whose features have depth:
//      rigid fits of three 3D-3D matches in RANSAC (seeded, so attempts are
//      repeatable), refined on the inliers; without enough of them, PnP in
//      RANSAC on the 2D-3D matches.
//   3. Verify and refine on the depth geometry: point-to-plane ICP of the
//      frame's depth points against the depth grids of the keyframes that
//      see most of the view from that pose (projective association), since
//      colour features and depth are not always exactly registered and the
//      depth geometry is the sharper measure.
//   4. Accept an attempt only with enough inliers and a tight,
//      well-supported ICP fit that stays near the pose it started from.
// The caller (the engine) accepts a relocalisation only when consecutive
// attempts agree (see TrackingRun.h).
//
// What it sees: images, depth, intrinsics and the map. Never a source's
// absolute poses.
//
// Threads: one thread at a time.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/tracking/Geometry.h"
#include "platform/tracking/ImageFeatures.h"
#include "platform/tracking/KeyframeMap.h"

namespace kestrel::tracking {

struct RelocalisationAttempt {
    bool accepted = false;
    RigidTransform pose;  // vision camera to map world, when accepted
    size_t matches = 0, inliers = 0;
    size_t icpPairs = 0;
    double icpRms = 0;  // metres
};

struct Surfel;

struct IcpResult {
    RigidTransform pose;
    size_t pairs = 0;
    double rms = 0;
    // How firmly the surfaces hold the position in its weakest direction:
    // the least eigenvalue of the scatter of the pairs' normals, per pair, in
    // [0, 1/3]; near 0 where one plane lets the fit slide along it.
    double weakestHold = 0;
};

class Relocaliser {
public:
    // The map must outlive the relocaliser and stay unchanged.
    explicit Relocaliser(const KeyframeMap& map);
    RelocalisationAttempt attempt(const FrameFeatures& features, const PixelBuffer* depth,
                                  const CameraIntrinsics& intrinsics) const;

    // The depth fit of a frame against the keyframes that see it from pose
    // (vision camera to map world): nullopt unless it is tight, well
    // supported and stays near pose.
    std::optional<IcpResult> fitOnDepth(const PixelBuffer& depth, const CameraIntrinsics& intrinsics,
                                        const RigidTransform& pose) const;

private:
    const KeyframeMap& map_;
    cv::Mat descriptors_;                                                           // every keyframe's, stacked
    std::vector<std::pair<int, int>> owners_;                                       // row -> (keyframe, point)
    cv::Mat coarse_;                                                                // a subset of rows, for large maps
    std::vector<int> coarseOwners_;                                                 // coarse row -> keyframe
    mutable std::map<size_t, std::shared_ptr<const std::vector<Surfel>>> surfels_;  // by keyframe
    mutable std::deque<size_t> surfelOrder_;                                        // oldest first
};

// fitOnDepth against some keyframes of a map that may change between calls
// (no surfels are kept): the fit of the frame against those of candidates
// that see it most from pose, with fitOnDepth's checks. used (when given)
// receives the keyframes the fit was made against.
std::optional<IcpResult> fitOnKeyframes(const std::vector<const Keyframe*>& candidates, const PixelBuffer& depth,
                                        const CameraIntrinsics& intrinsics, const RigidTransform& pose,
                                        std::vector<const Keyframe*>* used = nullptr);

// Point-to-plane ICP of a frame's depth against keyframes' depth grids,
// starting from pose (vision camera to map world). Returns the refined pose,
// with the number of pairs and their RMS distance, or nullopt when too few
// pairs hold.
std::optional<IcpResult> refineOnDepth(const std::vector<const Keyframe*>& keyframes, const PixelBuffer& depth,
                                       const CameraIntrinsics& intrinsics, RigidTransform pose);

}  // namespace kestrel::tracking
