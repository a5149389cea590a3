// GtkGLArea drawing view and the GL device provider. See GLDrawingView.h.
// Main thread. GTK's calls into the view run inside the callback boundary;
// a GL context that cannot be had is reported, and nothing is drawn.
#include "platform/desktop/GLDrawingView.h"

#include <string>

#include "platform/desktop/GLibMainQueue.h"
#include "platform/desktop/Report.h"

namespace kestrel {

GLDrawingView::GLDrawingView(Rect frame, std::shared_ptr<GLDevice> device, GdkGLContext* context,
                             RefreshHandler onRefresh)
    : GtkViewOf<DrawingView>(gtk_gl_area_new(), frame),
      device_(std::move(device)),
      context_(GDK_GL_CONTEXT(g_object_ref(context))),
      onRefresh_(std::move(onRefresh)) {
    GtkGLArea* area = GTK_GL_AREA(widget());
    gtk_gl_area_set_auto_render(area, TRUE);
    gtk_gl_area_set_has_depth_buffer(area, FALSE);
    gtk_gl_area_set_has_stencil_buffer(area, FALSE);
    g_signal_connect(area, "create-context", G_CALLBACK(onCreateContext), this);
    g_signal_connect(area, "render", G_CALLBACK(onRender), this);
    g_signal_connect(area, "resize", G_CALLBACK(onResize), this);
    g_signal_connect_after(area, "realize", G_CALLBACK(onRealize), this);
    tick_ = gtk_widget_add_tick_callback(widget(), onTick, this, nullptr);
}

GLDrawingView::~GLDrawingView() {
    gtk_widget_remove_tick_callback(widget(), tick_);
    g_signal_handlers_disconnect_by_data(widget(), this);
    g_object_unref(context_);
}

std::shared_ptr<RenderPassDescriptor> GLDrawingView::currentRenderPassDescriptor() {
    if (!target_) return nullptr;
    auto pass = std::make_shared<RenderPassDescriptor>();
    pass->colorAttachment0.texture = target_;
    return pass;
}

Size GLDrawingView::drawableSize() const {
    const int scale = gtk_widget_get_scale_factor(widget());
    return {double(gtk_widget_get_width(widget()) * scale), double(gtk_widget_get_height(widget()) * scale)};
}

// The area draws in the context the device was made with.
GdkGLContext* GLDrawingView::onCreateContext(GtkGLArea*, gpointer self) {
    return GDK_GL_CONTEXT(g_object_ref(static_cast<GLDrawingView*>(self)->context_));
}

gboolean GLDrawingView::onRender(GtkGLArea* area, GdkGLContext*, gpointer self) {
    if (gtk_gl_area_get_error(area)) return TRUE;  // reported at realize; nothing to draw with
    runAtCallbackBoundary("render", [&] { static_cast<GLDrawingView*>(self)->render(); });
    return TRUE;
}

void GLDrawingView::onRealize(GtkWidget* widget, gpointer) {
    if (const GError* error = gtk_gl_area_get_error(GTK_GL_AREA(widget)))
        report(Severity::Error, std::string("the camera view has no GL context: ") + error->message);
}

void GLDrawingView::render() {
    auto delegate = delegate_.lock();
    if (!delegate) return;
    GLint framebuffer = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    const Size size = drawableSize();
    target_ = std::make_shared<GLRenderTarget>(GLuint(framebuffer), size_t(size.width), size_t(size.height));
    drawable_ = std::make_shared<GLDrawable>();
    const gint64 start = g_get_monotonic_time();
    delegate->drawInMTKView(*this);
    delegateSeconds_ += double(g_get_monotonic_time() - start) / 1e6;
    drawable_.reset();
    target_.reset();
    ++refreshes_;
    if (onRefresh_) onRefresh_(true);
}

void GLDrawingView::onResize(GtkGLArea*, int width, int height, gpointer self) {
    runAtCallbackBoundary("resize", [&] {
        auto* view = static_cast<GLDrawingView*>(self);
        if (auto delegate = view->delegate_.lock())
            delegate->drawableSizeWillChange(*view, Size{double(width), double(height)});
    });
}

// Paces refreshes to the preferred rate on the frame clock; a tick that
// comes early (a faster display) is skipped, and so is a refresh that would
// draw the picture the area already shows.
gboolean GLDrawingView::onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer self) {
    auto* view = static_cast<GLDrawingView*>(self);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    const gint64 interval = view->fps_ > 0 ? 1000000 / view->fps_ : 0;
    if (now - view->lastQueued_ < interval - interval / 4) return G_SOURCE_CONTINUE;
    runAtCallbackBoundary("refresh", [&] {
        auto delegate = view->delegate_.lock();
        if (!delegate || delegate->needsRedraw(*view)) {
            view->lastQueued_ = now;
            gtk_gl_area_queue_render(GTK_GL_AREA(widget));
            return;
        }
        ++view->skipped_;
        if (view->onRefresh_) view->onRefresh_(false);
    });
    return G_SOURCE_CONTINUE;
}

// >>provider

GtkGPUDeviceProvider::~GtkGPUDeviceProvider() {
    device_.reset();
    if (context_) g_object_unref(context_);
}

std::shared_ptr<GPUDevice> GtkGPUDeviceProvider::defaultDevice() {
    if (tried_) return device_;
    tried_ = true;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    GError* error = nullptr;
    GdkGLContext* context = gdk_display_create_gl_context(display, &error);
    if (context && !gdk_gl_context_realize(context, &error)) g_clear_object(&context);
    if (!context) {
        report(Severity::Error, std::string("no GL context for the display; the camera is not drawn: ") +
                                    (error ? error->message : "unknown reason"));
        g_clear_error(&error);
        return nullptr;
    }
    g_clear_error(&error);
    context_ = context;
    GLContextHooks hooks;
    std::shared_ptr<GdkGLContext> held(GDK_GL_CONTEXT(g_object_ref(context)), g_object_unref);
    hooks.makeCurrent = [held] {
        gdk_gl_context_make_current(held.get());
        return true;
    };
    hooks.gles = gdk_gl_context_get_use_es(context);
    device_ = std::make_shared<GLDevice>(std::move(hooks), GLDevice::defaultShaderDirectory());
    return device_;
}

std::shared_ptr<DrawingView> GtkGPUDeviceProvider::makeDrawingView(Rect frame, std::shared_ptr<GPUDevice> device) {
    auto gl = std::dynamic_pointer_cast<GLDevice>(device);
    if (!gl || gl != device_) return nullptr;
    return std::make_shared<GLDrawingView>(frame, std::move(gl), context_, onRefresh_);
}

}  // namespace kestrel
