// Process entry of the kestrel program on Linux: reads the command line
// (Options), chooses the page (Page.h) and the frame source and hands
// (Sources.h), assembles the desktop platform (DesktopPlatform) and runs the
// application loop with AppDelegate under the run monitor (RunMonitor.h),
// which ends the run and sums it up; with --manual it attaches the room's
// keys to the window (ManualControls), with --automation the program is a
// WebDriver browser (Automation.h). The documents folder is locked for the
// run's life (DocumentsLock.h). Everything that can be wrong with the
// command line, the source, the certificate or the output files is found
// before the loop starts, so a mistake ends the program before any window
// opens.
//
// Threads: main thread; source warnings may come from the engine's threads.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/ARViewController.h"
#include "app/AppDelegate.h"
#include "platform/WorldMapArchive.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/GtkShell.h"
#include "platform/desktop/Report.h"
#include "platform/posix/PosixFileManager.h"
#include "platform/posix/ThreadSerialQueue.h"
#include "program/Automation.h"
#include "program/CountingSession.h"
#include "program/DocumentsLock.h"
#include "program/HandsQueueWatch.h"
#include "program/ManualControls.h"
#include "program/Options.h"
#include "program/Page.h"
#include "program/Paths.h"
#include "program/RunMonitor.h"
#include "program/SetupError.h"
#include "program/Sources.h"
#include "program/VirtualDisplay.h"

namespace {

using namespace kestrel;
using program::SetupError;

// How long a replay waits for one hand detection before it goes on without
// waiting: far beyond what a detection takes on a busy machine.
constexpr std::chrono::seconds kHandsPatience{10};

// Without --headless a window needs a display: say so in one line rather
// than let GTK fail. Found before anything starts.
std::optional<std::string> noDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wayland || !*wayland))
        return "no display to open a window on (DISPLAY and WAYLAND_DISPLAY are not set)";
    if (!gtk_init_check()) return std::string("cannot open the display ") + (x && *x ? x : wayland);
    return std::nullopt;
}

// The display of the run: a virtual one of its own for --headless, else the
// user's. Before GTK or any thread.
std::unique_ptr<VirtualDisplay> openDisplay(const program::Options& options) {
    if (options.headless) {
        try {
            return std::make_unique<VirtualDisplay>(1280, 720);
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string("--headless: ") + error.what());
        }
    }
    if (auto problem = noDisplay())
        throw SetupError(*problem + "; --headless runs on a virtual display of kestrel's own");
    return nullptr;
}

// Completes the --record capture when the run has ended (however the
// window was quit), and says what it holds; a capture that could not be
// written makes the run fail.
int finishRecording(tracking::CaptureRecorder& recorder, const std::string& folder, int status) {
    try {
        recorder.finish();
    } catch (const tracking::CaptureError& error) {
        report(Severity::Error, std::string("--record: ") + error.what());
        return status != 0 ? status : 1;
    }
    const auto figures = recorder.figures();
    char text[160];
    std::snprintf(text, sizeof text, "recorded %zu frames to %s (%.1f ms a frame to encode)", figures.frames,
                  folder.c_str(), figures.frames ? 1000 * figures.encodeSeconds / double(figures.frames) : 0.0);
    report(Severity::Info, text);
    return status;
}

int run(const program::Options& options, const char* programName) {
    const auto inspectorFronts = program::keepTheInspectorOnTheLoopback(options);
    program::chooseRoomRasterising(options);  // before GTK, which may start threads
    // The documents folder (its world map) is this run's alone, from before
    // anything starts until the run has ended.
    const std::string documents = program::documentsDirectory(options);
    const program::DocumentsLock documentsLock(documents);
    const auto display = openDisplay(options);

    DesktopPlatformOptions desktop;
    desktop.page = program::choosePageSource(options);
    desktop.reportLoads = options.reportLoads;
    desktop.untrustedCertificateAdvice =
        options.trustCertificate ? "the certificate given with --trust-certificate is not the one the server presents"
                                 : "to trust the server's own certificate, give it with --trust-certificate FILE";
    desktop.watchPage = options.watch;
    desktop.documentsDirectory = documents;
    std::weak_ptr<GtkShellApplication> shellApplication;
    program::RunMonitor monitor(options, program::pageAddress(desktop.page), desktop.documentsDirectory,
                                [&shellApplication](const std::string& path) {
                                    auto application = shellApplication.lock();
                                    return application ? application->saveScreenshot(path)
                                                       : std::string("no window is shown");
                                });
    monitor.observe(desktop);
    std::shared_ptr<tracking::DeviceRig> rig;
    if (options.manual) rig = std::make_shared<tracking::DeviceRig>();
    // A replay (a capture, or the room on its scripted walk) waits for each
    // frame's hand detection before the next frame goes out, so its frame
    // texts are the same every run; the room walked by hand is live.
    std::function<void(std::stop_token)> beforeDelivery;
    if (!rig) {
        auto hands = std::make_shared<program::HandsQueueWatch>(
            std::make_shared<ThreadQueueFactory>(), kHandsQueueLabel, kHandsPatience,
            [](const std::string& message) { report(Severity::Warning, message); });
        desktop.queues = hands;
        beforeDelivery = [hands](const std::stop_token& stop) { hands->waitUntilIdle(stop); };
    }
    std::shared_ptr<tracking::CaptureRecorder> recorder;
    if (options.record) recorder = std::make_shared<tracking::CaptureRecorder>();
    // The source opens (the room makes its textures, a capture is read
    // through) while GTK and the web engine start; the platform waits for
    // it, and a source that does not open still ends the run before the
    // window shows.
    auto opening =
        std::async(std::launch::async, [&options, rig, beforeDelivery = std::move(beforeDelivery), recorder]() mutable {
            return program::openSource(options, rig, std::move(beforeDelivery), recorder);
        });
    desktop.handDetector = program::handDetector(options);
    const PageSource page = desktop.page;  // its server runs as long as the loop
    ShellOptions shell;
    shell.fullscreen = options.fullscreen;
    if (rig)
        shell.windowShown = [rig](GtkWindow* window, GtkOverlay* root) {
            program::attachManualControls(window, root, rig);
        };
    // A quit waits, boundedly, for the map saves that resign-active began.
    auto files =
        std::make_shared<PosixFileManager>(desktop.documentsDirectory, std::vector<std::string>{kWorldMapFileName});
    auto mapRequests = std::make_shared<std::atomic<int>>(0);
    desktop.files = files;
    shell.quitSettled = [files, mapRequests] { return *mapRequests == 0 && files->writesInFlight() == 0; };
    if (options.automation)
        desktop.automation = program::automation(shell.quitSettled, [&monitor] { monitor.sessionStarted(); });
    shell.willQuit = [&] {
        if (shellApplication.lock()) monitor.willQuit();
    };

    return monitor.run(files, [&] {
        const int status = runApplication(programName, shell, [&](std::shared_ptr<Application> app) {
            desktop.makeSession = countingMapRequests(opening.get(), mapRequests);
            program::sayWhatIsServed(options, page);
            shellApplication = std::dynamic_pointer_cast<GtkShellApplication>(app);
            desktop.application = std::move(app);
            Platform platform = makeDesktopPlatform(std::move(desktop));
            monitor.watch(platform.mainQueue);
            return std::make_unique<AppDelegate>(std::move(platform));
        });
        return recorder ? finishRecording(*recorder, *options.record, status) : status;
    });
}

}  // namespace

int main(int argc, char** argv) {
    program::keepFreedFrameMemory();
    const program::CommandLine line = program::readCommandLine(argc, argv);
    if (line.exitNow) return *line.exitNow;
    try {
        return run(line.options, argv[0]);
    } catch (const SetupError& error) {
        report(Severity::Error, error.what());
        return program::kBadCommandLineStatus;
    } catch (const ConfigurationError& error) {
        report(Severity::Error, error.what());
        return program::kBadCommandLineStatus;
    } catch (const std::exception& error) {
        report(Severity::Error, error.what());
        return 1;
    }
}
