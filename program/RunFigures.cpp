// Figures of a run. See RunFigures.h.
#include "program/RunFigures.h"

#include <algorithm>

namespace kestrel {

namespace {

// The end of the JSON value starting at text[i] (one past it), or npos when
// it does not end. Strings are skipped whole, escapes included.
size_t valueEnd(std::string_view text, size_t i) {
    int depth = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            // Brackets and commas inside a string must not count, and the character after a
            // backslash is stepped over so that \" does not end it. Inside a bracket the scan then
            // continues after the closing quote.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            if (i >= text.size()) return std::string_view::npos;
            if (depth == 0) return i + 1;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            // A bare value that comes last, such as the 5 in {"n":5}, ends at the bracket of its
            // container, which is left unconsumed.
            if (--depth < 0) return i;  // the end of the enclosing value
            if (depth == 0) return i + 1;
        } else if (depth == 0 && (c == ',' || c == ' ')) {
            return i;
        }
    }
    return depth == 0 ? i : std::string_view::npos;
}

}  // namespace

// The views point into the given text and are valid only as long as it is. The text must be
// compact: a space after a comma makes the next key check fail, and any such failure drops the
// members already found.
std::vector<std::pair<std::string_view, std::string_view>> RunFigures::members(std::string_view object) {
    std::vector<std::pair<std::string_view, std::string_view>> result;
    if (object.size() < 2 || object.front() != '{' || object.back() != '}') return {};
    size_t i = 1;
    while (i < object.size() - 1) {
        if (object[i] != '"') return {};
        size_t keyEnd = valueEnd(object, i);
        if (keyEnd == std::string_view::npos || keyEnd >= object.size() || object[keyEnd] != ':') return {};
        // keyEnd is one past the closing quote. In {"t":1}, i is 1 and keyEnd is 4, so the key is
        // the one character at 2.
        std::string_view key = object.substr(i + 1, keyEnd - i - 2);
        size_t valueStart = keyEnd + 1;
        size_t end = valueEnd(object, valueStart);
        if (end == std::string_view::npos || end == valueStart) return {};
        result.emplace_back(key, object.substr(valueStart, end - valueStart));
        if (object[end] == ',') ++end;
        i = end;
    }
    return result;
}

size_t RunFigures::elementCount(std::string_view array) {
    if (array.size() < 2 || array.front() != '[' || array.back() != ']') return 0;
    size_t count = 0;
    for (size_t i = 1; i < array.size() - 1;) {
        size_t end = valueEnd(array, i);
        // An empty element would leave i where it is and loop forever. Unlike members, this keeps
        // the count so far: [1,,2] gives 1.
        if (end == std::string_view::npos || end == i) return count;
        ++count;
        i = end < array.size() && array[end] == ',' ? end + 1 : end;
    }
    return count;
}

void RunFigures::frameHanded(std::string_view frameText) {
    // Parsing and reading the clock happen before the lock is taken, so other threads reporting
    // figures wait only for the counting.
    auto fields = members(frameText);
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (figures_.frames++ == 0) firstFrame_ = now;
    if (!quitting_) {
        ++figures_.framesBeforeQuit;
        // The span runs from the first frame to this one, so it covers one interval fewer than
        // framesBeforeQuit: 61 frames at an even 60 a second give 1.0. After quitting() it stays
        // as it was.
        figures_.frameSeconds = std::chrono::duration<double>(now - firstFrame_).count();
    }
    for (const auto& [key, value] : fields) {
        if (key == "track" && value.size() >= 2) {
            std::string state(value.substr(1, value.size() - 2));
            figures_.lastState = state;
            if (std::find(figures_.states.begin(), figures_.states.end(), state) == figures_.states.end())
                figures_.states.push_back(std::move(state));
        } else if (key == "A") {
            // A later frame overwrites this count, while one without the key leaves it alone; the
            // maximum is kept separately.
            figures_.anchorsAtEnd = elementCount(value);
            figures_.mostAnchors = std::max(figures_.mostAnchors, figures_.anchorsAtEnd);
        } else if (key == "D" && value != "null") {
            ++figures_.depthGrids;
        } else if (key == "h" && value != "null") {
            ++figures_.hands;
        }
    }
}

void RunFigures::quitting() {
    std::lock_guard lock(mutex_);
    quitting_ = true;
}

void RunFigures::drawn() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (figures_.draws++ == 0) firstDraw_ = now;
    lastDraw_ = now;
    // As with frames, a single draw gives 0 seconds, and three draws 16 ms apart give 0.032.
    figures_.drawSeconds = std::chrono::duration<double>(lastDraw_ - firstDraw_).count();
}

void RunFigures::pageLoadEnded(bool loaded, std::string detail) {
    std::lock_guard lock(mutex_);
    // A later load replaces the result and detail of an earlier one.
    figures_.pageLoaded = loaded;
    figures_.pageDetail = std::move(detail);
}

void RunFigures::pageConsoleLine(PageConsoleLine::Kind kind) {
    std::lock_guard lock(mutex_);
    ++figures_.console.byKind[size_t(kind)];
}

void RunFigures::pageConsoleLinesLeftOut(size_t count) {
    std::lock_guard lock(mutex_);
    figures_.console.leftOut += count;
}

void RunFigures::pageReloaded() {
    std::lock_guard lock(mutex_);
    ++figures_.reloads;
}

void RunFigures::webProcessEnded(bool reloaded) {
    std::lock_guard lock(mutex_);
    ++figures_.webProcessEnds;
    if (reloaded) ++figures_.webProcessReloads;
}

// Returns a copy made under the lock, so the caller can read it while other threads go on
// counting.
RunFigures::Figures RunFigures::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

// Each callback holds its own shared_ptr, which keeps the figures alive as long as the callback.
// The frame observer is appended to those already there, but the page and drawn callbacks replace
// whatever was set before.
void keepRunFigures(DesktopPlatformOptions& options, const std::shared_ptr<RunFigures>& figures) {
    options.frameObservers.push_back(figures);
    WebKitView::Observers& page = options.pageObservers;
    page.loadEnded = [figures](bool loaded, const std::string& detail) { figures->pageLoadEnded(loaded, detail); };
    page.consoleLine = [figures](const PageConsoleLine& line) { figures->pageConsoleLine(line.kind); };
    page.consoleLinesLeftOut = [figures](size_t count) { figures->pageConsoleLinesLeftOut(count); };
    page.reloaded = [figures] { figures->pageReloaded(); };
    page.webProcessEnded = [figures](bool reloaded) { figures->webProcessEnded(reloaded); };
    options.drawn = [figures] { figures->drawn(); };
}

}  // namespace kestrel
