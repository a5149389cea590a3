// Where the system says what it ignored or could not do, for the person
// who runs the page: a command refused as malformed, a world map that could
// not be saved. One short line of plain text each; the system decides what
// is said and how often, the backend only where it goes.
//
// Partner: platform/desktop/Report (ReportDiagnostics: "kestrel: ..." on
// stderr), tests/support/RecordingDiagnostics (unit tests).
// Threads: any; a line is said whole.
#pragma once

#include <string_view>

namespace kestrel {

class Diagnostics {
public:
    virtual ~Diagnostics() = default;
    virtual void say(std::string_view line) = 0;
};

}  // namespace kestrel
