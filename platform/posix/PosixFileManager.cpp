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
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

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

// A staged replace: the temporary, written, synced and locked, until it is
// renamed into place or removed. In flight from its staging to its end.
class PosixFileManager::Staged final : public StagedWrite {
public:
    Staged(const PosixFileManager& files, std::string path)
        : files_(files), path_(std::move(path)), temporary_(temporaryPatternFor(path_)) {
        std::lock_guard lock(files_.writesMutex_);
        ++files_.writesInFlight_;
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    // Not committed: the staged data goes, the file stays as it was, and
    // nothing is recorded of a write that never was.
    ~Staged() override {
        if (ended_) return;
        if (committed_) {
            settle();
            return;
        }
        if (fd_.valid()) ::unlink(temporary_.c_str());  // still ours: the lock is held until the close
        end(std::nullopt);
    }

    void stage(const std::vector<uint8_t>& data) {
        fd_ = FileDescriptor(::mkostemp(temporary_.data(), O_CLOEXEC));
        if (!fd_.valid()) {
            failure_ = WriteResult::failed(errorText(errno));
            return;
        }
        // Locked for as long as it is ours; a link count of 0 means a sweep
        // took it between its creation and the lock.
        int error = lockExclusive(fd_.get(), true) ? 0 : errno;
        struct stat st {};
        if (!error && ::fstat(fd_.get(), &st) != 0) error = errno;
        if (!error && st.st_nlink == 0) error = ENOENT;
        if (!error) error = writeAll(fd_.get(), data.data(), data.size());
        if (!error) error = syncFile(fd_.get());
        if (error) {
            ::unlink(temporary_.c_str());
            fd_.reset();
            failure_ = WriteResult::failed(errorText(error));
        }
    }

    WriteResult commit() override {
        if (ended_ || committed_) return WriteResult::failed("committed already");
        if (!failure_ && ::rename(temporary_.c_str(), path_.c_str()) != 0) {
            failure_ = WriteResult::failed(errorText(errno));
            ::unlink(temporary_.c_str());
        }
        if (failure_) return end(*failure_);
        committed_ = true;
        return WriteResult::done();
    }

    WriteResult settle() override {
        if (ended_) return ending_;
        if (!committed_) return WriteResult::failed("not committed");
        // The new file is in place; it may not yet survive a power cut.
        int error = fd_.close() ? 0 : errno;
        if (!error) error = syncDirectory(parentDirectory(path_));
        if (error)
            return end(WriteResult::failed("its folder could not be synced (" + errorText(error) +
                                           "): the new file may not survive a power cut"));
        return end(WriteResult::done());
    }

private:
    // The write is over: no longer in flight, its outcome (if it was one)
    // kept for the run's summary.
    WriteResult end(const std::optional<WriteResult>& outcome) {
        ended_ = true;
        ending_ = outcome.value_or(WriteResult::failed("not committed"));
        {
            std::lock_guard lock(files_.writesMutex_);
            --files_.writesInFlight_;
            if (outcome) files_.lastWrites_[path_] = *outcome;
        }
        files_.writesDone_.notify_all();
        return ending_;
    }

    const PosixFileManager& files_;
    std::string path_;
    std::string temporary_;  // the pattern until mkostemp names it
    FileDescriptor fd_;
    std::optional<WriteResult> failure_;  // of the staging or the commit
    bool committed_ = false;
    bool ended_ = false;
    WriteResult ending_;  // once ended_
};

std::unique_ptr<StagedWrite> PosixFileManager::stageWrite(const std::string& path,
                                                          const std::vector<uint8_t>& data) const {
    auto staged = std::make_unique<Staged>(*this, path);
    staged->stage(data);
    return staged;
}

WriteResult PosixFileManager::writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data) const {
    auto staged = stageWrite(path, data);
    WriteResult result = staged->commit();
    return result ? staged->settle() : result;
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
