// The recording GPU of unit tests. See RecordingGPU.h. One test thread.
#include "tests/support/RecordingGPU.h"

#include <cstring>

namespace kestrel::test {

namespace {

// Carries no state, so a test can tell one drawable from another only by its pointer.
struct RecordingDrawable final : Drawable {};

// Turns each call into a GPUCall appended to the GPU's single list, so the calls of several
// encoders and command buffers stay in the order they were made. The list is borrowed by
// reference, so the GPU must outlive the encoder.
class RecordingEncoder final : public RenderCommandEncoder {
public:
    explicit RecordingEncoder(std::vector<GPUCall>& calls) : calls_(calls) {}
    void setRenderPipelineState(std::shared_ptr<RenderPipelineState>) override { add({GPUCall::SetPipeline}); }
    void setFragmentTexture(std::shared_ptr<Texture> texture, size_t index) override {
        GPUCall c{GPUCall::SetFragmentTexture};
        c.index = index;
        // The recorded call shares ownership of the texture, so a bound texture lives at least as
        // long as its entry in the GPU's calls.
        c.texture = std::move(texture);
        add(std::move(c));
    }
    void setScissorRect(ScissorRect rect) override {
        GPUCall c{GPUCall::SetScissor};
        c.scissor = rect;
        add(std::move(c));
    }
    void setViewport(Viewport viewport) override {
        GPUCall c{GPUCall::SetViewport};
        c.viewport = viewport;
        add(std::move(c));
    }
    void setFragmentBytes(const void* bytes, size_t length, size_t index) override {
        GPUCall c{GPUCall::SetFragmentBytes};
        c.index = index;
        // The bytes are copied during the call, because the caller's buffer may be a local that is
        // gone when the test looks at them.
        c.bytes.resize(length);
        std::memcpy(c.bytes.data(), bytes, length);
        add(std::move(c));
    }
    void drawPrimitives(PrimitiveType type, size_t start, size_t count) override {
        GPUCall c{GPUCall::Draw};
        c.primitive = type;
        c.vertexStart = start;
        c.vertexCount = count;
        add(std::move(c));
    }
    void endEncoding() override { add({GPUCall::EndEncoding}); }

private:
    void add(GPUCall call) { calls_.push_back(std::move(call)); }
    std::vector<GPUCall>& calls_;
};

// Committing only adds an entry to the list. The completion handlers wait in pendingCompletions
// until completeAll(), so the test chooses when the work counts as finished.
class RecordingCommandBuffer final : public CommandBuffer {
public:
    explicit RecordingCommandBuffer(RecordingGPU& gpu) : gpu_(gpu) {}
    std::shared_ptr<RenderCommandEncoder> renderCommandEncoder(const RenderPassDescriptor& pass) override {
        // Recorded ahead of the refusal below, so a pass that was given no encoder still shows in
        // encodedPasses.
        gpu_.encodedPasses.push_back(pass);
        if (!gpu_.hasEncoder) return nullptr;
        return std::make_shared<RecordingEncoder>(gpu_.calls);
    }
    void addCompletedHandler(std::function<void()> handler) override {
        gpu_.calls.push_back({GPUCall::AddCompletedHandler});
        gpu_.pendingCompletions.push_back(std::move(handler));
    }
    void presentDrawable(std::shared_ptr<Drawable>) override { gpu_.calls.push_back({GPUCall::Present}); }
    void commit() override { gpu_.calls.push_back({GPUCall::Commit}); }

private:
    RecordingGPU& gpu_;
};

class RecordingQueue final : public CommandQueue {
public:
    // The queue shares ownership of the GPU and keeps it alive. The command buffers it makes hold
    // a plain reference and rely on some such owner.
    explicit RecordingQueue(std::shared_ptr<RecordingGPU> gpu) : gpu_(std::move(gpu)) {}
    std::shared_ptr<CommandBuffer> commandBuffer() override {
        if (!gpu_->hasCommandBuffer) return nullptr;
        ++gpu_->commandBuffersMade;
        return std::make_shared<RecordingCommandBuffer>(*gpu_);
    }

private:
    std::shared_ptr<RecordingGPU> gpu_;
};

struct NamedFunction final : ShaderFunction {
    explicit NamedFunction(std::string n) : name_(std::move(n)) {}
    const std::string& name() const override { return name_; }
    std::string name_;
};

class RecordingLibrary final : public ShaderLibrary {
public:
    explicit RecordingLibrary(std::set<std::string> names) : names_(std::move(names)) {}
    std::shared_ptr<ShaderFunction> newFunctionWithName(const std::string& name) override {
        if (!names_.count(name)) return nullptr;
        return std::make_shared<NamedFunction>(name);
    }

private:
    std::set<std::string> names_;
};

class RecordingCacheTexture final : public CacheTexture {
public:
    explicit RecordingCacheTexture(std::shared_ptr<Texture> texture) : texture_(std::move(texture)) {}
    std::shared_ptr<Texture> texture() const override { return texture_; }

private:
    std::shared_ptr<Texture> texture_;
};

// Plays two different failures, chosen by plane. With plane 1 in planesWithoutCacheTexture the
// result is null; with it in planesWithoutTexture the result is a wrapper whose texture() is null.
// A plane in both sets gives null, as that set is looked at first.
class RecordingCache final : public TextureCache {
public:
    explicit RecordingCache(std::shared_ptr<RecordingGPU> gpu) : gpu_(std::move(gpu)) {}
    std::shared_ptr<CacheTexture> createTextureFromImage(const std::shared_ptr<PixelBuffer>&, GPUPixelFormat format,
                                                         size_t width, size_t height, size_t plane) override {
        if (gpu_->planesWithoutCacheTexture.count(plane)) return nullptr;
        std::shared_ptr<Texture> texture;
        if (!gpu_->planesWithoutTexture.count(plane)) {
            texture = std::make_shared<RecordingTexture>(format, width, height, plane);
            // Held weakly, so this record does not keep the texture alive and its expiry shows
            // when the last owner let go.
            gpu_->texturesMade.push_back(texture);
        }
        return std::make_shared<RecordingCacheTexture>(std::move(texture));
    }

private:
    std::shared_ptr<RecordingGPU> gpu_;
};

}  // namespace

std::shared_ptr<Drawable> RecordingDrawingView::currentDrawable() {
    // A refusal leaves lastDrawable as the previous successful call set it.
    if (!hasDrawable) return nullptr;
    lastDrawable = std::make_shared<RecordingDrawable>();
    return lastDrawable;
}

std::shared_ptr<RenderPassDescriptor> RecordingDrawingView::currentRenderPassDescriptor() {
    if (!hasPassDescriptor) return nullptr;
    lastPass = std::make_shared<RenderPassDescriptor>();
    return lastPass;
}

void RecordingGPU::completeAll() {
    // The list is moved out first, so a handler that registers another completion adds to the
    // emptied member and does not disturb this loop; the new one waits for the next completeAll().
    // Handlers run in the order they were added.
    auto handlers = std::move(pendingCompletions);
    pendingCompletions.clear();
    for (auto& h : handlers) h();
    handlers.clear();  // destroys what the handlers held
}

std::vector<GPUCall> RecordingGPU::callsOf(GPUCall::Kind kind) const {
    std::vector<GPUCall> out;
    for (const auto& c : calls)
        if (c.kind == kind) out.push_back(c);
    return out;
}

std::shared_ptr<CommandQueue> RecordingGPU::newCommandQueue() {
    return hasQueue ? std::make_shared<RecordingQueue>(shared_from_this()) : nullptr;
}

std::shared_ptr<ShaderLibrary> RecordingGPU::newDefaultLibrary() {
    // The library gets its own copy of the names, so later changes to libraryFunctions affect only
    // libraries made afterwards.
    return hasLibrary ? std::make_shared<RecordingLibrary>(libraryFunctions) : nullptr;
}

std::shared_ptr<RenderPipelineState> RecordingGPU::newRenderPipelineState(const RenderPipelineDescriptor& d) {
    // Every attempt is recorded, even a refused one. Without "camFragment" in libraryFunctions,
    // the lookup gives null, and a descriptor carrying that null adds one entry here but yields no
    // pipeline.
    pipelineDescriptors.push_back(d);
    if (!pipelineBuilds || !d.vertexFunction || !d.fragmentFunction) return nullptr;
    auto p = std::make_shared<RecordingPipeline>();
    p->descriptor = d;
    return p;
}

std::shared_ptr<TextureCache> RecordingGPU::makeTextureCache() {
    return hasCache ? std::make_shared<RecordingCache>(shared_from_this()) : nullptr;
}

// shared_from_this() needs the GPU to be owned by a shared_ptr already; one created on the stack
// would throw here.
std::shared_ptr<GPUDevice> RecordingGPU::defaultDevice() { return hasDevice ? shared_from_this() : nullptr; }

std::shared_ptr<DrawingView> RecordingGPU::makeDrawingView(Rect frame, std::shared_ptr<GPUDevice>) {
    // The drawable size starts equal to the frame's size, with no screen scale applied, until
    // setDrawableSize() changes it.
    lastView = std::make_shared<RecordingDrawingView>(frame.size());
    lastView->frame = frame;
    return lastView;
}

}  // namespace kestrel::test
