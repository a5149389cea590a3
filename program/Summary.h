// The few lines a headless run prints when it ends: the page and the folder
// it was served from, its console lines by level (and whether its first
// uncaught error ended the run), its reloads and web process ends, what the
// page was given, how fast the camera view was drawn, the tracking states
// reached, anchors, whether the world map was saved in this run (and when
// its last save failed, why and what is on disk), and where the screenshot
// is.
// Partner of RunMonitor.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program/RunFigures.h"

namespace kestrel::program {

struct RunOutcome {
    RunFigures::Figures figures;
    double seconds = 0;             // the run's length
    std::string servedFolder;       // the folder the page was served from; empty: a server of the user's
    bool endedAtPageError = false;  // --fail-on-page-error ended the run
    std::string mapPath;
    std::optional<uintmax_t> mapBytes;         // the file at mapPath at the end: its size; nothing when none
    bool mapWrittenInRun = false;              // that file was written in this run
    std::optional<std::string> mapSaveFailed;  // the run's last save failed: why
    std::string screenshot;                    // empty: none was asked for
    std::string screenshotError;               // empty: saved (when asked for)
    std::string frameShotDir;                  // empty: no frame's screenshot was asked for
    std::vector<std::string> frameShots;       // saved
    size_t frameShotsAsked = 0;
    std::vector<std::string> frameShotProblems;  // why asked frames were not saved, a line each reason
};

std::string summaryText(const RunOutcome& outcome);

// Seconds as a user wrote them: "30", "2.5".
std::string secondsText(double seconds);

}  // namespace kestrel::program
