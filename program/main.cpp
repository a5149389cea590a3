// Process entry of the kestrel program on Linux: reads the command line
// (Options), opens the frame source (a recorded capture when one is given,
// else the simulated room, looping), assembles the desktop platform
// (DesktopPlatform) with the room's hand detector and runs the application
// loop with AppDelegate; with --manual it attaches the room's keys to the
// window (ManualControls). Everything that can be wrong with the command
// line, the source, the certificate or the output files is found before the
// loop starts, so a mistake ends the program before any window opens.
//
// The page is https://HOST/index.html?ar; HOST comes from --host or
// KESTREL_HOST. Without one, kestrel serves its bundled front end (web/
// beside the program, or KESTREL_WEB_ROOT) on 127.0.0.1 over https with a
// certificate made at start that only its own web view trusts.
//
// Threads: main thread; source warnings may come from the engine's threads.
#include <gio/gio.h>
#include <unistd.h>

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
#include "platform/desktop/CountingSession.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/GtkShell.h"
#include "platform/desktop/Report.h"
#include "platform/desktop/VirtualDisplay.h"
#include "platform/hands/RoomHandDetector.h"
#ifdef KESTREL_HAVE_LEARNED_HANDS
#include "platform/hands/LearnedHandDetector.h"
#endif
#include "platform/posix/PosixFileManager.h"
#include "platform/tracking/RoomSource.h"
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
    const std::string beside = programDirectory() + "/web";
    std::error_code error;
    if (std::filesystem::is_directory(beside, error)) return beside;
    const std::string installed = installedData("web");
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

std::string documentsDirectory(const program::Options& options) {
    const std::string directory =
        options.documents ? *options.documents : PosixFileManager::xdgDataDocumentsDirectory();
    const std::string what = options.documents ? "--documents: " : "the documents directory ";
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory, error))
        throw SetupError(what + "cannot make the directory " + directory +
                         (error ? ": " + error.message() : std::string()));
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        throw SetupError(what + "cannot write in the directory " + directory);
    return directory;
}

void warnOnStderr(const std::string& message) { report(Severity::Warning, message); }

// The folder of the learned hand detector's models: KESTREL_HAND_MODELS,
// else the installed share/kestrel/hand-models, else the build's cache.
std::string handModelsDirectory() {
    if (const char* dir = std::getenv("KESTREL_HAND_MODELS"); dir && *dir) return dir;
    const std::string installed = installedData("hand-models");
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

// Quits after the run's duration, as closing the window does; status 0.
void quitAfter(MainQueue& mainQueue, double seconds) {
    mainQueue.asyncAfter(seconds, [] { quitRunningApplication(); });
}

// A headless run ends as soon as its page has failed to load: nobody is
// there to see the empty window.
void quitWhenThePageFails(std::shared_ptr<RunFigures> figures) {
    auto* held = new std::shared_ptr<RunFigures>(std::move(figures));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 100,
        [](gpointer data) -> gboolean {
            auto pageLoaded = (*static_cast<std::shared_ptr<RunFigures>*>(data))->figures().pageLoaded;
            if (!pageLoaded || *pageLoaded) return G_SOURCE_CONTINUE;
            quitRunningApplication();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::shared_ptr<RunFigures>*>(data); });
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


}  // namespace

int main(int argc, char** argv) {
    const program::CommandLine line = program::readCommandLine(argc, argv);
    if (line.exitNow) return *line.exitNow;
    const program::Options& options = line.options;
    // First of all, before GTK or any thread: the display of a headless run.
    std::unique_ptr<VirtualDisplay> display;
    if (options.headless) {
        try {
            display = std::make_unique<VirtualDisplay>(1280, 720);
        } catch (const std::runtime_error& error) {
            report(Severity::Error, std::string("--headless: ") + error.what());
            return 1;
        }
    }
    try {
        DesktopPlatformOptions desktop;
        desktop.page = choosePageSource(options);
        desktop.reportLoads = options.reportLoads;
        desktop.documentsDirectory = documentsDirectory(options);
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

        // What the run did, and its picture when it ends.
        auto figures = std::make_shared<RunFigures>();
        desktop.figures = figures;
        program::RunOutcome outcome;
        outcome.mapPath = appendingPathComponent(desktop.documentsDirectory, kWorldMapFileName);
        if (options.screenshot) outcome.screenshot = *options.screenshot;
        else if (options.headless) outcome.screenshot = desktop.documentsDirectory + "/screenshot.png";
        std::weak_ptr<GtkShellApplication> shellApplication;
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
            if (options.duration) quitAfter(*platform.mainQueue, *options.duration);
            if (options.headless) quitWhenThePageFails(figures);
            if (isatty(STDERR_FILENO)) showProgress(figures, files, outcome.mapPath);
            return std::make_unique<AppDelegate>(std::move(platform));
        });

        if (isatty(STDERR_FILENO)) setStatusLine("");
        outcome.figures = figures->figures();
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady).count();
        outcome.mapBytes = fileBytes(outcome.mapPath);
        outcome.mapWrittenInRun = outcome.mapBytes && writtenSince(outcome.mapPath, started);
        outcome.mapSaveFailed = mapSaveFailure(*files, outcome.mapPath);
        if (!outcome.screenshot.empty() && !pictureTaken)
            outcome.screenshotError = "the run ended before the window was shown";
        if (options.headless) std::fputs(program::summaryText(outcome).c_str(), stdout);
        if (status == 0 && !outcome.screenshot.empty() && !outcome.screenshotError.empty()) {
            report(Severity::Error, "the screenshot was not saved: " + outcome.screenshotError);
            status = 1;
        }
        if (status == 0 && options.headless && outcome.figures.pageLoaded != true) {
            report(Severity::Error, "the page did not load" + (outcome.figures.pageDetail.empty()
                                                                    ? std::string(" within the run")
                                                                    : ": " + outcome.figures.pageDetail));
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
