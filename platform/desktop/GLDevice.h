// The GPU of the desktop: OpenGL (3.3 core or ES 3.0) through libepoxy. A
// GLDevice works in one GL context that it reaches through its hooks; the
// drawing view (GLDrawingView, a GtkGLArea) and the pixel tests (a
// surfaceless EGL context) each hand it theirs.
//
// What each seam object is here:
// - command buffer: the recorded passes, run in the context at commit, then
//   a fence; its completion handlers run once the fence has signalled, found
//   without waiting by a poll at the next texture upload or commit;
// - shader library: the *.vert and *.frag files of the "shaders" folder
//   beside the program (or $KESTREL_SHADER_DIR), a function per file named
//   after it; samplers fragmentTexture<i> and the uniform block
//   FragmentBuffer0 are the fragment function's texture i and buffer 0;
// - texture cache: camera planes copied once, straight from the locked
//   pixel buffer's memory (padded rows skipped by the unpack row length),
//   into R8 and RG8 textures that are reused once the GPU has finished
//   with them, so an upload never waits on the GPU;
// - render target: a framebuffer object with a top-left origin for scissor
//   and viewport, turned to GL's bottom-left origin when run.
//
// Shader compile and link failures are reported (Report.h) with the GL log;
// GL calls are checked by GL_CHECK (GLCheck.h) in debug builds.
//
// Threads: main thread; every call with the device's context current, or
// able to be made current by the hooks.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/GPU.h"

namespace kestrel {

struct GLContextHooks {
    // Makes the device's context current; false when it cannot.
    std::function<bool()> makeCurrent;
    bool gles = false;
};

// What the device has done so far, for benchmarks.
struct GLDeviceStats {
    uint64_t uploads = 0, uploadBytes = 0;
    uint64_t textureAllocations = 0;  // textures made; reused ones are not counted
    double uploadSeconds = 0;         // main-thread time copying planes to the GPU
    uint64_t commits = 0;
    double executeSeconds = 0;  // main-thread time running the recorded passes
    uint64_t completions = 0;
};

// A framebuffer to draw into, as a texture of the seam.
class GLRenderTarget final : public Texture {
public:
    GLRenderTarget(GLuint framebuffer, size_t width, size_t height)
        : framebuffer_(framebuffer), width_(width), height_(height) {}
    GLuint framebuffer() const { return framebuffer_; }
    size_t width() const override { return width_; }
    size_t height() const override { return height_; }
    GPUPixelFormat pixelFormat() const override { return GPUPixelFormat::BGRA8Unorm; }

private:
    GLuint framebuffer_;
    size_t width_, height_;
};

// A drawable: presenting it calls onPresent (a view shows its framebuffer).
class GLDrawable final : public Drawable {
public:
    explicit GLDrawable(std::function<void()> onPresent = {}) : onPresent_(std::move(onPresent)) {}
    void present() {
        presented_ = true;
        if (onPresent_) onPresent_();
    }
    bool presented() const { return presented_; }

private:
    std::function<void()> onPresent_;
    bool presented_ = false;
};

class GLCommandBuffer;
struct GLPass;
struct GLTexturePool;

class GLDevice final : public GPUDevice, public std::enable_shared_from_this<GLDevice> {
public:
    GLDevice(GLContextHooks hooks, std::string shaderDirectory);
    ~GLDevice() override;
    GLDevice(const GLDevice&) = delete;
    GLDevice& operator=(const GLDevice&) = delete;

    // $KESTREL_SHADER_DIR, else "shaders" beside the running program, else
    // the installed ../share/kestrel/shaders.
    static std::string defaultShaderDirectory();

    std::shared_ptr<CommandQueue> newCommandQueue() override;
    std::shared_ptr<ShaderLibrary> newDefaultLibrary() override;
    std::shared_ptr<RenderPipelineState> newRenderPipelineState(const RenderPipelineDescriptor& d) override;
    std::shared_ptr<TextureCache> makeTextureCache() override;

    // Runs the handlers of every finished command buffer, in order, without
    // waiting for those not finished.
    void pollCompletions();
    // Waits for the GPU and runs every handler. For tests and shutdown only:
    // drawing never calls it.
    void finishAll();
    size_t pendingCommandBuffers() const { return pending_.size(); }

    const GLDeviceStats& stats() const { return stats_; }
    GLDeviceStats& mutableStats() { return stats_; }
    bool makeCurrent() const { return hooks_.makeCurrent && hooks_.makeCurrent(); }
    bool gles() const { return hooks_.gles; }

    // Called by a command buffer's commit.
    void execute(GLCommandBuffer& buffer);

private:
    struct Pending {
        GLsync fence;
        std::vector<std::function<void()>> handlers;
    };
    void prepareContextObjects();
    void runPass(const GLPass& pass);
    void uploadFragmentBytes(const GLPass& pass, std::vector<size_t>& offsets);

    GLContextHooks hooks_;
    std::string shaderDirectory_;
    std::deque<Pending> pending_;
    GLDeviceStats stats_;
    GLuint vertexArray_ = 0;
    GLuint uniformBuffer_ = 0;
    size_t uniformCapacity_ = 0;
    GLint uniformAlignment_ = 256;
    bool viewportArray_ = false;
    std::vector<unsigned char> uniformStaging_;
    std::vector<size_t> byteOffsets_;
};

}  // namespace kestrel
