// The drawing view and its callbacks: made at view load when the system has
// a GPU device; each refresh hands the renderer the latest frame (only while
// running), the eye layouts and the vertical scale, and a refresh that would
// draw what the view already shows is not needed. Main thread.
#include "app/ARViewController.h"
#include "render/CameraRenderer.h"

namespace kestrel {

void ARViewController::setUpDrawingView() {
    if (!platform_.gpu) return;
    auto device = platform_.gpu->defaultDevice();
    if (!device) return;
    mtkView = platform_.gpu->makeDrawingView(view().bounds(), device);
    if (!mtkView) return;
    mtkView->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    mtkView->setColorPixelFormat(GPUPixelFormat::BGRA8Unorm);
    mtkView->setPreferredFramesPerSecond(60);
    mtkView->setDelegate(weak_from_this());
    view().addSubview(mtkView);
    renderer = CameraRenderer::make(*device, mtkView->colorPixelFormat());
}

void ARViewController::drawInMTKView(DrawingView& view) {
    if (!renderer) return;
    const auto& frame = running ? lastFrame : nullptr;
    renderer->draw(frame, view, eyes, scaleY);
    drawn_ = {true, frame, frame != nullptr, eyes, scaleY, view.drawableSize()};
}

// A picture depends on the frame, the eye layouts, the vertical scale and
// the drawable's size, and on nothing else.
bool ARViewController::needsRedraw(DrawingView& view) {
    if (!renderer) return false;
    const auto& frame = running ? lastFrame : nullptr;
    const Size size = view.drawableSize();
    const bool sameFrame = frame ? drawn_.frame.lock() == frame : !drawn_.hadFrame;
    return !drawn_.valid || !sameFrame || drawn_.eyes != eyes || drawn_.scaleY != scaleY ||
           drawn_.size.width != size.width || drawn_.size.height != size.height;
}

// Every draw reads the drawable size afresh.
void ARViewController::drawableSizeWillChange(DrawingView&, Size) {}

}  // namespace kestrel
