// The camera picture, drawn once per eye window. See CameraRenderer.h.
// Main thread.
#include "render/CameraRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kestrel {

std::shared_ptr<CameraRenderer> CameraRenderer::make(GPUDevice& device, GPUPixelFormat pixelFormat) {
    auto queue = device.newCommandQueue();
    if (!queue) return nullptr;
    auto library = device.newDefaultLibrary();
    if (!library) return nullptr;
    RenderPipelineDescriptor descriptor;
    // A missing function is not tested here: the pipeline build decides.
    descriptor.vertexFunction = library->newFunctionWithName("camVertex");
    descriptor.fragmentFunction = library->newFunctionWithName("camFragment");
    descriptor.colorAttachment0PixelFormat = pixelFormat;
    auto pipeline = device.newRenderPipelineState(descriptor);
    if (!pipeline) return nullptr;
    // Without a cache the renderer still exists and presents black.
    auto cache = device.makeTextureCache();
    return std::make_shared<CameraRenderer>(std::move(queue), std::move(pipeline), std::move(cache));
}

CameraRenderer::CameraRenderer(std::shared_ptr<CommandQueue> queue, std::shared_ptr<RenderPipelineState> pipeline,
                               std::shared_ptr<TextureCache> cache)
    : queue_(std::move(queue)), pipeline_(std::move(pipeline)), cache_(std::move(cache)) {}

// Each early return comes before the commit, so that refresh presents nothing. Once an encoder
// exists, the pass is always ended, presented and committed, with or without a camera picture.
void CameraRenderer::draw(const std::shared_ptr<const ARFrame>& frame, DrawingView& view,
                          const std::vector<EyeLayout>& eyes, float scaleY) {
    auto drawable = view.currentDrawable();
    if (!drawable) return;
    auto pass = view.currentRenderPassDescriptor();
    if (!pass) return;
    auto commandBuffer = queue_->commandBuffer();
    if (!commandBuffer) return;
    // Set before the encoder is made, since the encoder takes its load action and clear colour
    // from this pass.
    pass->colorAttachment0.clearColor = ClearColor{0, 0, 0, 1};
    pass->colorAttachment0.loadAction = LoadAction::Clear;
    auto encoder = commandBuffer->renderCommandEncoder(*pass);
    if (!encoder) return;

    CameraTextures textures = makeCameraTextures(frame.get());
    // Without both textures no draw is encoded, and the clear alone gives a black picture rather
    // than a stale one.
    if (textures.complete()) {
        encoder->setRenderPipelineState(pipeline_);
        encoder->setFragmentTexture(textures.lumaTexture, 0);
        encoder->setFragmentTexture(textures.chromaTexture, 1);
        encodeEyes(*encoder, view.drawableSize(), eyes, scaleY);
    }
    encoder->endEncoding();
    // The camera textures stay alive until the GPU has read them.
    commandBuffer->addCompletedHandler([luma = std::move(textures.luma), chroma = std::move(textures.chroma)] {});
    commandBuffer->presentDrawable(std::move(drawable));
    commandBuffer->commit();
}

// Wraps plane 0 as one-channel luma and plane 1 as two-channel chroma, each at its own plane's
// size. Every failure returns a result whose complete() is false, which draw takes as black.
CameraRenderer::CameraTextures CameraRenderer::makeCameraTextures(const ARFrame* frame) const {
    CameraTextures t;
    if (!frame || !frame->capturedImage || !cache_) return t;
    const auto& image = frame->capturedImage;
    if (image->planeCount() < 2) return t;
    t.luma = cache_->createTextureFromImage(image, GPUPixelFormat::R8Unorm, image->widthOfPlane(0),
                                            image->heightOfPlane(0), 0);
    t.chroma = cache_->createTextureFromImage(image, GPUPixelFormat::RG8Unorm, image->widthOfPlane(1),
                                              image->heightOfPlane(1), 1);
    // One plane may have succeeded here; lumaTexture and chromaTexture are still both null, so the
    // pair is never drawn by half.
    if (!t.luma || !t.chroma) return t;
    t.lumaTexture = t.luma->texture();
    t.chromaTexture = t.chroma->texture();
    return t;
}

void CameraRenderer::encodeEyes(RenderCommandEncoder& encoder, Size drawableSize, const std::vector<EyeLayout>& eyes,
                                float scaleY) const {
    // Scissor, viewport and parameters are encoder state, so they are set again before each eye's
    // four-vertex strip.
    for (const EyeLayout& eye : eyes) {
        const EyePlacement placement = placeEye(eye, drawableSize.width, drawableSize.height);
        encoder.setScissorRect(placement.scissor);
        encoder.setViewport(placement.viewport);
        CamFragmentParams params{eye.crop, scaleY, {0, 0, 0}};
        encoder.setFragmentBytes(&params, sizeof params, 0);
        encoder.drawPrimitives(PrimitiveType::TriangleStrip, 0, 4);
    }
}

namespace {

// Whole pixels of a non-negative double, saturated to what a size_t holds.
size_t wholePixels(double v) {
    // Written as a negated test so that NaN gives 0 too; casting NaN to an integer is undefined.
    if (!(v > 0)) return 0;
    // Just under 2^64 (about 1.845e19), so with a 64-bit size_t the cast below stays in range.
    if (v >= 1.8e19) return SIZE_MAX;
    return static_cast<size_t>(v);
}

}  // namespace

// With W = 1000, H = 500, x = 0.5, w = 0.5 and shift = 0.125, the scissor is 500 wide from 500,
// and the viewport is 500 wide from 625; the scissor cuts off what passes 1000.
EyePlacement placeEye(const EyeLayout& eye, double W, double H) {
    double px = W * static_cast<double>(eye.x);
    // Keeps a last pixel column for the window: x = 1 on a width of 1000 gives 999.
    if (!(px < W - 1)) px = W - 1;  // also catches NaN
    if (px < 0) px = 0;
    double pw = W * static_cast<double>(eye.w);
    // A width that is NaN or runs past the right edge becomes the rest of the drawable; the next
    // line raises zero or negative widths to 1.
    if (!(pw < W - px)) pw = W - px;
    pw = std::max(pw, 1.0);

    const size_t Wi = wholePixels(W), Hi = wholePixels(H);
    const size_t left = wholePixels(px);
    // The comparison keeps the unsigned subtraction from wrapping round.
    const size_t room = Wi > left ? Wi - left : 0;
    const size_t width = std::max<size_t>(std::min(room, wholePixels(pw)), 1);

    EyePlacement p;
    p.scissor = ScissorRect{left, 0, width, Hi};
    // Uses the unrounded px and pw, so the picture can sit at a fraction of a pixel while the
    // scissor is in whole ones. Only the viewport takes the shift; the window stays put.
    p.viewport = Viewport{W * static_cast<double>(eye.shift) + px, 0, pw, H, 0, 1};
    return p;
}

}  // namespace kestrel
