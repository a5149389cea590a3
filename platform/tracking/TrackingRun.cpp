// Per-run analysis of frames: world, tracking state, mapping, relocalisation,
// anchors (TrackingRun.h).
#include "platform/tracking/TrackingRun.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>

namespace kestrel::tracking {

namespace {

constexpr double kAgreeDistance = 0.05;             // metres
constexpr double kAgreeAngle = 3.0 * M_PI / 180.0;  // radians
constexpr double kDefaultSceneDepth = 2.0;          // metres, without depth
constexpr double kMeasureSoftening = 0.02;          // metres (see refinement in TrackingRun.h)

// Two estimates of one transform from consecutive attempts or fits agree.
bool agree(const RigidTransform& a, const RigidTransform& b) {
    // Both bounds include their limit. For map-from-run transforms, t is where the run's origin
    // lands, so a turn also shows as distance: with the camera 5 m from that origin, a 1 degree
    // difference can move t by about 9 cm and fail the first test.
    return cv::norm(a.t - b.t) <= kAgreeDistance && rotationAngleBetween(a.R, b.R) <= kAgreeAngle;
}

double medianDepth(const FrameFeatures& features) {
    std::vector<float> z;
    for (const auto& p : features.points)
        if (std::isfinite(p.z)) z.push_back(p.z);
    // Points without depth carry a non-finite z and were left out above. With none left, the
    // default keeps the division in imageSpeed meaningful. For an even count this takes the upper
    // middle value, so the third smallest of four.
    if (z.empty()) return kDefaultSceneDepth;
    auto mid = z.begin() + long(z.size() / 2);
    std::nth_element(z.begin(), mid, z.end());
    return *mid;
}

// Mean of rigid transforms that are close to each other: mean translation,
// rotation as the nearest rotation to the mean matrix.
RigidTransform meanTransform(const std::vector<RigidTransform>& transforms) {
    // The list must not be empty, since its size divides the sums. Summed rotation matrices are no
    // longer a rotation, hence nearestRotation. Neighbours in the caller's list of three agree
    // within 3 degrees, so the whole list spans at most 6.
    cv::Matx33d R = cv::Matx33d::zeros();
    cv::Vec3d t(0, 0, 0);
    for (const auto& T : transforms) R += T.R, t += T.t;
    double n = double(transforms.size());
    return {nearestRotation(R * (1.0 / n)), t * (1.0 / n)};
}

RigidTransform visionPose(const RigidTransform& phonePose) { return phoneCameraPose(phonePose); }  // its own inverse

// The system's intrinsics (continuous image coordinates) for code that
// counts pixel centres at whole numbers.
CameraIntrinsics pixelCentred(CameraIntrinsics k) {
    // Only the principal point shifts; focal lengths do not depend on where counting starts. A
    // centre at 320 becomes 319.5. The argument is a copy, so the frame keeps its own values.
    k.cx -= 0.5f;
    k.cy -= 0.5f;
    return k;
}

}  // namespace

TrackingRun::TrackingRun(const std::shared_ptr<const ARWorldMap>& initialMap, PoseSource poses, bool closeLoops)
    : poses_(poses), closeLoops_(closeLoops) {
    if (poses_ == PoseSource::Vision) odometry_ = std::make_unique<VisualOdometry>();
    if (!initialMap) return;
    auto decoded = KeyframeMap::decode(initialMap->payload);
    // A map that decodes to no keyframes counts as no map: relocaliser_ stays null, so analyse
    // starts a fresh map instead of reporting Relocalizing.
    if (!decoded || decoded->empty()) return;
    initialMap_ = std::make_shared<KeyframeMap>(std::move(*decoded));
    initialAnchors_ = initialMap->anchors;
    relocaliser_ = std::make_unique<Relocaliser>(*initialMap_);
}

std::optional<RigidTransform> TrackingRun::measuredPose(const SourceFrame& frame, const CameraIntrinsics& intrinsics,
                                                        const cv::Vec3d& up, FrameAnalysis& out) {
    if (poses_ == PoseSource::Recorded) return frame.pose;
    const OdometryEstimate estimate = odometry_->track(*frame.image, frame.depth.get(), intrinsics, frame.timestamp);
    // odometryUp_ also serves as the mark that odometry has started. Before that, a failed
    // estimate returns without a reason and analyse reports NotAvailable; afterwards the reason is
    // passed on and the pose is held.
    if (!odometryUp_) {
        if (!estimate.tracked) return std::nullopt;  // not started: no depth yet
        // The odometry's world is this camera's: the source's up, in the
        // source's world where it has poses, turned into it.
        cv::Vec3d inCamera = frame.pose ? cv::Vec3d(visionPose(*frame.pose).R.t() * up) : up;
        odometryUp_ = estimate.cameraToWorld.R * inCamera;
    }
    if (!estimate.tracked) {
        out.reason = estimate.reason;
        return std::nullopt;
    }
    return visionPose(estimate.cameraToWorld);
}

void TrackingRun::recoverOnOwnMap(const SourceFrame& frame, const CameraIntrinsics& intrinsics,
                                  const FrameFeatures& features) {
    // Without keyframes there is nothing to match, so the pose stays held until the odometry
    // tracks again by itself. That is also the case before an initial map has been relocalised
    // against, as map_ is still empty then.
    if (map_.empty() || !sourceToRun_) return;
    // The map stays as it is while the camera is lost (no keyframe is added
    // then), so the relocaliser may hold it until the camera is found.
    if (!recovery_) {
        recovery_ = std::make_unique<Relocaliser>(map_);
        recoveryAgreeing_.clear();
    }
    RelocalisationAttempt attempt = recovery_->attempt(features, frame.depth.get(), intrinsics);
    if (!attempt.accepted) {
        recoveryAgreeing_.clear();
        return;
    }
    // The map's keyframes are in the world of the best estimate.
    RigidTransform runPose = loopTarget_.inverse() * attempt.pose;
    // Each attempt is compared with the one before it, and a disagreeing one starts a new streak
    // of one. These are camera poses, not map-from-run transforms, so the camera has to stay
    // within 5 cm and 3 degrees between attempts.
    if (!recoveryAgreeing_.empty() && !agree(recoveryAgreeing_.back(), runPose)) recoveryAgreeing_.clear();
    recoveryAgreeing_.push_back(runPose);
    if (int(recoveryAgreeing_.size()) < kRelocaliseAgreeing) return;
    // Found again: the odometry goes on from here, in its own world.
    odometry_->reset(visionPose(sourceToRun_->inverse() * visionPose(runPose)));
    // analyse has already read the held pose for this frame, so the recovered one first shows on
    // the next frame.
    lastRunPose_ = runPose;
    recovery_.reset();
    recoveryAgreeing_.clear();
}

FrameFeatures TrackingRun::cornersOf(const SourceFrame& frame) {
    return detectCorners(*frame.image, frame.depth.get(), pixelCentred(frame.intrinsics));
}

// Frames must come in time order, each once, as odometry, speed and the agreement counts build on
// the previous ones. The steps depend on their order: pose, then corrections of map-from-run, then
// the reported pose, then the state, which decides whether the map may grow.
FrameAnalysis TrackingRun::analyse(const SourceFrame& frame, const cv::Vec3d& up,
                                   std::optional<FrameFeatures> corners) {
    FrameAnalysis out;
    // The engine's image code counts pixel centres at whole numbers.
    const CameraIntrinsics intrinsics = pixelCentred(frame.intrinsics);
    const std::optional<RigidTransform> pose = measuredPose(frame, intrinsics, up, out);
    // Vision that has started and lost the camera holds the pose.
    const bool lost = !pose && sourceToRun_ && poses_ == PoseSource::Vision;
    if (!pose && !lost) {
        out.cameraToWorld = lastReported_;
        out.trackingState = TrackingState::NotAvailable;
        out.reason = TrackingStateReason::None;
        out.mapping = WorldMappingStatus::NotAvailable;
        lastMapping_ = out.mapping;
        // Drops the poses from before the gap, so that the next speed is not measured across it.
        recentPoses_.clear();
        return out;
    }
    const TrackingStateReason lostReason = out.reason;
    if (!sourceToRun_) {
        // Set once per run. Every later pose goes through this same transform, so changing it
        // would shift the run's world under the keyframes and anchors already placed.
        sourceToRun_ = gravityAlignedWorld(*pose, poses_ == PoseSource::Vision ? *odometryUp_ : up);
        firstTimestamp_ = frame.timestamp;
        worldSince_ = frame.timestamp;
    }
    // Must come before any keyframe can be added below, because the recovery relocaliser was built
    // on map_ as it stood while lost. The next loss builds a new one.
    if (!lost) recovery_.reset();
    RigidTransform runPose = lost ? lastRunPose_ : visionPose(*sourceToRun_ * *pose);
    lastRunPose_ = runPose;

    // Corners every frame; ORB descriptors only for relocalisation and new
    // keyframes.
    FrameFeatures features = corners ? std::move(*corners) : cornersOf(frame);
    out.features = features.size();
    // A held pose is no motion, and the way back from it (found again) is
    // none either.
    if (lost) recentPoses_.clear();
    else out.imageSpeed = imageSpeed(frame, runPose, features);
    // Extracts descriptors at most once a frame and only on demand. Relocalisation, recovery and
    // the keyframe lambda share the cached result.
    auto described = [&, cached = std::optional<FrameFeatures>()]() mutable -> const FrameFeatures& {
        if (!cached) cached = extractFeatures(*frame.image, frame.depth.get(), intrinsics);
        return *cached;
    };

    if (lost) recoverOnOwnMap(frame, intrinsics, described());
    else if (relocaliser_) tryRelocalise(frame, intrinsics, runPose, described(), out);
    else if (poses_ == PoseSource::Vision) closeLoop(frame, intrinsics, runPose);
    else if (refiner_) refine(frame, intrinsics, runPose, out);

    // Read after the branches above, so a frame that relocalises is already reported in the map's
    // world.
    RigidTransform mapPose = mapFromRun_ * runPose;
    // Keyframes and the map's measures take the best estimate; the reported
    // camera may still be on its way there.
    const RigidTransform bestPose = poses_ == PoseSource::Vision ? loopTarget_ * runPose : mapPose;
    auto keyframe = [&] {
        Keyframe k = makeKeyframe(bestPose, intrinsics, described(), frame.depth.get());
        k.takenAt = frame.timestamp;
        return k;
    };
    out.cameraToWorld = visionPose(mapPose);
    lastReported_ = out.cameraToWorld;

    bool motionOk = out.imageSpeed <= kMaxImageSpeed;
    bool featuresOk = features.size() >= kMinTrackingFeatures;
    // The 1e-9 absorbs rounding in timestamps. At 30 frames a second the tenth frame after the
    // first is due at exactly a third of a second, and a tiny shortfall would otherwise delay the
    // map by a frame.
    if (!lost && !relocaliser_ && !mapInitialised_ &&
        frame.timestamp - firstTimestamp_ >= kInitialisationSeconds - 1e-9 && motionOk &&
        features.withDepth >= kMinInitialisationFeatures) {
        map_.add(keyframe());
        mapInitialised_ = true;
    }

    out.trackingState = TrackingState::Limited;
    // The order decides which reason wins: a camera lost before the first keyframe still reports
    // Initializing.
    if (relocaliser_) out.reason = TrackingStateReason::Relocalizing;
    else if (!mapInitialised_) out.reason = TrackingStateReason::Initializing;
    else if (lost) out.reason = lostReason;
    else if (!motionOk) out.reason = TrackingStateReason::ExcessiveMotion;
    else if (!featuresOk) out.reason = TrackingStateReason::InsufficientFeatures;
    else out.trackingState = TrackingState::Normal, out.reason = TrackingStateReason::None;

    if (out.trackingState != TrackingState::Normal) {
        out.mapping = WorldMappingStatus::Limited;
    } else {
        // Distance from all keyframes outweighs coverage: such a view is Extending however well it
        // is covered. Normal needs 40 features but a keyframe needs 60 with depth, so a view with
        // 50 can be Extending without adding one.
        double coverage = map_.coverage(bestPose, intrinsics, features, frame.depth.get());
        bool far = !map_.hasKeyframeNear(bestPose);
        out.mapping = coverage >= kMappedCoverage && !far ? WorldMappingStatus::Mapped : WorldMappingStatus::Extending;
        if ((coverage < kKeyframeCoverage || far) && features.withDepth >= kMinInitialisationFeatures)
            map_.add(keyframe());
    }
    lastMapping_ = out.mapping;
    return out;
}

// Uses run poses, not map poses, so that relocalising or a correction step does not count as
// camera motion.
double TrackingRun::imageSpeed(const SourceFrame& frame, const RigidTransform& runPose, const FrameFeatures& features) {
    recentPoses_.emplace_back(frame.timestamp, runPose);
    // Keeps the newest pose that is at least the window old as the front. At 25 frames a second,
    // the frame at 0.16 s drops the pose at 0 and measures from 0.04. Keeping two poses gives a
    // span even at low frame rates.
    while (recentPoses_.size() > 2 && frame.timestamp - recentPoses_[1].first >= kMotionWindow)
        recentPoses_.pop_front();
    const auto& [t0, oldest] = recentPoses_.front();
    double dt = frame.timestamp - t0;
    // The first pose after a start or a gap has no span and counts as still.
    if (dt <= 0) return 0;
    double angular = rotationAngleBetween(oldest.R, runPose.R) / dt;
    double linear = cv::norm(runPose.t - oldest.t) / dt;
    double width = frame.intrinsics.imageResolution.width;
    if (width <= 0) return 0;
    // With fx 500, width 640, a turn of 1 rad/s and 0.5 m/s at 2 m depth, this is 500 * 1.25 /
    // 640, about 0.98 widths a second, under the limit.
    return frame.intrinsics.fx * (angular + linear / medianDepth(features)) / width;
}

void TrackingRun::tryRelocalise(const SourceFrame& frame, const CameraIntrinsics& intrinsics,
                                const RigidTransform& runPose, const FrameFeatures& features, FrameAnalysis& out) {
    RelocalisationAttempt attempt = relocaliser_->attempt(features, frame.depth.get(), intrinsics);
    if (!attempt.accepted) {
        agreeing_.clear();
        return;
    }
    // Unlike the camera's pose, this transform stays the same while the camera moves, so attempts
    // from different frames can be compared and averaged.
    RigidTransform mapFromRun = attempt.pose * runPose.inverse();
    if (!agreeing_.empty() && !agree(agreeing_.back().first, mapFromRun)) agreeing_.clear();
    agreeing_.emplace_back(mapFromRun, attempt.pose);
    if (int(agreeing_.size()) < kRelocaliseAgreeing) return;

    // Relocalised: the run's world becomes the map's.
    std::vector<RigidTransform> transforms;
    // Attempts become measures only once the streak is complete, so a rejected streak leaves no
    // trace in the weighted sums.
    for (const auto& [T, mapPose] : agreeing_) transforms.push_back(T), addMeasure(T, mapPose);
    mapFromRun_ = meanTransform(transforms);
    loopTarget_ = mapFromRun_;
    lastLoopMeasure_.reset();
    worldSince_ = frame.timestamp;
    agreeing_.clear();
    // The relocaliser stays to refine, on the initial map's keyframes.
    refiner_ = std::move(relocaliser_);
    // This is a copy: keyframes added later leave initialMap_ as it was for the refiner and
    // addMeasure. With relocaliser_ now null, the rest of analyse treats this frame as
    // relocalised.
    map_ = *initialMap_;
    mapInitialised_ = true;
    framesSinceRelocalised_ = 0;
    out.mapFromRun = mapFromRun_;
    out.mapAnchors = std::move(initialAnchors_);
    initialAnchors_.clear();
    out.relocalisedNow = true;
}

void TrackingRun::addMeasure(const RigidTransform& mapFromRun, const RigidTransform& mapPose) {
    double nearest = 1e9;
    for (const auto& k : initialMap_->keyframes())
        nearest = std::min(nearest, cv::norm(k.pose.t - mapPose.t) + rotationAngleBetween(k.pose.R, mapPose.R));
    // The softening keeps the weight finite at a keyframe's own pose. At distance 0 it is 1 /
    // 0.02^4 = 6.25 million, at 0.08 it is 1 / 0.1^4 = 10,000, so the nearer measure counts 625
    // times as much.
    double s = nearest + kMeasureSoftening;
    double w = 1.0 / (s * s * s * s);
    measureWeight_ += w;
    measureR_ += mapFromRun.R * w;
    measureT_ += mapFromRun.t * w;
}

RigidTransform TrackingRun::refinementTarget() const {
    if (measureWeight_ <= 0) return mapFromRun_;
    return {nearestRotation(measureR_ * (1.0 / measureWeight_)), measureT_ * (1.0 / measureWeight_)};
}

void TrackingRun::refine(const SourceFrame& frame, const CameraIntrinsics& intrinsics, const RigidTransform& runPose,
                         FrameAnalysis& out) {
    ++framesSinceRelocalised_;
    if (frame.depth && framesSinceRelocalised_ % kRefineEvery == 0) {
        // Starts from the target, not from mapFromRun_, which may still lag behind it. A failed
        // fit adds no measure, but the step below is still taken.
        RigidTransform from = refinementTarget() * runPose;
        if (auto fit = refiner_->fitOnDepth(*frame.depth, intrinsics, from))
            addMeasure(fit->pose * runPose.inverse(), fit->pose);
    }
    RigidTransform before = mapFromRun_;
    if (!stepToward(refinementTarget(), runPose)) return;
    out.refinedNow = true;
    out.refinement = mapFromRun_ * before.inverse();
}

// Steps are bounded at the camera, not at the run's origin, where a small turn could swing a
// distant camera far. Being 10 mm off takes three frames, of 4, 4 and 2 mm.
bool TrackingRun::stepToward(const RigidTransform& target, const RigidTransform& runPose) {
    // Position along the straight line, direction about its axis.
    RigidTransform now = mapFromRun_ * runPose, wanted = target * runPose;
    cv::Vec3d move = wanted.t - now.t;
    double distance = cv::norm(move);
    if (distance > kRefineStepMetres) move *= kRefineStepMetres / distance;
    cv::Matx33d turn = wanted.R * now.R.t();
    cv::Vec3d axisAngle;
    cv::Rodrigues(turn, axisAngle);
    double angle = cv::norm(axisAngle);
    if (angle > kRefineStepRadians) axisAngle *= kRefineStepRadians / angle;
    // Without this tolerance, rounding leftovers would make every later frame count as refined.
    if (distance < 1e-7 && angle < 1e-7) return false;
    cv::Matx33d step;
    cv::Rodrigues(axisAngle, step);
    RigidTransform moved{nearestRotation(step * now.R), now.t + move};
    mapFromRun_ = moved * runPose.inverse();
    return true;
}

void TrackingRun::closeLoop(const SourceFrame& frame, const CameraIntrinsics& intrinsics,
                            const RigidTransform& runPose) {
    // The counter rises only on frames with depth, as the tests before it stop the evaluation
    // otherwise.
    if (closeLoops_ && frame.depth && ++framesSinceLoopFit_ >= kLoopEvery) {
        framesSinceLoopFit_ = 0;
        const RigidTransform estimate = loopTarget_ * runPose;
        std::vector<const Keyframe*> candidates;
        // Recent keyframes share the current drift, so fitting on them would show none of it. The
        // pointers refer to map_'s own keyframes, so none may be added while they are in use.
        for (const auto& k : map_.keyframes())
            if (k.takenAt <= frame.timestamp - kLoopAge && cv::norm(k.pose.t - estimate.t) <= kLoopReach &&
                rotationAngleBetween(k.pose.R, estimate.R) <= kLoopTurn)
                candidates.push_back(&k);
        std::vector<const Keyframe*> used;
        std::optional<IcpResult> fit;
        if (!candidates.empty()) fit = fitOnKeyframes(candidates, *frame.depth, intrinsics, estimate, &used);
        // A view of one plane holds the fit in no direction along it.
        if (fit && fit->weakestHold < kMinLoopHold) fit.reset();
        if (!fit) {
            // A failed fit breaks the chain: a measure from before it cannot confirm one after it.
            lastLoopMeasure_.reset();
        } else {
            const RigidTransform measure = fit->pose * runPose.inverse();
            const bool confirmed = lastLoopMeasure_ && agree(*lastLoopMeasure_, measure);
            lastLoopMeasure_ = measure;
            // Fits on keyframes' coarse depth grids are good to a few
            // millimetres: smaller corrections at the camera are their noise.
            const bool worthIt = cv::norm(fit->pose.t - estimate.t) >= kLoopLeast ||
                                 rotationAngleBetween(fit->pose.R, estimate.R) >= kLoopLeastTurn;
            if (confirmed && worthIt) {
                double since = worldSince_;
                for (const Keyframe* k : used) since = std::max(since, k->takenAt);
                // Takes the old best world to the new one, so it must be formed before loopTarget_
                // is overwritten.
                correctKeyframesSince(since, frame.timestamp, measure * loopTarget_.inverse());
                loopTarget_ = measure;
            }
        }
    }
    // Runs on every tracked frame, fit or not, so a correction keeps spreading over the frames
    // between fits.
    stepToward(loopTarget_, runPose);
}

void TrackingRun::correctKeyframesSince(double since, double now, const RigidTransform& correction) {
    if (now <= since) return;
    cv::Vec3d axisAngle;
    cv::Rodrigues(correction.R, axisAngle);
    const auto& keyframes = map_.keyframes();
    for (size_t i = 0; i < keyframes.size(); ++i) {
        // With since 10 s and now 20 s, a keyframe from 15 s gets half the turn and half the
        // shift, one from 20 s gets all of it, and one from 10 s or earlier stays put.
        double part = (keyframes[i].takenAt - since) / (now - since);
        if (!(part > 0)) continue;
        part = std::min(part, 1.0);
        cv::Matx33d R;
        cv::Rodrigues(cv::Vec3d(axisAngle * part), R);
        map_.transformKeyframe(i, {R, correction.t * part});
    }
}

std::vector<std::shared_ptr<const ARAnchor>> anchorsAfterRelocalisation(
    const std::vector<ARAnchor>& mapAnchors, const std::vector<std::shared_ptr<const ARAnchor>>& own,
    const RigidTransform& mapFromRun) {
    std::vector<std::shared_ptr<const ARAnchor>> anchors;
    anchors.reserve(mapAnchors.size() + own.size());
    for (const auto& anchor : mapAnchors) anchors.push_back(std::make_shared<const ARAnchor>(anchor));
    for (const auto& anchor : own) {
        RigidTransform moved = mapFromRun * fromFloat4x4(anchor->transform());
        // Anchors are shared and const, so a moved one is a new object. Keeping its identifier
        // lets holders recognise it as the same anchor.
        anchors.push_back(std::make_shared<const ARAnchor>(anchor->name(), toFloat4x4(moved), anchor->identifier()));
    }
    return anchors;
}

// The refinement is one frame's step, not the total since relocalising, so it has to be applied
// once for each refined frame, in order.
std::vector<std::shared_ptr<const ARAnchor>> anchorsAfterRefinement(
    const std::vector<std::shared_ptr<const ARAnchor>>& anchors, const std::vector<std::string>& mapAnchorIdentifiers,
    const RigidTransform& refinement) {
    std::vector<std::shared_ptr<const ARAnchor>> out;
    for (const auto& anchor : anchors) {
        if (std::find(mapAnchorIdentifiers.begin(), mapAnchorIdentifiers.end(), anchor->identifier()) !=
            mapAnchorIdentifiers.end()) {
            out.push_back(anchor);
            continue;
        }
        RigidTransform moved = refinement * fromFloat4x4(anchor->transform());
        out.push_back(std::make_shared<const ARAnchor>(anchor->name(), toFloat4x4(moved), anchor->identifier()));
    }
    return out;
}

std::optional<ARWorldMap> TrackingRun::worldMap(const std::vector<std::shared_ptr<const ARAnchor>>& anchors,
                                                std::string& whyNot) const {
    // Judged by the last analysed frame, so a map with keyframes is still refused while tracking
    // is limited. whyNot is written only on refusal.
    if (lastMapping_ != WorldMappingStatus::Extending && lastMapping_ != WorldMappingStatus::Mapped) {
        whyNot = lastMapping_ == WorldMappingStatus::NotAvailable ? "world mapping is not available"
                                                                  : "world mapping is limited";
        return std::nullopt;
    }
    ARWorldMap map;
    for (const auto& anchor : anchors) map.anchors.push_back(*anchor);
    map.payload = map_.encode();
    return map;
}

}  // namespace kestrel::tracking
