// PosixFileManager: whole-file reads and atomic replaces on a POSIX file
// system. See PosixFileManager.h for the temporary-file rules.
// Threads: any.
#include "platform/posix/PosixFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace kestrel {

namespace {

// >>small POSIX helpers

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }
    void reset() { close(); }

private:
    int fd_;
};

std::string parentDirectory(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeDirectories(const std::string& path) {
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        std::string prefix = path.substr(0, end);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "cannot make " + prefix);
        if (end == std::string::npos) break;
    }
    if (!isDirectory(path)) throw std::system_error(ENOTDIR, std::generic_category(), path);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool syncFile(int fd) {
    int result;
    do result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool syncDirectory(const std::string& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && syncFile(fd.get());
}

bool lockExclusive(int fd, bool wait) {
    int result;
    do result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// A name that the atomic writer gives its temporaries: marker, six characters.
bool isTemporaryName(const std::string& name) {
    std::string marker = PosixFileManager::kTemporaryMarker;
    auto at = name.rfind(marker);
    return at != std::string::npos && at > 0 && name.size() == at + marker.size() + 6;
}

// Removes the temporary at path when no writer holds its lock. The lock is
// kept across the unlink, and the name must still be the file we locked.
void removeIfAbandoned(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {}, named {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    if (!lockExclusive(fd.get(), false)) return;
    if (::lstat(path.c_str(), &named) != 0) return;
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) ::unlink(path.c_str());
}

}  // namespace

// >>construction

PosixFileManager::PosixFileManager(std::string documentsDirectory)
    : directory_(std::move(documentsDirectory)) {
    if (directory_.empty())
        throw std::system_error(ENOENT, std::generic_category(), "no documents directory");
    makeDirectories(directory_);
    removeAbandonedTemporaries();
}

std::string PosixFileManager::xdgDataDocumentsDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/') return appendingPathComponent(dataHome, "kestrel");
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else {
        struct passwd entry {}, *found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    return appendingPathComponent(appendingPathComponent(home, ".local/share"), "kestrel");
}

void PosixFileManager::removeAbandonedTemporaries() const {
    DIR* dir = ::opendir(directory_.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (isTemporaryName(name)) removeIfAbandoned(appendingPathComponent(directory_, name));
    }
    ::closedir(dir);
}

// >>operations

std::optional<std::vector<uint8_t>> PosixFileManager::readFile(const std::string& path) const {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::vector<uint8_t> data;
    data.reserve(static_cast<size_t>(st.st_size));
    uint8_t chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        data.insert(data.end(), chunk, chunk + n);
    }
}

bool PosixFileManager::writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data) const {
    std::string temporary = path + kTemporaryMarker + "XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return false;
    struct stat st {};
    // Locked for as long as it is ours; a link count of 0 means a sweep
    // took it between its creation and the lock.
    bool written = lockExclusive(fd.get(), true) && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0 &&
                   writeAll(fd.get(), data.data(), data.size()) && syncFile(fd.get());
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    bool closed = fd.close();
    return syncDirectory(parentDirectory(path)) && closed;
}

bool PosixFileManager::removeItem(const std::string& path) const {
    return ::unlink(path.c_str()) == 0;
}

}  // namespace kestrel
