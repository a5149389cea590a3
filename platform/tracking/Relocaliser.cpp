// Relocalisation against a keyframe map: descriptor matching, PnP in RANSAC,
// point-to-plane ICP on depth (Relocaliser.h).
#include "platform/tracking/Relocaliser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <iterator>
#include <map>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

namespace kestrel::tracking {

// A keyframe's depth grid cell as a world point and surface normal.
struct Surfel {
    cv::Vec3d point, normal;
    bool valid = false;
};

namespace {

constexpr float kRatio = 0.9f;
constexpr int kMaxHamming = 64;
constexpr size_t kMinMatches = 30;
constexpr size_t kMinInliers = 30;
constexpr double kMinInlierRatio = 0.25;
constexpr double kMaxIcpRms = 0.02;      // metres
constexpr double kMinIcpSupport = 0.25;  // of the frame's depth samples
constexpr int kIcpStep = 2;              // every second depth sample
constexpr size_t kCoarseIcpRounds = 6;
constexpr double kIcpSettled = 1e-4;  // a step under 0.1 mm and 0.006 degrees

cv::Matx33d cameraMatrix(const CameraIntrinsics& k) { return {k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1}; }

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

namespace {
using SurfelsOf = std::function<std::shared_ptr<const std::vector<Surfel>>(const Keyframe&)>;
std::optional<IcpResult> refineOnSurfels(const std::vector<const Keyframe*>& keyframes, const SurfelsOf& surfelsOf,
                                         const PixelBuffer& depth, const CameraIntrinsics& intrinsics,
                                         RigidTransform pose);
}  // namespace

std::optional<IcpResult> refineOnDepth(const std::vector<const Keyframe*>& keyframes, const PixelBuffer& depth,
                                       const CameraIntrinsics& intrinsics, RigidTransform pose) {
    return refineOnSurfels(
        keyframes, [](const Keyframe& k) { return std::make_shared<const std::vector<Surfel>>(surfels(k)); }, depth,
        intrinsics, std::move(pose));
}

namespace {

std::optional<IcpResult> refineOnSurfels(const std::vector<const Keyframe*>& keyframes, const SurfelsOf& surfelsOf,
                                         const PixelBuffer& depth, const CameraIntrinsics& intrinsics,
                                         RigidTransform pose) {
    std::vector<std::shared_ptr<const std::vector<Surfel>>> targets;
    std::vector<RigidTransform> toKeyframe;
    std::vector<CameraIntrinsics> grids;
    for (const Keyframe* k : keyframes) {
        if (k->depthWidth < 3 || k->depthHeight < 3) continue;
        targets.push_back(surfelsOf(*k));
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
    const double finest = thresholds[std::size(thresholds) - 1];
    for (size_t round = 0; round < std::size(thresholds); ++round) {
        const double threshold = thresholds[round];
        // The loose first rounds only bring the pose near: a quarter of the
        // samples do for them, half for the ones narrowing to the finest
        // threshold; the rounds at it, whose pairs and RMS decide the fit,
        // take every sample.
        const size_t stride = round < kCoarseIcpRounds ? 4 : threshold > finest ? 2 : 1;
        double A[6][6] = {};
        cv::Vec6d b = cv::Vec6d::all(0);
        size_t pairs = 0;
        double squares = 0;
        for (size_t i = 0; i < source.size(); i += stride) {
            cv::Vec3d w = pose * source[i];
            // The first keyframe that sees the point answers for it.
            for (size_t t = 0; t < targets.size(); ++t) {
                cv::Vec3d c = toKeyframe[t] * w;
                if (c[2] <= 0.1) continue;
                const auto& g = grids[t];
                long u = std::lround(g.fx * c[0] / c[2] + g.cx), v = std::lround(g.fy * c[1] / c[2] + g.cy);
                if (u < 0 || v < 0 || u >= long(g.imageResolution.width) || v >= long(g.imageResolution.height))
                    continue;
                const Surfel& s = (*targets[t])[size_t(v) * size_t(g.imageResolution.width) + size_t(u)];
                if (!s.valid) continue;
                cv::Vec3d diff = w - s.point;
                if (diff.dot(diff) > threshold * threshold) break;
                double r = diff.dot(s.normal);
                cv::Vec3d a = w.cross(s.normal);
                const double J[6] = {a[0], a[1], a[2], s.normal[0], s.normal[1], s.normal[2]};
                for (int row = 0; row < 6; ++row) {
                    for (int col = row; col < 6; ++col) A[row][col] += J[row] * J[col];
                    b[row] += J[row] * r;
                }
                squares += r * r;
                ++pairs;
                break;
            }
        }
        const double rms = pairs ? std::sqrt(squares / double(pairs)) : 0;
        pairs *= stride;  // in the measure of every sample
        if (pairs < 100) return std::nullopt;
        cv::Matx66d normal;
        for (int row = 0; row < 6; ++row)
            for (int col = 0; col < 6; ++col) normal(row, col) = row <= col ? A[row][col] : A[col][row];
        cv::Vec6d x;
        if (!cv::solve(normal, -b, x, cv::DECOMP_CHOLESKY)) return std::nullopt;
        cv::Matx33d dR = expRotation({x[0], x[1], x[2]});
        pose.R = nearestRotation(dR * pose.R);
        pose.t = dR * pose.t + cv::Vec3d(x[3], x[4], x[5]);
        result.pairs = pairs;
        result.rms = rms;
        // How well the surfaces hold the position in their weakest
        // direction: the least eigenvalue of the normals' scatter, per pair
        // (up to 1/3; near 0 for one plane, which lets the fit slide).
        cv::Matx33d scatter;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) scatter(row, col) = normal(row + 3, col + 3);
        cv::Vec3d eigenvalues;
        cv::eigen(scatter, eigenvalues);
        result.weakestHold = eigenvalues[2] * double(stride) / double(pairs);
        // Settled at the finest threshold: further rounds would not move it.
        if (stride == 1 && cv::norm(x) < kIcpSettled) break;
    }
    result.pose = pose;
    if (double(result.pairs) < kMinIcpSupport * double(source.size())) return std::nullopt;
    return result;
}

}  // namespace

// >>relocaliser
namespace {

constexpr int kSearchRows = 8000;       // map descriptors one attempt compares against
constexpr size_t kSearchKeyframes = 8;  // keyframes searched when the map is larger
constexpr int kCoarseRows = 4000;       // map descriptors that vote for them
constexpr int kNeighbours = 4;          // nearest map descriptors per feature
constexpr double kSamePoint = 0.05;     // metres: neighbours this close are one place
// Samples that break the distances between their three points are cast
// off before any fit, so many rounds cost little: far views keep only a
// few true matches among many.
constexpr int kRansacRounds = 3000;
constexpr size_t kMinRigidInliers = 10;
constexpr double kMinRigidInlierRatio = 0.1;
constexpr size_t kViewKeyframes = 4;
constexpr size_t kCachedSurfels = 16;  // keyframes' surfels kept between attempts
constexpr int kViewStep = 12;          // depth samples tried against each keyframe's view
constexpr double kMaxSlide = 0.15;     // metres the depth fit may move the answer
constexpr double kMaxTurn = 0.1;       // radians

// Distance within which a frame point (depth z metres) and a map point are
// the same place: depth noise grows with distance.
double rigidTolerance(double z) { return 0.03 + 0.015 * z; }

// The rigid transform taking points a onto points b in the least-squares
// sense (Kabsch); nullopt for degenerate sets.
std::optional<RigidTransform> fitRigid(const std::vector<cv::Vec3d>& a, const std::vector<cv::Vec3d>& b) {
    if (a.size() < 3) return std::nullopt;
    cv::Vec3d ca(0, 0, 0), cb(0, 0, 0);
    for (size_t i = 0; i < a.size(); ++i) ca += a[i], cb += b[i];
    ca *= 1.0 / double(a.size());
    cb *= 1.0 / double(b.size());
    cv::Matx33d H = cv::Matx33d::zeros();
    for (size_t i = 0; i < a.size(); ++i) H += (a[i] - ca) * (b[i] - cb).t();
    cv::Matx33d U, Vt;
    cv::Matx31d w;
    cv::SVD::compute(H, w, U, Vt);
    if (w(1) < 1e-9) return std::nullopt;  // collinear
    cv::Matx33d V = Vt.t(), Ut = U.t();
    double d = cv::determinant(V * Ut) < 0 ? -1 : 1;
    cv::Matx33d R = V * cv::Matx33d(1, 0, 0, 0, 1, 0, 0, 0, d) * Ut;
    return RigidTransform{R, cb - R * ca};
}

struct Correspondence {
    cv::Point2f pixel;
    cv::Vec3d local;  // in the frame's camera; NaN without depth
    cv::Vec3d world;  // map world
};

// The frame's depth samples (camera frame), every `step` samples.
std::vector<cv::Vec3d> depthSamples(const PixelBuffer& depth, const CameraIntrinsics& intrinsics, int step) {
    std::vector<cv::Vec3d> out;
    depth.lockReadOnly();
    const auto* base = static_cast<const uint8_t*>(depth.baseAddress());
    if (base && intrinsics.imageResolution.width > 0 && intrinsics.imageResolution.height > 0) {
        double sx = depth.width() / intrinsics.imageResolution.width;
        double sy = depth.height() / intrinsics.imageResolution.height;
        double fx = intrinsics.fx * sx, fy = intrinsics.fy * sy;
        double cx = (intrinsics.cx + 0.5) * sx - 0.5, cy = (intrinsics.cy + 0.5) * sy - 0.5;
        for (size_t y = size_t(step / 2); y < depth.height(); y += size_t(step))
            for (size_t x = size_t(step / 2); x < depth.width(); x += size_t(step)) {
                float z;
                std::memcpy(&z, base + y * depth.bytesPerRow() + x * 4, 4);
                if (std::isfinite(z) && z > 0.1f && z < 10.0f)
                    out.emplace_back((x - cx) / fx * z, (y - cy) / fy * z, z);
            }
    }
    depth.unlockReadOnly();
    return out;
}

}  // namespace

Relocaliser::Relocaliser(const KeyframeMap& map) : map_(map) {
    std::vector<cv::Mat> parts;
    for (size_t k = 0; k < map.keyframes().size(); ++k) {
        const auto& kf = map.keyframes()[k];
        if (kf.descriptors.empty()) continue;
        parts.push_back(kf.descriptors);
        for (int i = 0; i < kf.descriptors.rows; ++i) owners_.emplace_back(int(k), i);
    }
    if (!parts.empty()) cv::vconcat(parts, descriptors_);
    // A large map is first searched coarsely: every few descriptors of each
    // keyframe vote for it.
    if (descriptors_.rows > kSearchRows) {
        int stride = (descriptors_.rows + kCoarseRows - 1) / kCoarseRows;
        std::vector<cv::Mat> rows;
        for (int r = 0; r < descriptors_.rows; r += stride) {
            rows.push_back(descriptors_.row(r));
            coarseOwners_.push_back(owners_[size_t(r)].first);
        }
        cv::vconcat(rows, coarse_);
    }
}

namespace {

// Of the candidates, the kViewKeyframes that see most of the samples (frame
// camera points) from pose, with a depth that agrees.
std::vector<const Keyframe*> keyframesInView(const std::vector<const Keyframe*>& candidates,
                                             const std::vector<cv::Vec3d>& samples, const RigidTransform& pose) {
    std::vector<std::pair<size_t, size_t>> seen;  // (samples seen, candidate)
    std::vector<cv::Vec3d> world;
    world.reserve(samples.size());
    for (const auto& p : samples) world.push_back(pose * p);
    for (size_t k = 0; k < candidates.size(); ++k) {
        const Keyframe& kf = *candidates[k];
        if (kf.depthWidth < 3 || kf.depthHeight < 3) continue;
        RigidTransform toKeyframe = kf.pose.inverse();
        CameraIntrinsics g = kf.gridIntrinsics();
        size_t count = 0;
        for (const auto& w : world) {
            cv::Vec3d c = toKeyframe * w;
            if (c[2] <= 0.1) continue;
            long u = std::lround(g.fx * c[0] / c[2] + g.cx), v = std::lround(g.fy * c[1] / c[2] + g.cy);
            float z = kf.gridDepth(int(std::clamp(u, -1L, long(kf.depthWidth))),
                                   int(std::clamp(v, -1L, long(kf.depthHeight))));
            if (std::isfinite(z) && std::abs(z - c[2]) < 0.1) ++count;
        }
        if (count > 0) seen.emplace_back(count, k);
    }
    std::sort(seen.begin(), seen.end(),
              [](auto a, auto b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    std::vector<const Keyframe*> out;
    for (size_t i = 0; i < seen.size() && i < kViewKeyframes; ++i) out.push_back(candidates[seen[i].second]);
    return out;
}

// A depth fit is trusted when it is tight and stays near where it started;
// a fit that slid far along a wall is not.
std::optional<IcpResult> trusted(std::optional<IcpResult> fit, const RigidTransform& from) {
    if (!fit || fit->rms > kMaxIcpRms) return std::nullopt;
    if (cv::norm(fit->pose.t - from.t) > kMaxSlide || rotationAngleBetween(fit->pose.R, from.R) > kMaxTurn)
        return std::nullopt;
    return fit;
}

}  // namespace

std::optional<IcpResult> fitOnKeyframes(const std::vector<const Keyframe*>& candidates, const PixelBuffer& depth,
                                        const CameraIntrinsics& intrinsics, const RigidTransform& pose,
                                        std::vector<const Keyframe*>* used) {
    auto keyframes = keyframesInView(candidates, depthSamples(depth, intrinsics, kViewStep), pose);
    if (used) *used = keyframes;
    if (keyframes.empty()) return std::nullopt;
    return trusted(refineOnDepth(keyframes, depth, intrinsics, pose), pose);
}

std::optional<IcpResult> Relocaliser::fitOnDepth(const PixelBuffer& depth, const CameraIntrinsics& intrinsics,
                                                 const RigidTransform& pose) const {
    std::vector<const Keyframe*> all;
    all.reserve(map_.keyframes().size());
    for (const auto& k : map_.keyframes()) all.push_back(&k);
    auto keyframes = keyframesInView(all, depthSamples(depth, intrinsics, kViewStep), pose);
    if (keyframes.empty()) return std::nullopt;
    // The surfels of the keyframes used lately are kept: a run refines
    // against the same few for many frames.
    auto cached = [this](const Keyframe& k) {
        size_t index = size_t(&k - map_.keyframes().data());
        auto found = surfels_.find(index);
        if (found != surfels_.end()) return found->second;
        auto made = std::make_shared<const std::vector<Surfel>>(surfels(k));
        surfels_[index] = made;
        surfelOrder_.push_back(index);
        if (surfelOrder_.size() > kCachedSurfels) {
            surfels_.erase(surfelOrder_.front());
            surfelOrder_.pop_front();
        }
        return made;
    };
    return trusted(refineOnSurfels(keyframes, cached, depth, intrinsics, pose), pose);
}

RelocalisationAttempt Relocaliser::attempt(const FrameFeatures& features, const PixelBuffer* depth,
                                           const CameraIntrinsics& intrinsics) const {
    RelocalisationAttempt result;
    if (descriptors_.rows < 2 || features.descriptors.rows < int(kMinMatches)) return result;
    const auto& keyframes = map_.keyframes();

    // What to search: the whole map when it is small, else the keyframes
    // that hold the nearest coarse descriptor of the most features.
    cv::Mat search = descriptors_;
    std::vector<std::pair<int, int>> searchOwners;
    const std::vector<std::pair<int, int>>* owners = &owners_;
    if (!coarse_.empty()) {
        // Every second feature votes: enough to rank keyframes, at half the
        // cost.
        cv::Mat voters(0, features.descriptors.cols, CV_8U);
        for (int r = 0; r < features.descriptors.rows; r += 2) voters.push_back(features.descriptors.row(r));
        std::map<int, size_t> votes;
        for (const auto& n : nearestDescriptors(voters, coarse_, 1))
            if (n[0].row >= 0 && n[0].distance <= kMaxHamming) ++votes[coarseOwners_[size_t(n[0].row)]];
        std::vector<std::pair<size_t, int>> ranked;
        ranked.reserve(votes.size());
        for (auto [keyframe, count] : votes) ranked.emplace_back(count, keyframe);
        std::sort(ranked.begin(), ranked.end(),
                  [](auto a, auto b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
        if (ranked.size() > kSearchKeyframes) ranked.resize(kSearchKeyframes);
        std::vector<cv::Mat> parts;
        for (auto [count, keyframe] : ranked) {
            const Keyframe& k = keyframes[size_t(keyframe)];
            parts.push_back(k.descriptors);
            for (int i = 0; i < k.descriptors.rows; ++i) searchOwners.emplace_back(keyframe, i);
        }
        if (parts.empty()) return result;
        cv::vconcat(parts, search);
        owners = &searchOwners;
    }
    auto worldPoint = [&](const DescriptorNeighbour& n) {
        auto [k, i] = (*owners)[size_t(n.row)];
        const cv::Point3f& p = keyframes[size_t(k)].points[size_t(i)];
        return cv::Vec3d(p.x, p.y, p.z);
    };

    // Matches: a feature's nearest map descriptor, passing the ratio test
    // against the nearest one of another place (neighbouring keyframes see
    // the same points, so a ratio test against any second match would throw
    // the true ones away).
    const std::vector<DescriptorNeighbours> knn = nearestDescriptors(features.descriptors, search, kNeighbours);
    std::vector<Correspondence> matches;
    for (size_t q = 0; q < knn.size(); ++q) {
        const DescriptorNeighbours& m = knn[q];
        if (m[0].row < 0 || m[0].distance > kMaxHamming) continue;
        cv::Vec3d world = worldPoint(m[0]);
        bool distinct = true;
        for (size_t j = 1; j < m.size() && m[j].row >= 0; ++j)
            if (cv::norm(worldPoint(m[j]) - world) > kSamePoint) {
                distinct = float(m[0].distance) < kRatio * float(m[j].distance);
                break;
            }
        if (!distinct) continue;
        const cv::Point3f& p = features.points[q];
        matches.push_back({features.pixels[q], cv::Vec3d(p.x, p.y, p.z), world});
    }
    result.matches = matches.size();
    if (matches.size() < kMinMatches) return result;

    std::optional<RigidTransform> pose;
    // With depth: the camera pose from 3D-3D matches, rigid fits of three in
    // RANSAC (seeded, so attempts are repeatable).
    std::vector<const Correspondence*> withDepth;
    for (const auto& c : matches)
        if (std::isfinite(c.local[2])) withDepth.push_back(&c);
    if (withDepth.size() >= kMinRigidInliers) {
        auto inliersOf = [&](const RigidTransform& T, std::vector<cv::Vec3d>* a, std::vector<cv::Vec3d>* b) {
            size_t n = 0;
            for (const auto* c : withDepth)
                if (cv::norm(T * c->local - c->world) < rigidTolerance(c->local[2])) {
                    ++n;
                    if (a) a->push_back(c->local), b->push_back(c->world);
                }
            return n;
        };
        cv::RNG rng(0x6b657374);
        size_t best = 0;
        RigidTransform bestPose;
        for (int round = 0; round < kRansacRounds; ++round) {
            int n = int(withDepth.size());
            int i = rng.uniform(0, n), j = rng.uniform(0, n), k = rng.uniform(0, n);
            if (i == j || j == k || i == k) continue;
            const Correspondence *a = withDepth[size_t(i)], *b = withDepth[size_t(j)], *c = withDepth[size_t(k)];
            // A rigid motion keeps distances: reject samples that do not.
            auto keeps = [](const Correspondence* x, const Correspondence* y) {
                double dl = cv::norm(x->local - y->local), dw = cv::norm(x->world - y->world);
                return dl > 0.05 && std::abs(dl - dw) < rigidTolerance(std::max(x->local[2], y->local[2]));
            };
            if (!keeps(a, b) || !keeps(b, c) || !keeps(a, c)) continue;
            auto T = fitRigid({a->local, b->local, c->local}, {a->world, b->world, c->world});
            if (!T) continue;
            size_t count = inliersOf(*T, nullptr, nullptr);
            if (count > best) best = count, bestPose = *T;
        }
        if (best >= kMinRigidInliers) {
            for (int pass = 0; pass < 2; ++pass) {
                std::vector<cv::Vec3d> a, b;
                inliersOf(bestPose, &a, &b);
                if (auto T = fitRigid(a, b)) bestPose = *T;
            }
            size_t inliers = inliersOf(bestPose, nullptr, nullptr);
            result.inliers = inliers;
            if (inliers >= kMinRigidInliers && double(inliers) >= kMinRigidInlierRatio * double(withDepth.size()))
                pose = bestPose;
        }
    }

    // Without enough depth-backed matches: the pose from 2D-3D matches with
    // PnP in RANSAC, refined on the inliers. (With them, a frame the rigid
    // fit rejects is not one PnP would rightly accept: it sees fewer of the
    // same matches.)
    if (!pose && withDepth.size() < kMinRigidInliers) {
        std::vector<cv::Point3f> objectPoints;
        std::vector<cv::Point2f> imagePoints;
        for (const auto& c : matches) {
            objectPoints.emplace_back(float(c.world[0]), float(c.world[1]), float(c.world[2]));
            imagePoints.push_back(c.pixel);
        }
        // Reprojection tolerance: 4 pixels at 640 wide, in proportion above.
        double tolerance = 4.0 * std::max(1.0, intrinsics.imageResolution.width / 640.0);
        cv::Mat rvec, tvec;
        std::vector<int> inliers;
        bool solved = cv::solvePnPRansac(objectPoints, imagePoints, cameraMatrix(intrinsics), cv::noArray(), rvec, tvec,
                                         false, 300, float(tolerance), 0.999, inliers, cv::SOLVEPNP_AP3P);
        result.inliers = std::max(result.inliers, inliers.size());
        if (!solved || inliers.size() < kMinInliers ||
            double(inliers.size()) < kMinInlierRatio * double(objectPoints.size()))
            return result;
        std::vector<cv::Point3f> inObject;
        std::vector<cv::Point2f> inImage;
        for (int i : inliers) inObject.push_back(objectPoints[size_t(i)]), inImage.push_back(imagePoints[size_t(i)]);
        cv::solvePnPRefineLM(inObject, inImage, cameraMatrix(intrinsics), cv::noArray(), rvec, tvec);
        // PnP gives world to camera; the pose is camera to world.
        cv::Matx33d Rcw;
        cv::Rodrigues(rvec, Rcw);
        RigidTransform worldToCamera{Rcw, cv::Vec3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2))};
        pose = worldToCamera.inverse();
    }

    if (!pose) return result;
    if (depth) {
        // Verified on the depth geometry of every keyframe that sees the view.
        auto refined = fitOnDepth(*depth, intrinsics, *pose);
        if (!refined) return result;
        result.icpPairs = refined->pairs;
        result.icpRms = refined->rms;
        pose = refined->pose;
    }
    result.pose = *pose;
    result.accepted = true;
    return result;
}

}  // namespace kestrel::tracking
