// Surfaceless GL context and offscreen drawing view. See OffscreenGL.h.
#include "tests/render/OffscreenGL.h"

#include <cstdio>

namespace kestrel::test {

// Makes a window-free GL context current and gives tests a framebuffer object to draw into and
// read back. A failed context is kept as an error text instead of an exception, and the device
// re-enters the context through a hook. The view hands its framebuffer to a renderer as a render
// pass, counts presents through the drawable's callback, and reads the pixels back for comparison
// or an image file. Its GL calls need the context current, from construction to destruction.
SurfacelessContext::SurfacelessContext() {
    try {
        context_ = std::make_unique<tracking::room::EglContext>();
        context_->makeCurrent();
    } catch (const std::exception& e) {
        // makeCurrent() can throw after construction succeeded; dropping the context keeps ok()
        // false in that case too.
        context_.reset();
        error_ = e.what();
    }
}

bool SurfacelessContext::makeCurrent() const {
    if (!context_) return false;
    try {
        context_->makeCurrent();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::shared_ptr<GLDevice> SurfacelessContext::makeDevice() const {
    GLContextHooks hooks;
    // The hook holds a bare this, so this object must stay alive and in place while the device may
    // call it.
    hooks.makeCurrent = [this] { return makeCurrent(); };
    return std::make_shared<GLDevice>(std::move(hooks), GLDevice::defaultShaderDirectory());
}

OffscreenDrawingView::OffscreenDrawingView(size_t width, size_t height) : width_(width), height_(height) {
    glGenRenderbuffers(1, &renderbuffer_);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffer_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, GLsizei(width), GLsizei(height));
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

OffscreenDrawingView::~OffscreenDrawingView() {
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteRenderbuffers(1, &renderbuffer_);
}

std::shared_ptr<Drawable> OffscreenDrawingView::currentDrawable() {
    // The callback captures this, so the view must outlive any drawable still to be presented.
    return std::make_shared<GLDrawable>([this] { ++presented_; });
}

std::shared_ptr<RenderPassDescriptor> OffscreenDrawingView::currentRenderPassDescriptor() {
    auto pass = std::make_shared<RenderPassDescriptor>();
    pass->colorAttachment0.texture = std::make_shared<GLRenderTarget>(framebuffer_, width_, height_);
    return pass;
}

void OffscreenDrawingView::fill(float r, float g, float b) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glClearColor(r, g, b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

std::vector<std::array<unsigned char, 4>> OffscreenDrawingView::readPixels() const {
    std::vector<std::array<unsigned char, 4>> bottomUp(width_ * height_), topDown(width_ * height_);
    glFinish();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, GLsizei(width_), GLsizei(height_), GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // GL returns the bottom row first, so rows are flipped: at height 100, row 0 comes from row
    // 99.
    for (size_t y = 0; y < height_; ++y)
        for (size_t x = 0; x < width_; ++x) topDown[y * width_ + x] = bottomUp[(height_ - 1 - y) * width_ + x];
    return topDown;
}

std::array<unsigned char, 4> OffscreenDrawingView::pixel(size_t x, size_t y) const {
    // Each call reads back the whole framebuffer, and the coordinates are not range-checked.
    return readPixels()[y * width_ + x];
}

bool OffscreenDrawingView::writePPM(const std::string& path) const {
    auto pixels = readPixels();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%zu %zu\n255\n", width_, height_);
    // PPM has no alpha, so three of each pixel's four bytes are written.
    for (const auto& p : pixels) std::fwrite(p.data(), 1, 3, f);
    return std::fclose(f) == 0;
}

}  // namespace kestrel::test
