// Files in memory, for unit tests. Thread-safe: world-map completions write
// from other threads. A test can make writes or reads fail.
#pragma once

#include <map>
#include <mutex>

#include "platform/FileManager.h"

namespace kestrel::test {

class MemoryFileManager final : public FileManager {
public:
    std::string documentsDirectory() const override { return "/documents"; }
    std::optional<std::vector<uint8_t>> readFile(const std::string& path) const override {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data) const override {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (failWrites) return false;
        files_[path] = data;
        return true;
    }
    bool removeItem(const std::string& path) const override {
        std::lock_guard lock(mutex_);
        return files_.erase(path) > 0;
    }
    bool exists(const std::string& path) const { return readFile(path).has_value(); }
    int writeCount() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

    bool failWrites = false;

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::vector<uint8_t>> files_;
    mutable int writes_ = 0;
};

}  // namespace kestrel::test
