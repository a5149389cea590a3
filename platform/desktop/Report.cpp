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

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned code) {
        out.append(code > 0xff ? "\\u" : "\\x");
        for (int shift = code > 0xff ? 12 : 4; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xf]);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') out.append("\\\\");
        else if (c == '\n') out.append("\\n");
        else if (c == '\r') out.append("\\r");
        else if (c == '\t') out.append("\\t");
        else if (c < 0x20 || c == 0x7f) escape(c);
        // C1 controls, U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F.
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
                 static_cast<unsigned char>(text[i + 1]) >= 0x80)
            escape(static_cast<unsigned char>(text[++i]));
        // U+2028 and U+2029 end a line in some terminals and viewers.
        else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            escape(0x2000u | (static_cast<unsigned char>(text[i + 2]) - 0x80u));
            i += 2;
        } else out.push_back(char(c));
    }
    return out;
}

void report(Severity severity, std::string_view what) {
    std::lock_guard lock(sinkMutex());
    if (const ReportSink& sink = currentSink()) sink(severity, what);
    else writeToStderr(what);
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
