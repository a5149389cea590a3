// The page's console as the host sees it: one line for each console message
// (log, info, warn, error, debug; table, dir and trace as log lines, a
// failed assert as an error line), uncaught exception and unhandled promise
// rejection of the page's top document, in the order they happened. The web
// view (WebKitView.cpp) captures them and reports each through the one
// report path as "page LEVEL: TEXT (SOURCE)"; the run's figures count them.
//
// Bounds: a line's text is cut at kPageLineUnits UTF-16 code units;
// console lines pass at kPageLinesPerSecond on average with bursts of up
// to kPageLinesBurst, uncaught errors at kPageErrorsPerSecond with bursts
// of kPageErrorsBurst, so a page that logs in a loop neither floods the
// terminal nor stalls the host, nor hides its errors behind its lines. The
// lines past that are left out and their number is said, at most once a
// second.
//
// Threads: main thread (WebKitView); the pure parts any.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel {

inline constexpr size_t kPageLineUnits = 2000;
inline constexpr int kPageLinesBurst = 500;
inline constexpr int kPageLinesPerSecond = 100;
inline constexpr int kPageErrorsBurst = 50;
inline constexpr int kPageErrorsPerSecond = 10;

struct PageConsoleLine {
    // The console's five levels, then the two kinds of uncaught error.
    enum class Kind { Log, Info, Warn, Error, Debug, Uncaught, Rejection };
    static constexpr size_t kKinds = 7;

    Kind kind = Kind::Log;
    std::string text;    // UTF-8 as the page wrote it (control characters and all)
    std::string source;  // "URL:LINE:COLUMN", or empty when unknown

    bool isUncaughtError() const { return kind == Kind::Uncaught || kind == Kind::Rejection; }
};

// The name of a kind on the page's side ("log" ... "debug", "uncaught",
// "rejection"), and back; false when the name is none of them.
std::string_view pageLineKindName(PageConsoleLine::Kind kind);
bool pageLineKindFromName(std::string_view name, PageConsoleLine::Kind& kind);

// The report text of a line, e.g. "page error: uncaught ReferenceError:
// Can't find variable: foo (https://127.0.0.1:4000/app.js:12:5)". The
// page's text and source are made printable (Report.h).
std::string pageLineReport(const PageConsoleLine& line);

// Counts of a run's lines by kind, and of the lines left out.
struct PageConsoleCounts {
    std::array<size_t, PageConsoleLine::kKinds> byKind{};
    size_t leftOut = 0;

    size_t of(PageConsoleLine::Kind kind) const { return byKind[size_t(kind)]; }
    size_t uncaughtErrors() const { return of(PageConsoleLine::Kind::Uncaught) + of(PageConsoleLine::Kind::Rejection); }
};

// "3 log, 1 warn, 2 error (1 uncaught), 40 left out" or "nothing".
std::string pageConsoleSummary(const PageConsoleCounts& counts);

}  // namespace kestrel
