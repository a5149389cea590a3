// World tracking: the session, its frames, camera, anchors, world map and
// configuration. The system drives a session only through ARSession; the
// tracking engine (platform/tracking) and the test double implement it.
//
// Threads: every ARSession call is made on the main thread; the delegate is
// called on the main thread. The world-map completion may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/PixelBuffer.h"
#include "platform/Simd.h"

namespace kestrel {

struct Size {
    double width = 0, height = 0;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    Size size() const { return {width, height}; }
};

enum class InterfaceOrientation { Portrait = 1, PortraitUpsideDown = 2, LandscapeRight = 3, LandscapeLeft = 4 };

enum class TrackingState { NotAvailable, Limited, Normal };

enum class TrackingStateReason { None, Initializing, ExcessiveMotion, InsufficientFeatures, Relocalizing };

enum class WorldMappingStatus { NotAvailable = 0, Limited = 1, Extending = 2, Mapped = 3 };

// A named point in the world. Identity is the identifier; the system only
// reads name and transform.
class ARAnchor {
public:
    ARAnchor(std::optional<std::string> name, const Float4x4& transform, std::string identifier = {});

    const std::optional<std::string>& name() const { return name_; }
    const Float4x4& transform() const { return transform_; }
    const std::string& identifier() const { return identifier_; }

private:
    std::optional<std::string> name_;
    Float4x4 transform_;
    std::string identifier_;
};

// Intrinsics of the camera image: focal lengths and principal point in
// pixels, for an image of the given resolution as stored (landscape).
// Coordinates are continuous with the image's top-left corner at (0, 0):
// pixel (i, j) covers [i, i + 1) x [j, j + 1), so the centre of a W x H
// image is (W / 2, H / 2). (Code that counts pixel centres at whole
// numbers, as OpenCV does, uses cx - 0.5 and cy - 0.5.)
struct CameraIntrinsics {
    float fx = 0, fy = 0, cx = 0, cy = 0;
    Size imageResolution;
};

struct ARCamera {
    Float4x4 transform = Float4x4::identity();  // camera to world
    TrackingState trackingState = TrackingState::NotAvailable;
    TrackingStateReason trackingStateReason = TrackingStateReason::None;
    CameraIntrinsics intrinsics;

    // Projection for the image shown aspect-filled in a viewport of the given
    // size (points) in the given interface orientation.
    Float4x4 projectionMatrix(InterfaceOrientation orientation, Size viewportSize, double zNear, double zFar) const;
};

struct ARDepthData {
    std::shared_ptr<PixelBuffer> depthMap;  // may be absent
};

struct ARFrame {
    double timestamp = 0;
    std::shared_ptr<PixelBuffer> capturedImage;  // NV12
    ARCamera camera;
    std::vector<std::shared_ptr<const ARAnchor>> anchors;
    WorldMappingStatus worldMappingStatus = WorldMappingStatus::NotAvailable;
    std::optional<ARDepthData> sceneDepth;
};

// A session's map of its surroundings: its anchors and an opaque payload
// that only the engine that made it reads (what relocalisation needs).
struct ARWorldMap {
    std::vector<ARAnchor> anchors;
    std::vector<uint8_t> payload;
};

enum class WorldAlignment { Gravity = 0, GravityAndHeading = 1, Camera = 2 };

// Frame semantics: a bit set.
enum FrameSemantics : uint32_t { FrameSemanticsNone = 0, FrameSemanticsSceneDepth = 8 };

struct ARWorldTrackingConfiguration {
    WorldAlignment worldAlignment = WorldAlignment::Gravity;
    uint32_t frameSemantics = FrameSemanticsNone;
    std::shared_ptr<const ARWorldMap> initialWorldMap;
};

enum RunOptions : uint32_t { RunOptionResetTracking = 1, RunOptionRemoveExistingAnchors = 2 };

class ARSession;

class ARSessionDelegate {
public:
    virtual ~ARSessionDelegate() = default;
    virtual void sessionDidUpdateFrame(ARSession& session, std::shared_ptr<const ARFrame> frame) = 0;
};

struct ARError {
    std::string message;
};

// What a delegate keeps of a frame it hands on later than its
// sessionDidUpdateFrame returns (ARSession::holdFrame). The frame counts as
// consumed once the last copy is gone. Main thread.
class ARFrameHold {
public:
    explicit ARFrameHold(std::function<void()> release) : release_(std::move(release)) {}
    ~ARFrameHold() {
        if (release_) release_();
    }
    ARFrameHold(const ARFrameHold&) = delete;
    ARFrameHold& operator=(const ARFrameHold&) = delete;

private:
    std::function<void()> release_;
};

class ARSession {
public:
    using WorldMapCompletion = std::function<void(std::shared_ptr<const ARWorldMap> map, std::optional<ARError> error)>;

    virtual ~ARSession() = default;

    // Class queries of world tracking on this device.
    virtual bool worldTrackingIsSupported() const = 0;
    virtual bool worldTrackingSupportsFrameSemantics(uint32_t semantics) const = 0;

    // The delegate is held weakly.
    virtual void setDelegate(std::weak_ptr<ARSessionDelegate> delegate) = 0;

    virtual void run(const ARWorldTrackingConfiguration& configuration, uint32_t options) = 0;
    virtual void pause() = 0;
    virtual std::shared_ptr<const ARFrame> currentFrame() const = 0;
    virtual void addAnchor(std::shared_ptr<const ARAnchor> anchor) = 0;
    virtual void removeAnchor(const std::shared_ptr<const ARAnchor>& anchor) = 0;
    // Later, on a thread of the engine's: a map or none, an error or none.
    virtual void getCurrentWorldMap(WorldMapCompletion completion) = 0;
    // Called by the delegate inside sessionDidUpdateFrame for a frame it
    // keeps to hand on later: a session that makes its next frame only once
    // this one is consumed makes none until the hold is gone, so what is
    // kept stays one frame. Null where the session does not wait for its
    // frames to be consumed, or outside sessionDidUpdateFrame.
    virtual std::shared_ptr<ARFrameHold> holdFrame() { return nullptr; }
};

}  // namespace kestrel
