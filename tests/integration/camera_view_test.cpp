// The camera view in a real window on Mesa's OpenGL: a refresh that would
// draw the picture the view already shows is skipped, and the window then
// shows the very pixels that a refresh drawn afresh gives, also after GTK
// draws the view on its own; a new frame, a new eye layout and a stopped
// session are each drawn at the next refresh.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ARViewController.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/GLDrawingView.h"
#include "platform/desktop/GtkShell.h"
#include "tests/integration/WebTestSupport.h"
#include "tests/support/ScriptedSession.h"

namespace kestrel::test {
namespace {

// A camera picture of two flat halves: luma left and right, grey chroma.
std::shared_ptr<const ARFrame> twoToneFrame(uint8_t left, uint8_t right) {
    auto image = HostPixelBuffer::makeNV12(64, 48);
    for (size_t y = 0; y < 48; ++y)
        for (size_t x = 0; x < 64; ++x)
            image->mutablePlane(0)[y * image->bytesPerRowOfPlane(0) + x] = x < 32 ? left : right;
    for (size_t y = 0; y < 24; ++y)
        for (size_t x = 0; x < 64; ++x) image->mutablePlane(1)[y * image->bytesPerRowOfPlane(1) + x] = 128;
    auto frame = std::make_shared<ARFrame>();
    frame->capturedImage = image;
    frame->camera.trackingState = TrackingState::Normal;
    frame->camera.intrinsics = {50, 50, 32, 24, {64, 48}};
    return frame;
}

// What the window shows, as GTK would put it on the screen: RGBA bytes.
std::vector<uint8_t> windowPixels(GtkShellApplication& application, const std::string& path) {
    const std::string error = application.saveScreenshot(path);
    EXPECT_EQ(error, "");
    GdkTexture* texture = gdk_texture_new_from_filename(path.c_str(), nullptr);
    if (!texture) return {};
    const int w = gdk_texture_get_width(texture), h = gdk_texture_get_height(texture);
    std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
    gdk_texture_download(texture, pixels.data(), size_t(w) * 4);
    g_object_unref(texture);
    return pixels;
}

class CameraWindow {
public:
    CameraWindow() {
        site.page("index.html", "<!doctype html><style>html, body { background: transparent; }</style>");
        DesktopPlatformOptions options;
        options.page = PageSource::servedBy(site.server);
        options.documentsDirectory = documents.path();
        options.makeSession = [s = session](const std::shared_ptr<MainQueue>&) { return s; };
        options.application = application = std::make_shared<GtkShellApplication>(nullptr, ShellOptions{});
        Platform platform = makeDesktopPlatform(std::move(options));
        controller = ARViewController::make(platform);
        window = application->makeWindow({0, 0, 640, 360});
        window->setRootViewController(controller);
        window->makeKeyAndVisible();
        view = std::dynamic_pointer_cast<GLDrawingView>(controller->mtkView);
    }

    // Runs until the view has drawn a refresh after now, then until it has
    // skipped some: the picture has settled.
    bool drawnThenSettled() {
        const uint64_t drawn = view->refreshCount();
        if (!runUntil([&] { return view->refreshCount() > drawn; })) return false;
        const uint64_t skipped = view->skippedCount();
        return runUntil([&] { return view->skippedCount() >= skipped + 5; });
    }
    std::vector<uint8_t> pixels(const std::string& name) {
        return windowPixels(*application, shots.path() + "/" + name);
    }

    PageSite site;
    TempDir documents, shots;
    std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
    std::shared_ptr<GtkShellApplication> application;
    std::shared_ptr<ARViewController> controller;
    std::shared_ptr<Window> window;
    std::shared_ptr<GLDrawingView> view;
};

TEST(CameraView, DrawsOnlyWhatChangedAndKeepsThePictureItDrew) {
    CameraWindow host;
    ASSERT_TRUE(host.view) << "no GL drawing view";
    ASSERT_TRUE(host.controller->renderer) << "no camera renderer (are the shaders beside the test program?)";
    host.controller->startAR(false);
    host.session->deliver(twoToneFrame(60, 200));
    ASSERT_TRUE(host.drawnThenSettled());

    // Nothing changes: refreshes are skipped, none drawn.
    const uint64_t drawn = host.view->refreshCount();
    runFor(0.5);
    EXPECT_EQ(host.view->refreshCount(), drawn);
    const auto kept = host.pixels("kept.png");
    ASSERT_FALSE(kept.empty());

    // The same picture drawn afresh, asked of GTK directly, gives the same
    // pixels.
    GtkWidget* area = host.view->widget();
    gtk_gl_area_queue_render(GTK_GL_AREA(area));
    ASSERT_TRUE(host.drawnThenSettled());
    EXPECT_TRUE(host.pixels("afresh.png") == kept) << "a fresh draw differs from the kept picture";

    // Each change is drawn at the next refresh and shows; a drawing of the
    // area that GTK starts on its own then shows the same picture (never
    // one the area drew before).
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"a new frame", [&] { host.session->deliver(twoToneFrame(200, 60)); }},
        {"a new eye layout",
         [&] {
             host.controller->eyes = {EyeLayout{0.0f, 0.5f}, EyeLayout{0.5f, 0.5f}};
         }},
        {"the session stopped", [&] { host.controller->stopAR(); }},
    };
    std::vector<std::vector<uint8_t>> seen{kept};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        ASSERT_TRUE(host.drawnThenSettled());
        auto now = host.pixels(std::string(c.what) + ".png");
        for (const auto& before : seen) EXPECT_FALSE(now == before) << "the window did not change";
        gtk_widget_queue_draw(area);
        runFor(0.3);
        EXPECT_TRUE(host.pixels(std::string(c.what) + " again.png") == now) << "GTK's own drawing differs";
        seen.push_back(std::move(now));
    }
}

// A screenshot asked for while a redraw is pending (a new frame or a page
// paint queued since the last one, as at almost any moment of a run) is the
// picture the window shows, not a failure.
TEST(CameraView, AScreenshotWhileARedrawIsPendingIsThePictureShown) {
    CameraWindow host;
    ASSERT_TRUE(host.view && host.controller->renderer);
    host.controller->startAR(false);
    host.session->deliver(twoToneFrame(60, 200));
    ASSERT_TRUE(host.drawnThenSettled());
    const auto shown = host.pixels("shown.png");
    ASSERT_FALSE(shown.empty());

    GtkWidget* window = gtk_widget_get_ancestor(host.view->widget(), GTK_TYPE_WINDOW);
    ASSERT_TRUE(window);
    for (GtkWidget* pending : {host.view->widget(), window}) {
        gtk_widget_queue_draw(pending);
        EXPECT_TRUE(host.pixels("pending.png") == shown);
    }
}

}  // namespace
}  // namespace kestrel::test
