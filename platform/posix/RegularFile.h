// Opening and reading files that must be regular files, without ever
// blocking on what is at the path: the open is non-blocking (a FIFO would
// otherwise wait for a writer, for good), and anything but a regular file
// (after a symbolic link the user made is followed) is refused from fstat.
// A whole-file read is refused from the file's size, before any of it is
// read, when the file is larger than the caller's bound, and held to the
// bound while it reads (a file that grows meanwhile).
//
// Used by PosixFileManager (the world map) and the capture sources.
// Threads: any; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// Owns a file descriptor; closes it when dropped.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports whether the close succeeded.
    bool close();
    void reset() { close(); }

private:
    int fd_;
};

// A regular file opened for reading, non-blocking and close-on-exec, with
// its size. On failure an invalid descriptor and the reason in *why
// ("missing", "not a regular file", "cannot be opened: ...").
struct OpenedFile {
    FileDescriptor fd;
    uint64_t size = 0;
};
OpenedFile openRegularFile(const std::string& path, std::string* why = nullptr);

// The whole regular file when it holds at most maxBytes bytes; nothing,
// with the reason in *why, otherwise.
std::optional<std::vector<uint8_t>> readRegularFile(const std::string& path, size_t maxBytes,
                                                    std::string* why = nullptr);

}  // namespace kestrel
