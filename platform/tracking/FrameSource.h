// What feeds the tracking engine: a source of camera frames (image, depth,
// pose, intrinsics, timestamp). Everything else (world frame, tracking
// states, mapping, world maps, relocalisation, pacing) is the engine's and
// shared by every source. Sources: recorded captures
// (platform/captures/CaptureSources.h) and the simulated room
// (platform/room/RoomSource.h).
//
// A source converts its own file conventions to the ones here:
//   - image: NV12, BT.601 video range, at the source's resolution;
//   - depth: 256x192 32-bit floats, metres, NaN where nothing was measured,
//     covering the same field of view as the image (absent when the source
//     has no depth);
//   - pose: camera to the source's world, in the phone's camera convention
//     (x right, y up, z toward the viewer; see Geometry.h), metres; absent
//     where the recording did not track that frame;
//   - up: the direction against gravity in the source's world, a unit vector.
//
// Threads: a source is used by one thread at a time (the engine's reader),
// unless its info says it reads concurrently.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/AR.h"
#include "platform/PixelBuffer.h"
#include "platform/tracking/Geometry.h"

namespace kestrel::tracking {

// Depth maps of every source have the phone's scene-depth size.
inline constexpr size_t kDepthWidth = 256;
inline constexpr size_t kDepthHeight = 192;

struct SourceFrame {
    size_t index = 0;                        // position in the source, 0-based
    double timestamp = 0;                    // seconds, strictly increasing along the source
    std::shared_ptr<HostPixelBuffer> image;  // NV12
    std::shared_ptr<HostPixelBuffer> depth;  // DepthFloat32 256x192, or null
    std::optional<RigidTransform> pose;      // camera to source world
    CameraIntrinsics intrinsics;             // of image, at its resolution
};

struct SourceInfo {
    std::string description;  // for messages: layout and path
    size_t frameCount = 0;
    size_t width = 0, height = 0;  // image resolution
    bool hasDepth = false;
    // False when the recording holds no pose at all: the engine then tracks
    // it by vision, and the source's world is the first camera's (vision
    // axes: x right, y down, z forward).
    bool hasPoses = true;
    cv::Vec3d up{0, 1, 0};  // against gravity, in the source's world
    // True when read() may run on two threads at once for different
    // positions (each frame is files of its own).
    bool concurrentReads = false;
};

// Where a run's camera poses come from: the source's recorded ones, or
// measured from the pictures and depth.
enum class PoseSource { Recorded, Vision };

class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual const SourceInfo& info() const = 0;
    // The frame at a position in [0, frameCount). Reading the next position
    // after the last one read is the fast path; other positions may cost a
    // seek. Returns nullopt for a frame that cannot be read (a damaged file
    // found only now), after saying why through the warning handler; the
    // engine skips it. Never blocks on what is at a path (a FIFO): the
    // session's end waits for the read in progress.
    virtual std::optional<SourceFrame> read(size_t position) = 0;
};

// A capture that cannot be loaded: the message names the file (and the line,
// for text files) and what is wrong with it.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a source reports what it skips ("frame 12: ... truncated").
using WarningHandler = std::function<void(const std::string&)>;
// Loading progress: done of total steps, for a terminal progress line.
using ProgressHandler = std::function<void(size_t done, size_t total)>;

}  // namespace kestrel::tracking
