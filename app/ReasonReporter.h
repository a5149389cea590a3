// Saying why something was ignored or failed, without letting a page flood
// the terminal: each distinct reason is said once, as "PREFIX REASON", and
// at most `limit` distinct reasons are said in all; then one closing line,
// and nothing more. Reasons are short fixed texts; a value the page chose
// goes in only through quotedForReport, cut short and escaped.
//
// Threads: any (the world-map completion reports from an engine thread).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Diagnostics.h"

namespace kestrel {

class ReasonReporter {
public:
    // No diagnostics: nothing is said.
    ReasonReporter(std::shared_ptr<Diagnostics> diagnostics, std::string prefix, std::string closing, size_t limit);

    void report(std::string_view reason);

private:
    std::shared_ptr<Diagnostics> diagnostics_;
    const std::string prefix_, closing_;
    const size_t limit_;
    std::mutex mutex_;
    std::vector<std::string> said_;
    bool closed_ = false;
};

// A page's text as a report may show it: in quotation marks, at most
// maxBytes of it (never cutting a character in two), then "…" and its whole
// length when it was cut. Quotation marks and reverse solidi get a reverse
// solidus, control characters (C0, DEL, C1) the \u00XX form and bytes that
// are not UTF-8 the \xXX form, so nothing of it acts on a terminal.
std::string quotedForReport(std::string_view text, size_t maxBytes = 40);

}  // namespace kestrel
