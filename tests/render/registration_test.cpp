// Registration of the page's content on the picture: points of the
// simulated room, and the hand's joints, projected as a page projects them
// (the frame's "P" for the view, the camera pose), land where the camera
// renderer draws their image on the screen, read back from the GPU.
//
// Where a point is drawn is found twice. On the room's own picture, by
// matching the image's neighbourhood of the point, scaled as the renderer
// scales the picture, against the screen read back (normalised
// cross-correlation with a sub-pixel peak): a check on real texture, whose
// match is unsure on smooth shading. Exactly, for every point: a picture of
// small bright spots at the points' image positions, drawn by the renderer,
// each spot's centroid on the screen. Views: two mono sizes of other aspects
// and the two-eye layout with a lens shift, where a page maps the view's
// projection into each eye's window (x + shift, width w, the whole height).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "platform/room/HandAttachment.h"
#include "platform/room/RoomSource.h"
#include "render/CameraRenderer.h"
#include "tests/render/OffscreenGL.h"

namespace kestrel::test {
namespace {

using tracking::RigidTransform;

constexpr int kHalfPatch = 12;  // image pixels each side of a point

struct View {
    const char* name;
    size_t width, height;
    std::vector<EyeLayout> eyes;
};

// The luma plane as a grey matrix (a copy).
cv::Mat lumaOf(const PixelBuffer& image) {
    image.lockReadOnly();
    cv::Mat grey(int(image.heightOfPlane(0)), int(image.widthOfPlane(0)), CV_8UC1,
                 const_cast<void*>(image.baseAddressOfPlane(0)), image.bytesPerRowOfPlane(0));
    cv::Mat copy = grey.clone();
    image.unlockReadOnly();
    return copy;
}

cv::Mat screenGrey(const OffscreenDrawingView& view, size_t width, size_t height) {
    auto pixels = view.readPixels();
    cv::Mat grey(int(height), int(width), CV_32F);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x) {
            const auto& p = pixels[y * width + x];  // BGRA
            grey.at<float>(int(y), int(x)) = 0.114f * p[0] + 0.587f * p[1] + 0.299f * p[2];
        }
    return grey;
}

// Screen position (continuous: pixel (0, 0) covers [0, 1)^2) of a world
// point, as a page computes it for an eye window.
cv::Point2d pageProjection(const Float4x4& P, const Float4x4& cameraToWorld, const cv::Vec3d& world,
                           const EyeLayout& eye, double W, double H) {
    RigidTransform toCamera = tracking::fromFloat4x4(cameraToWorld).inverse();
    cv::Vec3d c = toCamera * world;
    double clip[4];
    for (int r = 0; r < 4; ++r)
        clip[r] = P.columns[0][r] * c[0] + P.columns[1][r] * c[1] + P.columns[2][r] * c[2] + P.columns[3][r];
    double nx = clip[0] / clip[3], ny = clip[1] / clip[3];
    return {W * eye.shift + W * eye.x + (nx + 1) / 2 * W * eye.w, (1 - ny) / 2 * H};
}

// Where the renderer drew the image neighbourhood of image point (u, v)
// (continuous), near `guess`; nullopt when the match is not clear.
std::optional<cv::Point2d> drawnAt(const cv::Mat& luma, const cv::Mat& screen, cv::Point2d imagePoint, double kx,
                                   double ky, cv::Point2d guess) {
    int iu = int(std::floor(imagePoint.x)), iv = int(std::floor(imagePoint.y));
    cv::Rect patchRect(iu - kHalfPatch, iv - kHalfPatch, 2 * kHalfPatch + 1, 2 * kHalfPatch + 1);
    if ((patchRect & cv::Rect(0, 0, luma.cols, luma.rows)) != patchRect) return std::nullopt;
    cv::Mat patch;
    luma(patchRect).convertTo(patch, CV_32F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(patch, mean, deviation);
    if (deviation[0] < 12) return std::nullopt;  // too little texture to place
    // Texture in every direction (the smaller eigenvalue of the gradients'
    // structure tensor): a lone edge or stripes place a match only across
    // them, not along.
    cv::Mat gx, gy;
    cv::Sobel(patch, gx, CV_32F, 1, 0);
    cv::Sobel(patch, gy, CV_32F, 0, 1);
    double sxx = gx.dot(gx), syy = gy.dot(gy), sxy = gx.dot(gy);
    double smaller = (sxx + syy) / 2 - std::sqrt((sxx - syy) * (sxx - syy) / 4 + sxy * sxy);
    if (smaller < 0.25 * (sxx + syy) / 2) return std::nullopt;
    cv::Mat scaled;
    cv::resize(patch, scaled, cv::Size(int(std::lround(patch.cols * kx)), int(std::lround(patch.rows * ky))), 0, 0,
               cv::INTER_LINEAR);
    // Continuous position of the image point inside the scaled patch.
    double cx = (imagePoint.x - patchRect.x) * scaled.cols / double(patch.cols);
    double cy = (imagePoint.y - patchRect.y) * scaled.rows / double(patch.rows);
    const int search = 6;
    cv::Rect area(int(std::floor(guess.x - cx)) - search, int(std::floor(guess.y - cy)) - search,
                  scaled.cols + 2 * search, scaled.rows + 2 * search);
    if ((area & cv::Rect(0, 0, screen.cols, screen.rows)) != area) return std::nullopt;
    cv::Mat scores;
    cv::matchTemplate(screen(area), scaled, scores, cv::TM_CCOEFF_NORMED);
    double best;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
    if (best < 0.97 || at.x < 1 || at.y < 1 || at.x >= scores.cols - 1 || at.y >= scores.rows - 1) return std::nullopt;
    auto vertex = [](float a, float b, float c) {
        double d = a - 2 * b + c;
        return d == 0 ? 0.0 : 0.5 * (a - c) / d;
    };
    double dx =
        vertex(scores.at<float>(at.y, at.x - 1), scores.at<float>(at.y, at.x), scores.at<float>(at.y, at.x + 1));
    double dy =
        vertex(scores.at<float>(at.y - 1, at.x), scores.at<float>(at.y, at.x), scores.at<float>(at.y + 1, at.x));
    return cv::Point2d(area.x + at.x + dx + cx, area.y + at.y + dy + cy);
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        context = std::make_unique<SurfacelessContext>();
        if (!context->ok()) GTEST_SKIP() << "no GL context: " << context->error();
        device = context->makeDevice();
        renderer = CameraRenderer::make(*device, GPUPixelFormat::BGRA8Unorm);
        ASSERT_TRUE(renderer);
    }
    std::unique_ptr<SurfacelessContext> context;
    std::shared_ptr<GLDevice> device;
    std::shared_ptr<CameraRenderer> renderer;
};

TEST_F(Registration, RoomPointsAndHandJointsLandWhereTheirImageIsDrawn) {
    tracking::RoomOptions options;
    options.width = 640;
    options.height = 480;
    options.manual = true;
    auto rig = std::make_shared<tracking::DeviceRig>();
    // Facing the shelves, the hand raised and open in front.
    tracking::DeviceRig::State state = rig->state();
    state.handShown = true;
    state.handFlex = 0;
    rig->set(state);
    auto room = tracking::openRoom(options, rig);
    auto source = room->read(0);
    ASSERT_TRUE(source && source->pose && source->depth);
    context->makeCurrent();
    cv::Mat luma = lumaOf(*source->image);
    const CameraIntrinsics& k = source->intrinsics;

    // The picture drawn in grey (its chroma neutral): the screen's grey is
    // then the luma itself, with no colour clamped at a chroma edge (chroma
    // has half the resolution) to move a match. Geometry is what is measured.
    auto grey = HostPixelBuffer::makeNV12(source->image->width(), source->image->height());
    for (int y = 0; y < luma.rows; ++y)
        std::memcpy(grey->mutablePlane(0) + size_t(y) * grey->bytesPerRowOfPlane(0), luma.ptr(y), size_t(luma.cols));
    std::memset(grey->mutablePlane(1), 128, grey->bytesPerRowOfPlane(1) * grey->heightOfPlane(1));

    auto frame = std::make_shared<ARFrame>();
    frame->capturedImage = grey;
    frame->camera.transform = tracking::toFloat4x4(*source->pose);
    frame->camera.intrinsics = k;

    // Room points: the depth map's samples, each the depth along the ray
    // through the centre of the image pixel under the sample.
    struct Point {
        cv::Point2d image;  // continuous image coordinates
        cv::Vec3d world;
        bool joint;
    };
    std::vector<Point> points;
    source->depth->lockReadOnly();
    const auto* depth = static_cast<const uint8_t*>(source->depth->baseAddress());
    for (size_t ty = 12; ty < tracking::kDepthHeight - 12; ty += 12)
        for (size_t tx = 12; tx < tracking::kDepthWidth - 12; tx += 12) {
            float z;
            std::memcpy(&z, depth + ty * source->depth->bytesPerRow() + tx * 4, 4);
            if (!std::isfinite(z)) continue;
            double u = double((2 * tx + 1) * 640 / (2 * tracking::kDepthWidth)) + 0.5;
            double v = double((2 * ty + 1) * 480 / (2 * tracking::kDepthHeight)) + 0.5;
            cv::Vec3d camera((u - k.cx) / k.fx * z, -(v - k.cy) / k.fy * z, -z);  // phone camera
            points.push_back({{u, v}, *source->pose * camera, false});
        }
    source->depth->unlockReadOnly();
    // Hand joints from the hand's true state.
    auto truth = source->image->attachment(kHandAttachmentKey);
    ASSERT_TRUE(truth) << "the rig's hand is not in the picture";
    auto hand = decodeHandTruth(*truth);
    ASSERT_TRUE(hand);
    size_t joints = 0;
    for (size_t j = 0; j < kHandJointCount; ++j) {
        const Float3& p = hand->joints[j];
        if (hand->visibility[j] < 0.5f || p.z >= 0) continue;
        cv::Point2d image(k.cx + k.fx * p.x / -p.z, k.cy - k.fy * p.y / -p.z);
        points.push_back({image, *source->pose * cv::Vec3d(p.x, p.y, p.z), true});
        ++joints;
    }
    ASSERT_GE(joints, 5u);

    const std::vector<View> views{
        {"mono 1280x720", 1280, 720, {EyeLayout{}}},
        {"mono 900x600", 900, 600, {EyeLayout{}}},
        {"two eyes 1280x720, lens shift",
         1280,
         720,
         {EyeLayout{0, 0.5f, 0.02f, {0, 0, 1, 1}}, EyeLayout{0.5f, 0.5f, -0.02f, {0, 0, 1, 1}}}},
    };
    double worst = 0;
    for (const View& view : views) {
        SCOPED_TRACE(view.name);
        OffscreenDrawingView drawable(view.width, view.height);
        const double W = double(view.width), H = double(view.height);
        const float scaleY = std::min(1.0, (640.0 / 480.0) / (W / H));
        renderer->draw(frame, drawable, view.eyes, scaleY);
        cv::Mat screen = screenGrey(drawable, view.width, view.height);
        const Float4x4 P = frame->camera.projectionMatrix(InterfaceOrientation::LandscapeRight, {W, H}, 0.05, 100);
        size_t placed = 0, jointsPlaced = 0;
        std::vector<double> errors;
        for (const EyeLayout& eye : view.eyes) {
            const double kx = W * eye.w / 640.0, ky = H / (480.0 * scaleY);
            for (const Point& point : points) {
                cv::Point2d page = pageProjection(P, frame->camera.transform, point.world, eye, W, H);
                auto drawn = drawnAt(luma, screen, point.image, kx, ky, page);
                if (!drawn) continue;
                double error = cv::norm(*drawn - page);
                errors.push_back(error);
                worst = std::max(worst, error);
                ++placed;
                jointsPlaced += point.joint;
                // The match is good to a few hundredths of a pixel on
                // texture; on the hand's smooth shading it is unsure by up to
                // 1.2 px, and moves with the patch's size, as a fault of the
                // drawing would not.
                EXPECT_LT(error, 1.5) << (point.joint ? "joint" : "room point") << " at image " << point.image;
            }
        }
        std::sort(errors.begin(), errors.end());
        ASSERT_GE(placed, 20u);
        EXPECT_GE(jointsPlaced, 1u);
        EXPECT_LT(errors[errors.size() / 2], 0.3);
        EXPECT_LT(errors[errors.size() * 95 / 100], 1.0);
        std::printf("%s, matched on the picture: %zu points (%zu joints), error median %.3f px, worst %.3f px\n",
                    view.name, placed, jointsPlaced, errors[errors.size() / 2], errors.back());
    }
    std::printf("worst error matched on the picture: %.3f px\n", worst);

    // Exactly, for every point: a picture of small bright spots, one at each
    // point's image position (a few at a time, well apart), drawn by the
    // renderer; the spot's centroid on the screen is where the renderer
    // draws that image point, whatever the picture's texture there.
    std::vector<std::vector<size_t>> batches;
    for (size_t i = 0; i < points.size(); ++i) {
        auto apart = [&](const std::vector<size_t>& batch) {
            for (size_t j : batch)
                if (cv::norm(points[i].image - points[j].image) < 24) return false;
            return true;
        };
        auto batch = std::find_if(batches.begin(), batches.end(), apart);
        if (batch == batches.end()) batches.push_back({i});
        else batch->push_back(i);
    }
    const double sigma = 1.2;  // image pixels
    double worstExact = 0;
    for (const View& view : views) {
        SCOPED_TRACE(view.name);
        const double W = double(view.width), H = double(view.height);
        const float scaleY = std::min(1.0, (640.0 / 480.0) / (W / H));
        const Float4x4 P = frame->camera.projectionMatrix(InterfaceOrientation::LandscapeRight, {W, H}, 0.05, 100);
        double viewWorst = 0;
        size_t measured = 0;
        for (const auto& batch : batches) {
            auto spots = HostPixelBuffer::makeNV12(640, 480);
            for (int y = 0; y < 480; ++y) {
                uint8_t* row = spots->mutablePlane(0) + size_t(y) * spots->bytesPerRowOfPlane(0);
                for (int x = 0; x < 640; ++x) {
                    double value = 0;
                    for (size_t i : batch) {
                        double dx = x + 0.5 - points[i].image.x, dy = y + 0.5 - points[i].image.y;
                        value += std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                    }
                    row[x] = uint8_t(std::lround(16 + 219 * std::min(value, 1.0)));
                }
            }
            std::memset(spots->mutablePlane(1), 128, spots->bytesPerRowOfPlane(1) * spots->heightOfPlane(1));
            auto spotFrame = std::make_shared<ARFrame>(*frame);
            spotFrame->capturedImage = spots;
            OffscreenDrawingView drawable(view.width, view.height);
            renderer->draw(spotFrame, drawable, view.eyes, scaleY);
            cv::Mat screen = screenGrey(drawable, view.width, view.height);
            for (const EyeLayout& eye : view.eyes)
                for (size_t i : batch) {
                    cv::Point2d page = pageProjection(P, frame->camera.transform, points[i].world, eye, W, H);
                    const int radius = 9;
                    // Only spots wholly inside the eye's window: the edges cut them.
                    if (page.x - radius < W * eye.x || page.x + radius > W * (eye.x + eye.w) || page.y - radius < 0 ||
                        page.y + radius > H)
                        continue;
                    double sum = 0, sx = 0, sy = 0;
                    for (int y = int(page.y) - radius; y <= int(page.y) + radius; ++y)
                        for (int x = int(page.x) - radius; x <= int(page.x) + radius; ++x) {
                            if (x < 0 || y < 0 || x >= screen.cols || y >= screen.rows) continue;
                            double w = std::max(0.0, double(screen.at<float>(y, x)) - 4);
                            sum += w;
                            sx += w * (x + 0.5);
                            sy += w * (y + 0.5);
                        }
                    ASSERT_GT(sum, 200) << "no spot drawn near " << page;
                    ++measured;
                    double error = cv::norm(cv::Point2d(sx / sum, sy / sum) - page);
                    viewWorst = std::max(viewWorst, error);
                    EXPECT_LT(error, 0.5)
                        << (points[i].joint ? "joint" : "room point") << " at image " << points[i].image;
                }
        }
        EXPECT_GE(measured, points.size() / 2);
        worstExact = std::max(worstExact, viewWorst);
        std::printf("%s, exactly: %zu points, every one within %.3f px\n", view.name, measured, viewWorst);
    }
    std::printf("worst registration error over all views, exactly: %.3f px\n", worstExact);
}

}  // namespace
}  // namespace kestrel::test
