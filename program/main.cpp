// Process entry of the kestrel program on Linux: reads the command line
// (Options), opens the frame source (a recorded capture when one is given,
// else the simulated room, looping), assembles the desktop platform
// (DesktopPlatform) with the room's hand detector and runs the application
// loop with AppDelegate; with --manual it attaches the room's keys to the
// window (ManualControls). Everything that can be wrong with the command
// line, the source, the certificate or the output files is found before the
// loop starts, so a mistake ends the program before any window opens.
//
// The page is the https address --url gives, else https://HOST/index.html?ar
// with HOST from --host or KESTREL_HOST. Without either, kestrel serves its
// bundled front end (web/ beside the program, or KESTREL_WEB_ROOT) on
// 127.0.0.1 over https with a certificate made at start that only its own
// web view trusts.
//
// With --automation the program is the browser of a WebDriver session:
// WebKitWebDriver starts it, and the page's web view is the session's one
// window (WebKitView.h). The client's end of the session quits the program
// as closing its window does; a driver that goes away quits it too.
//
// The page author's loop: --watch reloads the page when its served files
// change, --inspector-port serves WebKit's remote inspector on the loopback
// address, and --fail-on-page-error ends the run with status 1 at the
// page's first uncaught error (its lines come from the web view).
//
// Threads: main thread; source warnings may come from the engine's threads.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "app/ARViewController.h"
#include "app/AppDelegate.h"
#include "platform/URL.h"
#include "platform/WorldMapArchive.h"
#include "program/CountingSession.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/GtkShell.h"
#include "platform/desktop/Report.h"
#include "program/VirtualDisplay.h"
#include "platform/room/RoomHandDetector.h"
#ifdef KESTREL_HAVE_LEARNED_HANDS
#include "platform/hands/LearnedHandDetector.h"
#endif
#include "platform/posix/PosixFileManager.h"
#include "platform/room/RoomSource.h"
#include "platform/tracking/TrackingSession.h"
#include "program/ManualControls.h"
#include "program/Options.h"
#include "program/Summary.h"

namespace {

using namespace kestrel;
using program::kBadCommandLineStatus;

// A setting found unusable before launch; its message is said as it is.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string programDirectory() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string program(path, size_t(length));
    return program.substr(0, program.rfind('/'));
}

// A folder of the installed program's data, share/kestrel/NAME beside its bin/.
std::string installedData(const std::string& name) { return programDirectory() + "/../share/kestrel/" + name; }

// KESTREL_WEB_ROOT, else web/ beside the program (a build tree), else the
// installed front end.
std::string webRoot() {
    if (const char* root = std::getenv("KESTREL_WEB_ROOT"); root && *root) return root;
    std::string beside = programDirectory() + "/web";
    std::error_code error;
    if (std::filesystem::is_directory(beside, error)) return beside;
    std::string installed = installedData("web");
    if (std::filesystem::is_directory(installed, error)) return installed;
    return beside;
}

// The PEM text of the file, checked to hold a certificate.
std::string readCertificate(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw SetupError("--trust-certificate: cannot read the certificate file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    std::string pem = text.str();
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (!certificate) {
        std::string message = error->message;
        g_error_free(error);
        throw SetupError("--trust-certificate: the file " + path + " holds no PEM certificate: " + message);
    }
    g_object_unref(certificate);
    return pem;
}

PageSource choosePageSource(const program::Options& options) {
    if (options.url) {
        if (!options.trustCertificate) return PageSource::remotePage(*options.url);
        return PageSource::remotePage(*options.url, URL::startURLForPage(*options.url)->host,
                                      readCertificate(*options.trustCertificate));
    }
    if (options.host) {
        if (!options.trustCertificate) return PageSource::remote(*options.host);
        return PageSource::remote(*options.host, URL::startURLForHost(*options.host)->host,
                                  readCertificate(*options.trustCertificate));
    }
    try {
        return PageSource::serve(webRoot());
    } catch (const std::exception& error) {
        throw SetupError("cannot serve the bundled front end from " + webRoot() + ": " + error.what());
    }
}

// The folder, made when missing and checked to be writable; what names
// the setting in a message.
std::string writableDirectory(const std::string& directory, const std::string& what) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory, error))
        throw SetupError(what + "cannot make the directory " + directory +
                         (error ? ": " + error.message() : std::string()));
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        throw SetupError(what + "cannot write in the directory " + directory);
    return directory;
}

std::string documentsDirectory(const program::Options& options) {
    if (options.documents) return writableDirectory(*options.documents, "--documents: ");
    return writableDirectory(PosixFileManager::xdgDataDocumentsDirectory(), "the documents directory ");
}

// The address the page is loaded from, for messages before its load ends.
std::string pageAddress(const PageSource& page) {
    return page.url.empty() ? "https://" + page.host + "/index.html?ar" : page.url;
}

void warnOnStderr(const std::string& message) { report(Severity::Warning, message); }

// The folder of the learned hand detector's models: KESTREL_HAND_MODELS,
// else the installed share/kestrel/hand-models, else the build's cache.
std::string handModelsDirectory() {
    if (const char* dir = std::getenv("KESTREL_HAND_MODELS"); dir && *dir) return dir;
    std::string installed = installedData("hand-models");
    std::error_code error;
    if (std::filesystem::is_directory(installed, error)) return installed;
#ifdef KESTREL_HAND_MODELS_DIR
    return KESTREL_HAND_MODELS_DIR;
#else
    return installed;
#endif
}

// The hand detector the options ask for. The learned one needs its models:
// without them the run goes on with no hands, and says why.
std::shared_ptr<HandPoseDetector> handDetector(const program::Options& options) {
    using Hands = program::Options::Hands;
    if (options.hands == Hands::Room) return std::make_shared<RoomHandDetector>();
    if (options.hands == Hands::Off) return nullptr;
#ifdef KESTREL_HAVE_LEARNED_HANDS
    try {
        return makeLearnedHandDetector(handModelsDirectory());
    } catch (const std::exception& error) {
        report(Severity::Warning, std::string("no hands in this run: ") + error.what());
        return nullptr;
    }
#else
    report(Severity::Warning, "no hands in this run: this kestrel was built without the learned hand detector");
    return nullptr;
#endif
}

// The recorded capture; loading progress on a terminal.
std::shared_ptr<tracking::FrameSource> openCaptureSource(const program::Options& options) {
    const bool terminal = isatty(STDERR_FILENO);
    tracking::ProgressHandler progress;
    if (terminal)
        progress = [](size_t done, size_t total) {
            std::fprintf(stderr, "\rloading capture: %zu/%zu", done, total);
            std::fflush(stderr);
        };
    std::shared_ptr<tracking::FrameSource> source;
    try {
        source = tracking::openCapture(*options.capture, options.captureLayout, warnOnStderr, progress);
    } catch (const tracking::CaptureError& error) {
        if (terminal) std::fputc('\n', stderr);
        throw SetupError(std::string("--capture: ") + error.what());
    }
    if (terminal) std::fprintf(stderr, "\rloading capture: done%*s\n", 20, "");
    return source;
}

// The simulated room, walked by rig when one is given.
std::shared_ptr<tracking::FrameSource> openRoomSource(const program::Options& options,
                                                      std::shared_ptr<tracking::DeviceRig> rig) {
    tracking::RoomOptions room;
    room.room = options.room;
    room.seed = options.seed;
    room.width = options.roomWidth;
    room.height = options.roomHeight;
    room.hand = options.hand;
    room.manual = rig != nullptr;
    try {
        return tracking::openRoom(room, std::move(rig));
    } catch (const tracking::CaptureError& error) {
        throw SetupError(std::string("the room ") + options.room + ": " + error.what());
    }
}

// The engine over the source, as the session maker. The room loops always:
// it is a place to be in, not a recording that ends.
SessionMaker engineSession(std::shared_ptr<tracking::FrameSource> source, const program::Options& options) {
    const size_t frames = source->info().frameCount;
    const std::string last = std::to_string(frames ? frames - 1 : 0);
    const std::string what = options.capture ? "the capture's" : "the room's";
    if (options.startFrame >= frames)
        throw SetupError("--start-frame: " + std::to_string(options.startFrame) + " is past " + what +
                         " last frame " + last);
    if (options.endFrame && *options.endFrame >= frames)
        throw SetupError("--end-frame: " + std::to_string(*options.endFrame) + " is past " + what + " last frame " +
                         last);

    tracking::EngineOptions engine;
    engine.startFrame = options.startFrame;
    engine.endFrame = options.endFrame;
    engine.loop = options.loop || !options.capture;
    engine.rate = options.rate;
    engine.warn = warnOnStderr;
    return [source = std::move(source), engine](const std::shared_ptr<MainQueue>& mainQueue)
               -> std::shared_ptr<ARSession> {
        return std::make_shared<tracking::TrackingSession>(mainQueue, source, engine);
    };
}

// The run's clock. The page has --load-timeout seconds to load, and
// --duration counts from the end of its load (or from that timeout): a slow
// page shortens nobody's run. A headless run ends as soon as its page has
// failed to load or its time to load is over: nobody is there to see the
// empty window.
struct PageClock {
    std::shared_ptr<RunFigures> figures;
    bool headless = false;
    bool automation = false;  // a driven page is the client's to load and to judge
    std::optional<double> duration;
    double loadTimeout = 0;
    std::string address;
    gint64 started = g_get_monotonic_time();
    bool timedOut = false;  // the load had not ended within loadTimeout
};

// A driven run ends when the driver that started it is gone (it crashed, or
// was killed before it could end the session): nothing else would end it.
void quitWhenTheDriverIsGone() {
    const pid_t driver = getppid();
    g_timeout_add_seconds(1, [](gpointer data) -> gboolean {
        if (getppid() == pid_t(GPOINTER_TO_INT(data))) return G_SOURCE_CONTINUE;
        report(Severity::Warning, "the automation driver is gone; quitting");
        quitRunningApplication();
        return G_SOURCE_REMOVE;
    }, GINT_TO_POINTER(driver));
}

// Runs the loop until the program's window has been painted once more
// (boundedly). The window's picture at the quit is made from its last
// painting, which is gone while a repaint is pending, as it often is when
// WebKit hands over the close of a driven view.
void awaitNextPaint() {
    GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
    GdkFrameClock* clock = windows ? gtk_widget_get_frame_clock(GTK_WIDGET(windows->data)) : nullptr;
    if (!clock) return;
    bool painted = false;
    const gulong handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](bool* painted) {
        *painted = true;
    }), &painted);
    gtk_widget_queue_draw(GTK_WIDGET(windows->data));
    const gint64 deadline = g_get_monotonic_time() + 500000;
    while (!painted && g_get_monotonic_time() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    g_signal_handler_disconnect(clock, handler);
}

// What a WebDriver client is told of the program. Closing the driven view
// quits it, as closing its window does, but the quit's wait for its saves
// happens before WebKit answers the client: once answered, the client asks
// for the page again, finds it closing and reports an error, or, finding it
// gone, kills the program. Held until the saves are done (boundedly), the
// answer is never sent: the loop ends first, and the client takes the
// program's exit as the close.
WebKitViewFactory::Automation automation(std::function<bool()> settled) {
    return {"kestrel", KESTREL_VERSION_MAJOR, KESTREL_VERSION_MINOR, KESTREL_VERSION_PATCH,
            [settled = std::move(settled)] {
                awaitNextPaint();
                quitRunningApplication();
                const gint64 deadline = g_get_monotonic_time() + std::chrono::microseconds(kQuitWait).count();
                // The quit polls its saves every few milliseconds, so this wakes.
                while (settled && !settled() && g_get_monotonic_time() < deadline)
                    g_main_context_iteration(nullptr, TRUE);
            }};
}

void watchThePage(std::shared_ptr<PageClock> clock) {
    auto* held = new std::shared_ptr<PageClock>(std::move(clock));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
            PageClock& c = **static_cast<std::shared_ptr<PageClock>*>(data);
            const auto pageLoaded = c.figures->figures().pageLoaded;
            if (!pageLoaded) {
                if (double(g_get_monotonic_time() - c.started) / 1e6 < c.loadTimeout) return G_SOURCE_CONTINUE;
                c.timedOut = true;
                if (!c.headless)
                    report(Severity::Warning, "the page has not loaded after " + program::secondsText(c.loadTimeout) +
                                                  " s (--load-timeout): " + c.address);
            }
            if (c.headless && !c.automation && (c.timedOut || !*pageLoaded)) {
                quitRunningApplication();
            } else if (c.duration) {
                const auto milliseconds = guint(std::min(*c.duration * 1000, double(G_MAXUINT)));
                g_timeout_add_full(
                    G_PRIORITY_DEFAULT, milliseconds,
                    [](gpointer) -> gboolean {
                        quitRunningApplication();
                        return G_SOURCE_REMOVE;
                    },
                    nullptr, nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<PageClock>*>(data); });
}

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

// The size of the regular file at path, if there is one.
std::optional<uintmax_t> fileBytes(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    auto bytes = std::filesystem::file_size(path, error);
    if (error) return std::nullopt;
    return bytes;
}

// Whether the file at path was written after `since`.
bool writtenSince(const std::string& path, std::filesystem::file_time_type since) {
    std::error_code error;
    auto written = std::filesystem::last_write_time(path, error);
    return !error && written >= since;
}

// The world map's size when this run wrote it (after `since`), else nothing.
std::optional<uintmax_t> mapSavedSince(const std::string& path, std::filesystem::file_time_type since) {
    return writtenSince(path, since) ? fileBytes(path) : std::nullopt;
}

// Why the run's last save of the map failed; nothing when it did not.
std::optional<std::string> mapSaveFailure(const PosixFileManager& files, const std::string& path) {
    auto last = files.lastWrite(path);
    if (!last || last->written) return std::nullopt;
    return last->failure;
}

// On a terminal, a line of progress while the run goes: frames handed to the
// page, the tracking state, anchors, and the world map as it is saved.
void showProgress(std::shared_ptr<RunFigures> figures, std::shared_ptr<PosixFileManager> files,
                  std::string mapPath) {
    struct Progress {
        std::shared_ptr<RunFigures> figures;
        std::shared_ptr<PosixFileManager> files;
        std::string mapPath;
        std::filesystem::file_time_type started = std::filesystem::file_time_type::clock::now();
    };
    auto* progress = new Progress{std::move(figures), std::move(files), std::move(mapPath)};
    g_timeout_add_full(
        G_PRIORITY_LOW, 500,
        [](gpointer data) -> gboolean {
            const auto& p = *static_cast<Progress*>(data);
            const RunFigures::Figures f = p.figures->figures();
            std::string line = std::to_string(f.frames) + " frames to the page";
            if (!f.states.empty()) line += ", tracking " + f.lastState;
            line += ", " + std::to_string(f.anchorsAtEnd) + (f.anchorsAtEnd == 1 ? " anchor" : " anchors");
            if (auto failure = mapSaveFailure(*p.files, p.mapPath))
                line += ", world map not saved (" + *failure + ")";
            else if (auto bytes = mapSavedSince(p.mapPath, p.started))
                line += ", world map saved (" + std::to_string((*bytes + 1023) / 1024) + " KB)";
            setStatusLine(line);
            return G_SOURCE_CONTINUE;
        },
        progress, [](gpointer data) { delete static_cast<Progress*>(data); });
}


// WebKit's remote inspector serves its page on the address in
// WEBKIT_INSPECTOR_HTTP_SERVER, read once when WebKit starts: set before
// then, on the loopback address only. The port is tried first, so that a
// port in use is said now rather than ignored by WebKit.
void serveRemoteInspector(uint16_t port) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool free = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (!free) throw SetupError("--inspector-port: cannot listen on 127.0.0.1:" + std::to_string(port));
    const std::string where = "127.0.0.1:" + std::to_string(port);
    g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", where.c_str(), TRUE);
    report(Severity::Info, "the page's Web Inspector: open http://" + where + " in a WebKit browser");
}

// With --fail-on-page-error: the run ends at the page's first uncaught
// exception or unhandled rejection (main then returns 1).
void quitAtThePagesFirstError(std::shared_ptr<RunFigures> figures) {
    auto* held = new std::shared_ptr<RunFigures>(std::move(figures));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
            if ((*static_cast<std::shared_ptr<RunFigures>*>(data))->figures().console.uncaughtErrors() == 0)
                return G_SOURCE_CONTINUE;
            quitRunningApplication();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<RunFigures>*>(data); });
}

}  // namespace

int main(int argc, char** argv) {
    const program::CommandLine line = program::readCommandLine(argc, argv);
    if (line.exitNow) return *line.exitNow;
    const program::Options& options = line.options;
    // WebKit's own variables would serve the inspector on any address they
    // name: only --inspector-port turns it on, on the loopback address. A
    // WebDriver driver reaches the program it started through
    // WEBKIT_INSPECTOR_SERVER on the loopback address: kept for --automation.
    const char* inspectorServer = g_getenv("WEBKIT_INSPECTOR_SERVER");
    if (!options.automation || !inspectorServer || !g_str_has_prefix(inspectorServer, "127.0.0.1:"))
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    if (options.inspectorPort) {
        try {
            serveRemoteInspector(*options.inspectorPort);
        } catch (const SetupError& error) {
            report(Severity::Error, error.what());
            return kBadCommandLineStatus;
        }
    }
    // First of all, before GTK or any thread: the display of a headless run.
    std::unique_ptr<VirtualDisplay> display;
    if (options.headless) {
        try {
            display = std::make_unique<VirtualDisplay>(1280, 720);
        } catch (const std::runtime_error& error) {
            report(Severity::Error, std::string("--headless: ") + error.what());
            return 1;
        }
    } else if (auto problem = noDisplay()) {
        report(Severity::Error, *problem + "; --headless runs on a virtual display of kestrel's own");
        return kBadCommandLineStatus;
    }
    try {
        DesktopPlatformOptions desktop;
        desktop.page = choosePageSource(options);
        desktop.reportLoads = options.reportLoads;
        desktop.untrustedCertificateAdvice =
            options.trustCertificate
                ? "the certificate given with --trust-certificate is not the one the server presents"
                : "to trust the server's own certificate, give it with --trust-certificate FILE";
        desktop.watchPage = options.watch;
        desktop.documentsDirectory = documentsDirectory(options);
        std::weak_ptr<GtkShellApplication> shellApplication;
        program::RunOutcome outcome;
        if (!options.screenshotFrames.empty()) {
            outcome.frameShotDir = options.screenshotDir
                                       ? writableDirectory(*options.screenshotDir, "--screenshot-dir: ")
                                       : desktop.documentsDirectory;
            desktop.frameScreenshots = std::make_shared<FrameScreenshots>(
                options.screenshotFrames, outcome.frameShotDir, [&shellApplication](const std::string& path) {
                    auto application = shellApplication.lock();
                    return application ? application->saveScreenshot(path) : std::string("no window is shown");
                });
        }
        const auto frameShots = desktop.frameScreenshots;
        if (options.framesOut) {
            try {
                desktop.framesOut = std::make_shared<FrameTextRecorder>(*options.framesOut);
            } catch (const std::system_error& error) {
                throw SetupError(std::string("--frames-out: ") + error.what());
            }
        }
        std::shared_ptr<tracking::DeviceRig> rig;
        if (options.manual) rig = std::make_shared<tracking::DeviceRig>();
        desktop.makeSession = engineSession(options.capture ? openCaptureSource(options)
                                                            : openRoomSource(options, rig),
                                            options);
        desktop.handDetector = handDetector(options);
        const PageSource page = desktop.page;  // its server runs as long as the loop
        ShellOptions shell;
        shell.fullscreen = options.fullscreen;
        if (rig)
            shell.windowShown = [rig](GtkWindow* window, GtkOverlay* root) {
                program::attachManualControls(window, root, rig);
            };
        // A quit waits, boundedly, for the map saves that resign-active began.
        auto files = std::make_shared<PosixFileManager>(desktop.documentsDirectory,
                                                        std::vector<std::string>{kWorldMapFileName});
        auto mapRequests = std::make_shared<std::atomic<int>>(0);
        desktop.files = files;
        desktop.makeSession = countingMapRequests(std::move(desktop.makeSession), mapRequests);
        shell.quitSettled = [files, mapRequests] { return *mapRequests == 0 && files->writesInFlight() == 0; };
        if (options.automation) desktop.automation = automation(shell.quitSettled);

        // What the run did, and its picture when it ends.
        auto figures = std::make_shared<RunFigures>();
        desktop.figures = figures;
        auto pageClock = std::make_shared<PageClock>();
        pageClock->figures = figures;
        pageClock->headless = options.headless;
        pageClock->automation = options.automation;
        pageClock->duration = options.duration;
        pageClock->loadTimeout = options.loadTimeout;
        pageClock->address = pageAddress(page);
        outcome.mapPath = appendingPathComponent(desktop.documentsDirectory, kWorldMapFileName);
        if (options.screenshot) outcome.screenshot = *options.screenshot;
        else if (options.headless) outcome.screenshot = desktop.documentsDirectory + "/screenshot.png";
        bool pictureTaken = false;
        shell.willQuit = [&] {
            auto application = shellApplication.lock();
            if (outcome.screenshot.empty() || !application) return;
            outcome.screenshotError = application->saveScreenshot(outcome.screenshot);
            pictureTaken = true;
        };
        const auto started = std::filesystem::file_time_type::clock::now();
        const auto startedSteady = std::chrono::steady_clock::now();

        int status = runApplication(argv[0], shell, [&](std::shared_ptr<Application> app) {
            shellApplication = std::dynamic_pointer_cast<GtkShellApplication>(app);
            desktop.application = std::move(app);
            Platform platform = makeDesktopPlatform(std::move(desktop));
            watchThePage(pageClock);
            if (options.automation) quitWhenTheDriverIsGone();
            if (options.failOnPageError) quitAtThePagesFirstError(figures);
            if (isatty(STDERR_FILENO)) showProgress(figures, files, outcome.mapPath);
            return std::make_unique<AppDelegate>(std::move(platform));
        });

        if (isatty(STDERR_FILENO)) setStatusLine("");
        outcome.figures = figures->figures();
        if (outcome.figures.pageDetail.empty()) outcome.figures.pageDetail = pageClock->address;
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady).count();
        outcome.mapBytes = fileBytes(outcome.mapPath);
        outcome.mapWrittenInRun = outcome.mapBytes && writtenSince(outcome.mapPath, started);
        outcome.mapSaveFailed = mapSaveFailure(*files, outcome.mapPath);
        if (!outcome.screenshot.empty() && !pictureTaken)
            outcome.screenshotError = "the run ended before the window was shown";
        if (frameShots) {
            outcome.frameShots = frameShots->saved();
            outcome.frameShotProblems = frameShots->problems();
        }
        if (options.headless) std::fputs(program::summaryText(outcome).c_str(), stdout);
        if (status == 0 && options.headless && !options.automation && outcome.figures.pageLoaded != true) {
            if (pageClock->timedOut)
                report(Severity::Error, "the page did not load within " + program::secondsText(options.loadTimeout) +
                                            " s (--load-timeout): " + pageClock->address);
            else
                report(Severity::Error, "the page did not load" + (outcome.figures.pageDetail.empty()
                                                                        ? std::string(" within the run")
                                                                        : ": " + outcome.figures.pageDetail));
            status = 1;
        }
        if (status == 0 && !outcome.screenshot.empty() && !outcome.screenshotError.empty()) {
            report(Severity::Error, "the screenshot was not saved: " + outcome.screenshotError);
            status = 1;
        }
        if (status == 0 && options.failOnPageError && outcome.figures.console.uncaughtErrors() > 0) {
            report(Severity::Error, "the page threw an uncaught error (above); --fail-on-page-error ends the run "
                                    "with status 1");
            status = 1;
        }
        if (status == 0 && !outcome.frameShotProblems.empty()) {
            for (const auto& problem : outcome.frameShotProblems)
                report(Severity::Error, "--screenshot-frames: " + problem);
            status = 1;
        }
        return status;
    } catch (const SetupError& error) {
        report(Severity::Error, error.what());
        return kBadCommandLineStatus;
    } catch (const ConfigurationError& error) {
        report(Severity::Error, error.what());
        return kBadCommandLineStatus;
    } catch (const std::exception& error) {
        report(Severity::Error, error.what());
        return 1;
    }
}
