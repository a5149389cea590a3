// Keyframes, view coverage and the encoded map (KeyframeMap.h).
#include "platform/tracking/KeyframeMap.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace kestrel::tracking {

namespace {

// Builds keyframes from tracked frames, keeps a bounded list of them, measures how much of a view
// they cover, and converts the list to and from bytes. makeKeyframe moves a frame's points into
// the map world and condenses its depth, and the map then stores the keyframe beside a bounding
// ball that coverage uses to skip it. The keyframe list and the ball list must match index for
// index, so each change to one is made to the other. Adding and appending both end in pruning,
// which enforces the size limit. encode and readKeyframe must agree on field order, since the
// bytes carry no field names.
constexpr int kGridColumns = 8, kGridRows = 6;
constexpr std::string_view kMagic = "KTMP";
constexpr uint16_t kVersion = 1;
constexpr size_t kDescriptorBytes = 32;
// Two pixel floats, three point floats and the descriptor: 20 + 32 = 52 bytes. encode sizes its
// buffer with this and readKeyframe bounds its feature count with it.
constexpr size_t kFeatureBytes = 5 * 4 + kDescriptorBytes;
constexpr size_t kMaxFeaturesPerKeyframe = 4096;
constexpr int kMaxGridSide = 1024;

float nan() { return std::numeric_limits<float>::quiet_NaN(); }

// >>encoding
class Writer {
public:
    void raw(const void* p, size_t n) {
        auto b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    template <typename T>
    void put(T v) {
        static_assert(std::is_arithmetic_v<T>);
        raw(&v, sizeof v);  // little-endian hosts only (x86-64, aarch64)
    }
    std::vector<uint8_t> out;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : bytes(b) {}
    size_t left() const { return bytes.size() - pos; }
    bool raw(void* p, size_t n) {
        // A short read fails before anything is copied and leaves pos alone. pos therefore never
        // passes the end, and the subtraction in left() cannot wrap.
        if (left() < n) return false;
        if (n == 0) return true;  // p may be the null data() of an empty vector
        std::memcpy(p, bytes.data() + pos, n);
        pos += n;
        return true;
    }
    template <typename T>
    bool get(T& v) {
        return raw(&v, sizeof v);
    }
    std::span<const uint8_t> bytes;
    size_t pos = 0;
};

bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

std::optional<Keyframe> readKeyframe(Reader& r) {
    Keyframe k;
    double pose[12];
    for (double& v : pose)
        if (!r.get(v) || !std::isfinite(v)) return std::nullopt;
    for (int i = 0; i < 9; ++i) k.pose.R.val[i] = pose[i];
    k.pose.t = {pose[9], pose[10], pose[11]};
    // Finite numbers alone do not make a rotation. The inverse pose in coverage and the viewing
    // axes in viewDistance rely on a real one.
    if (!isRotation(k.pose.R, 1e-4)) return std::nullopt;

    float fx, fy, cx, cy;
    uint32_t width, height, count;
    if (!r.get(fx) || !r.get(fy) || !r.get(cx) || !r.get(cy) || !r.get(width) || !r.get(height) || !r.get(count))
        return std::nullopt;
    // Width and height must not be zero because gridIntrinsics divides by them.
    if (!finite({fx, fy, cx, cy}) || fx <= 0 || fy <= 0 || width == 0 || height == 0 || width > 16384 || height > 16384)
        return std::nullopt;
    k.intrinsics = {fx, fy, cx, cy, {double(width), double(height)}};
    // The count is held against the bytes that remain before anything is allocated, so a short
    // buffer cannot request a large one: 520 bytes left allow at most 10 features. Dividing the
    // remainder avoids a product that could overflow.
    if (count > kMaxFeaturesPerKeyframe || count > r.left() / kFeatureBytes) return std::nullopt;

    k.pixels.resize(count);
    k.points.resize(count);
    k.descriptors.create(int(count), int(kDescriptorBytes), CV_8U);
    for (uint32_t i = 0; i < count; ++i) {
        float v[5];
        for (float& f : v)
            if (!r.get(f) || !std::isfinite(f)) return std::nullopt;
        k.pixels[i] = {v[0], v[1]};
        k.points[i] = {v[2], v[3], v[4]};
        if (!r.raw(k.descriptors.ptr(int(i)), kDescriptorBytes)) return std::nullopt;
    }
    uint16_t gw, gh;
    if (!r.get(gw) || !r.get(gh) || gw > kMaxGridSide || gh > kMaxGridSide) return std::nullopt;
    size_t cells = size_t(gw) * gh;
    // Each cell takes two bytes, so this bounds the resize below in the same way. A 0 by 0 grid
    // passes and leaves the keyframe without depth.
    if (cells > r.left() / 2) return std::nullopt;
    k.depthWidth = gw;
    k.depthHeight = gh;
    k.depthMillimetres.resize(cells);
    if (!r.raw(k.depthMillimetres.data(), cells * 2)) return std::nullopt;
    return k;
}

// How alike two keyframes' views are: distance plus a metre for each radian
// between their viewing directions. Small means redundant.
double viewDistance(const Keyframe& a, const Keyframe& b) {
    cv::Vec3d da = a.pose.R * cv::Vec3d(0, 0, 1), db = b.pose.R * cv::Vec3d(0, 0, 1);
    // Rounding can push the dot product of two unit vectors slightly past 1, where acos returns
    // NaN, hence the clamp. Keyframes half a metre apart and turned 90 degrees from each other
    // score 0.5 + 1.57 = 2.07.
    double angle = std::acos(std::clamp(da.dot(db), -1.0, 1.0));
    return cv::norm(a.pose.t - b.pose.t) + angle;
}

}  // namespace

// >>keyframes
float Keyframe::gridDepth(int x, int y) const {
    if (x < 0 || y < 0 || x >= depthWidth || y >= depthHeight) return nan();
    uint16_t mm = depthMillimetres[size_t(y) * depthWidth + x];
    return mm ? mm * 0.001f : nan();
}

CameraIntrinsics Keyframe::gridIntrinsics() const {
    // Scaling cx directly would shift the grid by part of a cell. For a 1920 wide image with cx =
    // 959.5 and a 128 wide grid, sx is 1/15 and the result is 960 / 15 - 0.5 = 63.5, the middle of
    // the grid.
    double sx = depthWidth / intrinsics.imageResolution.width, sy = depthHeight / intrinsics.imageResolution.height;
    // Pixel centres at whole coordinates in both: u_grid + 0.5 = (u + 0.5) sx.
    return {float(intrinsics.fx * sx),
            float(intrinsics.fy * sy),
            float((intrinsics.cx + 0.5) * sx - 0.5),
            float((intrinsics.cy + 0.5) * sy - 0.5),
            {double(depthWidth), double(depthHeight)}};
}

Keyframe makeKeyframe(const RigidTransform& pose, const CameraIntrinsics& intrinsics, const FrameFeatures& features,
                      const PixelBuffer* depth) {
    Keyframe k;
    k.pose = pose;
    k.intrinsics = intrinsics;
    std::vector<int> rows;
    for (size_t i = 0; i < features.size(); ++i) {
        const auto& p = features.points[i];
        // Features without depth are dropped, and rows remembers the source index of those kept,
        // so that the descriptors copied below line up with pixels and points. The features must
        // therefore carry a descriptor row for each point with depth, as extractFeatures provides.
        if (!std::isfinite(p.z)) continue;
        cv::Vec3d world = pose * cv::Vec3d(p.x, p.y, p.z);
        k.pixels.push_back(features.pixels[i]);
        k.points.emplace_back(float(world[0]), float(world[1]), float(world[2]));
        rows.push_back(int(i));
    }
    k.descriptors.create(int(rows.size()), int(kDescriptorBytes), CV_8U);
    for (size_t i = 0; i < rows.size(); ++i) features.descriptors.row(rows[i]).copyTo(k.descriptors.row(int(i)));

    if (depth) {
        k.depthWidth = kKeyDepthWidth;
        k.depthHeight = kKeyDepthHeight;
        // The grid starts as all "none", so it stays valid when the buffer has no base address or
        // is smaller than the grid.
        k.depthMillimetres.assign(size_t(kKeyDepthWidth) * kKeyDepthHeight, 0);
        depth->lockReadOnly();
        const auto* base = static_cast<const uint8_t*>(depth->baseAddress());
        // Each grid cell is the mean of its block of depth samples, so its
        // centre is the block's centre (what gridIntrinsics assumes); a
        // block across a depth edge or with a missing sample has none.
        size_t bw = depth->width() / kKeyDepthWidth, bh = depth->height() / kKeyDepthHeight;
        if (base && bw > 0 && bh > 0) {
            for (int y = 0; y < kKeyDepthHeight; ++y)
                for (int x = 0; x < kKeyDepthWidth; ++x) {
                    double sum = 0, low = 1e9, high = 0;
                    bool whole = true;
                    for (size_t dy = 0; dy < bh && whole; ++dy)
                        for (size_t dx = 0; dx < bw; ++dx) {
                            float d;
                            std::memcpy(&d, base + (y * bh + dy) * depth->bytesPerRow() + (x * bw + dx) * 4, 4);
                            // The 65 m limit keeps the value in range: 65000 millimetres still
                            // fits the 16-bit cell, whose maximum is 65535. The break leaves only
                            // the inner loop; the test of whole in the outer loop ends the block.
                            if (!(std::isfinite(d) && d > 0 && d < 65.0f)) {
                                whole = false;
                                break;
                            }
                            sum += d, low = std::min(low, double(d)), high = std::max(high, double(d));
                        }
                    // The spread may be at most 3% of the nearest sample. A block from 2.00 to
                    // 2.05 m is averaged, while one from 2.00 to 2.10 m is left at zero, since its
                    // mean would lie on neither surface.
                    if (whole && high - low <= 0.03 * low)
                        k.depthMillimetres[size_t(y) * kKeyDepthWidth + x] =
                            uint16_t(std::lround(sum / double(bw * bh) * 1000));
                }
        }
        depth->unlockReadOnly();
    }
    return k;
}

// >>map
size_t KeyframeMap::pointCount() const {
    size_t n = 0;
    for (const auto& k : keyframes_) n += k.points.size();
    return n;
}

double KeyframeMap::coverage(const RigidTransform& pose, const CameraIntrinsics& intrinsics,
                             const FrameFeatures& features, const PixelBuffer* depth) const {
    double width = intrinsics.imageResolution.width, height = intrinsics.imageResolution.height;
    if (width <= 0 || height <= 0) return 0;
    auto cellOf = [&](double u, double v) {
        // In a 1920x1440 image, pixel (1000, 700) gives column int(4.17) = 4 and row int(2.92) =
        // 2, so cell 2 * 8 + 4 = 20. The same mapping serves features and projected map points,
        // which makes their cells comparable.
        int cx = std::clamp(int(u * kGridColumns / width), 0, kGridColumns - 1);
        int cy = std::clamp(int(v * kGridRows / height), 0, kGridRows - 1);
        return cy * kGridColumns + cx;
    };
    bool wanted[kGridColumns * kGridRows] = {}, covered[kGridColumns * kGridRows] = {};
    int wantedCount = 0;
    for (size_t i = 0; i < features.size(); ++i) {
        if (!std::isfinite(features.points[i].z)) continue;
        int c = cellOf(features.pixels[i].x, features.pixels[i].y);
        if (!wanted[c]) wanted[c] = true, ++wantedCount;
    }
    // A view without depth features reports no coverage, and the division at the end never sees a
    // zero count.
    if (wantedCount == 0) return 0;

    RigidTransform toCamera = pose.inverse();
    // The planes through the camera that bound the picture, as unit normals
    // pointing in: a point on the outer side of one, or nearer than 5 cm,
    // never counts. A keyframe whose ball lies wholly beyond one of them
    // (by a margin far above rounding) is passed over: the count is the
    // same, most of the map being out of any one view.
    const double fx = intrinsics.fx, fy = intrinsics.fy, cx = intrinsics.cx, cy = intrinsics.cy;
    // Each normal comes from one picture edge. For the left edge, u >= 0 means fx * X / Z + cx >=
    // 0, or fx * X + cx * Z >= 0 in front of the camera, which is the dot product with (fx, 0,
    // cx). Unit length makes these dot products distances in metres, so they can be compared with
    // a ball's radius.
    const cv::Vec3d inward[4] = {cv::normalize(cv::Vec3d(fx, 0, cx)), cv::normalize(cv::Vec3d(-fx, 0, width - cx)),
                                 cv::normalize(cv::Vec3d(0, fy, cy)), cv::normalize(cv::Vec3d(0, -fy, height - cy))};
    constexpr double kMargin = 1e-4;  // metres
    auto outOfView = [&](const Bounds& b) {
        // The centre's signed distance plus the radius is the furthest inward that any point of
        // the ball reaches. If even that is negative, no point can pass the tests in the loop
        // below.
        const cv::Vec3d c = toCamera * b.centre;
        if (c[2] + b.radius < 0.05 - kMargin) return true;
        for (const auto& n : inward)
            if (n.dot(c) + b.radius < -kMargin) return true;
        return false;
    };
    const cv::Matx33d& R = toCamera.R;
    const cv::Vec3d& t = toCamera.t;
    int coveredCount = 0;
    if (depth) depth->lockReadOnly();
    // Keyframes near this view and looking its way first: they cover most
    // of it, so the scan ends soonest where the map covers the whole view.
    std::vector<std::pair<double, size_t>> order;
    order.reserve(keyframes_.size());
    const cv::Vec3d viewAxis(pose.R(0, 2), pose.R(1, 2), pose.R(2, 2));
    for (size_t i = 0; i < keyframes_.size(); ++i) {
        const auto& k = keyframes_[i].pose;
        const double facing = viewAxis.dot(cv::Vec3d(k.R(0, 2), k.R(1, 2), k.R(2, 2)));
        // Facing is the cosine between the viewing axes, so the second term runs from 0 for the
        // same direction to 2 for the opposite one. The order affects only speed: a cell is
        // covered if any point qualifies, whichever keyframe is scanned first.
        order.emplace_back(cv::norm(k.t - pose.t) + (1 - facing), i);
    }
    std::sort(order.begin(), order.end());
    for (const auto& [nearness, i] : order) {
        if (coveredCount == wantedCount) break;  // nothing left to find
        if (outOfView(bounds_[i])) continue;
        for (const auto& p : keyframes_[i].points) {
            if (coveredCount == wantedCount) break;  // nothing left to find
            // toCamera * p, written out (same operations in the same order),
            // depth first: most of the work of a frame's mapping status.
            const double x = p.x, y = p.y, z = p.z;
            const double cz = R(2, 0) * x + R(2, 1) * y + R(2, 2) * z + t[2];
            if (cz < 0.05) continue;
            const double cxCam = R(0, 0) * x + R(0, 1) * y + R(0, 2) * z + t[0];
            const double u = fx * cxCam / cz + cx;
            if (u < 0 || u >= width) continue;
            const double cyCam = R(1, 0) * x + R(1, 1) * y + R(1, 2) * z + t[1];
            const double v = fy * cyCam / cz + cy;
            if (v < 0 || v >= height) continue;
            int cell = cellOf(u, v);
            // Cells that hold no feature or are already covered are dismissed before the depth
            // lookup, which is needed only for a point that could change the count.
            if (!wanted[cell] || covered[cell]) continue;
            if (depth) {
                float measured = depthAtPixel(*depth, intrinsics, float(u), float(v));
                // The tolerance is 15 cm up to 1.5 m and 10% of the distance beyond, so a point at
                // 4 m may differ by 40 cm. It applies both ways, to points in front of the
                // measured surface as well as behind it. Where the depth map has no sample, the
                // point counts on projection alone.
                if (std::isfinite(measured) && std::abs(measured - cz) > std::max(0.15, 0.1 * cz)) continue;
            }
            covered[cell] = true;
            ++coveredCount;
        }
    }
    // The early exits above are breaks, not returns, so that this unlock is reached.
    if (depth) depth->unlockReadOnly();
    return double(coveredCount) / wantedCount;
}

bool KeyframeMap::hasKeyframeNear(const RigidTransform& pose) const {
    // One and the same keyframe has to meet both limits. One at the right place facing away and
    // another far off facing the right way do not add up to a match.
    return std::any_of(keyframes_.begin(), keyframes_.end(), [&](const Keyframe& k) {
        return cv::norm(k.pose.t - pose.t) <= kKeyframeDistance &&
               rotationAngleBetween(k.pose.R, pose.R) <= kKeyframeAngle;
    });
}

KeyframeMap::Bounds KeyframeMap::boundsOf(const Keyframe& keyframe) {
    // The default ball has radius 0 at the origin. Whether or not coverage skips such a keyframe,
    // it has no points to contribute.
    if (keyframe.points.empty()) return {};
    cv::Vec3d low(keyframe.points[0].x, keyframe.points[0].y, keyframe.points[0].z), high = low;
    for (const auto& p : keyframe.points) {
        const cv::Vec3d q(p.x, p.y, p.z);
        for (int a = 0; a < 3; ++a) low[a] = std::min(low[a], q[a]), high[a] = std::max(high[a], q[a]);
    }
    // The centre is the middle of the axis-aligned box, and the radius reaches the furthest point
    // from it. The ball is not the smallest possible, but it encloses every point, which is what
    // skipping a keyframe depends on.
    Bounds b{(low + high) * 0.5, 0.0};
    for (const auto& p : keyframe.points) b.radius = std::max(b.radius, cv::norm(cv::Vec3d(p.x, p.y, p.z) - b.centre));
    return b;
}

void KeyframeMap::add(Keyframe keyframe) {
    // The ball must be computed first, because the move on the next line takes the points out of
    // the argument.
    bounds_.push_back(boundsOf(keyframe));
    keyframes_.push_back(std::move(keyframe));
    pruneToLimit();
}

void KeyframeMap::pruneToLimit() {
    while (keyframes_.size() > kMaxKeyframes) {
        // Drop the newer of the two most alike keyframes (the first one found
        // on ties), so the oldest views of each place stay.
        size_t drop = keyframes_.size() - 1;
        double best = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < keyframes_.size(); ++i)
            for (size_t j = i + 1; j < keyframes_.size(); ++j) {
                double d = viewDistance(keyframes_[i], keyframes_[j]);
                // j is always the later entry of the pair, so the earlier one survives, and the
                // strict comparison keeps the first pair found on a tie. One removal at 257
                // keyframes compares 257 * 256 / 2 = 32896 pairs.
                if (d < best) best = d, drop = j;
            }
        keyframes_.erase(keyframes_.begin() + long(drop));
        bounds_.erase(bounds_.begin() + long(drop));
    }
}

void KeyframeMap::transformWorld(const RigidTransform& T) {
    for (size_t i = 0; i < keyframes_.size(); ++i) transformKeyframe(i, T);
}

void KeyframeMap::transformKeyframe(size_t index, const RigidTransform& T) {
    // at() throws for an index out of range before anything has been changed.
    Keyframe& k = keyframes_.at(index);
    // T goes on the left because the pose maps camera to world and T acts on the result. Pixels,
    // descriptors and the depth grid are relative to the camera and stay as they are.
    k.pose = T * k.pose;
    for (auto& p : k.points) {
        cv::Vec3d w = T * cv::Vec3d(p.x, p.y, p.z);
        p = {float(w[0]), float(w[1]), float(w[2])};
    }
    // The ball is rebuilt from the moved points rather than moved itself, so it encloses them as
    // they were rounded to float.
    bounds_.at(index) = boundsOf(k);
}

void KeyframeMap::append(const KeyframeMap& other) {
    // The other map's keyframes go to the end of the list and so count as the newer ones when
    // pruning chooses between two alike. Appending 100 to 200 leaves 300, of which 44 are pruned.
    keyframes_.insert(keyframes_.end(), other.keyframes_.begin(), other.keyframes_.end());
    bounds_.insert(bounds_.end(), other.bounds_.begin(), other.bounds_.end());
    pruneToLimit();
}

std::vector<uint8_t> KeyframeMap::encode() const {
    // The whole size first: a map runs to megabytes, which growing the
    // buffer as it fills would copy over and over.
    constexpr size_t kKeyframeFixedBytes =
        12 * sizeof(double) + 4 * sizeof(float) + 3 * sizeof(uint32_t) + 2 * sizeof(uint16_t);
    size_t size = kMagic.size() + sizeof kVersion + sizeof(uint32_t);
    // The fixed part is 96 + 16 + 12 + 4 = 128 bytes. A keyframe with 960 features and a full
    // 128x96 grid takes 128 + 49920 + 24576 = 74624 bytes. This sum has to change together with
    // the writes below, or the assert at the end fails.
    for (const auto& k : keyframes_)
        size += kKeyframeFixedBytes + std::min(k.points.size(), kMaxFeaturesPerKeyframe) * kFeatureBytes +
                k.depthMillimetres.size() * sizeof(uint16_t);
    Writer w;
    w.out.reserve(size);
    w.raw(kMagic.data(), kMagic.size());
    w.put(kVersion);
    w.put(uint32_t(keyframes_.size()));
    for (const auto& k : keyframes_) {
        for (int i = 0; i < 9; ++i) w.put(k.pose.R.val[i]);
        for (int i = 0; i < 3; ++i) w.put(k.pose.t[i]);
        w.put(k.intrinsics.fx), w.put(k.intrinsics.fy), w.put(k.intrinsics.cx), w.put(k.intrinsics.cy);
        w.put(uint32_t(k.intrinsics.imageResolution.width)), w.put(uint32_t(k.intrinsics.imageResolution.height));
        // Only the first 4096 features are written, since readKeyframe rejects a keyframe that
        // claims more.
        size_t n = std::min(k.points.size(), kMaxFeaturesPerKeyframe);
        w.put(uint32_t(n));
        for (size_t i = 0; i < n; ++i) {
            w.put(k.pixels[i].x), w.put(k.pixels[i].y);
            w.put(k.points[i].x), w.put(k.points[i].y), w.put(k.points[i].z);
            w.raw(k.descriptors.ptr(int(i)), kDescriptorBytes);
        }
        w.put(uint16_t(k.depthWidth)), w.put(uint16_t(k.depthHeight));
        w.raw(k.depthMillimetres.data(), k.depthMillimetres.size() * 2);
    }
    assert(w.out.size() == size);
    // out is a member of w, not a local variable, so a plain return would copy the whole buffer.
    return std::move(w.out);
}

std::optional<KeyframeMap> KeyframeMap::decode(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    char magic[4];
    uint16_t version;
    uint32_t count;
    if (!r.raw(magic, 4) || std::string_view(magic, 4) != kMagic || !r.get(version) || version != kVersion ||
        !r.get(count))
        return std::nullopt;
    // The smallest keyframe: pose, intrinsics, sizes, count, grid size.
    constexpr size_t kMinKeyframeBytes = 12 * 8 + 4 * 4 + 3 * 4 + 2 * 2;
    // The minimum is the same 128 bytes that encode writes for a keyframe without features or
    // grid, so 1280 bytes left allow a count of at most 10. The cap at kMaxKeyframes means a
    // decoded map needs no pruning.
    if (count > kMaxKeyframes || count > r.left() / kMinKeyframeBytes) return std::nullopt;
    KeyframeMap map;
    for (uint32_t i = 0; i < count; ++i) {
        auto k = readKeyframe(r);
        if (!k) return std::nullopt;
        // The balls are not part of the encoded form and are rebuilt here, before the move empties
        // the keyframe.
        map.bounds_.push_back(boundsOf(*k));
        map.keyframes_.push_back(std::move(*k));
    }
    // Leftover bytes mean that the counts and the data disagree, so the whole map is refused
    // rather than returned in part.
    if (r.left() != 0) return std::nullopt;
    return map;
}

}  // namespace kestrel::tracking
