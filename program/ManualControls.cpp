// Keys, drag and help label of --manual. See ManualControls.h.
#include "program/ManualControls.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/room/RoomSource.h"

namespace kestrel::program {

// The columns are aligned with blanks, so the text needs a fixed-width font. Lines are parted by
// newlines with none at the end; the help footer splits the text there.
const char* const kManualKeys = "Alt+W / Alt+S         forward / back\n"
                                "Alt+A / Alt+D         left / right\n"
                                "Alt+R / Alt+F         up / down\n"
                                "Alt+arrow keys        turn (or drag with Alt held)\n"
                                "Alt+Page Up / Down    raise / lower the hand\n"
                                "Alt+Q / Alt+E         open / close the hand\n"
                                "Alt+H                 show / hide the hand\n"
                                "Alt+/ or Alt+F1       show / hide these keys";

namespace {

constexpr double kWalk = 1.0;                    // metres a second
// A full turn takes 6 seconds.
constexpr double kTurn = 60.0 * M_PI / 180;      // radians a second
constexpr double kRaise = 0.2;                   // hand, metres a second
constexpr double kFlex = 1.5;                    // hand, open to fist in 2/3 s
// A drag of 360 pixels turns the device by 90 degrees.
constexpr double kDragTurn = 0.25 * M_PI / 180;  // radians a pixel
constexpr double kLongestStep = 0.1;             // seconds; after a stall, no leap

// Keys that act while held (lower-case key values).
bool isHeldKey(guint key) {
    // A key read by step() must be listed here too, or pressing it starts no ticking. The toggle
    // keys are left out because they act once a press.
    switch (key) {
    case GDK_KEY_w:
    case GDK_KEY_s:
    case GDK_KEY_a:
    case GDK_KEY_d:
    case GDK_KEY_r:
    case GDK_KEY_f:
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_Up:
    case GDK_KEY_Down:
    case GDK_KEY_Page_Up:
    case GDK_KEY_Page_Down:
    case GDK_KEY_q:
    case GDK_KEY_e: return true;
    default: return false;
    }
}

// With Shift down, many keyboard layouts report the left Alt key as Meta_L.
bool isAlt(guint key) { return key == GDK_KEY_Alt_L || key == GDK_KEY_Alt_R || key == GDK_KEY_Meta_L; }

struct Controls {
    GtkWindow* window = nullptr;
    GtkWidget* help = nullptr;
    std::shared_ptr<tracking::DeviceRig> rig;
    // Lower-case key values now down. Toggle keys are kept here as well, so that their repeats can
    // be told from a new press.
    std::set<guint> held;
    guint tick = 0;            // tick callback while keys are held
    gint64 lastFrameTime = 0;  // microseconds, of the last tick
    bool dragging = false;
    // Drag offset already turned for, in pixels from where the drag began.
    double dragX = 0, dragY = 0;

    // Zeroing lastFrameTime keeps the pause until the next key press from counting as walking
    // time. Does nothing harmful when no callback is installed.
    void stopTicking() {
        if (tick) gtk_widget_remove_tick_callback(GTK_WIDGET(window), tick);
        tick = 0;
        lastFrameTime = 0;
    }
    void releaseAll() {
        held.clear();
        stopTicking();
    }
    // Gives 1, -1 or 0; two opposite keys held together cancel out.
    double axis(guint plus, guint minus) const { return double(held.count(plus)) - double(held.count(minus)); }

    // Moves the rig for dt seconds of the held keys.
    void step(double dt) {
        // Each axis is scaled on its own: with W and D held and dt 0.02, both forward and right
        // get 0.02 m.
        rig->move(kWalk * dt * axis(GDK_KEY_w, GDK_KEY_s), kWalk * dt * axis(GDK_KEY_d, GDK_KEY_a),
                  kWalk * dt * axis(GDK_KEY_r, GDK_KEY_f));
        // Left is positive yaw and up positive pitch, the same signs onDragUpdate uses.
        const double yaw = axis(GDK_KEY_Left, GDK_KEY_Right), pitch = axis(GDK_KEY_Up, GDK_KEY_Down);
        if (yaw != 0 || pitch != 0) rig->turn(kTurn * dt * yaw, kTurn * dt * pitch);
        if (const double raise = axis(GDK_KEY_Page_Up, GDK_KEY_Page_Down); raise != 0)
            rig->raiseHand(kRaise * dt * raise);
        // Positive flex closes the hand, so E is the plus key and Q the minus key.
        if (const double flex = axis(GDK_KEY_e, GDK_KEY_q); flex != 0) rig->flexHand(kFlex * dt * flex);
    }
};

gboolean onTick(GtkWidget*, GdkFrameClock* clock, gpointer data) {
    auto* c = static_cast<Controls*>(data);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    // The first tick has no earlier time to measure from and only stores its own. After that 16667
    // microseconds become a step of about 0.017 s, while a stall of 2 s counts as 0.1 s.
    if (c->lastFrameTime) c->step(std::min(kLongestStep, double(now - c->lastFrameTime) / 1e6));
    c->lastFrameTime = now;
    return G_SOURCE_CONTINUE;
}

// TRUE consumes the key so that the page never sees it; FALSE lets it travel on to the web view.
gboolean onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state, gpointer data) {
    auto* c = static_cast<Controls*>(data);
    if (!(state & GDK_ALT_MASK)) return FALSE;  // the page's
    // Shift or Caps Lock would otherwise make W and w two different keys, and a release could miss
    // the one that was stored.
    const guint key = gdk_keyval_to_lower(keyval);
    if (isHeldKey(key)) {
        // A repeated press is already in the set and changes nothing. A second key finds the tick
        // running; another callback is not added.
        if (c->held.insert(key).second && !c->tick)
            c->tick = gtk_widget_add_tick_callback(GTK_WIDGET(c->window), onTick, c, nullptr);
        return TRUE;
    }
    // The question mark is the slash key with Shift on many layouts.
    if (key == GDK_KEY_h || key == GDK_KEY_slash || key == GDK_KEY_question || key == GDK_KEY_F1) {
        if (c->held.insert(key).second) {  // once a press, not on the keyboard's repeat
            if (key == GDK_KEY_h) c->rig->toggleHand();
            else gtk_widget_set_visible(c->help, !gtk_widget_get_visible(c->help));
        }
        return TRUE;
    }
    return FALSE;
}

// Letting go of Alt ends all movement at once, whatever other keys are still down. Plain keys
// typed into the page come through here too; erasing one that was never held has no effect.
void onKeyReleased(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer data) {
    auto* c = static_cast<Controls*>(data);
    if (isAlt(keyval)) return c->releaseAll();
    c->held.erase(gdk_keyval_to_lower(keyval));
    // A toggle key may still be held, but it needs no ticks, so only moving keys keep the callback
    // alive.
    if (std::none_of(c->held.begin(), c->held.end(), isHeldKey)) c->stopTicking();
}

// Alt let go while a key is still down (its release may then go elsewhere).
gboolean onModifiers(GtkEventControllerKey*, GdkModifierType state, gpointer data) {
    if (!(state & GDK_ALT_MASK)) static_cast<Controls*>(data)->releaseAll();
    return FALSE;
}

// Once focus is gone the key releases go to another window, and a held key would walk on without
// end.
void onFocusLeft(GtkEventControllerFocus*, gpointer data) { static_cast<Controls*>(data)->releaseAll(); }

// A drag with Alt held turns the device; any other drag is the page's.
void onDragBegin(GtkGestureDrag* gesture, double, double, gpointer data) {
    auto* c = static_cast<Controls*>(data);
    const GdkModifierType state = gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(gesture));
    // Decided once, at the start: letting Alt go in mid-drag does not stop the turning.
    c->dragging = (state & GDK_ALT_MASK) != 0;
    c->dragX = c->dragY = 0;
    // Claiming takes the pointer sequence from the page's own gestures; denying leaves it to them.
    gtk_gesture_set_state(GTK_GESTURE(gesture), c->dragging ? GTK_EVENT_SEQUENCE_CLAIMED : GTK_EVENT_SEQUENCE_DENIED);
}

// The view follows the mouse: right turns right, up looks up.
void onDragUpdate(GtkGestureDrag*, double x, double y, gpointer data) {
    auto* c = static_cast<Controls*>(data);
    if (!c->dragging) return;
    // GTK reports the offset from the start of the drag, so the last one is subtracted. From x 10
    // to x 30 gives -20 * 0.25, a yaw of -5 degrees, which is to the right.
    c->rig->turn(-(x - c->dragX) * kDragTurn, -(y - c->dragY) * kDragTurn);
    c->dragX = x;
    c->dragY = y;
}

void onDragEnd(GtkGestureDrag*, double, double, gpointer data) { static_cast<Controls*>(data)->dragging = false; }

GtkWidget* makeHelpLabel() {
    GtkWidget* label = gtk_label_new(nullptr);
    // The escaping keeps the key list from being read as markup; the tt tag keeps its columns
    // aligned.
    gchar* markup = g_markup_printf_escaped("<tt>%s</tt>", kManualKeys);
    gtk_label_set_markup(GTK_LABEL(label), markup);
    g_free(markup);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_widget_set_valign(label, GTK_ALIGN_START);
    gtk_widget_set_margin_start(label, 12);
    gtk_widget_set_margin_top(label, 12);
    // Seen, never touched: clicks go through to the page below it.
    gtk_widget_set_can_target(label, FALSE);
    gtk_widget_set_can_focus(label, FALSE);
    gtk_widget_add_css_class(label, "kestrel-manual-keys");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    ".kestrel-manual-keys { background-color: rgba(0, 0, 0, 0.55); color: white;"
                                    " padding: 8px 10px; border-radius: 6px; font-size: 90%; }",
                                    -1);
    // The rules apply to the whole display, hence a class name used by this label alone. The
    // display keeps its own reference, so the local one is dropped below.
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(label), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return label;
}

}  // namespace

void attachManualControls(GtkWindow* window, GtkOverlay* root, std::shared_ptr<tracking::DeviceRig> rig) {
    // Handed as a bare pointer to each signal handler below, so it has to stay at this address
    // until the window is gone.
    auto* c = new Controls;
    c->window = window;
    c->rig = std::move(rig);
    c->help = makeHelpLabel();
    gtk_overlay_add_overlay(root, c->help);
    // Unmeasured, the label does not enlarge the window's smallest size.
    gtk_overlay_set_measure_overlay(root, c->help, FALSE);
    // The window owns the controls: freed when it goes, after its controllers.
    g_object_set_data_full(
        G_OBJECT(window), "kestrel-manual-controls", c, +[](gpointer data) { delete static_cast<Controls*>(data); });

    GtkEventController* keys = gtk_event_controller_key_new();
    // In the default bubble phase the focused web view would get the key first and could consume
    // it.
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), c);
    g_signal_connect(keys, "key-released", G_CALLBACK(onKeyReleased), c);
    g_signal_connect(keys, "modifiers", G_CALLBACK(onModifiers), c);
    // The widget takes ownership of the controller, so there is no unref here; the same holds for
    // the two below.
    gtk_widget_add_controller(GTK_WIDGET(window), keys);

    GtkEventController* focus = gtk_event_controller_focus_new();
    g_signal_connect(focus, "leave", G_CALLBACK(onFocusLeft), c);
    gtk_widget_add_controller(GTK_WIDGET(window), focus);

    GtkGesture* drag = gtk_gesture_drag_new();
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drag), GTK_PHASE_CAPTURE);
    g_signal_connect(drag, "drag-begin", G_CALLBACK(onDragBegin), c);
    g_signal_connect(drag, "drag-update", G_CALLBACK(onDragUpdate), c);
    g_signal_connect(drag, "drag-end", G_CALLBACK(onDragEnd), c);
    gtk_widget_add_controller(GTK_WIDGET(window), GTK_EVENT_CONTROLLER(drag));
}

}  // namespace kestrel::program
