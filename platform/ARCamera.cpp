// ARCamera::projectionMatrix: a pinhole projection from the camera's
// intrinsics for the image as it is shown on screen.
//
// Model. Camera space has x right, y up and looks down -z. A point (X, Y, Z)
// in front of the camera (d = -Z > 0) lands on image pixel
//     u = cx + fx * X / d,   v = cy - fy * Y / d
// of the image as stored (landscape, x right, y down). The image is turned
// for the interface orientation (landscape right shows it as stored), scaled
// by s = max(viewW / shownW, viewH / shownH) so that it fills the viewport,
// and centred; the parts beyond the viewport are cut off. Clip space is the
// usual one: x and y in [-1, 1] across the viewport (y up), z from -1 at
// zNear to +1 at zFar, w = d. Column-major like every matrix here.
//
// Threads: pure value code; any thread.
#include <algorithm>

#include "platform/AR.h"

namespace kestrel {

namespace {

// A linear form a*X + b*Y + c*Z (+ 0*1) that, divided by d, gives an
// image-centred pixel coordinate.
struct Row {
    double x = 0, y = 0, z = 0;
    Row operator-() const { return {-x, -y, -z}; }
};

}  // namespace

Float4x4 ARCamera::projectionMatrix(InterfaceOrientation orientation, Size viewportSize, double zNear,
                                    double zFar) const {
    const double imageW = intrinsics.imageResolution.width;
    const double imageH = intrinsics.imageResolution.height;
    // Pixel coordinates about the image centre, right and up, times d.
    const Row right{intrinsics.fx, 0, -(intrinsics.cx - imageW / 2)};
    const Row up{0, intrinsics.fy, -(imageH / 2 - intrinsics.cy)};

    // The same on screen: landscape right shows the image as stored; portrait
    // turns it a quarter clockwise, landscape left half a turn.
    Row screenRight = right, screenUp = up;
    double shownW = imageW, shownH = imageH;
    switch (orientation) {
    case InterfaceOrientation::LandscapeRight: break;
    case InterfaceOrientation::LandscapeLeft:
        screenRight = -right;
        screenUp = -up;
        break;
    case InterfaceOrientation::Portrait:
        screenRight = up;
        screenUp = -right;
        std::swap(shownW, shownH);
        break;
    case InterfaceOrientation::PortraitUpsideDown:
        screenRight = -up;
        screenUp = right;
        std::swap(shownW, shownH);
        break;
    }

    const double scale = std::max(viewportSize.width / shownW, viewportSize.height / shownH);
    const double sx = 2 * scale / viewportSize.width;
    const double sy = 2 * scale / viewportSize.height;

    Float4x4 m;  // all zero
    m.columns[0] = {float(sx * screenRight.x), float(sy * screenUp.x), 0.0f, 0.0f};
    m.columns[1] = {float(sx * screenRight.y), float(sy * screenUp.y), 0.0f, 0.0f};
    m.columns[2] = {float(sx * screenRight.z), float(sy * screenUp.z), float(-(zFar + zNear) / (zFar - zNear)), -1.0f};
    m.columns[3] = {0.0f, 0.0f, float(-2 * zFar * zNear / (zFar - zNear)), 0.0f};
    return m;
}

}  // namespace kestrel
