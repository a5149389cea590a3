// The per-frame update: the AR session's frame callback. While tracking
// runs it keeps the frame for drawing, counts it, works out scaleY, builds
// the frame text (FrameText.cpp) into the reused buffer frameText_, hands it
// to deliverFrame (WebHost.cpp) and on even frames starts hand detection
// when there is a detector (HandDetection.cpp).
//
// Threads: main thread (the session calls its delegate there).
#include "app/ARViewController.h"
#include "app/FrameText.h"

namespace kestrel {

namespace {

constexpr double kZNear = 0.05;
constexpr double kZFar = 100.0;
constexpr int64_t kDepthEvery = 3;
constexpr int64_t kHandEvery = 2;

// The camera image's aspect ratio over the view's, rounded to a float and
// capped at 1: the share of the picture's height that the view shows.
float verticalScale(const PixelBuffer& image, Size view) {
    const double imageAspect = double(image.width()) / double(image.height());
    const double viewAspect = view.width / view.height;
    const auto scale = static_cast<float>(imageAspect / viewAspect);
    return scale > 1.0f ? 1.0f : scale;
}

PixelBuffer* depthMapOf(const ARFrame& frame) { return frame.sceneDepth ? frame.sceneDepth->depthMap.get() : nullptr; }

}  // namespace

void ARViewController::sessionDidUpdateFrame(ARSession&, std::shared_ptr<const ARFrame> frame) {
    if (!running || !frame) return;
    lastFrame = frame;
    ++frameCount;

    const Size viewSize = view().bounds().size();
    scaleY = verticalScale(*frame->capturedImage, viewSize);

    const ARCamera& camera = frame->camera;
    FrameTextInputs inputs;
    inputs.cameraTransform = camera.transform;
    inputs.projection = camera.projectionMatrix(InterfaceOrientation::LandscapeRight, viewSize, kZNear, kZFar);
    inputs.scaleY = scaleY;
    inputs.track = trackingStateText(camera.trackingState, camera.trackingStateReason);
    inputs.anchors = frame->anchors;
    if (frameCount % kDepthEvery == 0) inputs.depthMap = depthMapOf(*frame);
    if (pendingHand) inputs.hand = *pendingHand;

    frameText_.clear();
    appendFrameText(frameText_, inputs);
    pendingHand.reset();
    deliverFrame(frameText_);

    if (!visionBusy && frameCount % kHandEvery == 0) detectHand(frame->capturedImage, scaleY);
}

}  // namespace kestrel
