// The camera renderer's drawing algorithm over the recording GPU, and the
// controller's drawing view set-up and callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "render/CameraRenderer.h"
#include "tests/support/ControllerFixture.h"
#include "tests/support/RecordingGPU.h"

namespace kestrel::test {
namespace {

// Makes a new frame and a new NV12 image on each call. NV12 has two planes: at 64 by 48 the luma
// plane is 64 by 48 and the chroma plane 32 by 24, the sizes the plane checks below expect. The
// redraw test relies on two calls giving two different frames.
std::shared_ptr<const ARFrame> cameraFrame(size_t width = 64, size_t height = 48) {
    auto frame = std::make_shared<ARFrame>();
    frame->capturedImage = HostPixelBuffer::makeNV12(width, height);
    return frame;
}

// Holds the GPU, the view and the renderer as replaceable members. The renderer is built against
// the GPU of the moment, so a test that swaps the GPU must call makeRenderer again before it
// draws.
class CameraRendererTest : public ::testing::Test {
protected:
    void SetUp() override { makeRenderer(); }
    // Leaves the member null when construction fails, which is what the construction test looks
    // for.
    void makeRenderer() { renderer = CameraRenderer::make(*gpu, GPUPixelFormat::BGRA8Unorm); }
    // The defaults are evaluated at each call, so a plain draw() gets a frame of its own that
    // lives until the call's statement ends.
    void draw(std::vector<EyeLayout> eyes = {EyeLayout{}}, std::shared_ptr<const ARFrame> frame = cameraFrame(),
              float scaleY = 0.75f) {
        // A failed ASSERT returns from this helper, not from the test that called it; it stops a
        // null renderer from being used.
        ASSERT_TRUE(renderer);
        renderer->draw(frame, view, eyes, scaleY);
    }
    // Reduces the recorded calls to their kinds, so one comparison checks both their order and
    // that nothing extra was recorded. Arguments are checked apart, through callsOf.
    std::vector<GPUCall::Kind> kinds() const {
        std::vector<GPUCall::Kind> out;
        for (const auto& c : gpu->calls) out.push_back(c.kind);
        return out;
    }

    std::shared_ptr<RecordingGPU> gpu = std::make_shared<RecordingGPU>();
    RecordingDrawingView view{Size{2000, 1000}};
    std::shared_ptr<CameraRenderer> renderer;
};

TEST_F(CameraRendererTest, BuildsThePipelineFromBothFunctionsAndTheViewFormat) {
    ASSERT_TRUE(renderer);
    ASSERT_EQ(gpu->pipelineDescriptors.size(), 1u);
    const auto& d = gpu->pipelineDescriptors[0];
    EXPECT_EQ(d.vertexFunction->name(), "camVertex");
    EXPECT_EQ(d.fragmentFunction->name(), "camFragment");
    EXPECT_EQ(d.colorAttachment0PixelFormat, GPUPixelFormat::BGRA8Unorm);
}

TEST_F(CameraRendererTest, ConstructionFailsWithoutQueueLibraryOrPipeline) {
    // Every row spoils one thing that construction needs. The third leaves a library with the
    // vertex function alone, so the lookup of camFragment is what fails.
    const std::vector<std::pair<const char*, std::function<void(RecordingGPU&)>>> rows = {
        {"no queue", [](RecordingGPU& g) { g.hasQueue = false; }},
        {"no library", [](RecordingGPU& g) { g.hasLibrary = false; }},
        {"no camFragment", [](RecordingGPU& g) { g.libraryFunctions = {"camVertex"}; }},
        {"pipeline refused", [](RecordingGPU& g) { g.pipelineBuilds = false; }},
    };
    for (const auto& [name, fail] : rows) {
        gpu = std::make_shared<RecordingGPU>();
        // The fault is set before the renderer is made because construction is the step under
        // test.
        fail(*gpu);
        makeRenderer();
        EXPECT_FALSE(renderer) << name;
    }
}

TEST_F(CameraRendererTest, DrawsEachEyeWithTheCameraPlanesAndParameters) {
    // The fields are x, w, shift and crop, with x and w as fractions of the drawable's width. The
    // two crops differ, so parameters sent to the wrong eye would show.
    EyeLayout left{0.0f, 0.5f, 0.0f, {0.1f, 0.2f, 0.3f, 0.4f}};
    EyeLayout right{0.5f, 0.5f, 0.0f, {0.0f, 0.0f, 1.0f, 1.0f}};
    draw({left, right}, cameraFrame(64, 48), 0.75f);

    using K = GPUCall;
    // The pipeline and both textures are bound once for the whole pass, while scissor, viewport,
    // parameters and draw repeat for the second eye. The completion handler comes before the
    // commit because Metal accepts none afterwards.
    const std::vector<GPUCall::Kind> expected = {K::SetPipeline,
                                                 K::SetFragmentTexture,
                                                 K::SetFragmentTexture,
                                                 K::SetScissor,
                                                 K::SetViewport,
                                                 K::SetFragmentBytes,
                                                 K::Draw,
                                                 K::SetScissor,
                                                 K::SetViewport,
                                                 K::SetFragmentBytes,
                                                 K::Draw,
                                                 K::EndEncoding,
                                                 K::AddCompletedHandler,
                                                 K::Present,
                                                 K::Commit};
    EXPECT_EQ(kinds(), expected);

    // One pass serves both eyes. A second pass that also cleared would wipe the eye drawn first.
    ASSERT_EQ(gpu->encodedPasses.size(), 1u);
    EXPECT_EQ(gpu->encodedPasses[0].colorAttachment0.loadAction, LoadAction::Clear);
    EXPECT_EQ(gpu->encodedPasses[0].colorAttachment0.clearColor, (ClearColor{0, 0, 0, 1}));

    auto textures = gpu->callsOf(GPUCall::SetFragmentTexture);
    // Index 0 is luma, one byte a pixel at full size; index 1 is chroma, two bytes a pixel at half
    // the size each way.
    const struct {
        size_t index;
        GPUPixelFormat format;
        size_t w, h;
    } planes[] = {{0, GPUPixelFormat::R8Unorm, 64, 48}, {1, GPUPixelFormat::RG8Unorm, 32, 24}};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(textures[i].index, planes[i].index);
        ASSERT_TRUE(textures[i].texture);
        EXPECT_EQ(textures[i].texture->pixelFormat(), planes[i].format);
        EXPECT_EQ(textures[i].texture->width(), planes[i].w);
        EXPECT_EQ(textures[i].texture->height(), planes[i].h);
        // The cast relies on the recording GPU's textures being RecordingTexture. It gives access
        // to the plane number, which tells a swapped pair of planes from a right one.
        EXPECT_EQ(static_cast<RecordingTexture&>(*textures[i].texture).plane, i);
    }

    auto bytes = gpu->callsOf(GPUCall::SetFragmentBytes);
    const EyeLayout* eyes[] = {&left, &right};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(bytes[i].index, 0u);
        // The block is eight floats of 4 bytes: four for the crop, one for the vertical scale and
        // three that must be zero. A change to this layout has to be made in the shader's matching
        // structure too.
        ASSERT_EQ(bytes[i].bytes.size(), 32u);
        float f[8];
        // Copied out rather than cast, since a byte buffer may not be read through a float
        // pointer.
        std::memcpy(f, bytes[i].bytes.data(), 32);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(f[k], eyes[i]->crop[k]);
        EXPECT_EQ(f[4], 0.75f);
        EXPECT_EQ(f[5], 0.0f);
        EXPECT_EQ(f[6], 0.0f);
        EXPECT_EQ(f[7], 0.0f);
    }
    // Four vertices as a triangle strip make two triangles, which is one rectangle per eye.
    for (const auto& d : gpu->callsOf(GPUCall::Draw)) {
        EXPECT_EQ(d.primitive, PrimitiveType::TriangleStrip);
        EXPECT_EQ(d.vertexStart, 0u);
        EXPECT_EQ(d.vertexCount, 4u);
    }
}

// One eye and where it must land, in pixels. The scissor is in whole pixels and the viewport may
// be fractional. Vertical values are not listed because a window spans the drawable's full height.
struct PlacementCase {
    const char* name;
    Size drawable;
    EyeLayout eye;
    ScissorRect scissor;
    double viewportX, viewportW;
};

TEST_F(CameraRendererTest, KeepsEveryWindowInsideTheDrawable) {
    // Metal requires the scissor to lie inside the render target, so bad layouts are clamped to at
    // least one pixel: x 1.2 of 2000 becomes 1999 with width 1, and w 0.5 from 1500 is cut from
    // 1000 to 500. A shift moves the viewport alone: 0.1 of 2000 turns 1000 into 1200 while the
    // scissor stays. With a width of 1001.5, half is 500.75; the viewport keeps it and the scissor
    // takes 500.
    const PlacementCase cases[] = {
        {"default layout", {2000, 1000}, EyeLayout{}, {0, 0, 2000, 1000}, 0, 2000},
        {"left eye", {2000, 1000}, {0.0f, 0.5f}, {0, 0, 1000, 1000}, 0, 1000},
        {"right eye", {2000, 1000}, {0.5f, 0.5f}, {1000, 0, 1000, 1000}, 1000, 1000},
        {"right eye shifted", {2000, 1000}, {0.5f, 0.5f, 0.1f}, {1000, 0, 1000, 1000}, 1200, 1000},
        {"x past the right edge", {2000, 1000}, {1.2f, 0.5f}, {1999, 0, 1, 1000}, 1999, 1},
        {"x negative", {2000, 1000}, {-0.3f, 0.5f}, {0, 0, 1000, 1000}, 0, 1000},
        {"w zero", {2000, 1000}, {0.25f, 0.0f}, {500, 0, 1, 1000}, 500, 1},
        {"w negative", {2000, 1000}, {0.25f, -0.5f}, {500, 0, 1, 1000}, 500, 1},
        {"w past the right edge", {2000, 1000}, {0.75f, 0.5f}, {1500, 0, 500, 1000}, 1500, 500},
        {"fractional pixels", {1001.5, 500.5}, {0.5f, 0.5f}, {500, 0, 500, 500}, 500.75, 500.75},
        {"x not a number", {2000, 1000}, {std::nanf(""), 0.5f}, {1999, 0, 1, 1000}, 1999, 1},
    };
    for (const auto& c : cases) {
        // One renderer serves all the cases, so the record is emptied to let the counts below
        // speak for this case alone.
        gpu->calls.clear();
        view.setDrawableSize(c.drawable);
        draw({c.eye});
        auto scissors = gpu->callsOf(GPUCall::SetScissor);
        auto viewports = gpu->callsOf(GPUCall::SetViewport);
        ASSERT_EQ(scissors.size(), 1u) << c.name;
        ASSERT_EQ(viewports.size(), 1u) << c.name;
        EXPECT_EQ(scissors[0].scissor, c.scissor) << c.name;
        const Viewport expected{c.viewportX, 0, c.viewportW, c.drawable.height, 0, 1};
        // Compared with a tolerance because 0.1f is not exactly a tenth, so the shifted origin is
        // not exactly 1200. The widths come from fractions that a float holds exactly and can be
        // compared as equal.
        EXPECT_NEAR(viewports[0].viewport.originX, expected.originX, 1e-3) << c.name;
        EXPECT_EQ(viewports[0].viewport.width, expected.width) << c.name;
        EXPECT_EQ(viewports[0].viewport.originY, 0) << c.name;
        EXPECT_EQ(viewports[0].viewport.height, expected.height) << c.name;
        EXPECT_EQ(viewports[0].viewport.znear, 0) << c.name;
        EXPECT_EQ(viewports[0].viewport.zfar, 1) << c.name;
    }
}

// Steps that fail before encoding leave the refresh untouched.
TEST_F(CameraRendererTest, DoesNothingWithoutDrawablePassCommandBufferOrEncoder) {
    // The lambdas reach gpu and view through the fixture, so they act on the objects that the loop
    // has just put there.
    const std::vector<std::pair<const char*, std::function<void()>>> rows = {
        {"no drawable", [&] { view.hasDrawable = false; }},
        {"no pass descriptor", [&] { view.hasPassDescriptor = false; }},
        {"no command buffer", [&] { gpu->hasCommandBuffer = false; }},
        {"no encoder", [&] { gpu->hasEncoder = false; }},
    };
    for (const auto& [name, fail] : rows) {
        gpu = std::make_shared<RecordingGPU>();
        // A fresh view as well, or the flag cleared by an earlier row would still be off and hide
        // what this row tests.
        view = RecordingDrawingView{Size{2000, 1000}};
        makeRenderer();
        // Runs after the renderer is made, unlike in the construction test: the renderer must
        // exist, and the drawing step must be what meets the fault.
        fail();
        draw();
        EXPECT_TRUE(gpu->calls.empty()) << name;
        EXPECT_TRUE(gpu->pendingCompletions.empty()) << name;
    }
    // The GPU is now that of the last row. One buffer was made, and the empty record above shows
    // that it was neither presented nor committed.
    EXPECT_EQ(gpu->commandBuffersMade, 1);  // the encoder row got as far as a buffer
}

// Whenever encoding starts, the refresh ends in presented black if the
// camera picture cannot be drawn.
TEST_F(CameraRendererTest, PresentsBlackWhenThereIsNothingToDraw) {
    // A depth buffer has a single plane, so there is an image but no chroma to go with it.
    auto onePlane = std::make_shared<ARFrame>();
    onePlane->capturedImage = HostPixelBuffer::makeDepth(64, 48);
    auto noImage = std::make_shared<ARFrame>();
    const struct {
        const char* name;
        // Null where the GPU stays as it is and the frame is what is lacking.
        std::function<void(RecordingGPU&)> setUp;
        std::shared_ptr<const ARFrame> frame;
        std::vector<EyeLayout> eyes;
    } rows[] = {
        {"no frame", nullptr, nullptr, {EyeLayout{}}},
        {"no camera image", nullptr, noImage, {EyeLayout{}}},
        {"one plane", nullptr, onePlane, {EyeLayout{}}},
        {"no cache", [](RecordingGPU& g) { g.hasCache = false; }, cameraFrame(), {EyeLayout{}}},
        {"no luma cache texture",
         [](RecordingGPU& g) { g.planesWithoutCacheTexture = {0}; },
         cameraFrame(),
         {EyeLayout{}}},
        {"no chroma cache texture",
         [](RecordingGPU& g) { g.planesWithoutCacheTexture = {1}; },
         cameraFrame(),
         {EyeLayout{}}},
        {"chroma texture missing", [](RecordingGPU& g) { g.planesWithoutTexture = {1}; }, cameraFrame(), {EyeLayout{}}},
    };
    using K = GPUCall;
    // Not even the pipeline is set, so both textures must be in hand before anything is bound. The
    // black itself comes from the pass's clear, which takes effect although nothing is drawn.
    const std::vector<GPUCall::Kind> black = {K::EndEncoding, K::AddCompletedHandler, K::Present, K::Commit};
    for (const auto& row : rows) {
        gpu = std::make_shared<RecordingGPU>();
        // Calling an empty std::function throws, hence the test. It runs before the renderer is
        // made, so the setting holds for construction and drawing alike.
        if (row.setUp) row.setUp(*gpu);
        makeRenderer();
        draw(row.eyes, row.frame);
        EXPECT_EQ(kinds(), black) << row.name;
        ASSERT_EQ(gpu->encodedPasses.size(), 1u) << row.name;
        EXPECT_EQ(gpu->encodedPasses[0].colorAttachment0.loadAction, LoadAction::Clear) << row.name;
    }

    // An empty layout binds the camera but draws no window.
    gpu = std::make_shared<RecordingGPU>();
    makeRenderer();
    draw({}, cameraFrame());
    EXPECT_EQ(kinds(), (std::vector<GPUCall::Kind>{K::SetPipeline, K::SetFragmentTexture, K::SetFragmentTexture,
                                                   K::EndEncoding, K::AddCompletedHandler, K::Present, K::Commit}));
}

// The GPU reads the textures after draw has returned. Were they released at once, the camera's
// memory could be reused while the GPU still samples it.
TEST_F(CameraRendererTest, KeepsCameraTexturesUntilTheGPUHasFinished) {
    draw();
    ASSERT_EQ(gpu->texturesMade.size(), 2u);
    gpu->calls.clear();  // the recorded calls hold textures too
    // The list holds weak references, so it keeps nothing alive itself. Before completion some
    // owner must remain; once the completion handlers have run, none may.
    for (auto& t : gpu->texturesMade) EXPECT_FALSE(t.expired());
    gpu->completeAll();
    for (auto& t : gpu->texturesMade) EXPECT_TRUE(t.expired());
}

// ---- The controller as the drawing view's owner and delegate.

class ControllerDrawingTest : public ControllerFixture {
protected:
    // Skips the fixture's own set-up, so that each test can decide through load whether there is a
    // device before a controller exists.
    void SetUp() override {}
    void load(bool hasDevice = true) {
        // Set before the controller is made and its view loaded, since the drawing view is created
        // in the course of those steps.
        gpu->hasDevice = hasDevice;
        Platform p = tp.platform();
        p.gpu = gpu;
        controller = ARViewController::make(p);
        controller->loadView(tp.rootView({0, 0, 844, 390}));
    }
    std::shared_ptr<RecordingGPU> gpu = std::make_shared<RecordingGPU>();
};

TEST_F(ControllerDrawingTest, MakesTheDrawingViewBelowThePage) {
    load();
    ASSERT_TRUE(controller->mtkView);
    ASSERT_TRUE(controller->renderer);
    auto& v = *gpu->lastView;
    EXPECT_EQ(v.frame.width, 844);
    EXPECT_EQ(v.frame.height, 390);
    EXPECT_EQ(v.autoresizingMask, 18u);
    EXPECT_EQ(v.colorPixelFormat(), GPUPixelFormat::BGRA8Unorm);
    EXPECT_EQ(v.preferredFramesPerSecond(), 60);
    // The view holds its delegate weakly, so it does not keep alive the controller that holds the
    // view.
    EXPECT_EQ(v.delegate.lock(), controller);
    auto subviews = controller->view().subviews();
    ASSERT_EQ(subviews.size(), 2u);
    // Later subviews lie above earlier ones, so the camera picture must come first or it would
    // cover the page.
    EXPECT_EQ(subviews[0], controller->mtkView);
    // The web view is held through another interface, so it is cast to View to compare the same
    // kind of pointer.
    EXPECT_EQ(subviews[1].get(), dynamic_cast<View*>(controller->webView.get()));
}

TEST_F(ControllerDrawingTest, WithoutADeviceThePageStillLoads) {
    load(false);
    EXPECT_FALSE(controller->mtkView);
    EXPECT_FALSE(controller->renderer);
    ASSERT_TRUE(controller->webView);
    // The page's view alone.
    EXPECT_EQ(controller->view().subviews().size(), 1u);
}

TEST_F(ControllerDrawingTest, DrawsTheLatestFrameOnlyWhileRunning) {
    load();
    auto& v = *gpu->lastView;
    controller->lastFrame = cameraFrame();
    controller->running = false;
    controller->drawInMTKView(v);
    // A frame is at hand, yet a stopped session shows none of it. The single commit shows that
    // black was still presented in its place.
    EXPECT_TRUE(gpu->callsOf(GPUCall::Draw).empty());
    EXPECT_EQ(gpu->callsOf(GPUCall::Commit).size(), 1u);

    controller->running = true;
    controller->eyes = {EyeLayout{0.0f, 0.5f}, EyeLayout{0.5f, 0.5f}};
    controller->drawInMTKView(v);
    // The record was not cleared, but the stopped refresh added no draws, so both come from the
    // two eyes.
    EXPECT_EQ(gpu->callsOf(GPUCall::Draw).size(), 2u);

    controller->renderer.reset();
    gpu->calls.clear();
    controller->drawInMTKView(v);
    EXPECT_TRUE(gpu->calls.empty());
}

// After a refresh the view needs none until something the picture is drawn
// from changes: each change below alone asks for one, and the refresh that
// draws it settles the view again.
TEST_F(ControllerDrawingTest, NeedsARedrawOnlyWhenWhatItDrawsFromChanges) {
    load();
    auto& v = *gpu->lastView;
    controller->running = true;
    controller->lastFrame = cameraFrame();
    EXPECT_TRUE(controller->needsRedraw(v)) << "nothing drawn yet";
    controller->drawInMTKView(v);
    EXPECT_FALSE(controller->needsRedraw(v));

    // The rows run in order on one controller and build on each other: the crop row needs the
    // second eye that the row before it made, and the last row needs the session stopped. A new
    // row must change a value from what the rows before left, or no redraw is due.
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"a new frame", [&] { controller->lastFrame = cameraFrame(); }},
        {"the eye layouts",
         [&] {
             controller->eyes = {EyeLayout{0.0f, 0.5f}, EyeLayout{0.5f, 0.5f}};
         }},
        {"one eye's crop", [&] { controller->eyes[1].crop[0] = 0.1f; }},
        {"the vertical scale", [&] { controller->scaleY = 0.75f; }},
        {"the drawable's size",
         [&] {
             v.setDrawableSize({1280, 720});
         }},
        {"the session stopped", [&] { controller->running = false; }},
        {"the session running again", [&] { controller->running = true; }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_TRUE(controller->needsRedraw(v));
        // Settles the view again, so the next row's answer can come from its own change alone.
        controller->drawInMTKView(v);
        EXPECT_FALSE(controller->needsRedraw(v));
    }

    controller->renderer.reset();
    // This would call for a redraw if there were a renderer to do it.
    controller->lastFrame = cameraFrame();
    EXPECT_FALSE(controller->needsRedraw(v)) << "without a renderer nothing is drawn";
}

}  // namespace
}  // namespace kestrel::test
