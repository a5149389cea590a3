// The tracking engine's per-run analysis of frames, without threads: the
// world of the run, tracking state, world-mapping status, the keyframe map,
// relocalisation against an initial map and the anchors. TrackingSession
// feeds it frames in order on its tracking thread; tests may drive it
// directly.
//
// Poses: the source's recorded ones (exact), or measured by vision
// (VisualOdometry.h), the only choice for a source without poses. Vision
// tracks in a world of its own, the first camera's; up in it is the source's
// up turned into that camera (or, without poses, the source's word for it).
//
// Model of the tracking state of a frame (first rule that holds):
//   1. not available: the source has no pose for the frame (with vision:
//      odometry has not started, for want of depth);
//   2. limited (relocalizing): the run has an initial map and has not yet
//      relocalised against it;
//   3. limited (initializing): the map is not initialised yet. It
//      initialises on the first frame at least kInitialisationSeconds after
//      the run's first frame whose image has kMinInitialisationFeatures
//      features with depth, and that frame becomes the first keyframe;
//   4. limited (the odometry's reason): vision lost the camera (a covered
//      lens, a blank wall, no depth, a jump); the pose holds where it was
//      last measured. Each such frame is matched against the run's own map
//      (Relocaliser.h); once kRelocaliseAgreeing attempts agree the odometry
//      goes on from there, as after a relocalisation;
//   5. limited (excessive motion): the picture moves faster than
//      kMaxImageSpeed image widths per second (see below);
//   6. limited (insufficient features): fewer than kMinTrackingFeatures
//      features in the image;
//   7. normal.
// Image speed: over the last kMotionWindow seconds of the run's own poses,
// the angular speed w (rad/s) and the speed v (m/s) give the picture's
// speed f * (w + v / z) in pixels per second for focal length f and the
// frame's median feature depth z (2 m without depth), divided by the image
// width. Above 1.2 widths per second (a pan of about 70 degrees a second
// with a 60-degree lens) features smear by more than 2% of the image during
// a 1/60 s exposure, past what ORB's 31-pixel patches at 640 wide tolerate;
// a phone's tracker reports excessive motion at about that speed.
//
// World-mapping status: not available without tracking; limited until the
// map is initialised, while relocalising and while tracking is limited;
// otherwise mapped when the map covers the view (KeyframeMap.h), extending
// when it does not, and a keyframe is added then.
//
// Relocalisation: each frame of a relocalising run is matched against the
// initial map (Relocaliser.h). An attempt gives the map-from-run transform
// (map pose of the camera times the inverse of its run pose); the run
// relocalises when kRelocaliseAgreeing consecutive attempts agree within
// 5 cm and 3 degrees, and takes their mean. From then on poses are reported
// in the map's world, the map's keyframes are the run's map, and the map's
// anchors join the session's anchors (before the run's own, which move into
// the map's world with the run: anchorsAfterRelocalisation).
//
// Refinement (recorded poses; vision runs close loops instead, below, as
// their map-from-run drifts): after relocalising, every kRefineEvery-th
// frame with depth is fitted on the initial map's depth geometry from where
// the estimate puts it (Relocaliser::fitOnDepth); each fit is a measure of
// map-from-run. The
// target is the weighted mean of every measure so far (with the agreeing
// attempts'), each weighted by 1 / (d + 2 cm)^4 for the view's distance d to
// the nearest keyframe (a metre per radian), as fits are sharpest next to a
// mapped view. The reported camera moves toward the target by at most
// kRefineStepMetres and kRefineStepRadians a frame, so a page sees no jump;
// the run's world moves with it (FrameAnalysis::refinement), and so do the
// anchors that belong to the run rather than the map (anchorsAfterRefinement).
//
// Loop closure (vision): every kLoopEvery-th frame with depth is fitted on
// the depth geometry of the keyframes at least kLoopAge seconds old near
// where the best estimate puts the camera (fitOnKeyframes), the places the
// run mapped before (or a relocalised run's initial map). Each fit is a
// measure of map-from-run unless the surfaces hold it weakly in some
// direction (IcpResult::weakestHold under kMinLoopHold: a view of one
// wall lets the fit slide along it); two consecutive measures that agree
// (within 5 cm and 3 degrees) become the best estimate when they move the
// camera by at least kLoopLeast or kLoopLeastTurn (less is the fit's own
// noise). The reported camera moves toward it in the bounded steps of
// refinement, so the drift vision gathered is taken out with no jump a page
// can't explain; anchors stay where they are in the world. The keyframes taken since the newest one that the fit rests
// on move too, each by the part of the correction that its time since then
// gives (the drift grew along the way), so later fits and saved maps agree
// with it.
//
// Threads: one thread at a time. Deterministic: the same frames and the same
// calls give the same results.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AR.h"
#include "platform/tracking/FrameSource.h"
#include "platform/tracking/KeyframeMap.h"
#include "platform/tracking/Relocaliser.h"
#include "platform/tracking/VisualOdometry.h"

namespace kestrel::tracking {

inline constexpr double kInitialisationSeconds = 1.0 / 3.0;
inline constexpr size_t kMinInitialisationFeatures = 60;
inline constexpr size_t kMinTrackingFeatures = 40;
inline constexpr double kMaxImageSpeed = 1.2;  // image widths per second
inline constexpr double kMotionWindow = 0.1;   // seconds
inline constexpr int kRelocaliseAgreeing = 3;
inline constexpr int kRefineEvery = 2;                                               // frames
inline constexpr double kRefineStepMetres = 0.004;                                   // per frame
inline constexpr double kRefineStepRadians = 0.15 * 3.14159265358979323846 / 180.0;  // per frame
inline constexpr int kLoopEvery = 3;                                                 // frames
inline constexpr double kLoopAge = 5.0;                                              // seconds
inline constexpr double kLoopReach = 1.0;                                            // metres
inline constexpr double kLoopTurn = 45.0 * 3.14159265358979323846 / 180.0;           // radians
inline constexpr double kMinLoopHold = 0.015;                                        // IcpResult::weakestHold
inline constexpr double kLoopLeast = 0.01;                                           // metres
inline constexpr double kLoopLeastTurn = 0.5 * 3.14159265358979323846 / 180.0;       // radians

// What the analysis of one frame gives.
struct FrameAnalysis {
    RigidTransform cameraToWorld;  // phone convention, in the reported world
    TrackingState trackingState = TrackingState::NotAvailable;
    TrackingStateReason reason = TrackingStateReason::None;
    WorldMappingStatus mapping = WorldMappingStatus::NotAvailable;
    size_t features = 0;
    double imageSpeed = 0;  // image widths per second
    // Set on the frame that relocalised: the map's world from the run's, and
    // the anchors the map brought.
    bool relocalisedNow = false;
    RigidTransform mapFromRun;
    std::vector<ARAnchor> mapAnchors;
    // Set on a frame whose estimate of map-from-run moved after
    // relocalising: how the run's world moved in the map's (new map-from-run
    // times the inverse of the old).
    bool refinedNow = false;
    RigidTransform refinement;
};

// The anchors of a run that has just relocalised: the map's, then the run's
// own moved into the map's world (same names and identifiers).
std::vector<std::shared_ptr<const ARAnchor>> anchorsAfterRelocalisation(
    const std::vector<ARAnchor>& mapAnchors, const std::vector<std::shared_ptr<const ARAnchor>>& own,
    const RigidTransform& mapFromRun);

// The anchors after a refinement step: those of the map (named by
// identifier) stay in the map's world; the rest belong to the run's world and
// move with it.
std::vector<std::shared_ptr<const ARAnchor>> anchorsAfterRefinement(
    const std::vector<std::shared_ptr<const ARAnchor>>& anchors, const std::vector<std::string>& mapAnchorIdentifiers,
    const RigidTransform& refinement);

class TrackingRun {
public:
    // A run with an optional initial map; an undecodable map payload is
    // treated as no map (the run starts fresh). closeLoops: with vision,
    // whether returns to mapped places correct the drift (figures compare
    // with and without).
    explicit TrackingRun(const std::shared_ptr<const ARWorldMap>& initialMap = nullptr,
                         PoseSource poses = PoseSource::Recorded, bool closeLoops = true);

    // corners: the frame's cornersOf, when it was worked out ahead.
    FrameAnalysis analyse(const SourceFrame& frame, const cv::Vec3d& up,
                          std::optional<FrameFeatures> corners = std::nullopt);
    // The corners analyse tracks in a frame. They depend on the frame alone,
    // so a pipeline finds them ahead, on the thread that reads the frame.
    static FrameFeatures cornersOf(const SourceFrame& frame);

    // The world map with the given anchors as of the last analysed frame, or
    // nullopt with a reason while mapping is limited or not available.
    std::optional<ARWorldMap> worldMap(const std::vector<std::shared_ptr<const ARAnchor>>& anchors,
                                       std::string& whyNot) const;

    const KeyframeMap& map() const { return map_; }
    bool relocalising() const { return relocaliser_ != nullptr; }
    // Where refinement is taking map-from-run (its current value unless
    // relocalised).
    RigidTransform refinementTarget() const;
    // Map-from-run transform (identity unless relocalised).
    const RigidTransform& mapFromRun() const { return mapFromRun_; }

private:
    // The frame's camera pose (phone convention) in the world its poses are
    // measured in, and up there; nullopt with the state's reason when there
    // is none.
    std::optional<RigidTransform> measuredPose(const SourceFrame& frame, const CameraIntrinsics& intrinsics,
                                               const cv::Vec3d& up, FrameAnalysis& out);
    void recoverOnOwnMap(const SourceFrame& frame, const CameraIntrinsics& intrinsics, const FrameFeatures& features);
    double imageSpeed(const SourceFrame& frame, const RigidTransform& runPose, const FrameFeatures& features);
    void tryRelocalise(const SourceFrame& frame, const CameraIntrinsics& intrinsics, const RigidTransform& runPose,
                       const FrameFeatures& features, FrameAnalysis& out);
    void refine(const SourceFrame& frame, const CameraIntrinsics& intrinsics, const RigidTransform& runPose,
                FrameAnalysis& out);
    void addMeasure(const RigidTransform& mapFromRun, const RigidTransform& mapPose);
    void closeLoop(const SourceFrame& frame, const CameraIntrinsics& intrinsics, const RigidTransform& runPose);
    void correctKeyframesSince(double since, double now, const RigidTransform& correction);
    // Moves map-from-run so the reported camera moves toward where target
    // puts it, in bounded steps; false when it is there already.
    bool stepToward(const RigidTransform& target, const RigidTransform& runPose);

    PoseSource poses_;
    std::unique_ptr<VisualOdometry> odometry_;      // with vision
    std::optional<cv::Vec3d> odometryUp_;           // up in the odometry's world
    RigidTransform lastRunPose_;                    // vision convention
    std::unique_ptr<Relocaliser> recovery_;         // on map_, while vision is lost
    std::vector<RigidTransform> recoveryAgreeing_;  // run poses of agreeing attempts
    std::optional<RigidTransform> sourceToRun_;     // set at the first frame with a pose
    double firstTimestamp_ = 0;
    RigidTransform mapFromRun_;
    RigidTransform lastReported_;
    WorldMappingStatus lastMapping_ = WorldMappingStatus::NotAvailable;
    std::deque<std::pair<double, RigidTransform>> recentPoses_;  // run poses, vision convention

    // Loop closure (vision): the best estimate of map-from-run, the last
    // measure of it, and since when the run's keyframes are in its world.
    bool closeLoops_ = true;
    RigidTransform loopTarget_;
    std::optional<RigidTransform> lastLoopMeasure_;
    int framesSinceLoopFit_ = 0;
    double worldSince_ = 0;

    KeyframeMap map_;
    bool mapInitialised_ = false;

    std::shared_ptr<KeyframeMap> initialMap_;
    std::vector<ARAnchor> initialAnchors_;
    std::unique_ptr<Relocaliser> relocaliser_;
    std::vector<std::pair<RigidTransform, RigidTransform>> agreeing_;  // (map-from-run, map pose)

    // After relocalising: the initial map's keyframes alone (the run's map
    // gains keyframes placed by the estimate being refined), and the
    // weighted sums of the measures of map-from-run.
    std::unique_ptr<Relocaliser> refiner_;
    size_t framesSinceRelocalised_ = 0;
    double measureWeight_ = 0;
    cv::Matx33d measureR_ = cv::Matx33d::zeros();
    cv::Vec3d measureT_{0, 0, 0};
};

}  // namespace kestrel::tracking
