// Files: the documents directory, bounded whole-file reads, atomic writes,
// removal. Paths are plain strings; the system only appends a file name to
// the documents directory.
//
// Partner: platform/posix/PosixFileManager (desktop), tests/support/
// MemoryFileManager (unit tests).
// Threads: any; the backends keep their shared state private.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // False when the file could not be removed (missing included).
    virtual bool removeItem(const std::string& path) const = 0;
};

inline std::string appendingPathComponent(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace kestrel
