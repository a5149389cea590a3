// A GPU that records every call the renderer makes, for unit tests of the
// drawing algorithm. Each object can be told to fail the way a real device,
// view or queue can. Completion handlers are kept until the test runs them,
// as a GPU that has not finished yet would.
//
// Threads: one test thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/GPU.h"

namespace kestrel::test {

// One call seen by the GPU, in order.
struct GPUCall {
    enum Kind {
        SetPipeline,
        SetFragmentTexture,
        SetScissor,
        SetViewport,
        SetFragmentBytes,
        Draw,
        EndEncoding,
        AddCompletedHandler,
        Present,
        Commit,
    };
    GPUCall(Kind k) : kind(k) {}  // NOLINT: implicit, so {GPUCall::Commit} reads as a call
    Kind kind;
    size_t index = 0;                  // texture / buffer index
    std::shared_ptr<Texture> texture;  // SetFragmentTexture
    ScissorRect scissor;               // SetScissor
    Viewport viewport;                 // SetViewport
    std::vector<unsigned char> bytes;  // SetFragmentBytes
    PrimitiveType primitive = PrimitiveType::Point;
    size_t vertexStart = 0, vertexCount = 0;  // Draw
};

class RecordingTexture final : public Texture {
public:
    RecordingTexture(GPUPixelFormat format, size_t width, size_t height, size_t plane)
        : format_(format), width_(width), height_(height), plane(plane) {}
    size_t width() const override { return width_; }
    size_t height() const override { return height_; }
    GPUPixelFormat pixelFormat() const override { return format_; }

private:
    GPUPixelFormat format_;
    size_t width_, height_;

public:
    const size_t plane;
};

struct RecordingPipeline final : RenderPipelineState {
    RenderPipelineDescriptor descriptor;
};

class RecordingGPU;

class RecordingDrawingView final : public DrawingView {
public:
    explicit RecordingDrawingView(Size drawableSize) : size_(drawableSize) {}

    Rect bounds() const override { return {0, 0, size_.width, size_.height}; }
    void setBackgroundColor(Color) override {}
    void setAutoresizingMask(unsigned mask) override { autoresizingMask = mask; }
    void addSubview(std::shared_ptr<View>) override {}
    std::vector<std::shared_ptr<View>> subviews() const override { return {}; }

    std::shared_ptr<Drawable> currentDrawable() override;
    std::shared_ptr<RenderPassDescriptor> currentRenderPassDescriptor() override;
    Size drawableSize() const override { return size_; }
    void setDrawableSize(Size size) { size_ = size; }
    GPUPixelFormat colorPixelFormat() const override { return format_; }
    void setColorPixelFormat(GPUPixelFormat format) override { format_ = format; }
    int preferredFramesPerSecond() const override { return fps_; }
    void setPreferredFramesPerSecond(int fps) override { fps_ = fps; }
    void setDelegate(std::weak_ptr<DrawingViewDelegate> delegate) override { this->delegate = std::move(delegate); }

    bool hasDrawable = true;
    bool hasPassDescriptor = true;
    unsigned autoresizingMask = 0;
    std::weak_ptr<DrawingViewDelegate> delegate;
    std::shared_ptr<Drawable> lastDrawable;
    std::shared_ptr<RenderPassDescriptor> lastPass;
    Rect frame;

private:
    Size size_;
    GPUPixelFormat format_ = GPUPixelFormat::Invalid;
    int fps_ = 0;
};

// Device, queue, library and cache in one object; the recorded calls of
// every command buffer go to `calls`.
class RecordingGPU final : public GPUDevice,
                           public GPUDeviceProvider,
                           public std::enable_shared_from_this<RecordingGPU> {
public:
    // Failures to script.
    bool hasDevice = true;
    bool hasQueue = true;
    bool hasLibrary = true;
    std::set<std::string> libraryFunctions{"camVertex", "camFragment"};
    bool pipelineBuilds = true;  // also refused when a function is missing
    bool hasCache = true;
    bool hasCommandBuffer = true;
    bool hasEncoder = true;
    std::set<size_t> planesWithoutCacheTexture;  // no cache texture for these planes
    std::set<size_t> planesWithoutTexture;       // a cache texture that yields no texture

    // What was seen.
    std::vector<GPUCall> calls;
    std::vector<std::function<void()>> pendingCompletions;
    std::vector<RenderPipelineDescriptor> pipelineDescriptors;
    std::vector<RenderPassDescriptor> encodedPasses;  // as handed to renderCommandEncoder
    int commandBuffersMade = 0;
    std::vector<std::weak_ptr<Texture>> texturesMade;
    std::shared_ptr<RecordingDrawingView> lastView;

    // Runs and destroys every completion handler held so far.
    void completeAll();
    std::vector<GPUCall> callsOf(GPUCall::Kind kind) const;

    // GPUDevice
    std::shared_ptr<CommandQueue> newCommandQueue() override;
    std::shared_ptr<ShaderLibrary> newDefaultLibrary() override;
    std::shared_ptr<RenderPipelineState> newRenderPipelineState(const RenderPipelineDescriptor& d) override;
    std::shared_ptr<TextureCache> makeTextureCache() override;

    // GPUDeviceProvider
    std::shared_ptr<GPUDevice> defaultDevice() override;
    std::shared_ptr<DrawingView> makeDrawingView(Rect frame, std::shared_ptr<GPUDevice> device) override;
};

}  // namespace kestrel::test
