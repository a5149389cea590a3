// Relocalisation against a keyframe map: descriptor matching, PnP in RANSAC,
// point-to-plane ICP on depth (Relocaliser.h).
#include "platform/tracking/Relocaliser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

namespace kestrel::tracking {

namespace {

constexpr size_t kCandidateKeyframes = 3;
constexpr size_t kDepthKeyframes = 2;
constexpr float kRatio = 0.8f;
constexpr float kMaxHamming = 64;
constexpr size_t kMinMatches = 30;
constexpr size_t kMinInliers = 30;
constexpr double kMinInlierRatio = 0.25;
constexpr double kMaxIcpRms = 0.02;        // metres
constexpr double kMinIcpSupport = 0.3;     // of the frame's depth samples
constexpr int kIcpStep = 2;                // every second depth sample

cv::Matx33d cameraMatrix(const CameraIntrinsics& k) { return {k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1}; }

// >>icp
struct Surfel {
    cv::Vec3d point, normal;
    bool valid = false;
};

// World points and normals of a keyframe's depth grid.
std::vector<Surfel> surfels(const Keyframe& k) {
    std::vector<Surfel> out(size_t(k.depthWidth) * k.depthHeight);
    CameraIntrinsics g = k.gridIntrinsics();
    auto local = [&](int x, int y) -> std::optional<cv::Vec3d> {
        float z = k.gridDepth(x, y);
        if (!std::isfinite(z)) return std::nullopt;
        return cv::Vec3d((x - g.cx) / g.fx * z, (y - g.cy) / g.fy * z, z);
    };
    for (int y = 1; y + 1 < k.depthHeight; ++y)
        for (int x = 1; x + 1 < k.depthWidth; ++x) {
            auto c = local(x, y), l = local(x - 1, y), r = local(x + 1, y), u = local(x, y - 1), d = local(x, y + 1);
            if (!c || !l || !r || !u || !d) continue;
            // A depth edge is not a surface.
            double edge = 0.05 * (*c)[2];
            if (std::abs((*l)[2] - (*c)[2]) > edge || std::abs((*r)[2] - (*c)[2]) > edge ||
                std::abs((*u)[2] - (*c)[2]) > edge || std::abs((*d)[2] - (*c)[2]) > edge)
                continue;
            cv::Vec3d n = (*r - *l).cross(*d - *u);
            double len = cv::norm(n);
            if (len <= 0) continue;
            n /= len;
            if (n.dot(*c) > 0) n = -n;  // toward the camera
            Surfel& s = out[size_t(y) * k.depthWidth + x];
            s.point = k.pose * *c;
            s.normal = k.pose.R * n;
            s.valid = true;
        }
    return out;
}

cv::Matx33d expRotation(const cv::Vec3d& w) {
    cv::Matx33d R;
    cv::Rodrigues(w, R);
    return R;
}

}  // namespace

std::optional<IcpResult> refineOnDepth(const std::vector<const Keyframe*>& keyframes, const PixelBuffer& depth,
                                       const CameraIntrinsics& intrinsics, RigidTransform pose) {
    std::vector<std::vector<Surfel>> targets;
    std::vector<RigidTransform> toKeyframe;
    std::vector<CameraIntrinsics> grids;
    for (const Keyframe* k : keyframes) {
        if (k->depthWidth < 3 || k->depthHeight < 3) continue;
        targets.push_back(surfels(*k));
        toKeyframe.push_back(k->pose.inverse());
        grids.push_back(k->gridIntrinsics());
    }
    if (targets.empty()) return std::nullopt;

    // The frame's depth samples, in its camera.
    std::vector<cv::Vec3d> source;
    depth.lockReadOnly();
    const auto* base = static_cast<const uint8_t*>(depth.baseAddress());
    if (base) {
        double sx = depth.width() / intrinsics.imageResolution.width;
        double sy = depth.height() / intrinsics.imageResolution.height;
        double fx = intrinsics.fx * sx, fy = intrinsics.fy * sy;
        double cx = (intrinsics.cx + 0.5) * sx - 0.5, cy = (intrinsics.cy + 0.5) * sy - 0.5;
        for (size_t y = 0; y < depth.height(); y += kIcpStep)
            for (size_t x = 0; x < depth.width(); x += kIcpStep) {
                float z;
                std::memcpy(&z, base + y * depth.bytesPerRow() + x * 4, 4);
                if (std::isfinite(z) && z > 0.1f && z < 10.0f)
                    source.emplace_back((x - cx) / fx * z, (y - cy) / fy * z, z);
            }
    }
    depth.unlockReadOnly();
    if (source.size() < 200) return std::nullopt;

    IcpResult result;
    const double thresholds[] = {0.10, 0.08, 0.06, 0.05, 0.04, 0.03, 0.03, 0.025, 0.02, 0.02, 0.02, 0.02};
    for (double threshold : thresholds) {
        cv::Matx66d A = cv::Matx66d::zeros();
        cv::Vec6d b = cv::Vec6d::all(0);
        size_t pairs = 0;
        double squares = 0;
        for (const auto& p : source) {
            cv::Vec3d w = pose * p;
            // The first keyframe that sees the point answers for it.
            for (size_t t = 0; t < targets.size(); ++t) {
                cv::Vec3d c = toKeyframe[t] * w;
                if (c[2] <= 0.1) continue;
                const auto& g = grids[t];
                long u = std::lround(g.fx * c[0] / c[2] + g.cx), v = std::lround(g.fy * c[1] / c[2] + g.cy);
                if (u < 0 || v < 0 || u >= long(g.imageResolution.width) || v >= long(g.imageResolution.height))
                    continue;
                const Surfel& s = targets[t][size_t(v) * size_t(g.imageResolution.width) + size_t(u)];
                if (!s.valid) continue;
                cv::Vec3d diff = w - s.point;
                if (cv::norm(diff) > threshold) break;
                double r = diff.dot(s.normal);
                cv::Vec3d a = w.cross(s.normal);
                cv::Vec6d J(a[0], a[1], a[2], s.normal[0], s.normal[1], s.normal[2]);
                A += J * J.t();
                b += J * r;
                squares += r * r;
                ++pairs;
                break;
            }
        }
        if (pairs < 100) return std::nullopt;
        cv::Vec6d x;
        if (!cv::solve(A, -b, x, cv::DECOMP_CHOLESKY)) return std::nullopt;
        cv::Matx33d dR = expRotation({x[0], x[1], x[2]});
        pose.R = nearestRotation(dR * pose.R);
        pose.t = dR * pose.t + cv::Vec3d(x[3], x[4], x[5]);
        result.pairs = pairs;
        result.rms = std::sqrt(squares / double(pairs));
    }
    result.pose = pose;
    if (double(result.pairs) < kMinIcpSupport * double(source.size())) return std::nullopt;
    return result;
}

// >>relocaliser
Relocaliser::Relocaliser(const KeyframeMap& map) : map_(map) {
    std::vector<cv::Mat> parts;
    for (size_t k = 0; k < map.keyframes().size(); ++k) {
        const auto& kf = map.keyframes()[k];
        if (kf.descriptors.empty()) continue;
        parts.push_back(kf.descriptors);
        for (int i = 0; i < kf.descriptors.rows; ++i) owners_.emplace_back(int(k), i);
    }
    if (!parts.empty()) cv::vconcat(parts, descriptors_);
}

RelocalisationAttempt Relocaliser::attempt(const FrameFeatures& features, const PixelBuffer* depth,
                                           const CameraIntrinsics& intrinsics) const {
    RelocalisationAttempt result;
    if (descriptors_.rows < 2 || features.descriptors.rows < int(kMinMatches)) return result;

    // Candidate keyframes: those that hold the nearest descriptor of the
    // most features. (A ratio test over the whole map would throw away the
    // true matches, as neighbouring keyframes see the same points.)
    thread_local cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> nearest;
    matcher.match(features.descriptors, descriptors_, nearest);
    std::map<int, size_t> votes;
    for (const auto& m : nearest)
        if (m.distance <= kMaxHamming) ++votes[owners_[size_t(m.trainIdx)].first];
    std::vector<std::pair<size_t, int>> ranked;
    ranked.reserve(votes.size());
    for (auto [keyframe, count] : votes) ranked.emplace_back(count, keyframe);
    std::sort(ranked.begin(), ranked.end(),
              [](auto a, auto b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    if (ranked.size() > kCandidateKeyframes) ranked.resize(kCandidateKeyframes);

    // 2D-3D matches with each candidate, each passing the ratio test there.
    std::vector<cv::Point3f> objectPoints;
    std::vector<cv::Point2f> imagePoints;
    for (auto [count, keyframe] : ranked) {
        const Keyframe& k = map_.keyframes()[size_t(keyframe)];
        if (k.descriptors.rows < 2) continue;
        std::vector<std::vector<cv::DMatch>> knn;
        matcher.knnMatch(features.descriptors, k.descriptors, knn, 2);
        for (const auto& m : knn) {
            if (m.size() < 2 || m[0].distance > kMaxHamming || m[0].distance >= kRatio * m[1].distance) continue;
            objectPoints.push_back(k.points[size_t(m[0].trainIdx)]);
            imagePoints.push_back(features.pixels[size_t(m[0].queryIdx)]);
        }
    }
    result.matches = objectPoints.size();
    if (objectPoints.size() < kMinMatches) return result;

    // Reprojection tolerance: 4 pixels at 640 wide, in proportion above.
    double tolerance = 4.0 * std::max(1.0, intrinsics.imageResolution.width / 640.0);
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    bool solved = cv::solvePnPRansac(objectPoints, imagePoints, cameraMatrix(intrinsics), cv::noArray(), rvec, tvec,
                                     false, 300, float(tolerance), 0.999, inliers, cv::SOLVEPNP_AP3P);
    result.inliers = inliers.size();
    if (!solved || inliers.size() < kMinInliers || double(inliers.size()) < kMinInlierRatio * double(objectPoints.size()))
        return result;
    std::vector<cv::Point3f> inObject;
    std::vector<cv::Point2f> inImage;
    for (int i : inliers) inObject.push_back(objectPoints[size_t(i)]), inImage.push_back(imagePoints[size_t(i)]);
    cv::solvePnPRefineLM(inObject, inImage, cameraMatrix(intrinsics), cv::noArray(), rvec, tvec);

    // PnP gives world to camera; the pose is camera to world.
    cv::Matx33d Rcw;
    cv::Rodrigues(rvec, Rcw);
    RigidTransform worldToCamera{Rcw, cv::Vec3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2))};
    RigidTransform pose = worldToCamera.inverse();

    if (depth) {
        // The depth fit pairs the frame with the keyframes whose views are
        // nearest the picture's answer (a metre per radian of turn).
        std::vector<std::pair<double, const Keyframe*>> near;
        for (const auto& k : map_.keyframes())
            near.emplace_back(cv::norm(k.pose.t - pose.t) + rotationAngleBetween(k.pose.R, pose.R), &k);
        std::stable_sort(near.begin(), near.end(), [](auto a, auto b) { return a.first < b.first; });
        std::vector<const Keyframe*> keyframes;
        for (size_t i = 0; i < near.size() && i < kDepthKeyframes; ++i) keyframes.push_back(near[i].second);
        auto refined = refineOnDepth(keyframes, *depth, intrinsics, pose);
        if (!refined || refined->rms > kMaxIcpRms) return result;
        // The depth fit must stay near the picture's answer; a fit that slid
        // far along a wall is not trusted.
        if (cv::norm(refined->pose.t - pose.t) > 0.15 || rotationAngleBetween(refined->pose.R, pose.R) > 0.1)
            return result;
        result.icpPairs = refined->pairs;
        result.icpRms = refined->rms;
        pose = refined->pose;
    }
    result.pose = pose;
    result.accepted = true;
    return result;
}

}  // namespace kestrel::tracking
