// PosixFileManager: bounded whole-file reads and atomic replaces on a POSIX
// file system. See PosixFileManager.h for the read and temporary-file rules.
// Threads: any.
#include "platform/posix/PosixFileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/posix/RegularFile.h"

namespace kestrel {

namespace {

// >>small POSIX helpers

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

// The system's words for an error: strerror's text, lower case first
// ("no space left on device").
std::string errorText(int error) {
    std::string text = std::generic_category().message(error);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// 0 when all of data was written, else the error.
int writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // a regular file takes something or says why; nothing is a fault
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// 0 when synced, else the error.
int syncFile(int fd) {
    int result;
    do result = ::fsync(fd);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

int syncDirectory(const std::string& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return syncFile(fd.get());
}

bool lockExclusive(int fd, bool wait) {
    int result;
    do result = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (result != 0 && errno == EINTR);
    return result == 0;
}

std::string fileName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name that the atomic writer gives the temporaries of `target`: ".",
// the target's name, the marker, six characters of mkostemp's alphabet.
bool isTemporaryOf(const std::string& name, const std::string& target) {
    const std::string prefix = "." + target + PosixFileManager::kTemporaryMarker;
    constexpr size_t kSuffix = 6;
    if (target.empty() || name.size() != prefix.size() + kSuffix || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(name.end() - kSuffix, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary at path when it is a regular file of this user's
// that no writer holds the lock of. The lock is kept across the unlink, and
// the name must still be the file we locked.
void removeIfAbandoned(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat opened {
    }, named{};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    if (opened.st_uid != ::geteuid()) return;
    if (!lockExclusive(fd.get(), false)) return;
    if (::lstat(path.c_str(), &named) != 0) return;
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) ::unlink(path.c_str());
}

}  // namespace

// >>construction

PosixFileManager::PosixFileManager(std::string documentsDirectory, std::vector<std::string> fileNames)
    : directory_(std::move(documentsDirectory)), fileNames_(std::move(fileNames)) {
    if (directory_.empty()) throw std::system_error(ENOENT, std::generic_category(), "no documents directory");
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
        struct passwd entry {
        }, *found = nullptr;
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
        if (std::any_of(fileNames_.begin(), fileNames_.end(),
                        [&](const std::string& target) { return isTemporaryOf(name, target); }))
            removeIfAbandoned(appendingPathComponent(directory_, name));
    }
    ::closedir(dir);
}

std::string PosixFileManager::temporaryPatternFor(const std::string& path) {
    return appendingPathComponent(parentDirectory(path), "." + fileName(path) + kTemporaryMarker + "XXXXXX");
}

// >>operations

std::optional<std::vector<uint8_t>> PosixFileManager::readFile(const std::string& path, size_t maxBytes) const {
    return readRegularFile(path, maxBytes);
}

WriteResult PosixFileManager::writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data) const {
    {
        std::lock_guard lock(writesMutex_);
        ++writesInFlight_;
    }
    WriteResult result = replace(path, data);
    {
        std::lock_guard lock(writesMutex_);
        --writesInFlight_;
        lastWrites_[path] = result;
    }
    writesDone_.notify_all();
    return result;
}

WriteResult PosixFileManager::replace(const std::string& path, const std::vector<uint8_t>& data) const {
    std::string temporary = temporaryPatternFor(path);
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) return WriteResult::failed(errorText(errno));
    // Locked for as long as it is ours; a link count of 0 means a sweep
    // took it between its creation and the lock.
    int error = lockExclusive(fd.get(), true) ? 0 : errno;
    struct stat st {};
    if (!error && ::fstat(fd.get(), &st) != 0) error = errno;
    if (!error && st.st_nlink == 0) error = ENOENT;
    if (!error) error = writeAll(fd.get(), data.data(), data.size());
    if (!error) error = syncFile(fd.get());
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return WriteResult::failed(errorText(error));
    }
    // The new file is in place; it may not yet survive a power cut.
    if (!fd.close()) error = errno;
    if (!error) error = syncDirectory(parentDirectory(path));
    if (error)
        return WriteResult::failed("its folder could not be synced (" + errorText(error) +
                                   "): the new file may not survive a power cut");
    return WriteResult::done();
}

std::optional<WriteResult> PosixFileManager::lastWrite(const std::string& path) const {
    std::lock_guard lock(writesMutex_);
    auto it = lastWrites_.find(path);
    if (it == lastWrites_.end()) return std::nullopt;
    return it->second;
}

bool PosixFileManager::removeItem(const std::string& path) const { return ::unlink(path.c_str()) == 0; }

int PosixFileManager::writesInFlight() const {
    std::lock_guard lock(writesMutex_);
    return writesInFlight_;
}

bool PosixFileManager::waitForWrites(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(writesMutex_);
    return writesDone_.wait_for(lock, timeout, [this] { return writesInFlight_ == 0; });
}

}  // namespace kestrel
