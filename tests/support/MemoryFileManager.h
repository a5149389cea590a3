// Files in memory, for unit tests: the double of platform/FileManager.h.
// Thread-safe: world-map completions write from other threads. A test can
// make writes fail with a reason, hold writes part way (as a slow disk
// would), and sees the bound each read was asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
        std::unique_lock lock(mutex_);
        ++writes_;
        waitWhileHeld(lock);
        if (!failure_.empty()) return WriteResult::failed(failure_);
        files_[path] = data;
        return WriteResult::done();
    }
    std::unique_ptr<StagedWrite> stageWrite(const std::string& path, const std::vector<uint8_t>& data) const override {
        std::unique_lock lock(mutex_);
        ++writes_;
        waitWhileHeld(lock);
        return std::make_unique<Staged>(*this, path,
                                        failure_.empty() ? WriteResult::done() : WriteResult::failed(failure_), data);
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

    // From now on a write, once begun, waits before its data is written
    // until releaseWrites() (or, so that a fault cannot hang a test, 5 s).
    void holdWrites() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void releaseWrites() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits up to 5 s for a write to wait on the hold; true when one does.
    bool awaitHeldWrite() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHoldLimit, [this] { return held_ > 0; });
    }
    // Writes waiting on the hold now.
    int heldWrites() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    // Staged data, put in the file's place at the commit.
    class Staged final : public StagedWrite {
    public:
        Staged(const MemoryFileManager& files, std::string path, WriteResult staging, std::vector<uint8_t> data)
            : files_(files), path_(std::move(path)), staging_(std::move(staging)), data_(std::move(data)) {}
        WriteResult commit() override {
            if (!staging_) return staging_;
            std::lock_guard lock(files_.mutex_);
            files_.files_[path_] = std::move(data_);
            return WriteResult::done();
        }
        WriteResult settle() override { return staging_; }

    private:
        const MemoryFileManager& files_;
        std::string path_;
        WriteResult staging_;
        std::vector<uint8_t> data_;
    };

    static constexpr std::chrono::seconds kHoldLimit{5};
    void waitWhileHeld(std::unique_lock<std::mutex>& lock) const {
        if (!holding_) return;
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, kHoldLimit, [this] { return !holding_; });
        --held_;
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::map<std::string, std::vector<uint8_t>> files_;
    mutable int writes_ = 0;
    std::string failure_;
    mutable std::vector<size_t> readBounds_;
    mutable std::condition_variable changed_;
    bool holding_ = false;
    mutable int held_ = 0;
};

}  // namespace kestrel::test
