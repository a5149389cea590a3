// The drawing view and its callbacks: made at view load when the system has
// a GPU device; each refresh hands the renderer the latest frame (only while
// running), the eye layouts and the vertical scale. Main thread.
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
    renderer->draw(running ? lastFrame : nullptr, view, eyes, scaleY);
}

// Every draw reads the drawable size afresh.
void ARViewController::drawableSizeWillChange(DrawingView&, Size) {}

}  // namespace kestrel
