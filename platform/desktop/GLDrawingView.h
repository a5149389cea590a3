// The desktop drawing view: a GtkGLArea that asks its delegate to draw at
// up to preferredFramesPerSecond, paced by the widget's frame clock, and the
// provider of the GL device it draws with. The device and every drawing
// view share one GL context made for the display, so the pipeline can be
// built before any widget is shown.
//
// A refresh: the frame clock's tick asks the delegate whether the picture
// would change (needsRedraw) and, if so, queues a render of the area; in
// the area's render signal (context current, its framebuffer bound) the
// delegate's drawInMTKView runs, and the current drawable and render pass
// descriptor are those of that framebuffer. Outside it they are absent.
// A refresh that would change nothing is skipped: the window keeps the
// area's last picture, as GTK keeps a widget's drawing until the widget is
// drawn again. The area renders whenever GTK draws it (auto-render), so a
// drawing of GTK's own (a resize, a new scale) is drawn afresh too, never
// left with one of the area's older buffers.
//
// A GL context that cannot be made (for the display, or by the area at
// realize) is reported through Report.h; the view then draws nothing.
//
// Threads: main thread (GTK).
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/GPU.h"
#include "platform/desktop/GLDevice.h"
#include "platform/desktop/GtkView.h"

namespace kestrel {

class GLDrawingView final : public GtkViewOf<DrawingView> {
public:
    // Called after each refresh: drawn true when the delegate drew it,
    // false when it was skipped (the window shows the delegate's picture
    // all the same).
    using RefreshHandler = std::function<void(bool drawn)>;
    GLDrawingView(Rect frame, std::shared_ptr<GLDevice> device, GdkGLContext* context, RefreshHandler onRefresh = {});
    ~GLDrawingView() override;

    std::shared_ptr<Drawable> currentDrawable() override { return drawable_; }
    std::shared_ptr<RenderPassDescriptor> currentRenderPassDescriptor() override;
    Size drawableSize() const override;
    GPUPixelFormat colorPixelFormat() const override { return format_; }
    void setColorPixelFormat(GPUPixelFormat format) override { format_ = format; }
    int preferredFramesPerSecond() const override { return fps_; }
    void setPreferredFramesPerSecond(int fps) override { fps_ = fps; }
    void setDelegate(std::weak_ptr<DrawingViewDelegate> delegate) override { delegate_ = std::move(delegate); }

    // Refreshes drawn so far (render signals that called the delegate), and
    // refreshes skipped as changing nothing.
    uint64_t refreshCount() const { return refreshes_; }
    uint64_t skippedCount() const { return skipped_; }
    // Main-thread time spent in the delegate's drawInMTKView so far.
    double delegateSeconds() const { return delegateSeconds_; }

private:
    static GdkGLContext* onCreateContext(GtkGLArea* area, gpointer self);
    static gboolean onRender(GtkGLArea* area, GdkGLContext* context, gpointer self);
    static void onResize(GtkGLArea* area, int width, int height, gpointer self);
    static void onRealize(GtkWidget* area, gpointer self);
    static gboolean onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
    void render();

    std::shared_ptr<GLDevice> device_;
    GdkGLContext* context_;
    std::weak_ptr<DrawingViewDelegate> delegate_;
    GPUPixelFormat format_ = GPUPixelFormat::BGRA8Unorm;
    int fps_ = 60;
    guint tick_ = 0;
    gint64 lastQueued_ = 0;  // frame time (microseconds) of the last queued render
    std::shared_ptr<GLDrawable> drawable_;
    std::shared_ptr<GLRenderTarget> target_;
    uint64_t refreshes_ = 0, skipped_ = 0;
    double delegateSeconds_ = 0;
    RefreshHandler onRefresh_;
};

// The default device is a GL context for the default display; none when GL
// cannot be had there.
class GtkGPUDeviceProvider final : public GPUDeviceProvider {
public:
    // onRefresh goes to every drawing view made (see GLDrawingView).
    explicit GtkGPUDeviceProvider(GLDrawingView::RefreshHandler onRefresh = {}) : onRefresh_(std::move(onRefresh)) {}
    ~GtkGPUDeviceProvider() override;
    std::shared_ptr<GPUDevice> defaultDevice() override;
    std::shared_ptr<DrawingView> makeDrawingView(Rect frame, std::shared_ptr<GPUDevice> device) override;
    // The device made by defaultDevice, if any (for benchmarks).
    std::shared_ptr<GLDevice> device() const { return device_; }

private:
    GLDrawingView::RefreshHandler onRefresh_;
    GdkGLContext* context_ = nullptr;
    std::shared_ptr<GLDevice> device_;
    bool tried_ = false;
};

}  // namespace kestrel
