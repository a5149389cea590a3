// OpenGL drawing of the simulated room: an offscreen EGL context of its own
// (EglContext: Mesa's software device, no window, no display), the room's
// triangles and texture layers kept on the GPU, the hand's parts, and the
// passes that turn a drawn view into what a camera frame carries: an NV12
// picture (BT.601 video range), 256x192 depth in metres, and the depth and
// part drawn under chosen pixels (for the hand's visibility).
// Works with: RoomScene (what is drawn), HandModel (hand parts and their ids),
// RoomSource (the FrameSource that asks for frames).
//
// Model: a pinhole camera with the frame's intrinsics. Pixel centres sit at
// whole coordinates (pixel (u, v) covers u +- 0.5), so the projection puts
// intrinsics point (u, v) at window point (u + 0.5, v + 0.5); window row 0
// is the picture's top row, which makes read-back rows top-down. Depth is
// the distance along the viewing axis: the 32-bit float depth buffer's
// value turned back exactly through the projection (to a fraction of a
// millimetre at room distances), resampled to 256x192 on the GPU by
// nearestSourcePixel's rule (ImageConversion.h).
// The colour is read back as RGBA and turned into NV12 on the CPU
// (rgbaToNV12, ImageConversion.h). The picture is not anti-aliased and has
// no noise or blur.
//
// Threads: one thread at a time. Every public call makes the context
// current on the calling thread and releases it before returning, so the
// reading thread may change between calls (never two at once).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/AR.h"
#include "platform/PixelBuffer.h"
#include "platform/tracking/Geometry.h"
#include "platform/room/HandModel.h"
#include "platform/room/RoomScene.h"

namespace kestrel::tracking::room {

// What was drawn under one sample pixel: distance along the viewing axis
// (0 where nothing was drawn) and the part's id (0 for the room, else a
// HandModel id).
struct PixelSample {
    float depth = 0;
    int id = 0;
};

class RoomRenderer {
public:
    // Throws CaptureError when no GL context can be made or the room's
    // textures or shaders do not load. width a multiple of 4, height even.
    RoomRenderer(const RoomLayout& layout, size_t width, size_t height);
    ~RoomRenderer();
    RoomRenderer(const RoomRenderer&) = delete;
    RoomRenderer& operator=(const RoomRenderer&) = delete;

    // Empty when a GL context can be made here, else why not.
    static std::string probeContext();

    struct Output {
        std::shared_ptr<HostPixelBuffer> image;  // NV12
        std::shared_ptr<HostPixelBuffer> depth;  // 256x192 metres, NaN where nothing
        std::vector<PixelSample> samples;        // one per asked pixel
    };
    // Draws the room (and the hand when given) seen by a camera (phone
    // convention, camera to room) with intrinsics at the renderer's size.
    // samplePixels are pixel indices (column, row from the top) inside the
    // picture; at most kMaxSamples.
    Output render(const RigidTransform& cameraToRoom, const CameraIntrinsics& intrinsics, const HandPieces* hand,
                  const std::vector<cv::Point>& samplePixels, const cv::Vec3f& skin);

    static constexpr size_t kMaxSamples = 256;
    const std::string& glRenderer() const { return rendererName_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string rendererName_;
};

}  // namespace kestrel::tracking::room
