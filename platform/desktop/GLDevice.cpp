// The OpenGL GPU backend. See GLDevice.h. Main thread, context current.
// Failures with a fallback (a shader that does not compile or link) are
// reported through Report.h; GL errors are checked by GL_CHECK in debug
// builds.
#include "platform/desktop/GLDevice.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/desktop/GLCheck.h"
#include "platform/desktop/Report.h"

namespace kestrel {

namespace {

using Clock = std::chrono::steady_clock;

// Steady clock, so a change of the system time cannot make a measured span negative.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// >>shader library

enum class Stage { Vertex, Fragment };

// Holds a shader's source text, not a compiled object. Compiling waits until
// newRenderPipelineState, where the context is current and the GL or GLES version prefix is known.
class GLShaderFunction final : public ShaderFunction {
public:
    // The parameters stage and source hide the members of the same name: outside the parentheses
    // the member is meant, inside them the parameter.
    GLShaderFunction(std::string name, Stage stage, std::string source)
        : name_(std::move(name)), stage(stage), source(std::move(source)) {}
    const std::string& name() const override { return name_; }

private:
    std::string name_;

public:
    const Stage stage;
    const std::string source;
};

class GLShaderLibrary final : public ShaderLibrary {
public:
    explicit GLShaderLibrary(std::map<std::string, std::shared_ptr<GLShaderFunction>> functions)
        : functions_(std::move(functions)) {}
    // An unknown name gives null, which newRenderPipelineState in turn answers with a null
    // pipeline.
    std::shared_ptr<ShaderFunction> newFunctionWithName(const std::string& name) override {
        auto it = functions_.find(name);
        return it == functions_.end() ? nullptr : it->second;
    }

private:
    std::map<std::string, std::shared_ptr<GLShaderFunction>> functions_;
};

// Reads the .vert and .frag files of one directory into memory; the extension picks the stage and
// the stem becomes the name, so "blur.frag" is the fragment function "blur". Both stages share one
// map, so two files with the same stem collide and the one read later stays.
std::shared_ptr<GLShaderLibrary> loadLibrary(const std::string& directory) {
    namespace fs = std::filesystem;
    std::map<std::string, std::shared_ptr<GLShaderFunction>> functions;
    std::error_code ec;
    // The error_code forms end the loop instead of throwing. A missing directory leaves the map
    // empty, and the caller gets null; an error midway keeps what was read before it.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const auto ext = path.extension().string();
        if (ext != ".vert" && ext != ".frag") continue;
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A file that could not be opened is left out instead of entering the library with empty
        // source.
        if (!in) continue;
        const Stage stage = ext == ".vert" ? Stage::Vertex : Stage::Fragment;
        const std::string name = path.stem().string();
        functions[name] = std::make_shared<GLShaderFunction>(name, stage, text.str());
    }
    if (functions.empty()) return nullptr;
    return std::make_shared<GLShaderLibrary>(std::move(functions));
}

// >>pipeline

struct GLPipeline final : RenderPipelineState {
    GLuint program = 0;
    ~GLPipeline() override = default;  // the program lives as long as the context
};

// A shader's or program's info log, without its trailing newlines.
std::string infoLog(GLuint object, bool isProgram) {
    GLint length = 0;
    if (isProgram) glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    // At least one byte, so that the GL call has room for its terminator even when the reported
    // length is 0.
    std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
    GLsizei written = 0;
    if (isProgram) glGetProgramInfoLog(object, static_cast<GLsizei>(log.size()), &written, log.data());
    else glGetShaderInfoLog(object, static_cast<GLsizei>(log.size()), &written, log.data());
    // The reported length counts the terminating zero, the written count does not, so the string
    // is cut to what was written.
    log.resize(static_cast<size_t>(std::max(written, 0)));
    while (!log.empty() && (log.back() == '\n' || log.back() == '\0')) log.pop_back();
    return log.empty() ? "(no log)" : log;
}

// The shader, or 0 with the compiler's log reported.
GLuint compileShader(GLenum type, const GLShaderFunction& function, bool gles) {
    // GLSL wants #version before anything else, so the shader files must not carry their own. One
    // body has to compile under both prefixes; GLES also needs default precisions, as its fragment
    // stage has none for float.
    const std::string prefix = gles ? "#version 300 es\nprecision highp float;\nprecision highp int;\n"
                                    : "#version 330 core\n";
    const std::string source = prefix + function.source;
    const char* text = source.c_str();
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &text, nullptr);
    GL_CHECK(glCompileShader(shader));
    // A failed compile is not a GL error, so GL_CHECK stays silent about it and the status must be
    // asked for. Starting at GL_FALSE makes a failed query count as a failed compile.
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return shader;
    report(Severity::Error, "the shader " + function.name() + " did not compile: " + infoLog(shader, false));
    glDeleteShader(shader);
    return 0;
}

// The program, or 0 with what failed reported.
GLuint linkProgram(const GLShaderFunction& vertex, const GLShaderFunction& fragment, bool gles) {
    GLuint vs = compileShader(GL_VERTEX_SHADER, vertex, gles);
    // Compiled even if the vertex shader failed, so one run reports the mistakes in both.
    GLuint fs = compileShader(GL_FRAGMENT_SHADER, fragment, gles);
    GLuint program = 0;
    if (vs && fs) {
        program = glCreateProgram();
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        GL_CHECK(glLinkProgram(program));
        GLint ok = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok) {
            report(Severity::Error, "the shaders " + vertex.name() + " and " + fragment.name() +
                                        " did not link: " + infoLog(program, true));
            glDeleteProgram(program);
            program = 0;
        }
    }
    // GL keeps an attached shader until its program is deleted, so after a good link this only
    // gives up our handles. After a failed one the program is already gone and the shaders are
    // freed at once.
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return program;
}

// Fragment texture i is texture unit i; fragment buffer 0 is uniform
// binding 0.
void bindProgramSlots(GLuint program) {
    // glUniform1i writes to the program in use, so this one is made current for a moment and the
    // caller's is put back.
    GLint previous = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &previous);
    glUseProgram(program);
    for (int i = 0; i < 8; ++i) {
        const std::string name = "fragmentTexture" + std::to_string(i);
        GLint location = glGetUniformLocation(program, name.c_str());
        // The location is -1 for a name the shader does not declare or that the linker dropped as
        // unused; such slots are skipped. The values are stored in the program, so setting them
        // once after linking is enough.
        if (location >= 0) glUniform1i(location, i);
    }
    glUseProgram(static_cast<GLuint>(previous));
    // The block binding is set through the program's name and does not need it to be in use.
    // runPass binds the bytes of index 0 to this same binding point.
    GLuint block = glGetUniformBlockIndex(program, "FragmentBuffer0");
    if (block != GL_INVALID_INDEX) glUniformBlockBinding(program, block, 0);
}

// >>texture cache

struct GLFormat {
    GLenum internal, format;
    size_t bytesPerPixel;
};

// The formats a plane can be uploaded as. Anything else gives nullopt, which
// createTextureFromImage turns into null; make and uploadPlane dereference the result unchecked
// and rely on that earlier test. A new format needs its true byte size here, as row lengths are
// computed from it.
std::optional<GLFormat> glFormatOf(GPUPixelFormat format) {
    switch (format) {
    case GPUPixelFormat::R8Unorm: return GLFormat{GL_R8, GL_RED, 1};
    case GPUPixelFormat::RG8Unorm: return GLFormat{GL_RG8, GL_RG, 2};
    default: return std::nullopt;
    }
}

// Format and size are fixed at construction, which lets the pool compare them when it looks for a
// texture to reuse.
class GLTexture final : public Texture {
public:
    GLTexture(GLuint name, GPUPixelFormat format, size_t width, size_t height)
        : name(name), format_(format), width_(width), height_(height) {}
    size_t width() const override { return width_; }
    size_t height() const override { return height_; }
    GPUPixelFormat pixelFormat() const override { return format_; }
    const GLuint name;

private:
    GPUPixelFormat format_;
    size_t width_, height_;
};

}  // namespace

// Textures, handed out one draw at a time and taken back when the draw's
// cache texture is let go (after the GPU finished with it).
struct GLTexturePool {
    struct Entry {
        std::shared_ptr<GLTexture> texture;
        bool leased = false;
    };
    // Entries are appended and not removed, so an index stays valid for the pool's life, while a
    // reference can dangle once push_back moves the storage. That is why leases hold indices.
    std::vector<Entry> entries;

    // Returns the index of a free texture with exactly this format and size, or of a new one. The
    // entry comes back leased either way and stays so until a GLCacheTexture for it is destroyed.
    size_t acquire(GPUPixelFormat format, size_t width, size_t height) {
        for (size_t i = 0; i < entries.size(); ++i) {
            Entry& e = entries[i];
            if (e.leased || e.texture->pixelFormat() != format || e.texture->width() != width ||
                e.texture->height() != height)
                continue;
            e.leased = true;
            return i;
        }
        entries.push_back(make(format, width, height));
        return entries.size() - 1;
    }

private:
    static Entry make(GPUPixelFormat format, size_t width, size_t height) {
        const GLFormat f = *glFormatOf(format);
        GLint previous = 0;
        // Creation binds the texture on whichever unit is active, so the binding found there is
        // remembered and put back.
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        GLuint name = 0;
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        GL_CHECK(glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(f.internal), static_cast<GLsizei>(width),
                              static_cast<GLsizei>(height), 0, f.format, GL_UNSIGNED_BYTE, nullptr));
        // GL's default minifying filter expects mipmaps. With only level 0 given, the texture
        // would be incomplete and could not be sampled properly, so a filter without mipmaps is
        // required.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
        Entry e;
        e.texture = std::make_shared<GLTexture>(name, format, width, height);
        // Leased from the start, because acquire hands it straight to the caller.
        e.leased = true;
        return e;
    }
};

namespace {

// One lease on a pool entry, given back by the destructor. It shares ownership of the pool, so it
// may outlive the cache that made it. Whoever draws with the texture must keep this object until
// the GPU is done, for example by holding it in a completed handler.
class GLCacheTexture final : public CacheTexture {
public:
    GLCacheTexture(std::shared_ptr<GLTexturePool> pool, size_t entry) : pool_(std::move(pool)), entry_(entry) {}
    ~GLCacheTexture() override {
        // Catches an entry that was already given back, which would mean two owners of one
        // texture.
        assert(entry_ < pool_->entries.size() && pool_->entries[entry_].leased);
        pool_->entries[entry_].leased = false;
    }
    std::shared_ptr<Texture> texture() const override { return pool_->entries[entry_].texture; }

private:
    std::shared_ptr<GLTexturePool> pool_;
    size_t entry_;
};

// The unpack state an upload sets, put back afterwards.
struct SavedUnpackState {
    // The initial values are GL's own defaults, so a query that writes nothing still leads to a
    // sensible restore.
    GLint texture = 0, unpackBuffer = 0, alignment = 4, rowLength = 0;
    SavedUnpackState() {
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer);
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    }
    ~SavedUnpackState() {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture));
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer));
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    }
};

// Copies a plane straight from the locked image's memory into the entry's
// texture: one copy, the driver's. Padded rows are skipped by the row
// length; a stride that is not a whole number of pixels goes row by row.
// The entry is not in use by the GPU (it is leased again only after the
// fence of the draw that last read it), so the copy waits on nothing. False
// when the plane's memory cannot be reached.
bool uploadPlane(GLTexturePool::Entry& e, const PixelBuffer& image, size_t plane, size_t height) {
    const auto* source = static_cast<const unsigned char*>(image.baseAddressOfPlane(plane));
    // Returns before any GL state is touched, so there is nothing to put back.
    if (!source) return false;
    const GLFormat f = *glFormatOf(e.texture->pixelFormat());
    const size_t stride = image.bytesPerRowOfPlane(plane);
    const auto width = static_cast<GLsizei>(e.texture->width());
    SavedUnpackState saved;
    // With an unpack buffer bound, GL would take the source pointer for an offset into that
    // buffer.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, e.texture->name);
    // The default alignment of 4 would round row starts up: with one-byte pixels and a stride of
    // 1922, GL would step 1924 bytes and the picture would shear.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (stride % f.bytesPerPixel == 0) {
        // The row length counts pixels, not bytes. An RG8 plane 960 pixels wide with a stride of
        // 1984 gets 1984 / 2 = 992, so GL reads 1920 bytes of each row and skips 64.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / f.bytesPerPixel));
        GL_CHECK(glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, static_cast<GLsizei>(height), f.format,
                                 GL_UNSIGNED_BYTE, source));
    } else {
        // A two-byte format with a stride of 1985 has no whole row length. Each row is then its
        // own upload from source + row * stride, and row length 0 means the width itself.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        for (size_t row = 0; row < height; ++row)
            GL_CHECK(glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(row), width, 1, f.format, GL_UNSIGNED_BYTE,
                                     source + row * stride));
    }
    return true;
}

// Turns planes of CPU images into leased GL textures. Textures recur through the pool, so a stream
// of equal-sized images stops allocating once enough entries exist for the draws in flight.
class GLTextureCache final : public TextureCache {
public:
    explicit GLTextureCache(std::shared_ptr<GLDevice> device)
        : device_(std::move(device)), pool_(std::make_shared<GLTexturePool>()) {}

    std::shared_ptr<CacheTexture> createTextureFromImage(const std::shared_ptr<PixelBuffer>& image,
                                                         GPUPixelFormat format, size_t width, size_t height,
                                                         size_t plane) override {
        auto f = glFormatOf(format);
        // The plane index is tested here, before the next line asks for that plane's size.
        if (!image || !f || width == 0 || height == 0 || plane >= image->planeCount()) return nullptr;
        // A request may be smaller than the plane, in which case its first rows and columns are
        // copied; a larger one would read past the plane's memory.
        if (width > image->widthOfPlane(plane) || height > image->heightOfPlane(plane)) return nullptr;
        // Must come before pollCompletions and the pool, both of which make GL calls.
        if (!device_->makeCurrent()) return nullptr;
        const auto start = Clock::now();
        device_->pollCompletions();  // gives back the textures of finished draws
        const size_t rowBytes = width * f->bytesPerPixel;
        // acquire adds one entry or none, so the difference in size tells whether a texture was
        // allocated.
        const size_t entriesBefore = pool_->entries.size();
        const size_t entry = pool_->acquire(format, width, height);
        device_->mutableStats().textureAllocations += pool_->entries.size() - entriesBefore;
        // Made before the upload, so that a failure below drops the lease and frees the entry
        // without further code.
        auto lease = std::make_shared<GLCacheTexture>(pool_, entry);
        // The plane's address is fetched and read between lock and unlock. glTexSubImage2D has
        // taken its copy by the time it returns, so unlocking right after is fine.
        image->lockReadOnly();
        const bool ok = uploadPlane(pool_->entries[entry], *image, plane, height);
        image->unlockReadOnly();
        GLDeviceStats& stats = device_->mutableStats();
        // Counts failed attempts too, and covers polling and allocation as well as the copy. The
        // upload and byte counts below grow on success alone.
        stats.uploadSeconds += secondsSince(start);
        if (!ok) return nullptr;
        stats.uploads += 1;
        // Row padding is not counted: RG8 at 960 x 540 adds 960 * 2 * 540 = 1036800 bytes whatever
        // the stride.
        stats.uploadBytes += rowBytes * height;
        return lease;
    }

private:
    std::shared_ptr<GLDevice> device_;
    std::shared_ptr<GLTexturePool> pool_;
};

}  // namespace

// >>command buffer

struct GLCommand {
    // One recorded encoder call, kept as a flat record where kind says which fields count. index
    // serves Texture and Bytes; the rest belong to one kind each.
    enum Kind { Pipeline, Texture, Scissor, Viewport, Bytes, Draw };
    GLCommand(Kind k) : kind(k) {}  // NOLINT: implicit on purpose
    Kind kind;
    size_t index = 0;
    std::shared_ptr<RenderPipelineState> pipeline;
    // Qualified because the enumerators Texture and Viewport hide the types of the same name
    // inside this struct.
    std::shared_ptr<kestrel::Texture> texture;
    ScissorRect scissor;
    kestrel::Viewport viewport;
    // An offset into GLPass::bytes, not a pointer, since that vector may move as more bytes are
    // added.
    size_t bytesOffset = 0, bytesLength = 0;
    PrimitiveType primitive = PrimitiveType::TriangleStrip;
    size_t vertexStart = 0, vertexCount = 0;
};

// What one encoder recorded. The encoder fills it and the command buffer replays it; both share
// ownership, so either may go first. Once ended is set the encoder adds nothing more.
struct GLPass {
    std::shared_ptr<GLRenderTarget> target;
    ClearColor clearColor;
    LoadAction loadAction = LoadAction::DontCare;
    std::vector<GLCommand> commands;
    std::vector<unsigned char> bytes;
    bool ended = false;
};

// Collects passes, handlers and drawables without making GL calls; commit hands them all to
// GLDevice::execute on the calling thread. It works once: afterwards new encoders are refused and
// new handlers ignored.
class GLCommandBuffer final : public CommandBuffer {
public:
    explicit GLCommandBuffer(std::shared_ptr<GLDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<RenderCommandEncoder> renderCommandEncoder(const RenderPassDescriptor& pass) override;
    // A handler added after commit is dropped, because execute has already moved the list to the
    // fence it waits for.
    void addCompletedHandler(std::function<void()> handler) override {
        if (!committed_) handlers.push_back(std::move(handler));
    }
    void presentDrawable(std::shared_ptr<Drawable> drawable) override {
        // A drawable of another backend fails the cast and is ignored.
        if (auto d = std::dynamic_pointer_cast<GLDrawable>(drawable)) drawables.push_back(std::move(d));
    }
    void commit() override {
        if (committed_) return;
        // Set before execute, which runs handlers of earlier commits: one that commits this buffer
        // again must find it already committed.
        committed_ = true;
        device_->execute(*this);
    }

    std::vector<std::shared_ptr<GLPass>> passes;
    std::vector<std::function<void()>> handlers;
    std::vector<std::shared_ptr<GLDrawable>> drawables;

private:
    std::shared_ptr<GLDevice> device_;
    bool committed_ = false;
};

namespace {

// Records calls into its pass and leaves GL alone, so errors in the arguments show up when the
// buffer is executed. Textures and pipelines are held by the commands and stay alive at least as
// long as the pass.
class GLEncoder final : public RenderCommandEncoder {
public:
    explicit GLEncoder(std::shared_ptr<GLPass> pass) : pass_(std::move(pass)) {}
    void setRenderPipelineState(std::shared_ptr<RenderPipelineState> state) override {
        GLCommand c{GLCommand::Pipeline};
        c.pipeline = std::move(state);
        add(std::move(c));
    }
    void setFragmentTexture(std::shared_ptr<Texture> texture, size_t index) override {
        GLCommand c{GLCommand::Texture};
        c.texture = std::move(texture);
        c.index = index;
        add(std::move(c));
    }
    void setScissorRect(ScissorRect rect) override {
        GLCommand c{GLCommand::Scissor};
        c.scissor = rect;
        add(std::move(c));
    }
    void setViewport(Viewport viewport) override {
        GLCommand c{GLCommand::Viewport};
        c.viewport = viewport;
        add(std::move(c));
    }
    void setFragmentBytes(const void* bytes, size_t length, size_t index) override {
        // add tests this too, but by then the bytes would already have been appended.
        if (pass_->ended) return;
        GLCommand c{GLCommand::Bytes};
        c.index = index;
        // Blocks are packed without gaps here: 20 bytes and then 64 get offsets 0 and 20.
        // uploadFragmentBytes gives them aligned places later. The bytes are copied, so the caller
        // may reuse its memory at once.
        c.bytesOffset = pass_->bytes.size();
        c.bytesLength = length;
        const auto* b = static_cast<const unsigned char*>(bytes);
        pass_->bytes.insert(pass_->bytes.end(), b, b + length);
        add(std::move(c));
    }
    void drawPrimitives(PrimitiveType type, size_t start, size_t count) override {
        GLCommand c{GLCommand::Draw};
        c.primitive = type;
        c.vertexStart = start;
        c.vertexCount = count;
        add(std::move(c));
    }
    void endEncoding() override { pass_->ended = true; }

private:
    void add(GLCommand c) {
        if (!pass_->ended) pass_->commands.push_back(std::move(c));
    }
    std::shared_ptr<GLPass> pass_;
};

class GLCommandQueue final : public CommandQueue {
public:
    explicit GLCommandQueue(std::shared_ptr<GLDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<CommandBuffer> commandBuffer() override { return std::make_shared<GLCommandBuffer>(device_); }

private:
    std::shared_ptr<GLDevice> device_;
};

}  // namespace

// Passes run in the order their encoders were created, not the order in which they were ended.
// Only a GLRenderTarget can be drawn into; any other texture, or a committed buffer, gives null.
std::shared_ptr<RenderCommandEncoder> GLCommandBuffer::renderCommandEncoder(const RenderPassDescriptor& d) {
    auto target = std::dynamic_pointer_cast<GLRenderTarget>(d.colorAttachment0.texture);
    if (committed_ || !target) return nullptr;
    auto pass = std::make_shared<GLPass>();
    pass->target = std::move(target);
    pass->clearColor = d.colorAttachment0.clearColor;
    pass->loadAction = d.colorAttachment0.loadAction;
    passes.push_back(pass);
    return std::make_shared<GLEncoder>(std::move(pass));
}

// >>device

GLDevice::GLDevice(GLContextHooks hooks, std::string shaderDirectory)
    : hooks_(std::move(hooks)), shaderDirectory_(std::move(shaderDirectory)) {}

// GL objects can be deleted only with their context current, so without it nothing is attempted.
GLDevice::~GLDevice() {
    if (!makeCurrent()) return;
    for (auto& p : pending_) glDeleteSync(p.fence);
    if (vertexArray_) glDeleteVertexArrays(1, &vertexArray_);
    if (uniformBuffer_) glDeleteBuffers(1, &uniformBuffer_);
}

// The environment variable wins when it is set and not empty. Otherwise the directory is found
// from the program's own path through Linux's /proc, so the working directory matters only when
// that link cannot be read.
std::string GLDevice::defaultShaderDirectory() {
    if (const char* dir = std::getenv("KESTREL_SHADER_DIR"); dir && *dir) return dir;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "shaders";
    // Beside the program in a build tree; share/kestrel/shaders when installed.
    const auto beside = exe.parent_path() / "shaders";
    // For /usr/bin/app this normalizes to /usr/share/kestrel/shaders. It is chosen only when it
    // exists and the one beside the program does not; with neither, the path beside the program is
    // returned and loading it yields no library.
    const auto installed = exe.parent_path() / ".." / "share" / "kestrel" / "shaders";
    if (!std::filesystem::is_directory(beside, ec) && std::filesystem::is_directory(installed, ec))
        return installed.lexically_normal().string();
    return beside.string();
}

std::shared_ptr<CommandQueue> GLDevice::newCommandQueue() {
    // shared_from_this requires that the device is owned by a shared_ptr. The queue and its
    // command buffers hold the device strongly, so it cannot go away under them.
    return std::make_shared<GLCommandQueue>(shared_from_this());
}

std::shared_ptr<ShaderLibrary> GLDevice::newDefaultLibrary() { return loadLibrary(shaderDirectory_); }

// Compiles and links on every call, without a cache, so pipelines should be made once and kept.
// Null means a wrong or missing function, a color format other than BGRA8, no context, or a failed
// build.
std::shared_ptr<RenderPipelineState> GLDevice::newRenderPipelineState(const RenderPipelineDescriptor& d) {
    auto vertex = std::dynamic_pointer_cast<GLShaderFunction>(d.vertexFunction);
    auto fragment = std::dynamic_pointer_cast<GLShaderFunction>(d.fragmentFunction);
    if (!vertex || !fragment || vertex->stage != Stage::Vertex || fragment->stage != Stage::Fragment) return nullptr;
    if (d.colorAttachment0PixelFormat != GPUPixelFormat::BGRA8Unorm) return nullptr;
    if (!makeCurrent()) return nullptr;
    GLuint program = linkProgram(*vertex, *fragment, hooks_.gles);
    if (!program) return nullptr;
    bindProgramSlots(program);
    auto pipeline = std::make_shared<GLPipeline>();
    pipeline->program = program;
    return pipeline;
}

std::shared_ptr<TextureCache> GLDevice::makeTextureCache() {
    return std::make_shared<GLTextureCache>(shared_from_this());
}

// Runs the handlers of finished commits, oldest first, without blocking. GL reaches fences in the
// order they were issued, so the first unfinished one ends the search. The context must be
// current.
void GLDevice::pollCompletions() {
    while (!pending_.empty()) {
        GLenum status = glClientWaitSync(pending_.front().fence, 0, 0);
        if (status != GL_ALREADY_SIGNALED && status != GL_CONDITION_SATISFIED) return;
        // Taken out of the queue before its handlers run, so a handler may commit or poll without
        // meeting this entry again. At the end of the round the handlers are destroyed along with
        // what they captured, and cache textures held there go back to the pool.
        Pending done = std::move(pending_.front());
        pending_.pop_front();
        glDeleteSync(done.fence);
        for (auto& handler : done.handlers) handler();
        stats_.completions += 1;
    }
}

// Blocks until the queue of pending commits is empty. It loops because a handler may commit more
// work, which adds a new fence after glFinish. Each wait lasts at most 1000000000 ns, one second,
// before polling again.
void GLDevice::finishAll() {
    if (!makeCurrent()) return;
    glFinish();
    while (!pending_.empty()) {
        glClientWaitSync(pending_.front().fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000);
        pollCompletions();
    }
}

void GLDevice::prepareContextObjects() {
    // The vertex array doubles as the mark that everything below is done, so this runs its course
    // once per device.
    if (vertexArray_) return;
    // A core profile draws nothing without a bound vertex array, even though no vertex attributes
    // are set up for it.
    glGenVertexArrays(1, &vertexArray_);
    glGenBuffers(1, &uniformBuffer_);
    glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &uniformAlignment_);
    // At least 16, which also keeps the rounding in uploadFragmentBytes from dividing by zero.
    uniformAlignment_ = std::max(uniformAlignment_, 16);
    // glViewportIndexedf takes fractional viewports; it is core since GL 4.1 and otherwise comes
    // with the extension.
    viewportArray_ = !hooks_.gles && (epoxy_gl_version() >= 41 || epoxy_has_gl_extension("GL_ARB_viewport_array"));
}

namespace {

// The GL state a pass changes, put back afterwards.
struct SavedGLState {
    GLint framebuffer = 0, program = 0, vertexArray = 0, activeTexture = 0, uniformBuffer = 0;
    GLint uniformBinding0 = 0;
    std::array<GLint, 2> textures{};
    std::array<GLint, 4> viewport{}, scissorBox{};
    std::array<GLfloat, 4> clearColor{};
    GLboolean scissorTest = GL_FALSE, blend = GL_FALSE, depthTest = GL_FALSE, cullFace = GL_FALSE;

    void save() {
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
        glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray);
        // Must be read before the loop below, which switches units.
        glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture);
        glGetIntegerv(GL_UNIFORM_BUFFER_BINDING, &uniformBuffer);
        glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 0, &uniformBinding0);
        for (GLenum i = 0; i < 2; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &textures[i]);
        }
        glGetIntegerv(GL_VIEWPORT, viewport.data());
        glGetIntegerv(GL_SCISSOR_BOX, scissorBox.data());
        glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColor.data());
        scissorTest = glIsEnabled(GL_SCISSOR_TEST);
        blend = glIsEnabled(GL_BLEND);
        depthTest = glIsEnabled(GL_DEPTH_TEST);
        cullFace = glIsEnabled(GL_CULL_FACE);
    }
    static void enable(GLenum cap, GLboolean on) { on ? glEnable(cap) : glDisable(cap); }
    void restore() const {
        for (GLenum i = 0; i < 2; ++i) {
            glActiveTexture(GL_TEXTURE0 + i);
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(textures[i]));
        }
        glActiveTexture(static_cast<GLenum>(activeTexture));
        // Order matters: glBindBufferBase also changes the general uniform buffer binding, so that
        // one is restored after it.
        glBindBufferBase(GL_UNIFORM_BUFFER, 0, static_cast<GLuint>(uniformBinding0));
        glBindBuffer(GL_UNIFORM_BUFFER, static_cast<GLuint>(uniformBuffer));
        glBindVertexArray(static_cast<GLuint>(vertexArray));
        glUseProgram(static_cast<GLuint>(program));
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(framebuffer));
        glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
        glScissor(scissorBox[0], scissorBox[1], scissorBox[2], scissorBox[3]);
        glClearColor(clearColor[0], clearColor[1], clearColor[2], clearColor[3]);
        enable(GL_SCISSOR_TEST, scissorTest);
        enable(GL_BLEND, blend);
        enable(GL_DEPTH_TEST, depthTest);
        enable(GL_CULL_FACE, cullFace);
    }
};

// Converting a double outside int's range is undefined in C++, so values are clamped first: 3e10
// becomes 1000000000 and 12.9 becomes 12. NaN passes through std::clamp unchanged, hence the
// separate test.
GLint clampInt(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<GLint>(std::clamp(v, -1e9, 1e9));
}

GLenum glPrimitive(PrimitiveType type) {
    switch (type) {
    case PrimitiveType::Point: return GL_POINTS;
    case PrimitiveType::Line: return GL_LINES;
    case PrimitiveType::LineStrip: return GL_LINE_STRIP;
    case PrimitiveType::Triangle: return GL_TRIANGLES;
    case PrimitiveType::TriangleStrip: return GL_TRIANGLE_STRIP;
    }
    // Reached only by a value outside the enumerators.
    return GL_TRIANGLE_STRIP;
}

}  // namespace

// Replays a committed buffer into GL: run the passes between saving and restoring the caller's
// state, fence them, flush, then present.
void GLDevice::execute(GLCommandBuffer& buffer) {
    if (!makeCurrent()) return;
    const auto start = Clock::now();
    // Handlers of earlier commits run here, ahead of save, so GL state they change is not
    // overwritten by a later restore.
    pollCompletions();
    prepareContextObjects();
    SavedGLState saved;
    saved.save();
    for (const auto& pass : buffer.passes) runPass(*pass);
    GL_CHECK(saved.restore());
    // The fence follows every command of the passes, so once it signals the handlers can count on
    // the GPU being done with the buffer's textures.
    pending_.push_back({glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0), std::move(buffer.handlers)});
    // pollCompletions waits with no flush flag, so the fence must be sent to the GPU here; left in
    // the command queue, it might never be seen to signal.
    glFlush();
    for (auto& drawable : buffer.drawables) drawable->present();
    stats_.commits += 1;
    stats_.executeSeconds += secondsSince(start);
}

// Fragment bytes of a pass go into one uniform buffer, each block at an
// aligned offset; the buffer grows and is then reused.
void GLDevice::uploadFragmentBytes(const GLPass& pass, std::vector<size_t>& offsets) {
    const size_t align = static_cast<size_t>(uniformAlignment_);
    uniformStaging_.clear();
    offsets.clear();
    for (const auto& c : pass.commands) {
        if (c.kind != GLCommand::Bytes) continue;
        // Rounds up to the next multiple. With an alignment of 256, blocks of 20 and 64 bytes land
        // at 0 and (20 + 255) / 256 * 256 = 256, and the staging size ends at 320.
        const size_t offset = (uniformStaging_.size() + align - 1) / align * align;
        // Short blocks are padded with zeros to 16 bytes, the least that runPass binds, so the
        // bound range stays inside the uploaded data.
        uniformStaging_.resize(offset + std::max<size_t>(c.bytesLength, 16), 0);
        std::memcpy(uniformStaging_.data() + offset, pass.bytes.data() + c.bytesOffset, c.bytesLength);
        offsets.push_back(offset);
    }
    glBindBuffer(GL_UNIFORM_BUFFER, uniformBuffer_);
    if (uniformStaging_.size() > uniformCapacity_) {
        // At least doubling keeps reallocations rare: a capacity of 320 that must hold 400 becomes
        // 640. The old contents are lost, which is harmless as the whole staging data is written
        // next.
        uniformCapacity_ = std::max(uniformStaging_.size(), uniformCapacity_ * 2);
        glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(uniformCapacity_), nullptr, GL_DYNAMIC_DRAW);
    }
    // GL orders this write after the draws already issued, so an earlier pass still reads its own
    // bytes though both share the buffer.
    if (!uniformStaging_.empty())
        GL_CHECK(glBufferSubData(GL_UNIFORM_BUFFER, 0, static_cast<GLsizeiptr>(uniformStaging_.size()),
                                 uniformStaging_.data()));
}

// Starts from fixed state rather than the caller's, then replays the commands in recorded order.
void GLDevice::runPass(const GLPass& pass) {
    const auto H = static_cast<double>(pass.target->height());
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, pass.target->framebuffer());
    glViewport(0, 0, static_cast<GLsizei>(pass.target->width()), static_cast<GLsizei>(pass.target->height()));
    // glClear obeys the scissor box, so the test stays off until the whole target has been cleared
    // and is turned on afterwards for the draws.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    if (pass.loadAction == LoadAction::Clear) {
        const ClearColor& c = pass.clearColor;
        glClearColor(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                     static_cast<float>(c.alpha));
        glClear(GL_COLOR_BUFFER_BIT);
    }
    uploadFragmentBytes(pass, byteOffsets_);
    glEnable(GL_SCISSOR_TEST);
    glBindVertexArray(vertexArray_);
    size_t nextBytes = 0;
    bool havePipeline = false;
    for (const auto& c : pass.commands) {
        switch (c.kind) {
        case GLCommand::Pipeline:
            // A missing or foreign pipeline is ignored, and the one set before it stays in use.
            if (auto p = std::dynamic_pointer_cast<GLPipeline>(c.pipeline)) {
                glUseProgram(p->program);
                havePipeline = true;
            }
            break;
        case GLCommand::Texture: {
            auto t = std::dynamic_pointer_cast<GLTexture>(c.texture);
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(c.index));
            // A missing or foreign texture unbinds the unit, so the draw does not sample a
            // leftover from before.
            glBindTexture(GL_TEXTURE_2D, t ? t->name : 0);
            break;
        }
        case GLCommand::Scissor: {
            // Recorded rectangles count y from the top, GL from the bottom. With H = 1080, y = 100
            // and height 200 the GL box starts at 1080 - 300 = 780. In double, a rectangle
            // reaching below the target gives a negative y instead of wrapping.
            const double y = H - static_cast<double>(c.scissor.y + c.scissor.height);
            glScissor(clampInt(static_cast<double>(c.scissor.x)), clampInt(y),
                      clampInt(static_cast<double>(c.scissor.width)), clampInt(static_cast<double>(c.scissor.height)));
            break;
        }
        case GLCommand::Viewport: {
            const Viewport& v = c.viewport;
            const double y = H - (v.originY + v.height);
            const bool finite = std::isfinite(v.originX) && std::isfinite(y) && std::isfinite(v.width) &&
                                std::isfinite(v.height);
            // The indexed call keeps fractions, so an origin of 10.5 stays 10.5; the integer call
            // gets 11. Values that are not finite take the second path, where clampInt makes them
            // 0.
            if (viewportArray_ && finite)
                glViewportIndexedf(0, static_cast<float>(v.originX), static_cast<float>(y), static_cast<float>(v.width),
                                   static_cast<float>(v.height));
            else
                glViewport(clampInt(std::round(v.originX)), clampInt(std::round(y)), clampInt(v.width),
                           clampInt(v.height));
            break;
        }
        case GLCommand::Bytes:
            assert(nextBytes < byteOffsets_.size());
            // Only index 0 has a binding point, the one bindProgramSlots gave to FragmentBuffer0.
            if (c.index == 0)
                glBindBufferRange(GL_UNIFORM_BUFFER, 0, uniformBuffer_, static_cast<GLintptr>(byteOffsets_[nextBytes]),
                                  static_cast<GLsizeiptr>(std::max<size_t>(c.bytesLength, 16)));
            // Counted for other indices too, since uploadFragmentBytes stored an offset for each
            // Bytes command.
            ++nextBytes;
            break;
        case GLCommand::Draw:
            // Draws recorded before the first usable pipeline are skipped; otherwise they would
            // run with whatever program the caller had in use.
            if (havePipeline)
                GL_CHECK(glDrawArrays(glPrimitive(c.primitive), static_cast<GLint>(c.vertexStart),
                                      static_cast<GLsizei>(c.vertexCount)));
            break;
        }
    }
}

}  // namespace kestrel
