// A view of the seam over one GTK widget. GtkViewOf<Interface> implements the
// View operations (bounds, background, autoresizing, subviews) for a widget
// and can sit under any View-derived interface of the seam: GtkView is the
// plain view (the root view is a GtkOverlay), the web view and the drawing
// view derive from GtkViewOf<WebView> and GtkViewOf<DrawingView>.
//
// Subviews: the widget of a view that takes subviews is a GtkOverlay. The
// first subview becomes its main child, every later one an overlay above the
// ones before, so later subviews lie above earlier ones.
//
// Threads: main thread only (GTK).
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <utility>
#include <vector>

#include "platform/UI.h"

namespace kestrel {

// What addSubview needs from a subview: its widget.
class GtkWidgetOwner {
public:
    virtual ~GtkWidgetOwner() = default;
    virtual GtkWidget* widget() const = 0;
    // Its window is going: let go of whatever would keep the view's owners
    // alive past it (a view may hold callers that own the view).
    virtual void windowWillClose() {}
    // A key pressed in its window, before any widget sees it; true when the
    // view took it (nothing else then gets it).
    virtual bool windowKeyPressed(guint /*keyval*/, GdkModifierType /*modifiers*/) { return false; }
};

namespace gtkview {
// Frame given at creation until GTK has allocated the widget, then its size.
Rect bounds(GtkWidget* widget, Rect frame);
void setBackgroundColor(GtkWidget* widget, Color color);
// Flexible width/height fill the parent; otherwise the frame's size is kept.
void setAutoresizingMask(GtkWidget* widget, unsigned mask, Rect frame);
// Places child in parent (a GtkOverlay): main child first, overlays above.
void addChild(GtkWidget* parent, GtkWidget* child);
}  // namespace gtkview

template <class Interface>
class GtkViewOf : public Interface, public GtkWidgetOwner {
public:
    // Takes a reference to widget (sinking a floating one) for the view's life.
    GtkViewOf(GtkWidget* widget, Rect frame) : widget_(GTK_WIDGET(g_object_ref_sink(widget))), frame_(frame) {
        gtkview::setAutoresizingMask(widget_, 0, frame_);
    }
    ~GtkViewOf() override { g_object_unref(widget_); }
    GtkViewOf(const GtkViewOf&) = delete;
    GtkViewOf& operator=(const GtkViewOf&) = delete;

    GtkWidget* widget() const override { return widget_; }

    Rect bounds() const override { return gtkview::bounds(widget_, frame_); }
    void setBackgroundColor(Color color) override { gtkview::setBackgroundColor(widget_, color); }
    void setAutoresizingMask(unsigned mask) override { gtkview::setAutoresizingMask(widget_, mask, frame_); }
    void addSubview(std::shared_ptr<View> view) override {
        auto* owner = dynamic_cast<GtkWidgetOwner*>(view.get());
        if (!owner) return;  // a view of another backend has no place in a GTK tree
        gtkview::addChild(widget_, owner->widget());
        subviews_.push_back(std::move(view));
    }
    std::vector<std::shared_ptr<View>> subviews() const override { return subviews_; }

private:
    GtkWidget* widget_;
    Rect frame_;
    std::vector<std::shared_ptr<View>> subviews_;
};

using GtkView = GtkViewOf<View>;

// The root view of a window: a GtkOverlay.
std::shared_ptr<GtkView> makeRootView(Rect frame);

}  // namespace kestrel
