// The camera picture on real OpenGL: a synthetic NV12 frame of colour bars,
// drawn by the renderer through the GL backend into an offscreen drawable,
// read back pixel by pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "render/CameraRenderer.h"
#include "tests/render/OffscreenGL.h"

namespace kestrel::test {
namespace {

using RGB = std::array<double, 3>;

// Eight vertical bars across the image; the top and bottom eighth of the
// rows are grey, so that the vertical scale shows in the picture.
const RGB kBars[8] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0.25, 0.25, 0.25}};
const RGB kGrey = {0.5, 0.5, 0.5};

// BT.601 video range, the camera's encoding.
std::array<unsigned char, 3> toYCbCr(const RGB& c) {
    const double r = c[0], g = c[1], b = c[2];
    const double y = 16 + 65.481 * r + 128.553 * g + 24.966 * b;
    const double cb = 128 - 37.797 * r - 74.203 * g + 112.0 * b;
    const double cr = 128 + 112.0 * r - 93.786 * g - 18.214 * b;
    return {static_cast<unsigned char>(std::lround(y)), static_cast<unsigned char>(std::lround(cb)),
            static_cast<unsigned char>(std::lround(cr))};
}

const RGB& colourAt(size_t x, size_t y, size_t width, size_t height) {
    if (y < height / 8 || y >= height - height / 8) return kGrey;
    return kBars[x * 8 / width];
}

std::shared_ptr<const ARFrame> colourBarFrame(size_t width = 320, size_t height = 240, size_t padding = 16) {
    auto image = HostPixelBuffer::makeNV12(width, height, padding);
    uint8_t* luma = image->mutablePlane(0);
    uint8_t* chroma = image->mutablePlane(1);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x)
            luma[y * image->bytesPerRowOfPlane(0) + x] = toYCbCr(colourAt(x, y, width, height))[0];
    for (size_t y = 0; y < height / 2; ++y)
        for (size_t x = 0; x < width / 2; ++x) {
            auto ycc = toYCbCr(colourAt(x * 2, y * 2, width, height));
            chroma[y * image->bytesPerRowOfPlane(1) + 2 * x] = ycc[1];
            chroma[y * image->bytesPerRowOfPlane(1) + 2 * x + 1] = ycc[2];
        }
    auto frame = std::make_shared<ARFrame>();
    frame->capturedImage = image;
    return frame;
}

::testing::AssertionResult near(const std::array<unsigned char, 4>& got, const RGB& want, int tolerance = 6) {
    for (int i = 0; i < 3; ++i) {
        const int w = static_cast<int>(std::lround(want[i] * 255));
        if (std::abs(got[i] - w) > tolerance)
            return ::testing::AssertionFailure()
                   << "got (" << int(got[0]) << ", " << int(got[1]) << ", " << int(got[2]) << "), want ("
                   << want[0] * 255 << ", " << want[1] * 255 << ", " << want[2] * 255 << ")";
    }
    return ::testing::AssertionSuccess();
}

const RGB kBlack = {0, 0, 0};

class CameraPixelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
        context = std::make_unique<SurfacelessContext>();
        ASSERT_TRUE(context->ok()) << context->error();
        device = context->makeDevice();
        renderer = CameraRenderer::make(*device, GPUPixelFormat::BGRA8Unorm);
        ASSERT_TRUE(renderer) << "no renderer: are the shaders beside the test program?";
        view = std::make_unique<OffscreenDrawingView>(200, 100);
        view->fill(0.2f, 0.9f, 0.4f);  // anything a draw leaves alone stays green
    }
    void TearDown() override {
        if (device) device->finishAll();
        view.reset();
        renderer.reset();
        device.reset();
    }
    void draw(const std::vector<EyeLayout>& eyes, std::shared_ptr<const ARFrame> frame, float scaleY = 0.75f) {
        renderer->draw(frame, *view, eyes, scaleY);
    }
    // Centre of bar i in a window of the given left edge and width, mid-height.
    std::array<unsigned char, 4> bar(double left, double width, int i, size_t y = 50) const {
        return view->pixel(static_cast<size_t>(left + (i + 0.5) * width / 8), y);
    }

    std::unique_ptr<SurfacelessContext> context;
    std::shared_ptr<GLDevice> device;
    std::shared_ptr<CameraRenderer> renderer;
    std::unique_ptr<OffscreenDrawingView> view;
};

TEST_F(CameraPixelsTest, DrawsTheBarsInsideEachEyeWindowAndBlackOutside) {
    // Windows 10..90 and 110..190 of a 200-pixel drawable.
    draw({{0.05f, 0.4f}, {0.55f, 0.4f}}, colourBarFrame());
    EXPECT_EQ(view->presentCount(), 1);
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(near(bar(10, 80, i), kBars[i])) << "left eye, bar " << i;
        EXPECT_TRUE(near(bar(110, 80, i), kBars[i])) << "right eye, bar " << i;
    }
    for (size_t x : {0u, 5u, 9u, 90u, 100u, 109u, 190u, 199u})
        for (size_t y : {0u, 50u, 99u}) EXPECT_TRUE(near(view->pixel(x, y), kBlack)) << x << ", " << y;
}

// Rows padded to any length reach the GPU whole: a luma row of 320 + p
// bytes, a chroma row of 160 RG pixels + p bytes (p odd: not a whole pixel).
TEST_F(CameraPixelsTest, UploadsPlanesWhateverTheirRowPadding) {
    for (size_t padding : {0u, 16u, 3u, 1000u}) {
        SCOPED_TRACE(padding);
        draw({EyeLayout{}}, colourBarFrame(320, 240, padding), 1.0f);
        for (int i = 0; i < 8; ++i) EXPECT_TRUE(near(bar(0, 200, i), kBars[i])) << "bar " << i;
        EXPECT_TRUE(near(view->pixel(12, 1), kGrey));
        device->finishAll();
    }
}

TEST_F(CameraPixelsTest, ShowsTheCentralBandOfScaleYOverTheFullHeight) {
    // At scale 0.75 the grey top and bottom eighths of the image are out of
    // the picture; at scale 1 they fill the window's top and bottom rows.
    draw({EyeLayout{}}, colourBarFrame(), 0.75f);
    EXPECT_TRUE(near(view->pixel(12, 1), kBars[0]));
    EXPECT_TRUE(near(view->pixel(12, 98), kBars[0]));
    draw({EyeLayout{}}, colourBarFrame(), 1.0f);
    EXPECT_TRUE(near(view->pixel(12, 1), kGrey));
    EXPECT_TRUE(near(view->pixel(12, 98), kGrey));
    EXPECT_TRUE(near(view->pixel(12, 50), kBars[0]));
}

TEST_F(CameraPixelsTest, CropIsOriginAndSizeInImageFractions) {
    // The right half of the image: bars 4 to 7 across the whole window.
    EyeLayout eye;
    eye.crop = {0.5f, 0.0f, 0.5f, 1.0f};
    draw({eye}, colourBarFrame());
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(near(view->pixel(25 + 50 * i, 50), kBars[4 + i])) << i;
}

TEST_F(CameraPixelsTest, ShiftMovesThePictureAndTheWindowCutsIt) {
    // Right window 100..200, picture moved 20 pixels right: its first 20
    // pixels are black, bars 0..5 show moved, bars 6 and 7 are cut off.
    draw({{0.0f, 0.5f}, {0.5f, 0.5f, 0.1f}}, colourBarFrame());
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(near(bar(0, 100, i), kBars[i])) << "left eye, bar " << i;
    for (size_t x : {100u, 110u, 119u}) EXPECT_TRUE(near(view->pixel(x, 50), kBlack)) << x;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(near(bar(120, 100, i), kBars[i])) << "right eye, bar " << i;
    EXPECT_TRUE(near(view->pixel(199, 50), kBars[6]));  // bar 6 starts at 195
}

TEST_F(CameraPixelsTest, PresentsBlackWithoutAFrame) {
    draw({{0.0f, 0.5f}, {0.5f, 0.5f}}, nullptr);
    EXPECT_EQ(view->presentCount(), 1);
    for (size_t x : {0u, 50u, 150u, 199u}) EXPECT_TRUE(near(view->pixel(x, 50), kBlack)) << x;
}

TEST_F(CameraPixelsTest, ReusesTexturesOnceTheGPUHasFinished) {
    auto frame = colourBarFrame();
    for (int i = 0; i < 5; ++i) {
        draw({EyeLayout{}}, frame);
        device->finishAll();
    }
    EXPECT_EQ(device->stats().textureAllocations, 2u);
    EXPECT_EQ(device->stats().completions, 5u);
    EXPECT_EQ(device->pendingCommandBuffers(), 0u);
}

TEST_F(CameraPixelsTest, CompletionWaitsForTheFenceWithoutBlocking) {
    auto frame = colourBarFrame();
    draw({EyeLayout{}}, frame);
    EXPECT_EQ(device->pendingCommandBuffers(), 1u);  // nothing waited for it at commit
    device->finishAll();
    EXPECT_EQ(device->pendingCommandBuffers(), 0u);
    EXPECT_EQ(device->stats().completions, 1u);
}

}  // namespace
}  // namespace kestrel::test
