// Image features of one camera frame: corners, each lifted to 3D with the
// frame's depth, with ORB binary descriptors where they are asked for. What
// tracking quality and mapping measure (corners, every frame) and what
// keyframes and relocalisation match (ORB, only when needed: describing
// costs several times more than finding corners).
//
// Model: the luma plane is read as a grey image (scaled down to at most
// kFeatureImageWidth pixels wide first, so a 1920x1440 camera costs what a
// 640x480 one does); corners are spread over a grid so that one textured
// corner of the room cannot take every feature; keypoint positions are
// reported in the camera image's own pixels. Depth is looked up at each
// keypoint in the 256x192 depth map (nearest sample); a keypoint without a
// depth sample keeps a NaN point.
//
// Threads: pure functions; any thread. Deterministic for a given image.
#pragma once

#include <array>
#include <climits>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/AR.h"
#include "platform/PixelBuffer.h"

namespace kestrel::tracking {

inline constexpr int kFeatureImageWidth = 640;
inline constexpr int kMaxFeatures = 500;            // corners a frame keeps
inline constexpr int kMaxDescribedFeatures = 1000;  // ORB features a frame keeps

struct FrameFeatures {
    std::vector<cv::Point2f> pixels;  // camera image pixels (x right, y down)
    cv::Mat descriptors;              // CV_8U, 32 bytes a row
    // Points in the vision camera frame (x right, y down, z forward), metres;
    // NaN where the depth map has no sample.
    std::vector<cv::Point3f> points;
    size_t withDepth = 0;  // how many points are finite

    size_t size() const { return pixels.size(); }
};

// Grey image of an NV12 buffer's luma plane, scaled to at most
// kFeatureImageWidth wide. scale = grey width / image width.
cv::Mat lumaImage(const PixelBuffer& image, double& scale);

// ORB keypoints (several scales) with descriptors, at most
// kMaxDescribedFeatures: keyframes and relocalisation want many, since few
// survive a large change of viewpoint.
FrameFeatures extractFeatures(const PixelBuffer& image, const PixelBuffer* depth, const CameraIntrinsics& intrinsics);
// FAST corners of the full-resolution grey image, no descriptors: the same
// threshold ORB uses at its first scale, spread over the same grid.
FrameFeatures detectCorners(const PixelBuffer& image, const PixelBuffer* depth, const CameraIntrinsics& intrinsics);

// One row of a descriptor set near a query descriptor.
struct DescriptorNeighbour {
    int row = -1;
    int distance = INT_MAX;  // Hamming, in bits
};
inline constexpr int kMaxNeighbours = 4;
using DescriptorNeighbours = std::array<DescriptorNeighbour, kMaxNeighbours>;

// The k (1 to kMaxNeighbours) rows of `rows` nearest to each row of
// `queries` by Hamming distance, nearest first; a tie goes to the lower row,
// so results repeat. Entries past the rows there are keep row -1. Both are
// CV_8U with the same width, a multiple of 8 bytes.
std::vector<DescriptorNeighbours> nearestDescriptors(const cv::Mat& queries, const cv::Mat& rows, int k);

// Depth in metres at a camera-image pixel (nearest sample of the depth map
// covering the same field of view); NaN where none.
float depthAtPixel(const PixelBuffer& depth, const CameraIntrinsics& intrinsics, float u, float v);

}  // namespace kestrel::tracking
