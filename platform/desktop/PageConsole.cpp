// The page's console lines: names, report text, summary. See PageConsole.h.
#include "platform/desktop/PageConsole.h"

#include "platform/desktop/Report.h"

namespace kestrel {

namespace {
// Turns the page's console lines and their counts into text for the host. Kinds and names map both
// ways through this one table, indexed by the enum's value, so its order must follow that of Kind;
// the report and the summary take their level names from it too.
constexpr std::string_view kNames[PageConsoleLine::kKinds] = {"log",   "info",     "warn",     "error",
                                                              "debug", "uncaught", "rejection"};
}  // namespace

std::string_view pageLineKindName(PageConsoleLine::Kind kind) { return kNames[size_t(kind)]; }

// Leaves kind as it was when the name is not in the table, so a caller must look at the result
// before using it.
bool pageLineKindFromName(std::string_view name, PageConsoleLine::Kind& kind) {
    for (size_t i = 0; i < PageConsoleLine::kKinds; ++i)
        if (kNames[i] == name) {
            kind = PageConsoleLine::Kind(i);
            return true;
        }
    return false;
}

std::string pageLineReport(const PageConsoleLine& line) {
    using Kind = PageConsoleLine::Kind;
    std::string text = "page ";
    if (line.kind == Kind::Uncaught) text += "error: uncaught ";
    else if (line.kind == Kind::Rejection) text += "error: unhandled rejection: ";
    else text.append(pageLineKindName(line.kind)).append(": ");
    text += printable(line.text);
    if (!line.source.empty()) text += " (" + printable(line.source) + ")";
    return text;
}

std::string pageConsoleSummary(const PageConsoleCounts& counts) {
    using Kind = PageConsoleLine::Kind;
    std::string text;
    // Skips zero counts and puts a comma before an entry once text holds something: 3 log and 1
    // uncaught give "3 log, 1 uncaught exception".
    const auto add = [&](size_t n, const std::string& what) {
        if (n) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    for (Kind kind : {Kind::Log, Kind::Info, Kind::Warn, Kind::Error, Kind::Debug})
        add(counts.of(kind), std::string(pageLineKindName(kind)));
    add(counts.of(Kind::Uncaught), counts.of(Kind::Uncaught) == 1 ? "uncaught exception" : "uncaught exceptions");
    add(counts.of(Kind::Rejection), counts.of(Kind::Rejection) == 1 ? "unhandled rejection" : "unhandled rejections");
    add(counts.leftOut, "left out");
    return text.empty() ? "nothing" : text;
}

}  // namespace kestrel
