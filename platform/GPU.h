// GPU drawing: the drawing view and its delegate. (Device, queue, encoder
// and texture cache interfaces live here too.)
//
// Threads: main thread, except command-buffer completion handlers.
#pragma once

#include "platform/AR.h"
#include "platform/UI.h"

namespace kestrel {

class DrawingView;

class DrawingViewDelegate {
public:
    virtual ~DrawingViewDelegate() = default;
    // About preferredFramesPerSecond times a second, on the main thread.
    virtual void drawInMTKView(DrawingView& view) = 0;
    virtual void drawableSizeWillChange(DrawingView& view, Size size) = 0;
};

}  // namespace kestrel
