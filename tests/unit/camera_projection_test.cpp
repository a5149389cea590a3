// The camera's projection: camera-space points to clip space for the image
// shown aspect-filled in the viewport.
#include <gtest/gtest.h>

#include "platform/AR.h"

namespace kestrel {
namespace {

struct Ndc {
    double x, y, z;
};

Ndc project(const Float4x4& m, double X, double Y, double Z) {
    double clip[4];
    for (int r = 0; r < 4; ++r)
        clip[r] = m.columns[0][r] * X + m.columns[1][r] * Y + m.columns[2][r] * Z + m.columns[3][r];
    return {clip[0] / clip[3], clip[1] / clip[3], clip[2] / clip[3]};
}

ARCamera cameraWith(float fx, float fy, float cx, float cy, double w, double h) {
    ARCamera c;
    c.intrinsics = {fx, fy, cx, cy, {w, h}};
    return c;
}

// The point seen at image pixel (u, v), at depth d in front of the camera.
Ndc projectPixel(const ARCamera& c, const Float4x4& m, double u, double v, double d) {
    const auto& k = c.intrinsics;
    return project(m, (u - k.cx) / k.fx * d, -(v - k.cy) / k.fy * d, -d);
}

TEST(CameraProjection, CentredPrincipalPointAndAspectFill) {
    const ARCamera camera = cameraWith(1500, 1500, 960, 720, 1920, 1440);
    const Float4x4 m = camera.projectionMatrix(InterfaceOrientation::LandscapeRight, {844, 390}, 0.05, 100);

    const Ndc axis = projectPixel(camera, m, 960, 720, 2.0);
    EXPECT_NEAR(axis.x, 0, 1e-6);
    EXPECT_NEAR(axis.y, 0, 1e-6);
    // The wider view fills its width with the image's width; the image's
    // height then overhangs: 1440 * (844 / 1920) / 390 = 1.623 of the view.
    EXPECT_NEAR(projectPixel(camera, m, 1920, 720, 3.0).x, 1.0, 1e-5);
    EXPECT_NEAR(projectPixel(camera, m, 0, 720, 3.0).x, -1.0, 1e-5);
    EXPECT_NEAR(projectPixel(camera, m, 960, 0, 3.0).y, 1440.0 * 844 / 1920 / 390, 1e-5);  // image top is up
    // A taller view fills its height instead.
    const Float4x4 tall = camera.projectionMatrix(InterfaceOrientation::LandscapeRight, {500, 500}, 0.05, 100);
    EXPECT_NEAR(projectPixel(camera, tall, 960, 1440, 3.0).y, -1.0, 1e-5);
    EXPECT_NEAR(projectPixel(camera, tall, 1920, 720, 3.0).x, 1920.0 / 1440, 1e-5);
}

TEST(CameraProjection, OffCentrePrincipalPointMovesTheAxis) {
    const ARCamera camera = cameraWith(1000, 1000, 1000, 700, 1920, 1440);
    const Float4x4 m = camera.projectionMatrix(InterfaceOrientation::LandscapeRight, {1920, 1440}, 0.05, 100);
    const Ndc axis = project(m, 0, 0, -5);
    EXPECT_NEAR(axis.x, (1000.0 - 960) / 960, 1e-6);
    EXPECT_NEAR(axis.y, -(700.0 - 720) / 720, 1e-6);
}

TEST(CameraProjection, DepthRunsFromNearToFar) {
    const ARCamera camera = cameraWith(1500, 1500, 960, 720, 1920, 1440);
    const Float4x4 m = camera.projectionMatrix(InterfaceOrientation::LandscapeRight, {844, 390}, 0.05, 100);
    EXPECT_NEAR(project(m, 0, 0, -0.05).z, -1.0, 1e-5);
    EXPECT_NEAR(project(m, 0, 0, -100).z, 1.0, 1e-5);
    EXPECT_EQ(m.columns[2].w, -1.0f);
    EXPECT_EQ(m.columns[3].w, 0.0f);
}

TEST(CameraProjection, PortraitTurnsTheImage) {
    const ARCamera camera = cameraWith(1500, 1500, 960, 720, 1920, 1440);
    const Float4x4 m = camera.projectionMatrix(InterfaceOrientation::Portrait, {390, 844}, 0.05, 100);
    // The image's right edge is at the bottom of a portrait screen and fills
    // its height.
    const Ndc right = projectPixel(camera, m, 1920, 720, 3.0);
    EXPECT_NEAR(right.x, 0, 1e-6);
    EXPECT_NEAR(right.y, -1.0, 1e-5);
}

}  // namespace
}  // namespace kestrel
