// ORB features of a camera frame, lifted to 3D with depth (ImageFeatures.h).
#include "platform/tracking/ImageFeatures.h"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

namespace kestrel::tracking {

namespace {

// Turns a camera frame into grid-spread keypoints with pixel positions and camera-space points,
// and matches binary descriptors by brute force. extractFeatures and detectCorners share one path:
// copy the luma plane at reduced size under its lock, detect, thin out per grid cell, then pass
// the survivors to liftKeypoints, which undoes the scaling and reads depth. Pixels, points and,
// for ORB, descriptor rows stay aligned by index throughout. lumaImage and depthAtPixel leave
// locking to their callers. nearestDescriptors stands apart and works on descriptor matrices
// alone.
constexpr int kGridColumns = 8, kGridRows = 6;

// Reads a locked buffer's plane 0 as a grey matrix without copying.
cv::Mat lumaView(const PixelBuffer& image) {
    const void* base = image.planeCount() > 0 ? image.baseAddressOfPlane(0) : image.baseAddress();
    if (!base) return {};
    size_t width = image.planeCount() > 0 ? image.widthOfPlane(0) : image.width();
    size_t height = image.planeCount() > 0 ? image.heightOfPlane(0) : image.height();
    size_t stride = image.planeCount() > 0 ? image.bytesPerRowOfPlane(0) : image.bytesPerRow();
    // The matrix borrows the buffer's memory, so it is valid only while the caller holds the lock.
    // The stride is passed because rows may be padded beyond the visible width.
    return cv::Mat(int(height), int(width), CV_8UC1, const_cast<void*>(base), stride);
}

// Keeps the strongest keypoints of each grid cell, so features spread over
// the picture.
std::vector<cv::KeyPoint> spreadOverGrid(const std::vector<cv::KeyPoint>& keypoints, cv::Size size, int total) {
    int cells = kGridColumns * kGridRows;
    // The share is rounded down, so the result can fall short of total: 500 over 48 cells gives 10
    // each, at most 480 kept, and 1000 gives 20 each, at most 960. A sparse cell's unused share is
    // not handed on. With total below 48, the minimum of one lets up to 48 through.
    int perCell = std::max(1, total / cells);
    std::vector<std::vector<cv::KeyPoint>> grid(cells);
    for (const auto& k : keypoints) {
        int cx = std::clamp(int(k.pt.x * kGridColumns / size.width), 0, kGridColumns - 1);
        int cy = std::clamp(int(k.pt.y * kGridRows / size.height), 0, kGridRows - 1);
        grid[cy * kGridColumns + cx].push_back(k);
    }
    std::vector<cv::KeyPoint> kept;
    for (auto& cell : grid) {
        // Ties broken by position, so the order never depends on the sort.
        std::sort(cell.begin(), cell.end(), [](const cv::KeyPoint& a, const cv::KeyPoint& b) {
            if (a.response != b.response) return a.response > b.response;
            if (a.pt.y != b.pt.y) return a.pt.y < b.pt.y;
            return a.pt.x < b.pt.x;
        });
        for (int i = 0; i < int(cell.size()) && i < perCell; ++i) kept.push_back(cell[i]);
    }
    return kept;
}

}  // namespace

cv::Mat lumaImage(const PixelBuffer& image, double& scale) {
    cv::Mat view = lumaView(image);
    scale = 1.0;
    // A small image is cloned, not returned as a view, so the result owns its pixels and outlives
    // the unlock in lockedLumaImage.
    if (view.empty() || view.cols <= kFeatureImageWidth) return view.clone();
    scale = double(kFeatureImageWidth) / view.cols;
    cv::Mat small;
    // 1920x1440 becomes 640x480 with scale 1/3. Area averaging blends the source pixels under each
    // output pixel, which keeps fine texture from aliasing into false corners.
    cv::resize(view, small, cv::Size(kFeatureImageWidth, int(std::lround(view.rows * scale))), 0, 0, cv::INTER_AREA);
    return small;
}

float depthAtPixel(const PixelBuffer& depth, const CameraIntrinsics& intrinsics, float u, float v) {
    const auto* base = static_cast<const uint8_t*>(depth.baseAddress());
    if (!base || intrinsics.imageResolution.width <= 0 || intrinsics.imageResolution.height <= 0)
        return std::numeric_limits<float>::quiet_NaN();
    // Each axis is scaled separately. With a 1920 wide image and a 256 wide depth map, sx is
    // 0.1333, and u = 10 gives floor(10.5 * 0.1333) = floor(1.4), so column 1.
    double sx = depth.width() / intrinsics.imageResolution.width;
    double sy = depth.height() / intrinsics.imageResolution.height;
    // Pixel centres sit at whole coordinates: pixel u covers [u - 0.5, u + 0.5).
    long x = long(std::floor((u + 0.5) * sx)), y = long(std::floor((v + 0.5) * sy));
    if (x < 0 || y < 0 || x >= long(depth.width()) || y >= long(depth.height()))
        return std::numeric_limits<float>::quiet_NaN();
    float d;
    // memcpy reads the float without assuming that the address is aligned for one. Zero, negative,
    // infinite and NaN samples all come out as NaN, so callers need a single isfinite test.
    std::memcpy(&d, base + size_t(y) * depth.bytesPerRow() + size_t(x) * 4, 4);
    return d > 0 && std::isfinite(d) ? d : std::numeric_limits<float>::quiet_NaN();
}

namespace {

constexpr int kFastThreshold = 12;

cv::Mat lockedLumaImage(const PixelBuffer& image, double& scale) {
    image.lockReadOnly();
    cv::Mat grey = lumaImage(image, scale);
    image.unlockReadOnly();
    return grey;
}

// Pixels and depth of keypoints found in a grey image scaled by `scale`.
void liftKeypoints(FrameFeatures& features, const std::vector<cv::KeyPoint>& keypoints, double scale,
                   const PixelBuffer* depth, const CameraIntrinsics& intrinsics);

}  // namespace

FrameFeatures extractFeatures(const PixelBuffer& image, const PixelBuffer* depth, const CameraIntrinsics& intrinsics) {
    FrameFeatures features;
    double scale = 1.0;
    cv::Mat grey = lockedLumaImage(image, scale);
    if (grey.empty()) return features;

    // One detector per thread: ORB keeps scratch buffers between calls.
    thread_local cv::Ptr<cv::ORB> orb =
        cv::ORB::create(kMaxDescribedFeatures * 3, 1.2f, 6, 19, 0, 2, cv::ORB::HARRIS_SCORE, 19, kFastThreshold);
    std::vector<cv::KeyPoint> keypoints;
    // The detector is set to find three times as many keypoints as are kept, which gives the grid
    // step weaker candidates for cells that the strongest keypoints would leave empty.
    orb->detect(grey, keypoints);
    keypoints = spreadOverGrid(keypoints, grey.size(), kMaxDescribedFeatures);
    // compute removes keypoints it cannot describe, editing the vector in place. Lifting has to
    // come after it, or descriptor rows and points would no longer share an index.
    orb->compute(grey, keypoints, features.descriptors);
    liftKeypoints(features, keypoints, scale, depth, intrinsics);
    return features;
}

FrameFeatures detectCorners(const PixelBuffer& image, const PixelBuffer* depth, const CameraIntrinsics& intrinsics) {
    FrameFeatures features;
    double scale = 1.0;
    cv::Mat grey = lockedLumaImage(image, scale);
    if (grey.empty()) return features;
    std::vector<cv::KeyPoint> keypoints;
    // Non-maximum suppression is on, so neighbouring responses to one corner are thinned out and
    // each keypoint carries the score that spreadOverGrid ranks by.
    cv::FAST(grey, keypoints, kFastThreshold, true);
    keypoints = spreadOverGrid(keypoints, grey.size(), kMaxFeatures);
    liftKeypoints(features, keypoints, scale, depth, intrinsics);
    return features;
}

namespace {

// The word loop of nearestDescriptors; built twice on x86-64, once with the
// processor's popcount instruction (chosen at load time where it has one):
// without it a popcount is a dozen instructions.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define KESTREL_POPCOUNT_CLONES [[gnu::target_clones("popcnt", "default")]]
#else
#define KESTREL_POPCOUNT_CLONES
#endif

KESTREL_POPCOUNT_CLONES
void nearestRows(const uint64_t* queries, size_t queryCount, const uint64_t* rows, size_t rowCount, size_t words, int k,
                 DescriptorNeighbours* out) {
    for (size_t q = 0; q < queryCount; ++q) {
        const uint64_t* a = queries + q * words;
        DescriptorNeighbours& best = out[q];
        int worst = INT_MAX;  // distance of best[k - 1]
        for (size_t r = 0; r < rowCount; ++r) {
            const uint64_t* b = rows + r * words;
            int d = 0;
            if (words == 4) {  // ORB's 32 bytes, unrolled
                d = __builtin_popcountll(a[0] ^ b[0]) + __builtin_popcountll(a[1] ^ b[1]) +
                    __builtin_popcountll(a[2] ^ b[2]) + __builtin_popcountll(a[3] ^ b[3]);
            } else {
                for (size_t w = 0; w < words; ++w) d += __builtin_popcountll(a[w] ^ b[w]);
            }
            // While fewer than k rows are kept, worst stays INT_MAX and any row gets in. After
            // that a row must be strictly nearer than the last one kept. With k = 2 and distances
            // 9, 5, 5, 3 for rows 0 to 3, the list goes 9; 5, 9; 5, 5; and ends as row 3, then row
            // 1.
            if (d >= worst) continue;
            // Insert after every kept neighbour at most as near (ties keep
            // the lower row first).
            int at = k - 1;
            while (at > 0 && best[size_t(at - 1)].distance > d) {
                best[size_t(at)] = best[size_t(at - 1)];
                --at;
            }
            best[size_t(at)] = {int(r), d};
            worst = best[size_t(k - 1)].distance;
        }
    }
}

}  // namespace

std::vector<DescriptorNeighbours> nearestDescriptors(const cv::Mat& queries, const cv::Mat& rows, int k) {
    CV_Assert(queries.type() == CV_8U && rows.type() == CV_8U && k >= 1 && k <= kMaxNeighbours);
    std::vector<DescriptorNeighbours> out(size_t(queries.rows));
    // With no rows to match, each query still gets an entry, filled with row -1. This return comes
    // before the width check because an empty matrix may have no columns.
    if (queries.empty() || rows.empty()) return out;
    CV_Assert(queries.cols == rows.cols && queries.cols % 8 == 0);
    // Whole 64-bit words, contiguous: copies where the rows are a view.
    auto words = [](const cv::Mat& m) {
        std::vector<uint64_t> w(size_t(m.rows) * size_t(m.cols) / 8);
        for (int r = 0; r < m.rows; ++r) std::memcpy(&w[size_t(r) * size_t(m.cols) / 8], m.ptr(r), size_t(m.cols));
        return w;
    };
    const std::vector<uint64_t> q = words(queries), r = words(rows);
    nearestRows(q.data(), size_t(queries.rows), r.data(), size_t(rows.rows), size_t(queries.cols) / 8, k, out.data());
    return out;
}

namespace {

void liftKeypoints(FrameFeatures& features, const std::vector<cv::KeyPoint>& keypoints, double scale,
                   const PixelBuffer* depth, const CameraIntrinsics& intrinsics) {
    features.pixels.reserve(keypoints.size());
    features.points.reserve(keypoints.size());
    if (depth) depth->lockReadOnly();
    for (const auto& k : keypoints) {
        // Dividing by scale returns to camera pixels, which the intrinsics and the depth lookup
        // expect: x = 100 in a grey image at scale 1/3 is pixel 300.
        cv::Point2f pixel(float(k.pt.x / scale), float(k.pt.y / scale));
        features.pixels.push_back(pixel);
        float z = depth ? depthAtPixel(*depth, intrinsics, pixel.x, pixel.y) : std::numeric_limits<float>::quiet_NaN();
        if (std::isfinite(z)) {
            features.points.emplace_back((pixel.x - intrinsics.cx) / intrinsics.fx * z,
                                         (pixel.y - intrinsics.cy) / intrinsics.fy * z, z);
            ++features.withDepth;
        } else {
            // A NaN point is stored instead of skipping the keypoint, so points keeps the same
            // length and order as pixels and the descriptor rows.
            float nan = std::numeric_limits<float>::quiet_NaN();
            features.points.emplace_back(nan, nan, nan);
        }
    }
    if (depth) depth->unlockReadOnly();
}

}  // namespace

}  // namespace kestrel::tracking
