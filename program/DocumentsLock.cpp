// The documents folder's lock. See DocumentsLock.h.
#include "program/DocumentsLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/WorldMapArchive.h"
#include "platform/desktop/Report.h"
#include "program/SetupError.h"

namespace kestrel::program {

namespace {

// The process id the holder wrote, or empty. The holder writes it right
// after it takes the lock: a moment is allowed for that.
std::string holderOf(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        char text[24] = {};
        // Reading at offset 0 each time lets every poll see the file from its start; the buffer
        // takes at most 23 bytes.
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        std::string digits;
        for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) digits.push_back(text[i]);
        // The newline marks a complete id: "4321\n" gives n = 5 and four digits, so "4321" is
        // returned, while an empty file or "43" without its newline is polled again until the
        // deadline.
        if (n > 0 && size_t(n) > digits.size() && text[digits.size()] == '\n' && !digits.empty()) return digits;
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

DocumentsLock::DocumentsLock(const std::string& directory) {
    const std::string path = directory + "/" + kWorldMapFileName + ".lock";
    // There is no O_TRUNC, since opening must not wipe the id of a run that holds the lock.
    // O_CLOEXEC keeps the descriptor, and the lock with it, out of programs this one executes;
    // O_NOFOLLOW refuses a symbolic link as the file.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0)
        throw SetupError("cannot lock the documents folder " + printable(directory) + ": " + printable(path) + ": " +
                         std::generic_category().message(errno));
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd_);
        // The destructor does not run when the constructor throws, so each throw after the open
        // closes the descriptor first.
        fd_ = -1;
        throw SetupError("cannot lock the documents folder " + printable(directory) + ": " + printable(path) +
                         " is not a regular file");
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because later calls may overwrite errno.
        const int error = errno;
        if (error == EWOULDBLOCK) {
            // Read before the close, as it needs the descriptor.
            const std::string holder = holderOf(fd_);
            ::close(fd_);
            fd_ = -1;
            throw SetupError("the documents folder " + printable(directory) + " is in use by another kestrel run (" +
                             (holder.empty() ? std::string("its process id not known") : "process " + holder) +
                             "); give this run a folder of its own with --documents");
        }
        // A file system without locks (some network or user-space ones):
        // the run goes on, as it did before there was a lock.
        report(Severity::Warning,
               "the documents folder " + printable(directory) +
                   " cannot be locked against a second run: " + std::generic_category().message(error));
        return;
    }
    // Written only once the lock is held, with the newline that holderOf waits for. A failed write
    // only warns: the lock holds without it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        report(Severity::Warning, "cannot write this run's process id in " + printable(path) + ": " +
                                      std::generic_category().message(errno));
}

DocumentsLock::~DocumentsLock() {
    // Closing gives up the lock; the file itself stays in the folder.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrel::program
