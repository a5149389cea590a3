// A GL context without a window (the room's EglContext: Mesa's software EGL
// device) and a drawing view that draws into a framebuffer object of its
// own, for pixel tests of the GL backend and tools that render without a
// display.
//
// Threads: the thread that made the context.
#pragma once

#include <epoxy/gl.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/GLDevice.h"
#include "platform/room/EglContext.h"

namespace kestrel::test {

class SurfacelessContext {
public:
    // Check ok() before use; error() tells what failed. Current on the
    // calling thread once made.
    SurfacelessContext();
    bool ok() const { return context_ != nullptr; }
    const std::string& error() const { return error_; }
    bool makeCurrent() const;
    // A device over this context, reading shaders from beside the program.
    std::shared_ptr<GLDevice> makeDevice() const;

private:
    std::unique_ptr<tracking::room::EglContext> context_;
    std::string error_;
};

class OffscreenDrawingView final : public DrawingView {
public:
    OffscreenDrawingView(size_t width, size_t height);  // context current
    ~OffscreenDrawingView() override;

    Rect bounds() const override { return {0, 0, double(width_), double(height_)}; }
    void setBackgroundColor(Color) override {}
    void setAutoresizingMask(unsigned) override {}
    void addSubview(std::shared_ptr<View>) override {}
    std::vector<std::shared_ptr<View>> subviews() const override { return {}; }

    std::shared_ptr<Drawable> currentDrawable() override;
    std::shared_ptr<RenderPassDescriptor> currentRenderPassDescriptor() override;
    Size drawableSize() const override { return {double(width_), double(height_)}; }
    GPUPixelFormat colorPixelFormat() const override { return format_; }
    void setColorPixelFormat(GPUPixelFormat format) override { format_ = format; }
    int preferredFramesPerSecond() const override { return 60; }
    void setPreferredFramesPerSecond(int) override {}
    void setDelegate(std::weak_ptr<DrawingViewDelegate>) override {}

    // Fills the framebuffer with one colour (to see that a draw replaced it).
    void fill(float r, float g, float b);
    // RGBA bytes, rows from the top.
    std::vector<std::array<unsigned char, 4>> readPixels() const;
    std::array<unsigned char, 4> pixel(size_t x, size_t y) const;  // top-left origin
    int presentCount() const { return presented_; }
    // Writes the framebuffer as a PNG-less PPM image.
    bool writePPM(const std::string& path) const;

private:
    size_t width_, height_;
    GLuint framebuffer_ = 0, renderbuffer_ = 0;
    GPUPixelFormat format_ = GPUPixelFormat::BGRA8Unorm;
    int presented_ = 0;
};

}  // namespace kestrel::test
