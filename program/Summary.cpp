// The run summary. See Summary.h.
#include "program/Summary.h"

#include <cstdint>
#include <cstdio>

#include "platform/Printable.h"

namespace kestrel::program {

namespace {

// The summary grows as one string, row by row, from a RunOutcome that is only read. Each value is
// worded first, with rate and times adding speeds and plurals, and then goes through line, which
// pads the name, escapes the value and ends the row. Rows such as reloads or the screenshot appear
// only when there is something to tell, while the page, frames, tracking and world map rows are
// always there.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    // The pattern may take up to three doubles and no other type; arguments it does not use are
    // ignored. Longer text is cut at 127 characters.
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

// Names in a value (the page's address, folders, files) come from the user
// or from outside: shown escaped, each value stays on its line.
std::string line(const std::string& name, const std::string& value) {
    std::string text = "  " + name;
    // Values start in column 18: "frames to page" with its indent takes 16 and leaves two blanks.
    // resize also shortens, so a name over 16 characters would lose its end.
    text.resize(18, ' ');
    return text + printable(value, Backslash::Kept) + "\n";
}

// ", N per second" over the time from the first event to the last; "" with
// fewer than two.
std::string rate(uint64_t events, double seconds) {
    // Events bound the intervals, so 61 events over 2 s are 60 intervals, "30.0 per second". The
    // negated test turns away NaN as well as zero.
    if (events < 2 || !(seconds > 0)) return "";
    return format(", %.1f per second", double(events - 1) / seconds);
}

std::string times(size_t n) { return std::to_string(n) + (n == 1 ? " time" : " times"); }

}  // namespace

std::string summaryText(const RunOutcome& o) {
    const RunFigures::Figures& f = o.figures;
    std::string text = "kestrel: run summary (" + format("%.1f", o.seconds) + " s)\n";
    std::string page = f.pageDetail.empty() ? "no page address" : f.pageDetail;
    // pageLoaded has three states: empty while the load has not ended, false when it failed, and
    // true, which leaves the address as it is.
    if (!f.pageLoaded) page += " (its load did not end)";
    else if (!*f.pageLoaded) page = "did not load: " + page;
    text += line("page", page);
    if (!o.servedFolder.empty()) text += line("served", o.servedFolder);
    text += line("page console", pageConsoleSummary(f.console));
    if (o.endedAtPageError) text += line("ended", "at the page's first uncaught error (--fail-on-page-error)");
    if (f.reloads) text += line("reloads", std::to_string(f.reloads) + " (keys, files changed)");
    if (f.webProcessEnds)
        text += line("web process", "ended " + times(f.webProcessEnds) + ", reloaded " + times(f.webProcessReloads));
    std::string frames = std::to_string(f.frames) + " (" + std::to_string(f.depthGrids) + " with depth, " +
                         std::to_string(f.hands) + " with a hand)";
    // The count is of all frames, but the rate takes framesBeforeQuit, so the two need not match.
    text += line("frames to page", frames + rate(f.framesBeforeQuit, f.frameSeconds));
    text += line("drawn", std::to_string(f.draws) + " camera refreshes" + rate(f.draws, f.drawSeconds));
    std::string states;
    for (const auto& state : f.states) states += (states.empty() ? "" : ", ") + state;
    text += line("tracking", states.empty() ? "no frame" : states);
    text +=
        line("anchors", std::to_string(f.anchorsAtEnd) + " at the end, " + std::to_string(f.mostAnchors) + " at most");
    std::string map;
    // Tested first, since an earlier save may have left a good file: the row then gives both the
    // failure and what is on disk.
    if (o.mapSaveFailed) {
        map = "last save failed (" + *o.mapSaveFailed + "); ";
        if (!o.mapBytes) map += "nothing on disk: ";
        else
            map += "on disk: " + std::to_string(*o.mapBytes) + " bytes " +
                   (o.mapWrittenInRun ? "written in this run: " : "from before this run: ");
        map += o.mapPath;
    } else if (o.mapBytes && o.mapWrittenInRun) {
        map = "saved, " + std::to_string(*o.mapBytes) + " bytes: " + o.mapPath;
    } else {
        // Also reached when a file from before this run exists, so its size is not passed off as a
        // save.
        map = "not saved in this run (" + o.mapPath + ")";
    }
    text += line("world map", map);
    if (!o.screenshot.empty())
        text += line("screenshot", o.screenshotError.empty() ? o.screenshot : "not saved: " + o.screenshotError);
    if (!o.frameShotDir.empty()) {
        std::string shots = std::to_string(o.frameShots.size()) + " of " + std::to_string(o.frameShotsAsked) +
                            " saved in " + o.frameShotDir;
        for (const auto& problem : o.frameShotProblems) shots += "; " + problem;
        text += line("frame shots", shots);
    }
    return text;
}

std::string secondsText(double seconds) {
    char text[32];
    // %g drops trailing zeros and keeps six significant digits, so 1000000 comes out as "1e+06".
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace kestrel::program
