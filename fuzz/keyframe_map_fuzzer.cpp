// Fuzzer of the keyframe map decoder (platform/tracking/KeyframeMap): the
// engine's bytes that a saved world map carries. Whatever decodes must
// encode to the very same bytes (the form is canonical), and must then
// survive what a run does with a loaded map: relocaliser construction and
// an attempt, view coverage, nearness, and the depth fit against the grids,
// each fed from the decoded first keyframe itself (its features as the
// frame's, its depth grid as the frame's depth). Crashes, sanitizer reports
// and a non-canonical decode are the findings. Single-threaded.
//
// Seeds: fuzz/seeds/keyframe_map_seeds writes maps the engine made in the
// simulated room (fuzz/run.sh).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/PixelBuffer.h"
#include "platform/tracking/KeyframeMap.h"
#include "platform/tracking/Relocaliser.h"

namespace {

using namespace kestrel;
using namespace kestrel::tracking;

// The keyframe's features as a frame's: points back in its camera, and
// only those inside the picture, as a frame's detected features are.
FrameFeatures featuresOf(const Keyframe& k) {
    FrameFeatures f;
    const RigidTransform toCamera = k.pose.inverse();
    const double width = k.intrinsics.imageResolution.width, height = k.intrinsics.imageResolution.height;
    for (size_t i = 0; i < k.pixels.size(); ++i) {
        const cv::Point2f& px = k.pixels[i];
        if (!(px.x >= 0 && px.y >= 0 && px.x < width && px.y < height)) continue;
        const cv::Point3f& p = k.points[i];
        cv::Vec3d c = toCamera * cv::Vec3d(p.x, p.y, p.z);
        f.pixels.push_back(px);
        f.points.emplace_back(float(c[0]), float(c[1]), float(c[2]));
        f.descriptors.push_back(k.descriptors.row(int(i)));
        f.withDepth += std::isfinite(f.points.back().z);
    }
    return f;
}

// The keyframe's depth grid as a frame's depth map (NaN where none).
std::shared_ptr<HostPixelBuffer> depthOf(const Keyframe& k) {
    if (k.depthWidth == 0 || k.depthHeight == 0) return nullptr;
    auto depth = HostPixelBuffer::makeDepth(size_t(k.depthWidth), size_t(k.depthHeight));
    uint8_t* base = depth->mutablePlane(0);
    for (int y = 0; y < k.depthHeight; ++y)
        for (int x = 0; x < k.depthWidth; ++x) {
            float z = k.gridDepth(x, y);
            std::memcpy(base + size_t(y) * depth->bytesPerRow() + size_t(x) * 4, &z, 4);
        }
    return depth;
}

void exercise(const KeyframeMap& map) {
    if (map.empty()) return;
    const Keyframe& first = map.keyframes().front();
    FrameFeatures features = featuresOf(first);
    auto depth = depthOf(first);

    Relocaliser relocaliser(map);
    relocaliser.attempt(features, nullptr, first.intrinsics);  // the depth fit below
    map.coverage(first.pose, first.intrinsics, features, depth.get());
    map.hasKeyframeNear(first.pose);
    if (depth) {
        std::vector<const Keyframe*> keyframes;
        for (const auto& k : map.keyframes()) keyframes.push_back(&k);
        refineOnDepth(keyframes, *depth, first.gridIntrinsics(), first.pose);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto map = KeyframeMap::decode({data, size});
    if (!map) return 0;
    std::vector<uint8_t> again = map->encode();
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    exercise(*map);
    return 0;
}
