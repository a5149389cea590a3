// The reporting unit: one mutex-guarded sink, stderr by default. See
// Report.h. Threads: any.
#include "platform/desktop/Report.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace kestrel {

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

ReportSink& currentSink() {
    static ReportSink sink;
    return sink;
}

std::string& statusLine() {
    static std::string text;
    return text;
}

// Carriage return, and clear to the end of the line.
constexpr std::string_view kClearLine = "\r\033[K";

void writeToStderr(std::string_view what) {
    std::string line;
    if (!statusLine().empty()) line.append(kClearLine);
    line.append("kestrel: ");
    line.append(what);
    line.push_back('\n');
    line.append(statusLine());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void report(Severity severity, std::string_view what) {
    // A report is one line whatever its parts: a name from outside that
    // reached it raw can neither break it nor drive the terminal.
    const std::string line = printable(what, Backslash::Kept);
    std::lock_guard lock(sinkMutex());
    if (const ReportSink& sink = currentSink()) sink(severity, line);
    else writeToStderr(line);
}

void setStatusLine(std::string_view text) {
    std::lock_guard lock(sinkMutex());
    std::string line(kClearLine);
    line.append(text);
    statusLine().assign(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

ReportSink setReportSink(ReportSink sink) {
    std::lock_guard lock(sinkMutex());
    ReportSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

}  // namespace kestrel
