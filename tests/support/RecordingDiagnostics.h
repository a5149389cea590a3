// The system's diagnostics kept as lines, for unit tests: the double of
// platform/Diagnostics.h. Thread-safe: world-map completions say from other
// threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/Diagnostics.h"

namespace kestrel::test {

class RecordingDiagnostics final : public Diagnostics {
public:
    void say(std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kestrel::test
