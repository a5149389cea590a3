// The whole screen of the host in a real window, fed by a synthetic camera:
// the controller with the desktop backends (GTK window, WebKit page served
// locally, GL drawing view) over a session that produces NV12 colour-bar
// frames, in a two-eye layout, tracking started as the page's "start" would.
// It measures the drawing and prints the figures when it ends:
//
//   camera_window [--seconds N] [--camera WxH] [--fps N]
//
// Frames per second drawn at the 60 requested (a refresh whose camera
// picture has not changed is skipped, so about the camera's rate),
// main-thread time per refresh split into camera upload and the rest of the
// draw, process CPU time per refresh, and the upload time against a plain
// memcpy of the same bytes.
// For this machine's software GPU:
//   LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 1280x720x24" build/default/bench/render/camera_window
#include <gtk/gtk.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/ARViewController.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/GLDrawingView.h"
#include "platform/desktop/GtkShell.h"

namespace kestrel {
namespace {

struct Options {
    double seconds = 10;
    size_t cameraWidth = 1920, cameraHeight = 1440;
    int cameraFps = 30;
};

// Colour bars in BT.601 video range (Y, Cb, Cr), left to right.
const unsigned char kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                   {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};

std::shared_ptr<HostPixelBuffer> colourBars(size_t width, size_t height) {
    auto image = HostPixelBuffer::makeNV12(width, height);
    for (size_t y = 0; y < height; ++y)
        for (size_t x = 0; x < width; ++x)
            image->mutablePlane(0)[y * image->bytesPerRowOfPlane(0) + x] = kBars[x * 8 / width][0];
    for (size_t y = 0; y < image->heightOfPlane(1); ++y)
        for (size_t x = 0; x < image->widthOfPlane(1); ++x) {
            uint8_t* p = image->mutablePlane(1) + y * image->bytesPerRowOfPlane(1) + 2 * x;
            p[0] = kBars[x * 16 / width][1];
            p[1] = kBars[x * 16 / width][2];
        }
    return image;
}

// A camera that shows colour bars from two buffers in turn, on the main
// loop at the camera's rate, with the phone held still.
class ColourBarSession final : public ARSession {
public:
    ColourBarSession(const Options& o)
        : images_{colourBars(o.cameraWidth, o.cameraHeight), colourBars(o.cameraWidth, o.cameraHeight)},
          intervalMs_(1000 / o.cameraFps) {}
    ~ColourBarSession() override {
        if (source_) g_source_remove(source_);
    }
    bool worldTrackingIsSupported() const override { return true; }
    bool worldTrackingSupportsFrameSemantics(uint32_t) const override { return false; }
    void setDelegate(std::weak_ptr<ARSessionDelegate> delegate) override { delegate_ = std::move(delegate); }
    void run(const ARWorldTrackingConfiguration&, uint32_t) override {
        if (!source_) source_ = g_timeout_add(intervalMs_, onFrame, this);
    }
    void pause() override {
        if (source_) g_source_remove(source_);
        source_ = 0;
    }
    std::shared_ptr<const ARFrame> currentFrame() const override { return current_; }
    void addAnchor(std::shared_ptr<const ARAnchor>) override {}
    void removeAnchor(const std::shared_ptr<const ARAnchor>&) override {}
    void getCurrentWorldMap(WorldMapCompletion completion) override { completion(nullptr, ARError{"no map"}); }

private:
    static gboolean onFrame(gpointer self) {
        static_cast<ColourBarSession*>(self)->deliver();
        return G_SOURCE_CONTINUE;
    }
    void deliver() {
        auto frame = std::make_shared<ARFrame>();
        const auto& image = images_[count_++ % 2];
        frame->timestamp = double(count_) / 30;
        frame->capturedImage = image;
        const double w = double(image->width()), h = double(image->height());
        frame->camera.trackingState = TrackingState::Normal;
        frame->camera.intrinsics = {float(w * 0.8), float(w * 0.8), float(w / 2), float(h / 2), {w, h}};
        current_ = frame;
        if (auto d = delegate_.lock()) d->sessionDidUpdateFrame(*this, frame);
    }

    std::shared_ptr<HostPixelBuffer> images_[2];
    guint intervalMs_;
    guint source_ = 0;
    uint64_t count_ = 0;
    std::weak_ptr<ARSessionDelegate> delegate_;
    std::shared_ptr<const ARFrame> current_;
};

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds for one memcpy of `bytes`, best of many.
double memcpySeconds(size_t bytes) {
    std::vector<unsigned char> from(bytes, 1), to(bytes);
    double best = 1e9;
    for (int i = 0; i < 50; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), bytes);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        from[size_t(i) % bytes] = to[bytes - 1 - size_t(i) % bytes];  // keep the copies alive
    }
    return best;
}

struct Snapshot {
    GLDeviceStats gpu;
    uint64_t refreshes = 0, skipped = 0;
    double drawSeconds = 0, cpu = 0;
    std::chrono::steady_clock::time_point at;
};

class Harness final : public ApplicationDelegate {
public:
    Harness(Platform platform, std::shared_ptr<GtkGPUDeviceProvider> gpu, Options options)
        : platform_(std::move(platform)), gpu_(std::move(gpu)), options_(options) {}

    bool didFinishLaunching(Application& application) override {
        window_ = application.makeWindow(application.mainScreenBounds());
        controller_ = ARViewController::make(platform_);
        window_->setRootViewController(controller_);
        window_->makeKeyAndVisible();
        controller_->eyes = {EyeLayout{0.0f, 0.5f}, EyeLayout{0.5f, 0.5f}};
        controller_->startAR(false);
        g_timeout_add(2000, onWarm, this);  // measure once the first frames are up
        return true;
    }

private:
    Snapshot snapshot() const {
        Snapshot s;
        if (auto d = gpu_->device()) s.gpu = d->stats();
        if (auto v = std::dynamic_pointer_cast<GLDrawingView>(controller_->mtkView)) {
            s.refreshes = v->refreshCount();
            s.skipped = v->skippedCount();
            s.drawSeconds = v->delegateSeconds();
        }
        s.cpu = processCpuSeconds();
        s.at = std::chrono::steady_clock::now();
        return s;
    }
    static gboolean onWarm(gpointer self) {
        auto* h = static_cast<Harness*>(self);
        h->start_ = h->snapshot();
        g_timeout_add(guint(h->options_.seconds * 1000), onDone, self);
        return G_SOURCE_REMOVE;
    }
    static gboolean onDone(gpointer self) {
        static_cast<Harness*>(self)->report();
        g_application_quit(g_application_get_default());
        return G_SOURCE_REMOVE;
    }
    void report() const {
        const Snapshot end = snapshot();
        const double wall = std::chrono::duration<double>(end.at - start_.at).count();
        const double n = double(end.refreshes - start_.refreshes);
        if (n == 0) {
            std::printf("no refresh drawn (renderer %s)\n", controller_->renderer ? "present" : "absent");
            return;
        }
        const double upload = (end.gpu.uploadSeconds - start_.gpu.uploadSeconds) / n;
        const double draw = (end.drawSeconds - start_.drawSeconds) / n - upload;
        const double bytes = double(end.gpu.uploadBytes - start_.gpu.uploadBytes) / n;
        const double copy = memcpySeconds(size_t(bytes));
        std::printf("camera %zux%zu NV12 at %d fps, window %.0fx%.0f, 2 eyes, 60 fps requested\n", options_.cameraWidth,
                    options_.cameraHeight, options_.cameraFps, controller_->mtkView->drawableSize().width,
                    controller_->mtkView->drawableSize().height);
        std::printf("refreshes drawn: %.0f in %.2f s = %.1f fps (%llu skipped, the picture unchanged)\n", n, wall,
                    n / wall, (unsigned long long)(end.skipped - start_.skipped));
        std::printf("main thread per refresh: upload %.3f ms, draw (encode + GL submit) %.3f ms\n", upload * 1e3,
                    draw * 1e3);
        std::printf("process CPU per refresh (all threads, software rasteriser included): %.3f ms\n",
                    (end.cpu - start_.cpu) / n * 1e3);
        std::printf("upload %.0f bytes per refresh: %.3f ms; memcpy of the same bytes %.3f ms; ratio %.2f\n", bytes,
                    upload * 1e3, copy * 1e3, upload / copy);
        std::printf("textures made in all: %llu; command buffers completed %llu of %llu\n",
                    (unsigned long long)end.gpu.textureAllocations, (unsigned long long)end.gpu.completions,
                    (unsigned long long)end.gpu.commits);
    }

    Platform platform_;
    std::shared_ptr<GtkGPUDeviceProvider> gpu_;
    Options options_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<ARViewController> controller_;
    Snapshot start_;
};

Options readOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") o.seconds = std::atof(argv[i + 1]);
        else if (a == "--camera") std::sscanf(argv[i + 1], "%zux%zu", &o.cameraWidth, &o.cameraHeight);
        else if (a == "--fps") o.cameraFps = std::atoi(argv[i + 1]);
    }
    return o;
}

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    using namespace kestrel;
    const Options options = readOptions(argc, argv);
    const char* root = std::getenv("KESTREL_WEB_ROOT");
    const PageSource page = PageSource::serve(root && *root ? root : KESTREL_SOURCE_WEB_ROOT);
    const auto documents = std::filesystem::temp_directory_path() / "kestrel-camera-window";
    return runApplication(argv[0], ShellOptions{}, [&](std::shared_ptr<Application> app) {
        DesktopPlatformOptions desktop;
        desktop.page = page;
        desktop.documentsDirectory = documents.string();
        desktop.makeSession = [options](const std::shared_ptr<MainQueue>&) {
            return std::make_shared<ColourBarSession>(options);
        };
        desktop.application = std::move(app);
        Platform platform = makeDesktopPlatform(std::move(desktop));
        auto gpu = std::dynamic_pointer_cast<GtkGPUDeviceProvider>(platform.gpu);
        return std::make_unique<Harness>(std::move(platform), std::move(gpu), options);
    });
}
