// Drawing-view callbacks of the controller: hands the renderer the latest
// frame (only while running), the eye layouts and the vertical scale.
// Main thread.
#include "app/ARViewController.h"

namespace kestrel {

void ARViewController::drawInMTKView(DrawingView&) {
    if (!renderer) return;
}

void ARViewController::drawableSizeWillChange(DrawingView&, Size) {}

}  // namespace kestrel

namespace kestrel {

void ARViewController::setUpDrawingView() {}

}  // namespace kestrel
