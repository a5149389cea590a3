// Files in memory, for unit tests: the double of platform/FileManager.h.
// Thread-safe: world-map completions write from other threads. A test can
// make writes fail with a reason, and sees the bound each read was asked for.
#pragma once

#include <map>
#include <mutex>

#include "platform/FileManager.h"

namespace kestrel::test {

class MemoryFileManager final : public FileManager {
public:
    std::string documentsDirectory() const override { return "/documents"; }
    std::optional<std::vector<uint8_t>> readFile(const std::string& path, size_t maxBytes) const override {
        std::lock_guard lock(mutex_);
        readBounds_.push_back(maxBytes);
        auto it = files_.find(path);
        if (it == files_.end() || it->second.size() > maxBytes) return std::nullopt;
        return it->second;
    }
    WriteResult writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data) const override {
        std::lock_guard lock(mutex_);
        ++writes_;
        if (!failure_.empty()) return WriteResult::failed(failure_);
        files_[path] = data;
        return WriteResult::done();
    }
    bool removeItem(const std::string& path) const override {
        std::lock_guard lock(mutex_);
        return files_.erase(path) > 0;
    }
    bool exists(const std::string& path) const {
        std::lock_guard lock(mutex_);
        return files_.count(path) > 0;
    }
    // The whole file, whatever its size.
    std::optional<std::vector<uint8_t>> contents(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = files_.find(path);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<size_t> readBounds() const {
        std::lock_guard lock(mutex_);
        return readBounds_;
    }
    int writeCount() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

    // From now on every write fails for this reason; an empty one ends that.
    void failWrites(std::string why) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(why);
    }

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::vector<uint8_t>> files_;
    mutable int writes_ = 0;
    std::string failure_;
    mutable std::vector<size_t> readBounds_;
};

}  // namespace kestrel::test
