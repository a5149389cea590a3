// Files: the documents directory, bounded whole-file reads, atomic writes
// (at once, or staged and committed later), removal. Paths are plain strings; the system only appends a file name to
// the documents directory.
//
// Partner: platform/posix/PosixFileManager (desktop), tests/support/
// MemoryFileManager (unit tests).
// Threads: any; the backends keep their shared state private.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel {

// How a write ended: done, or why not, in a few words of the system's own
// ("no space left on device", "permission denied").
struct WriteResult {
    bool written = false;
    std::string failure;  // empty when written

    static WriteResult done() { return {true, {}}; }
    static WriteResult failed(std::string why) { return {false, std::move(why)}; }
    explicit operator bool() const { return written; }
};

// An atomic replace of one file in steps (FileManager::stageWrite), for a
// writer that decides only at the last moment whether its data may replace
// the file: the data is written and synced beside the file first (the slow
// part); commit then puts it in the file's place (a rename: quick).
// Dropped without a commit, the staged data is removed and the file is as
// it was. Used by one thread at a time; never outlives its file manager.
class StagedWrite {
public:
    virtual ~StagedWrite() = default;
    // Puts the staged data in place of the file, whole. Fails, the file
    // untouched, when the data could not be staged or put in place. Once.
    virtual WriteResult commit() = 0;
    // After a commit: makes the new file last through a power cut (where
    // the file system needs more than the commit for that). How the write
    // ended.
    virtual WriteResult settle() = 0;
};

class FileManager {
public:
    virtual ~FileManager() = default;
    // The first documents directory of the user; exists.
    virtual std::string documentsDirectory() const = 0;
    // The whole file when it is a regular file of at most maxBytes bytes;
    // nothing when it is missing, unreadable, not a regular file (a
    // directory, a FIFO, a socket, a device) or larger. Never blocks on what
    // is at the path, and reads nothing of a file that is too large.
    virtual std::optional<std::vector<uint8_t>> readFile(const std::string& path, size_t maxBytes) const = 0;
    // All of data or nothing: a reader sees the old file or the new one,
    // whole, even if the process dies part way. A failure says why.
    virtual WriteResult writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data) const = 0;
    // The same replace in steps (StagedWrite): data is staged for path when
    // this returns, or the staged write's commit says why not. Never null.
    virtual std::unique_ptr<StagedWrite> stageWrite(const std::string& path,
                                                    const std::vector<uint8_t>& data) const = 0;
    // False when the file could not be removed (missing included).
    virtual bool removeItem(const std::string& path) const = 0;
};

inline std::string appendingPathComponent(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace kestrel
