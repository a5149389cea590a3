// Draws the camera image once into each eye's window on the GPU, over black.
// Owns only GPU objects made once at construction: the command queue, the
// pipeline of "camVertex" and "camFragment", and the camera texture cache.
// The controller (app/Drawing.cpp) calls draw from its drawing-view callback.
//
// Threads: make and draw on the main thread. The completion handler of each
// draw runs wherever the GPU backend reports it and only lets go of that
// draw's camera textures.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/AR.h"
#include "platform/GPU.h"
#include "render/EyeLayout.h"

namespace kestrel {

// What "camFragment" receives at fragment buffer 0, per eye.
struct CamFragmentParams {
    std::array<float, 4> crop;
    float scaleY;
    float reserved[3];  // not read by the shader; zeroed
};
static_assert(sizeof(CamFragmentParams) == 32);

class CameraRenderer {
public:
    // nullptr when no queue, no default library or no pipeline can be had.
    // A texture cache that cannot be made leaves a renderer that draws black.
    static std::shared_ptr<CameraRenderer> make(GPUDevice& device, GPUPixelFormat pixelFormat);

    // One refresh: clears the view's drawable to black, draws the frame's
    // camera image into each eye window, presents and commits.
    void draw(const std::shared_ptr<const ARFrame>& frame, DrawingView& view, const std::vector<EyeLayout>& eyes,
              float scaleY);

    const std::shared_ptr<TextureCache>& cache() const { return cache_; }

    CameraRenderer(std::shared_ptr<CommandQueue> queue, std::shared_ptr<RenderPipelineState> pipeline,
                   std::shared_ptr<TextureCache> cache);

private:
    struct CameraTextures {
        std::shared_ptr<CacheTexture> luma, chroma;
        std::shared_ptr<Texture> lumaTexture, chromaTexture;
        bool complete() const { return lumaTexture && chromaTexture; }
    };
    CameraTextures makeCameraTextures(const ARFrame* frame) const;
    void encodeEyes(RenderCommandEncoder& encoder, Size drawableSize, const std::vector<EyeLayout>& eyes,
                    float scaleY) const;

    const std::shared_ptr<CommandQueue> queue_;
    const std::shared_ptr<RenderPipelineState> pipeline_;
    const std::shared_ptr<TextureCache> cache_;
};

// Where one eye draws on a drawable of W x H pixels: the scissor keeps the
// window, the viewport carries the picture shifted inside it.
struct EyePlacement {
    ScissorRect scissor;
    Viewport viewport;
};
EyePlacement placeEye(const EyeLayout& eye, double W, double H);

}  // namespace kestrel
