// View operations on GTK widgets, for GtkViewOf (GtkView.h). Colours are CSS
// classes backed by one style provider per display. Main thread only.
#include "platform/desktop/GtkView.h"

namespace kestrel::gtkview {
namespace {

// The style sheet in installColorStyles spells out both class names again, so a renamed class has
// to change there too.
constexpr const char* kBlackClass = "kestrel-black";
constexpr const char* kClearClass = "kestrel-clear";

void installColorStyles(GdkDisplay* display) {
    // The data key on the display marks the styles as installed, so a second call adds no second
    // provider. A null display is left alone.
    if (!display || g_object_get_data(G_OBJECT(display), "kestrel-css")) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider,
                                    ".kestrel-black { background-color: #000000; }\n"
                                    ".kestrel-clear { background-color: transparent; }\n",
                                    -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display takes over the reference from gtk_css_provider_new and drops it when it goes
    // away itself.
    g_object_set_data_full(G_OBJECT(display), "kestrel-css", provider, g_object_unref);
}

}  // namespace

// The origin is 0, 0 because these are the view's own coordinates. A width or height of 0 means
// GTK has not allocated the widget yet.
Rect bounds(GtkWidget* widget, Rect frame) {
    int width = gtk_widget_get_width(widget);
    int height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0) return {0, 0, frame.width, frame.height};
    return {0, 0, double(width), double(height)};
}

void setBackgroundColor(GtkWidget* widget, Color color) {
    installColorStyles(gtk_widget_get_display(widget));
    // Both classes go first, so that a view changed from black to clear does not keep the black
    // rule. A colour other than Black counts as clear.
    gtk_widget_remove_css_class(widget, kBlackClass);
    gtk_widget_remove_css_class(widget, kClearClass);
    gtk_widget_add_css_class(widget, color == Color::Black ? kBlackClass : kClearClass);
}

void setAutoresizingMask(GtkWidget* widget, unsigned mask, Rect frame) {
    bool flexibleWidth = mask & AutoresizingFlexibleWidth;
    bool flexibleHeight = mask & AutoresizingFlexibleHeight;
    gtk_widget_set_hexpand(widget, flexibleWidth);
    gtk_widget_set_vexpand(widget, flexibleHeight);
    gtk_widget_set_halign(widget, flexibleWidth ? GTK_ALIGN_FILL : GTK_ALIGN_START);
    gtk_widget_set_valign(widget, flexibleHeight ? GTK_ALIGN_FILL : GTK_ALIGN_START);
    // A request of -1 leaves that side to the parent. With only flexible width and a 320 x 50
    // frame, the request is -1 x 50: the widget fills the width and keeps 50 in height.
    gtk_widget_set_size_request(widget, flexibleWidth ? -1 : int(frame.width), flexibleHeight ? -1 : int(frame.height));
}

void addChild(GtkWidget* parent, GtkWidget* child) {
    if (!GTK_IS_OVERLAY(parent)) {
        g_critical("addSubview on a view that holds no subviews");
        return;
    }
    GtkOverlay* overlay = GTK_OVERLAY(parent);
    if (!gtk_overlay_get_child(overlay)) {
        gtk_overlay_set_child(overlay, child);
    } else {
        gtk_overlay_add_overlay(overlay, child);
        // Overlays are sized by the overlay's allocation, not their own request.
        gtk_overlay_set_measure_overlay(overlay, child, FALSE);
    }
}

}  // namespace kestrel::gtkview

namespace kestrel {

std::shared_ptr<GtkView> makeRootView(Rect frame) {
    auto root = std::make_shared<GtkView>(gtk_overlay_new(), frame);
    // The constructor has applied mask 0, which pins the frame's size, so the root must be made
    // flexible afterwards to follow its window.
    root->setAutoresizingMask(AutoresizingFlexibleWidth | AutoresizingFlexibleHeight);
    return root;
}

}  // namespace kestrel
