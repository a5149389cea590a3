// GPU drawing: the device and what it makes (command queue, shader library,
// render pipeline, camera texture cache), the per-refresh command objects
// (command buffer, render pass, encoder), and the drawing view that calls its
// delegate once per refresh. The renderer (render/CameraRenderer) is the
// one user; the desktop backend (platform/desktop/GL*) implements it on
// OpenGL, tests/support/RecordingGPU records every call.
//
// Every "new"/"make" operation may fail and then gives nullptr; a caller
// tests before use. Values of enums are those of the phone's GPU API.
//
// Threads: main thread, except command-buffer completion handlers, which
// run on a thread of the backend's choosing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/AR.h"
#include "platform/PixelBuffer.h"
#include "platform/UI.h"

namespace kestrel {

enum class GPUPixelFormat : unsigned { Invalid = 0, R8Unorm = 10, RG8Unorm = 30, BGRA8Unorm = 80 };

enum class LoadAction : unsigned { DontCare = 0, Load = 1, Clear = 2 };

enum class PrimitiveType : unsigned { Point = 0, Line = 1, LineStrip = 2, Triangle = 3, TriangleStrip = 4 };

struct ClearColor {
    double red = 0, green = 0, blue = 0, alpha = 0;
    friend bool operator==(const ClearColor&, const ClearColor&) = default;
};

// Whole pixels, origin at the top-left of the render target.
struct ScissorRect {
    size_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const ScissorRect&, const ScissorRect&) = default;
};

// Pixels (fractions allowed), origin at the top-left of the render target.
struct Viewport {
    double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 1;
    friend bool operator==(const Viewport&, const Viewport&) = default;
};

class Texture {
public:
    virtual ~Texture() = default;
    virtual size_t width() const = 0;
    virtual size_t height() const = 0;
    virtual GPUPixelFormat pixelFormat() const = 0;
};

// What a drawing view shows after presentation.
class Drawable {
public:
    virtual ~Drawable() = default;
};

struct RenderPassColorAttachment {
    std::shared_ptr<Texture> texture;  // the drawable's texture
    ClearColor clearColor{0, 0, 0, 1};
    LoadAction loadAction = LoadAction::DontCare;
};

struct RenderPassDescriptor {
    RenderPassColorAttachment colorAttachment0;
};

class ShaderFunction {
public:
    virtual ~ShaderFunction() = default;
    virtual const std::string& name() const = 0;
};

class ShaderLibrary {
public:
    virtual ~ShaderLibrary() = default;
    // nullptr when the library has no function of that name.
    virtual std::shared_ptr<ShaderFunction> newFunctionWithName(const std::string& name) = 0;
};

struct RenderPipelineDescriptor {
    std::shared_ptr<ShaderFunction> vertexFunction;
    std::shared_ptr<ShaderFunction> fragmentFunction;
    GPUPixelFormat colorAttachment0PixelFormat = GPUPixelFormat::Invalid;
};

class RenderPipelineState {
public:
    virtual ~RenderPipelineState() = default;
};

// Records the commands of one render pass. Calls after endEncoding are
// ignored.
class RenderCommandEncoder {
public:
    virtual ~RenderCommandEncoder() = default;
    virtual void setRenderPipelineState(std::shared_ptr<RenderPipelineState> state) = 0;
    virtual void setFragmentTexture(std::shared_ptr<Texture> texture, size_t index) = 0;
    virtual void setScissorRect(ScissorRect rect) = 0;
    virtual void setViewport(Viewport viewport) = 0;
    // The bytes are copied at once.
    virtual void setFragmentBytes(const void* bytes, size_t length, size_t index) = 0;
    virtual void drawPrimitives(PrimitiveType type, size_t vertexStart, size_t vertexCount) = 0;
    virtual void endEncoding() = 0;
};

class CommandBuffer {
public:
    virtual ~CommandBuffer() = default;
    virtual std::shared_ptr<RenderCommandEncoder> renderCommandEncoder(const RenderPassDescriptor& pass) = 0;
    // Runs once the GPU has finished this buffer; then the handler is
    // destroyed, with whatever it holds.
    virtual void addCompletedHandler(std::function<void()> handler) = 0;
    virtual void presentDrawable(std::shared_ptr<Drawable> drawable) = 0;
    virtual void commit() = 0;
};

class CommandQueue {
public:
    virtual ~CommandQueue() = default;
    virtual std::shared_ptr<CommandBuffer> commandBuffer() = 0;
};

// A camera plane as a GPU texture, valid while this object lives.
class CacheTexture {
public:
    virtual ~CacheTexture() = default;
    virtual std::shared_ptr<Texture> texture() const = 0;  // nullptr: none
};

class TextureCache {
public:
    virtual ~TextureCache() = default;
    // One plane of a camera image as a texture of the given format and size;
    // nullptr when it cannot be made.
    virtual std::shared_ptr<CacheTexture> createTextureFromImage(const std::shared_ptr<PixelBuffer>& image,
                                                                 GPUPixelFormat format, size_t width, size_t height,
                                                                 size_t planeIndex) = 0;
};

class GPUDevice {
public:
    virtual ~GPUDevice() = default;
    virtual std::shared_ptr<CommandQueue> newCommandQueue() = 0;
    // The application's shader library, installed beside the program.
    virtual std::shared_ptr<ShaderLibrary> newDefaultLibrary() = 0;
    // nullptr when the pipeline cannot be built; the reason is dropped.
    virtual std::shared_ptr<RenderPipelineState> newRenderPipelineState(const RenderPipelineDescriptor& d) = 0;
    virtual std::shared_ptr<TextureCache> makeTextureCache() = 0;
};

class DrawingView;

class DrawingViewDelegate {
public:
    virtual ~DrawingViewDelegate() = default;
    // About preferredFramesPerSecond times a second, on the main thread.
    virtual void drawInMTKView(DrawingView& view) = 0;
    virtual void drawableSizeWillChange(DrawingView& view, Size size) = 0;
    // Asked before each refresh of the view's clock: whether drawing now
    // would give a picture other than the one the view shows. A view may
    // skip a refresh answered false; what it shows then stays on screen.
    virtual bool needsRedraw(DrawingView&) { return true; }
};

// A view that shows a drawable and asks its delegate to draw at its own rate.
// The current drawable and render pass descriptor are those of the refresh in
// progress (nullptr outside one, or when the view has none to give).
class DrawingView : public View {
public:
    virtual std::shared_ptr<Drawable> currentDrawable() = 0;
    virtual std::shared_ptr<RenderPassDescriptor> currentRenderPassDescriptor() = 0;
    virtual Size drawableSize() const = 0;  // pixels
    virtual GPUPixelFormat colorPixelFormat() const = 0;
    virtual void setColorPixelFormat(GPUPixelFormat format) = 0;
    virtual int preferredFramesPerSecond() const = 0;
    virtual void setPreferredFramesPerSecond(int fps) = 0;
    // Held weakly.
    virtual void setDelegate(std::weak_ptr<DrawingViewDelegate> delegate) = 0;
};

// How the system reaches the GPU at start.
class GPUDeviceProvider {
public:
    virtual ~GPUDeviceProvider() = default;
    // The system's default device; nullptr when it has none.
    virtual std::shared_ptr<GPUDevice> defaultDevice() = 0;
    virtual std::shared_ptr<DrawingView> makeDrawingView(Rect frame, std::shared_ptr<GPUDevice> device) = 0;
};

}  // namespace kestrel
