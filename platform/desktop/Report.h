// The one place the desktop backends and the program report what went
// wrong (or, when asked for, what happened): one line "kestrel: WHAT" on
// stderr per report. Expected failures that have a fallback are reported
// and then handled by their caller; broken invariants are assertions, not
// reports.
//
// Partner: every file of platform/desktop and program/ that has something
// to say; GLCheck.h reports GL errors through it in debug builds. Tests
// swap the sink to see the reports as values.
//
// Threads: any; a report is written whole, never interleaved with another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/Diagnostics.h"
#include "platform/Printable.h"  // printable(): text from outside the program, for a report line

namespace kestrel {

enum class Severity {
    Info,     // asked for by the user (--report-loads and the like)
    Warning,  // something is off; the program goes on as before
    Error,    // something failed; its fallback is taken
};

void report(Severity severity, std::string_view what);

// Where reports go; the default writes them to stderr.
using ReportSink = std::function<void(Severity severity, std::string_view what)>;
// Replaces the sink (an empty one restores stderr); returns the previous.
ReportSink setReportSink(ReportSink sink);

// The system's diagnostics (platform/Diagnostics.h) as warnings here.
class ReportDiagnostics final : public Diagnostics {
public:
    void say(std::string_view line) override { report(Severity::Warning, line); }
};

// A line of progress at the foot of a terminal, rewritten in place: reports
// written to stderr go above it. Empty text takes it away. Only for a
// stderr that is a terminal (the caller checks).
void setStatusLine(std::string_view text);

}  // namespace kestrel
