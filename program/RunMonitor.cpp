// The course of a run. See RunMonitor.h.
#include "program/RunMonitor.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/WorldMapArchive.h"
#include "platform/desktop/GtkShell.h"
#include "platform/desktop/Report.h"
#include "program/FrameTextRecorder.h"
#include "program/Page.h"
#include "program/Paths.h"
#include "program/SetupError.h"

namespace kestrel::program {

namespace {

// Runs goOn every interval on the queue until it says to stop.
void every(MainQueue& queue, double seconds, std::function<bool()> goOn) {
    auto timer = std::make_shared<std::shared_ptr<RepeatingTimer>>();
    *timer = queue.scheduleRepeatingTimer(seconds, [timer, goOn = std::move(goOn)] {
        if (!goOn()) (*timer)->invalidate();  // which lets go of this block, and with it the timer
    });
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

}  // namespace

// The page's load, timed from the run's start.
struct RunMonitor::PageClock {
    std::shared_ptr<RunFigures> figures;
    bool headless = false;
    bool automation = false;  // a driven page is the client's to load and to judge
    std::optional<double> duration;
    double loadTimeout = 0;
    std::string address;
    std::chrono::steady_clock::time_point started;
    bool timedOut = false;                           // the load had not ended within loadTimeout
    bool sessionStarted = false, noSession = false;  // --automation: a driver's session, none within loadTimeout
    bool endedAtPageError = false;                   // --fail-on-page-error ended the run
};

RunMonitor::RunMonitor(const Options& options, std::string pageAddress, const std::string& documentsDirectory,
                       SaveWindow saveWindow)
    : options_(options), saveWindow_(std::move(saveWindow)), clock_(std::make_shared<PageClock>()) {
    clock_->figures = figures_;
    clock_->headless = options.headless;
    clock_->automation = options.automation;
    clock_->duration = options.duration;
    clock_->loadTimeout = options.loadTimeout;
    clock_->address = std::move(pageAddress);
    if (!options.screenshotFrames.empty()) {
        outcome_.frameShotDir = options.screenshotDir ? writableDirectory(*options.screenshotDir, "--screenshot-dir: ")
                                                      : documentsDirectory;
        frameShots_ = std::make_shared<FrameScreenshots>(options.screenshotFrames, outcome_.frameShotDir, saveWindow_);
    }
    outcome_.mapPath = appendingPathComponent(documentsDirectory, kWorldMapFileName);
    outcome_.servedFolder = servedFolder(options).value_or("");
    if (options.screenshot) outcome_.screenshot = *options.screenshot;
    else if (options.headless) outcome_.screenshot = documentsDirectory + "/screenshot.png";
}

void RunMonitor::observe(DesktopPlatformOptions& desktop) {
    desktop.frameScreenshots = frameShots_;
    if (options_.framesOut) {
        try {
            desktop.frameObservers.push_back(std::make_shared<FrameTextRecorder>(*options_.framesOut));
        } catch (const std::system_error& error) {
            throw SetupError(std::string("--frames-out: ") + error.what());
        }
    }
    keepRunFigures(desktop, figures_);
}

int RunMonitor::run(std::shared_ptr<PosixFileManager> files, const std::function<int()>& loop) {
    files_ = std::move(files);
    clock_->started = std::chrono::steady_clock::now();
    started_ = std::filesystem::file_time_type::clock::now();
    startedSteady_ = std::chrono::steady_clock::now();
    return finish(loop());
}

void RunMonitor::watch(const std::shared_ptr<MainQueue>& queue) {
    watchThePage(queue);
    if (options_.automation) {
        quitWhenTheDriverIsGone(*queue);
        quitWithoutASession(*queue);
    }
    if (options_.failOnPageError) quitAtThePagesFirstError(*queue);
    if (isatty(STDERR_FILENO)) showProgress(*queue);
}

void RunMonitor::sessionStarted() { clock_->sessionStarted = true; }

void RunMonitor::willQuit() {
    figures_->quitting();
    if (outcome_.screenshot.empty() || !saveWindow_) return;
    outcome_.screenshotError = saveWindow_(outcome_.screenshot);
    pictureTaken_ = true;
}

// Polled until the load has ended or its time is over; then the run's
// duration starts, or a headless run without a page ends.
void RunMonitor::watchThePage(const std::shared_ptr<MainQueue>& queue) {
    every(*queue, 0.05, [c = clock_, queue] {
        const auto pageLoaded = c->figures->figures().pageLoaded;
        if (!pageLoaded) {
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - c->started).count() < c->loadTimeout)
                return true;
            c->timedOut = true;
            if (!c->headless)
                report(Severity::Warning, "the page has not loaded after " + secondsText(c->loadTimeout) +
                                              " s (--load-timeout): " + c->address);
        }
        if (c->headless && !c->automation && (c->timedOut || !*pageLoaded)) quitRunningApplication();
        else if (c->duration) queue->asyncAfter(*c->duration, [] { quitRunningApplication(); });
        return false;
    });
}

// A driven run ends when the driver that started it is gone (it crashed, or
// was killed before it could end the session): nothing else would end it.
void RunMonitor::quitWhenTheDriverIsGone(MainQueue& queue) {
    every(queue, 1, [driver = getppid()] {
        if (getppid() == driver) return true;
        report(Severity::Warning, "the automation driver is gone; quitting");
        quitRunningApplication();
        return false;
    });
}

// A driven run that no driver has opened a session with (it was started by
// hand, or the driver gave up) would wait for ever: it ends when the load
// timeout is over, with status 1.
void RunMonitor::quitWithoutASession(MainQueue& queue) {
    queue.asyncAfter(options_.loadTimeout, [c = clock_] {
        if (c->sessionStarted) return;
        c->noSession = true;
        quitRunningApplication();
    });
}

// With --fail-on-page-error: the run ends at the page's first uncaught
// exception or unhandled rejection (the run's status is then 1).
void RunMonitor::quitAtThePagesFirstError(MainQueue& queue) {
    every(queue, 0.05, [c = clock_] {
        if (c->figures->figures().console.uncaughtErrors() == 0) return true;
        c->endedAtPageError = true;
        quitRunningApplication();
        return false;
    });
}

// On a terminal, a line of progress while the run goes: frames handed to the
// page, the tracking state, anchors, and the world map as it is saved.
void RunMonitor::showProgress(MainQueue& queue) {
    every(queue, 0.5,
          [figures = figures_, files = files_, mapPath = outcome_.mapPath,
           started = std::filesystem::file_time_type::clock::now()] {
              const RunFigures::Figures f = figures->figures();
              std::string line = std::to_string(f.frames) + " frames to the page";
              if (!f.states.empty()) line += ", tracking " + f.lastState;
              line += ", " + std::to_string(f.anchorsAtEnd) + (f.anchorsAtEnd == 1 ? " anchor" : " anchors");
              if (auto failure = mapSaveFailure(*files, mapPath)) line += ", world map not saved (" + *failure + ")";
              else if (auto bytes = mapSavedSince(mapPath, started))
                  line += ", world map saved (" + std::to_string((*bytes + 1023) / 1024) + " KB)";
              setStatusLine(line);
              return true;
          });
}

int RunMonitor::finish(int status) {
    if (isatty(STDERR_FILENO)) setStatusLine("");
    RunOutcome& outcome = outcome_;
    outcome.figures = figures_->figures();
    if (outcome.figures.pageDetail.empty()) outcome.figures.pageDetail = clock_->address;
    outcome.endedAtPageError = clock_->endedAtPageError;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady_).count();
    outcome.mapBytes = fileBytes(outcome.mapPath);
    outcome.mapWrittenInRun = outcome.mapBytes && writtenSince(outcome.mapPath, started_);
    outcome.mapSaveFailed = mapSaveFailure(*files_, outcome.mapPath);
    if (!outcome.screenshot.empty() && !pictureTaken_)
        outcome.screenshotError = "the run ended before the window was shown";
    if (frameShots_) {
        outcome.frameShots = frameShots_->saved();
        outcome.frameShotsAsked = options_.screenshotFrames.size();
        outcome.frameShotProblems = frameShots_->problems();
    }
    // Flushed at once: a run killed later, while it lets go of what it
    // held, has said what it did.
    if (options_.headless) {
        std::fputs(summaryText(outcome).c_str(), stdout);
        std::fflush(stdout);
    }
    if (status == 0 && options_.headless && !options_.automation && outcome.figures.pageLoaded != true) {
        if (clock_->timedOut)
            report(Severity::Error, "the page did not load within " + secondsText(options_.loadTimeout) +
                                        " s (--load-timeout): " + clock_->address);
        else
            report(Severity::Error,
                   "the page did not load" + (outcome.figures.pageDetail.empty() ? std::string(" within the run")
                                                                                 : ": " + outcome.figures.pageDetail));
        status = 1;
    }
    if (status == 0 && clock_->noSession) {
        report(Severity::Error, "no WebDriver session started within " + secondsText(options_.loadTimeout) +
                                    " s (--load-timeout): --automation makes kestrel the browser of a driver "
                                    "such as WebKitWebDriver, which starts it and opens the session");
        status = 1;
    }
    if (status == 0 && !outcome.screenshot.empty() && !outcome.screenshotError.empty()) {
        report(Severity::Error, "the screenshot was not saved: " + outcome.screenshotError);
        status = 1;
    }
    if (status == 0 && options_.failOnPageError && outcome.figures.console.uncaughtErrors() > 0) {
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
}

}  // namespace kestrel::program
