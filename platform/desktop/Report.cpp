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

void writeToStderr(std::string_view what) {
    std::string line = "kestrel: ";
    line.append(what);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void report(Severity severity, std::string_view what) {
    std::lock_guard lock(sinkMutex());
    if (const ReportSink& sink = currentSink()) sink(severity, what);
    else writeToStderr(what);
}

ReportSink setReportSink(ReportSink sink) {
    std::lock_guard lock(sinkMutex());
    ReportSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

}  // namespace kestrel
