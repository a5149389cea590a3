// Pixel conversions shared by the capture sources (CaptureSources.cpp and
// the per-layout sources) and the simulated room (RoomRenderer): colour
// images to NV12 in BT.601 video range, and recorded depth maps to the
// engine's 256x192 float depth in metres.
//
// Value code: any thread; each call works on its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/AR.h"
#include "platform/PixelBuffer.h"

namespace kestrel::tracking {

// BT.601 video range from 8-bit BGR (CV_8UC3): Y in 16..235, Cb and Cr in
// 16..240, chroma from the mean of each 2x2 block (edge pixels repeat for
// odd sizes). Fixed-point integer arithmetic, exact to within one step of
// the floating-point formula.
std::shared_ptr<HostPixelBuffer> bgrToNV12(const cv::Mat& bgr);
// The same from RGBA rows, rowBytes apart (alpha ignored): the room's
// picture as read back from the GPU.
std::shared_ptr<HostPixelBuffer> rgbaToNV12(const uint8_t* rgba, size_t width, size_t height, size_t rowBytes);

// NV12 straight from a JPEG whose colour is stored 4:2:0 (most cameras'):
// its YCbCr planes are decoded without going through RGB and scaled from
// the JPEG's full range to video range (the same BT.601 matrix). Null when
// the bytes are not such a JPEG; the caller then decodes through RGB.
std::shared_ptr<HostPixelBuffer> jpegToNV12(const std::vector<uint8_t>& jpeg);

// The size a JPEG or PNG stream declares in its header (the JPEG's frame
// header, the PNG's IHDR), read without decoding anything; nullopt when the
// bytes are neither or the header cannot be read.
std::optional<cv::Size> encodedImageSize(const std::vector<uint8_t>& bytes);

// NV12 from 4:2:0 planes that are already BT.601 video range (a decoded
// video frame): luma copied, Cb and Cr interleaved. uv may be one
// interleaved plane (vPlane == nullptr, NV12 source) or two planes.
std::shared_ptr<HostPixelBuffer> yuv420ToNV12(size_t width, size_t height, const uint8_t* yPlane, size_t yStride,
                                              const uint8_t* uPlane, size_t uStride, const uint8_t* vPlane,
                                              size_t vStride);

// What the raw values of a recorded 16-bit depth map mean.
struct DepthEncoding {
    double metresPerUnit = 0.001;  // 1 mm a unit, or 1/5000 m
    bool maxMeansInvalid = false;  // 65535 marks a missing sample too
};

// The engine's depth (kDepthWidth x kDepthHeight floats, metres, NaN where
// the recording has 0 or an invalid marker) from a 16-bit depth map
// (CV_16UC1) covering the same field of view as the image. Each target
// pixel takes the nearest source sample to its centre: no interpolation
// across depth edges, where blending would invent surfaces.
std::shared_ptr<HostPixelBuffer> resampleDepth(const cv::Mat& depth16, DepthEncoding encoding);

// The same from a depth camera of its own beside the colour camera, looking
// the same way (their small offset is not known, so it is left out): each
// target pixel takes the depth sample on the same ray, by the two cameras'
// intrinsics (the colour image's, at its resolution, and the depth camera's,
// at the depth map's). Target pixels that the depth camera does not see get
// NaN.
std::shared_ptr<HostPixelBuffer> resampleDepth(const cv::Mat& depth16, DepthEncoding encoding,
                                               const CameraIntrinsics& image, const CameraIntrinsics& depthCamera);

// The source pixel that target pixel t (0-based) of a resampling from n
// source pixels to m target pixels takes: the one under t's centre.
inline size_t nearestSourcePixel(size_t t, size_t m, size_t n) {
    return std::min(n - 1, static_cast<size_t>((2 * t + 1) * n / (2 * m)));
}

}  // namespace kestrel::tracking
