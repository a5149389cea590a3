#include "platform/tracking/VisualOdometry.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>

#include <opencv2/imgproc.hpp>
#include <opencv2/rgbd.hpp>

namespace kestrel::tracking {

namespace {

constexpr float kMinDepth = 0.1f, kMaxDepth = 8.0f;

// Luma plane of an NV12 buffer resized to the working grid (area average).
cv::Mat greyOnGrid(const PixelBuffer& image) {
    cv::Mat grey;
    image.lockReadOnly();
    const void* base = image.planeCount() > 0 ? image.baseAddressOfPlane(0) : image.baseAddress();
    if (base && image.width() > 0 && image.height() > 0) {
        size_t stride = image.planeCount() > 0 ? image.bytesPerRowOfPlane(0) : image.bytesPerRow();
        cv::Mat view(int(image.height()), int(image.width()), CV_8UC1, const_cast<void*>(base), stride);
        cv::resize(view, grey, cv::Size(VisualOdometry::kWidth, VisualOdometry::kHeight), 0, 0, cv::INTER_AREA);
    }
    image.unlockReadOnly();
    return grey;
}

// Depth on the working grid, NaN where nothing usable was measured.
cv::Mat depthOnGrid(const PixelBuffer* depth) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat out(VisualOdometry::kHeight, VisualOdometry::kWidth, CV_32FC1, cv::Scalar(nan));
    if (!depth || depth->format() != PixelFormat::DepthFloat32) return out;
    depth->lockReadOnly();
    const void* base = depth->baseAddress();
    if (base && depth->width() > 0 && depth->height() > 0) {
        cv::Mat view(int(depth->height()), int(depth->width()), CV_32FC1, const_cast<void*>(base),
                     depth->bytesPerRow());
        if (view.size() == out.size()) view.copyTo(out);
        else cv::resize(view, out, out.size(), 0, 0, cv::INTER_NEAREST);
    }
    depth->unlockReadOnly();
    for (int y = 0; y < out.rows; ++y) {
        auto* row = out.ptr<float>(y);
        for (int x = 0; x < out.cols; ++x)
            if (!(row[x] >= kMinDepth && row[x] <= kMaxDepth)) row[x] = nan;
    }
    return out;
}

RigidTransform fromMat(const cv::Mat& Rt) {
    RigidTransform T;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) T.R(r, c) = Rt.at<double>(r, c);
        T.t[r] = Rt.at<double>(r, 3);
    }
    T.R = nearestRotation(T.R);
    return T;
}

cv::Mat toMat(const RigidTransform& T) {
    cv::Mat Rt = cv::Mat::eye(4, 4, CV_64FC1);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) Rt.at<double>(r, c) = T.R(r, c);
        Rt.at<double>(r, 3) = T.t[r];
    }
    return Rt;
}

}  // namespace

struct VisualOdometry::State {
    cv::Ptr<cv::rgbd::RgbdICPOdometry> odometry;
    cv::Ptr<cv::rgbd::RgbdICPOdometry> wide;  // one level more, for retries only
    cv::Matx33d K = cv::Matx33d::zeros();

    cv::Ptr<cv::rgbd::OdometryFrame> keyframe;
    RigidTransform keyframePose;

    RigidTransform pose;  // last tracked
    double poseTime = 0;
    bool lastTracked = false;  // the previous frame was tracked: its step predicts this one
    RigidTransform step;       // the last tracked frame in the one tracked before it

    void setIntrinsics(const cv::Matx33d& k) {
        if (odometry && k == K) return;
        K = k;
        if (!odometry) {
            // Three pyramid levels over 256x192 (iterations finest first): 64x48
            // catches large motion, the full grid sets the accuracy. ICP pairs
            // at most 3 cm apart in depth; the photometric term uses the
            // quarter of the textured pixels with the strongest gradients.
            odometry = cv::rgbd::RgbdICPOdometry::create(cv::Mat(K), kMinDepth, kMaxDepth, 0.03f, 0.25f,
                                                         std::vector<int>{10, 8, 6}, std::vector<float>(3, 10.f));
            // A fourth level (32x24) reaches further but, on every frame, now and
            // then settles a few centimetres off; retries use it, then the
            // three levels from where it got to.
            wide = cv::rgbd::RgbdICPOdometry::create(cv::Mat(K), kMinDepth, kMaxDepth, 0.04f, 0.25f,
                                                     std::vector<int>{10, 8, 6, 6}, std::vector<float>(4, 10.f));
            // The bounds on one solve (from the keyframe): past a keyframe's reach.
            for (auto* o : {&odometry, &wide}) {
                (*o)->setMaxTranslation(0.4);
                (*o)->setMaxRotation(35);
            }
        } else {
            odometry->setCameraMatrix(cv::Mat(K));
            wide->setCameraMatrix(cv::Mat(K));
        }
        // A keyframe prepared for other intrinsics cannot be aligned to.
        keyframe.release();
    }

    // The guess with its rotation replaced by the turn (yaw and pitch) that
    // shifts the keyframe's picture onto this one, by phase correlation of the
    // two grey images.
    RigidTransform turnFromShift(const cv::Mat& grey, const RigidTransform& guess) const {
        cv::Mat a, b;
        keyframe->image.convertTo(a, CV_32F);
        grey.convertTo(b, CV_32F);
        cv::Point2d shift = cv::phaseCorrelate(a, b);
        RigidTransform turned = guess;
        turned.R = rotationAboutAxis({0, 1, 0}, -std::atan(shift.x / K(0, 0))) *
                   rotationAboutAxis({1, 0, 0}, std::atan(shift.y / K(1, 1)));
        return turned;
    }

    // Solves of a frame against the keyframe from each start (frame to
    // keyframe) in turn: the wide pyramid on frames of its own, then the usual
    // one from where it got to (or the wide result where that fails). True at
    // the first that `accept` takes.
    bool retry(const cv::Mat& grey, const cv::Mat& depth, cv::Ptr<cv::rgbd::OdometryFrame>& frame,
               std::initializer_list<RigidTransform> starts, const std::function<bool(const cv::Mat&)>& accept) {
        auto wideFrame = cv::rgbd::OdometryFrame::create(grey, depth);
        auto wideKeyframe = cv::rgbd::OdometryFrame::create(keyframe->image, keyframe->depth);
        for (const RigidTransform& start : starts) {
            cv::Mat coarse, fine;
            if (!wide->compute(wideFrame, wideKeyframe, coarse, toMat(start))) continue;
            if (odometry->compute(frame, keyframe, fine, coarse) && accept(fine)) return true;
            if (accept(coarse)) return true;
        }
        return false;
    }

    // Share of the frame's depth points (every other pixel) that land on the
    // keyframe's surfaces when moved by frameToKeyframe; RMS depth difference
    // of those.
    void agreement(const cv::Mat& depth, const RigidTransform& frameToKeyframe, double& fraction, double& rms) const {
        const cv::Mat& keyDepth = keyframe->depth;
        double fx = K(0, 0), fy = K(1, 1), cx = K(0, 2), cy = K(1, 2);
        size_t valid = 0, agree = 0;
        double squares = 0;
        for (int y = 0; y < depth.rows; y += 2) {
            const auto* row = depth.ptr<float>(y);
            for (int x = 0; x < depth.cols; x += 2) {
                float d = row[x];
                if (!std::isfinite(d)) continue;
                ++valid;
                cv::Vec3d q = frameToKeyframe * cv::Vec3d((x - cx) / fx * d, (y - cy) / fy * d, d);
                if (q[2] < kMinDepth) continue;
                long u = std::lround(fx * q[0] / q[2] + cx), v = std::lround(fy * q[1] / q[2] + cy);
                if (u < 0 || v < 0 || u >= keyDepth.cols || v >= keyDepth.rows) continue;
                float k = keyDepth.at<float>(int(v), int(u));
                if (!std::isfinite(k)) continue;
                double difference = k - q[2];
                if (std::abs(difference) > 0.03 + 0.02 * q[2]) continue;
                ++agree;
                squares += difference * difference;
            }
        }
        fraction = valid ? double(agree) / double(valid) : 0;
        rms = agree ? std::sqrt(squares / double(agree)) : 0;
    }
};

VisualOdometry::VisualOdometry() : state_(std::make_unique<State>()) {}
VisualOdometry::~VisualOdometry() = default;

void VisualOdometry::reset(const RigidTransform& cameraToWorld) {
    state_->pose = cameraToWorld;
    state_->keyframe.release();
    state_->lastTracked = false;
}

OdometryEstimate VisualOdometry::track(const PixelBuffer& image, const PixelBuffer* depth,
                                       const CameraIntrinsics& intrinsics, double timestamp) {
    State& s = *state_;
    OdometryEstimate out;
    out.cameraToWorld = s.pose;
    auto fail = [&](TrackingStateReason reason) {
        out.tracked = false;
        out.reason = reason;
        s.lastTracked = false;
        return out;
    };

    if (image.width() == 0 || image.height() == 0 || intrinsics.fx <= 0 || intrinsics.fy <= 0)
        return fail(TrackingStateReason::InsufficientFeatures);
    // Intrinsics on the grid: pixel centres stay at whole numbers.
    double sx = double(kWidth) / double(image.width()), sy = double(kHeight) / double(image.height());
    s.setIntrinsics(cv::Matx33d(intrinsics.fx * sx, 0, (intrinsics.cx + 0.5) * sx - 0.5, 0, intrinsics.fy * sy,
                                (intrinsics.cy + 0.5) * sy - 0.5, 0, 0, 1));

    cv::Mat grey = greyOnGrid(image);
    cv::Mat depthGrid = depthOnGrid(depth);
    if (grey.empty()) return fail(TrackingStateReason::InsufficientFeatures);
    out.depthFraction = double(cv::countNonZero(depthGrid == depthGrid)) / double(kWidth * kHeight);
    cv::Scalar mean, deviation;
    cv::meanStdDev(grey, mean, deviation);
    if (out.depthFraction < kMinDepthFraction || deviation[0] < kMinContrast)
        return fail(TrackingStateReason::InsufficientFeatures);

    auto frame = cv::rgbd::OdometryFrame::create(grey, depthGrid);
    if (!s.keyframe) {
        s.odometry->prepareFrameCache(frame, cv::rgbd::OdometryFrame::CACHE_ALL);
        s.keyframe = frame;
        s.keyframePose = s.pose;
        s.poseTime = timestamp;
        s.lastTracked = true;
        s.step = {};
        out.tracked = true;
        out.agreement = 1;
        out.newKeyframe = true;
        return out;
    }

    // Constant velocity from the last two tracked frames, else stand still.
    RigidTransform predicted = s.lastTracked ? s.pose * s.step : s.pose;
    const RigidTransform guess = s.keyframePose.inverse() * predicted;  // frame to keyframe

    // A solve counts when it is a rigid motion that a hand-held camera makes
    // since the last tracked frame and the frame's depth then lands on the
    // keyframe's surfaces.
    const double elapsed = std::max(timestamp - s.poseTime, 1.0 / 60);
    RigidTransform frameToKeyframe, pose;
    auto accept = [&](const cv::Mat& Rt) {
        if (Rt.empty()) return false;
        RigidTransform solved = fromMat(Rt);
        if (!isRotation(solved.R) || !std::isfinite(cv::norm(solved.t))) return false;
        RigidTransform solvedPose = s.keyframePose * solved;
        if (cv::norm(solvedPose.t - s.pose.t) > kMaxSpeed * elapsed ||
            rotationAngleBetween(solvedPose.R, s.pose.R) > kMaxTurnRate * elapsed)
            return false;
        double agreement = 0, residual = 0;
        s.agreement(depthGrid, solved, agreement, residual);
        if (agreement < kMinAgreement) return false;
        frameToKeyframe = solved, pose = solvedPose;
        out.agreement = agreement, out.residual = residual;
        return true;
    };
    bool accepted = false;
    try {
        cv::Mat Rt;
        accepted = s.odometry->compute(frame, s.keyframe, Rt, toMat(guess)) && accept(Rt);
        // A quick turn leaves the prediction out of the solve's reach (it fails
        // or settles elsewhere): again with the wide pyramid, from the
        // prediction and from the turn that the picture's shift suggests.
        if (!accepted) accepted = s.retry(grey, depthGrid, frame, {guess, s.turnFromShift(grey, guess)}, accept);
    } catch (const cv::Exception&) {
        accepted = false;
    }
    if (!accepted) return fail(TrackingStateReason::ExcessiveMotion);

    s.step = s.lastTracked ? s.pose.inverse() * pose : RigidTransform{};
    s.pose = pose;
    s.poseTime = timestamp;
    s.lastTracked = true;
    out.tracked = true;
    out.cameraToWorld = pose;

    if (cv::norm(frameToKeyframe.t) > kKeyframeDistance ||
        rotationAngleBetween(frameToKeyframe.R, cv::Matx33d::eye()) > kKeyframeAngle ||
        out.agreement < kKeyframeOverlap) {
        s.odometry->prepareFrameCache(frame, cv::rgbd::OdometryFrame::CACHE_ALL);
        s.keyframe = frame;
        s.keyframePose = pose;
        out.newKeyframe = true;
    }
    return out;
}

}  // namespace kestrel::tracking
