// GtkApplication loop, application and windows. See GtkShell.h.
#include "platform/desktop/GtkShell.h"

#include <glib-unix.h>

#include <csignal>
#include <exception>
#include <utility>

#include "platform/desktop/GLibMainQueue.h"

namespace kestrel {

// >>application

GtkShellApplication::GtkShellApplication(GtkApplication* app, ShellOptions options)
    : app_(app ? GTK_APPLICATION(g_object_ref(app)) : nullptr), options_(std::move(options)) {
    if (app_) g_signal_connect(app_, "shutdown", G_CALLBACK(onShutdown), this);
}

GtkShellApplication::~GtkShellApplication() {
    if (quitPoll_) g_source_remove(quitPoll_);
    if (app_) {
        g_signal_handlers_disconnect_by_data(app_, this);
        releaseInhibit();
        g_object_unref(app_);
    }
}

// A finished GtkApplication has no session to talk to: an inhibit still held
// goes back while the application shuts down, and none is asked for after.
void GtkShellApplication::onShutdown(GApplication*, gpointer data) {
    auto* self = static_cast<GtkShellApplication*>(data);
    self->releaseInhibit();
    self->finished_ = true;
}

void GtkShellApplication::releaseInhibit() {
    if (inhibitCookie_ && !finished_) gtk_application_uninhibit(app_, inhibitCookie_);
    inhibitCookie_ = 0;
}

Rect GtkShellApplication::mainScreenBounds() const {
    if (options_.fullscreen) {
        GListModel* monitors = gdk_display_get_monitors(gdk_display_get_default());
        if (auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0))) {
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            g_object_unref(monitor);
            return {0, 0, double(area.width), double(area.height)};
        }
    }
    return {0, 0, 1280, 720};
}

std::shared_ptr<Window> GtkShellApplication::makeWindow(Rect frame) {
    auto window = std::make_shared<GtkShellWindow>(*this, app_, frame, options_.fullscreen);
    windows_.push_back(window);
    return window;
}

namespace {
// What paintable shows, as a render node of width x height; null when it
// shows nothing.
GskRenderNode* nodeOf(GdkPaintable* paintable, int width, int height) {
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    return gtk_snapshot_free_to_node(snapshot);
}
}  // namespace

// The window as its latest paint drew it, drawn by the window's own
// renderer into a texture: what is on the screen, the camera's GL area and
// the web view's content included. (The window's own cached drawing will
// not do: a widget asking for a redraw lets go of it until the next paint,
// which at a run's frame rate is much of the time.)
std::string GtkShellApplication::saveScreenshot(const std::string& path) const {
    std::shared_ptr<GtkShellWindow> shown;
    for (const auto& held : windows_)
        if ((shown = held.lock())) break;
    GtkWindow* window = shown ? shown->gtkWindow() : nullptr;
    if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window))) return "no window is shown";
    const int width = gtk_widget_get_width(GTK_WIDGET(window)), height = gtk_widget_get_height(GTK_WIDGET(window));
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    if (width <= 0 || height <= 0 || !renderer) return "the window has not been drawn yet";
    GskRenderNode* node = shown->lastPainted() ? nodeOf(shown->lastPainted(), width, height) : nullptr;
    if (!node) return "the window shows nothing yet";
    graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
    gsk_render_node_unref(node);
    std::string error;
    if (!texture) error = "the window could not be drawn";
    else if (!gdk_texture_save_to_png(texture, path.c_str())) error = "cannot write " + path;
    if (texture) g_object_unref(texture);
    return error;
}

// Disabling the idle timer keeps the session from going idle (screen
// blanking, locking) while the application runs: an idle inhibit, released
// when the timer is enabled again. Where no session manager answers, and
// once the application has shut down, the request is kept all the same.
void GtkShellApplication::setIdleTimerDisabled(bool disabled) {
    idleTimerDisabled_ = disabled;
    if (!app_ || finished_) return;
    if (disabled && !inhibitCookie_) {
        inhibitCookie_ = gtk_application_inhibit(app_, gtk_application_get_active_window(app_),
                                                 GTK_APPLICATION_INHIBIT_IDLE, "Tracking the world");
    } else if (!disabled) {
        releaseInhibit();
    }
}

void GtkShellApplication::addWillResignActiveObserver(std::function<void()> observer) {
    resignObservers_.push_back(std::move(observer));
}

void GtkShellApplication::willResignActive() {
    for (const auto& observer : resignObservers_) observer();
}

// >>quit

bool GtkShellApplication::quit() {
    if (!app_) return false;
    if (quitting_) {
        endLoop();
        return true;
    }
    quitting_ = true;
    if (options_.willQuit) runAtCallbackBoundary("quit", [&] { options_.willQuit(); });
    willResignActive();
    if (settled()) {
        endLoop();
        return true;
    }
    quitDeadline_ = g_get_monotonic_time() + std::chrono::microseconds(kQuitWait).count();
    quitPoll_ = g_timeout_add(20, &GtkShellApplication::pollQuit, this);
    return true;
}

gboolean GtkShellApplication::pollQuit(gpointer data) {
    auto* self = static_cast<GtkShellApplication*>(data);
    bool done = false;
    runAtCallbackBoundary("quit", [&] { done = self->settled() || g_get_monotonic_time() >= self->quitDeadline_; });
    if (!done) return G_SOURCE_CONTINUE;
    self->quitPoll_ = 0;
    self->endLoop();
    return G_SOURCE_REMOVE;
}

void GtkShellApplication::endLoop() {
    if (quitPoll_) g_source_remove(std::exchange(quitPoll_, 0));
    g_application_quit(G_APPLICATION(app_));
}

// >>window

GtkShellWindow::GtkShellWindow(GtkShellApplication& application, GtkApplication* app, Rect frame, bool fullscreen)
    : application_(application),
      window_(GTK_WINDOW(g_object_ref_sink(app ? gtk_application_window_new(app) : gtk_window_new()))),
      frame_(frame),
      fullscreen_(fullscreen) {
    gtk_window_set_title(window_, "Kestrel");
    gtk_window_set_default_size(window_, int(frame.width), int(frame.height));
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActiveChanged), this);
    g_signal_connect(window_, "close-request", G_CALLBACK(onCloseRequest), this);
    g_signal_connect(window_, "realize", G_CALLBACK(onRealize), this);
    g_signal_connect(window_, "unrealize", G_CALLBACK(onUnrealize), this);
    // Keys go to the views first, in the capture phase: the window's own
    // bindings (Ctrl+Shift+I opens GTK's debugger) come last, in the bubble
    // phase, so a key a view takes never reaches them.
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_name(keys, kWindowKeysController);
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    g_signal_connect(keys, "key-pressed", G_CALLBACK(onKeyPressed), this);
    gtk_widget_add_controller(GTK_WIDGET(window_), keys);
}

namespace {
// The first view of the tree, topmost first, that takes the key.
bool offerKey(const std::shared_ptr<View>& view, guint keyval, GdkModifierType modifiers) {
    if (!view) return false;
    auto subviews = view->subviews();
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
        if (offerKey(*it, keyval, modifiers)) return true;
    auto* owner = dynamic_cast<GtkWidgetOwner*>(view.get());
    return owner && owner->windowKeyPressed(keyval, modifiers);
}

void tellWindowWillClose(const std::shared_ptr<View>& view) {
    if (!view) return;
    for (const auto& subview : view->subviews()) tellWindowWillClose(subview);
    if (auto* owner = dynamic_cast<GtkWidgetOwner*>(view.get())) owner->windowWillClose();
}
}  // namespace

// The root controller and its views go with the window: a web view's message
// handler is typically the controller that owns the view, a cycle broken here
// so that the controller, and the session it runs, end before the program.
GtkShellWindow::~GtkShellWindow() {
    tellWindowWillClose(rootView_);
    rootView_.reset();
    rootViewController_.reset();
    g_signal_handlers_disconnect_by_data(window_, this);
    stopWatchingPaints();
    if (lastPainted_) g_object_unref(lastPainted_);
    gtk_window_destroy(window_);
    g_object_unref(window_);
}

// The window's picture is kept after each paint: its drawing as painted
// (the render node's own paintable, not the widget's, which a later redraw
// request empties).
void GtkShellWindow::onRealize(GtkWidget* window, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    self->stopWatchingPaints();
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window)) {
        self->paintClock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
        self->afterPaint_ = g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), self);
    }
}

void GtkShellWindow::onUnrealize(GtkWidget*, gpointer data) {
    static_cast<GtkShellWindow*>(data)->stopWatchingPaints();
}

void GtkShellWindow::stopWatchingPaints() {
    if (!paintClock_) return;
    if (g_signal_handler_is_connected(paintClock_, afterPaint_)) g_signal_handler_disconnect(paintClock_, afterPaint_);
    g_object_unref(std::exchange(paintClock_, nullptr));
    afterPaint_ = 0;
}

void GtkShellWindow::onAfterPaint(GdkFrameClock*, gpointer data) {
    auto* self = static_cast<GtkShellWindow*>(data);
    GdkPaintable* widget = gtk_widget_paintable_new(GTK_WIDGET(self->window_));
    GdkPaintable* painted = gdk_paintable_get_current_image(widget);
    g_object_unref(widget);
    // A redraw asked for during the paint leaves nothing to keep.
    GskRenderNode* node = nodeOf(painted, 1, 1);
    if (!node) {
        g_object_unref(painted);
        return;
    }
    gsk_render_node_unref(node);
    if (self->lastPainted_) g_object_unref(self->lastPainted_);
    self->lastPainted_ = painted;
}

void GtkShellWindow::setRootViewController(std::shared_ptr<ViewController> controller) {
    rootViewController_ = std::move(controller);
}

void GtkShellWindow::makeKeyAndVisible() {
    if (rootViewController_ && !rootViewController_->isViewLoaded()) {
        rootView_ = makeRootView(frame_);
        gtk_window_set_child(window_, rootView_->widget());
        rootViewController_->loadView(rootView_);
        if (const auto& shown = application_.options().windowShown) shown(window_, GTK_OVERLAY(rootView_->widget()));
    }
    if (fullscreen_) gtk_window_fullscreen(window_);
    gtk_window_present(window_);
}

gboolean GtkShellWindow::onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state,
                                      gpointer data) {
    bool taken = false;
    runAtCallbackBoundary("key",
                          [&] { taken = offerKey(static_cast<GtkShellWindow*>(data)->rootView_, keyval, state); });
    return taken;
}

void GtkShellWindow::onActiveChanged(GObject* window, GParamSpec*, gpointer data) {
    auto& application = static_cast<GtkShellWindow*>(data)->application_;
    // A quitting application has resigned active already.
    if (gtk_window_is_active(GTK_WINDOW(window)) || application.quitting()) return;
    runAtCallbackBoundary("resign active", [&] { application.willResignActive(); });
}

// The window stays (hidden) until the quit ends the loop; without a loop
// to end it closes as any window does.
gboolean GtkShellWindow::onCloseRequest(GtkWindow* window, gpointer data) {
    bool quitting = false;
    runAtCallbackBoundary("close", [&] { quitting = static_cast<GtkShellWindow*>(data)->application_.quit(); });
    if (quitting) gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
    return quitting;
}

// >>loop

namespace {

struct Launch {
    ShellOptions options;
    DelegateMaker makeDelegate;
    std::shared_ptr<GtkShellApplication> application;
    std::unique_ptr<ApplicationDelegate> delegate;
    std::exception_ptr failure;
};

// The loop has ended and the application is still registered: windows,
// controller and application go now, while what they hand back (the idle
// inhibit, the windows) can still reach the session.
void onApplicationShutdown(GApplication*, gpointer data) {
    auto* launch = static_cast<Launch*>(data);
    launch->delegate.reset();
    launch->application.reset();
}

void onActivate(GtkApplication* app, gpointer data) {
    auto* launch = static_cast<Launch*>(data);
    if (launch->delegate) return;  // launched already
    try {
        launch->application = std::make_shared<GtkShellApplication>(app, launch->options);
        launch->delegate = launch->makeDelegate(launch->application);
        launch->delegate->didFinishLaunching(*launch->application);
    } catch (...) {
        launch->failure = std::current_exception();
        g_application_quit(G_APPLICATION(app));
    }
}

// The "quit" action of the application, and SIGINT and SIGTERM: the quit
// of the launched application, or the loop's end before there is one.
void requestQuit(GApplication* app, Launch& launch) {
    if (!launch.application || !launch.application->quit()) g_application_quit(app);
}

void onQuitAction(GSimpleAction*, GVariant*, gpointer data) {
    auto* launch = static_cast<Launch*>(data);
    requestQuit(g_application_get_default(), *launch);
}

gboolean onQuitSignal(gpointer data) {
    auto* launch = static_cast<Launch*>(data);
    requestQuit(g_application_get_default(), *launch);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int runApplication(const char* programName, ShellOptions options, DelegateMaker makeDelegate) {
    Launch launch{std::move(options), std::move(makeDelegate), nullptr, nullptr, nullptr};
    GtkApplication* app = gtk_application_new("org.kestrel.Kestrel", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), &launch);
    g_signal_connect(app, "shutdown", G_CALLBACK(onApplicationShutdown), &launch);
    GSimpleAction* quitAction = g_simple_action_new("quit", nullptr);
    g_signal_connect(quitAction, "activate", G_CALLBACK(onQuitAction), &launch);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quitAction));
    g_object_unref(quitAction);
    const guint signalSources[] = {g_unix_signal_add(SIGINT, onQuitSignal, &launch),
                                   g_unix_signal_add(SIGTERM, onQuitSignal, &launch)};
    // The program's own options are parsed by main; GTK sees none.
    char* argv[] = {const_cast<char*>(programName), nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, argv);
    for (guint source : signalSources) g_source_remove(source);
    g_object_unref(app);
    if (launch.failure) std::rethrow_exception(launch.failure);
    return status;
}

void quitRunningApplication() {
    if (GApplication* app = g_application_get_default())
        g_action_group_activate_action(G_ACTION_GROUP(app), "quit", nullptr);
}

}  // namespace kestrel
