// The course of a run, from the loop's start to its exit status: what it
// did (RunFigures, the --frames-out record, the asked frames' screenshots),
// when it ends, and what it says at the end.
//
// The run's clock: the page has --load-timeout seconds to load, and
// --duration counts from the end of its load (or from that timeout): a slow
// page shortens nobody's run. A headless run ends as soon as its page has
// failed to load or its time to load is over: nobody is there to see the
// empty window. A driven run (--automation) ends when the driver that
// started it is gone, and with status 1 when no driver has started a
// session within the load timeout; with --fail-on-page-error a run ends at the page's
// first uncaught error. On a terminal a status line shows the run's
// progress. All of it runs on the main queue.
//
// Threads: main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/Dispatch.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/posix/PosixFileManager.h"
#include "program/Options.h"
#include "program/RunFigures.h"
#include "program/Summary.h"

namespace kestrel::program {

class RunMonitor {
public:
    // The window's picture as a PNG at path: the error, or empty.
    using SaveWindow = FrameScreenshots::Save;

    // Throws SetupError when --screenshot-dir cannot be written.
    RunMonitor(const Options& options, std::string pageAddress, const std::string& documentsDirectory,
               SaveWindow saveWindow);

    // Has the platform the options assemble feed the run's figures, record
    // its frame texts (--frames-out) and take the asked frames' pictures.
    // Throws SetupError when the frames' file cannot be written.
    void observe(DesktopPlatformOptions& desktop);
    // Times loop, the application's, which keeps the world map with files;
    // the status the run ends with, after the summary of a headless run.
    int run(std::shared_ptr<PosixFileManager> files, const std::function<int()>& loop);
    // Once the loop runs and the platform is made: the run's ends and its
    // status line, on queue.
    void watch(const std::shared_ptr<MainQueue>& queue);
    // The window is about to go: the run's picture, when one is asked for.
    void willQuit();
    // A WebDriver client's session has started (--automation).
    void sessionStarted();

private:
    struct PageClock;
    void watchThePage(const std::shared_ptr<MainQueue>& queue);
    void quitWhenTheDriverIsGone(MainQueue& queue);
    void quitWithoutASession(MainQueue& queue);
    void quitAtThePagesFirstError(MainQueue& queue);
    void showProgress(MainQueue& queue);
    int finish(int status);

    const Options& options_;
    SaveWindow saveWindow_;
    std::shared_ptr<RunFigures> figures_ = std::make_shared<RunFigures>();
    std::shared_ptr<FrameScreenshots> frameShots_;
    std::shared_ptr<PageClock> clock_;
    std::shared_ptr<PosixFileManager> files_;
    RunOutcome outcome_;
    bool pictureTaken_ = false;
    std::filesystem::file_time_type started_;
    std::chrono::steady_clock::time_point startedSteady_;
};

}  // namespace kestrel::program
