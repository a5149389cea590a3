// Non-blocking opens and bounded reads of regular files (RegularFile.h).
#include "platform/posix/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestrel {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

bool FileDescriptor::close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
}

namespace {

void say(std::string* why, const std::string& text) {
    if (why) *why = text;
}

}  // namespace

// O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for good.
// On the regular file that is then required it changes nothing.
OpenedFile openRegularFile(const std::string& path, std::string* why) {
    OpenedFile file;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        say(why,
            errno == ENOENT ? std::string("missing") : "cannot be opened: " + std::generic_category().message(errno));
        return file;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        say(why, "cannot be read: " + std::generic_category().message(errno));
        return file;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0) {
        say(why, "not a regular file");
        return file;
    }
    file.fd = std::move(fd);
    file.size = static_cast<uint64_t>(st.st_size);
    return file;
}

std::optional<std::vector<uint8_t>> readRegularFile(const std::string& path, size_t maxBytes, std::string* why) {
    OpenedFile file = openRegularFile(path, why);
    if (!file.fd.valid()) return std::nullopt;
    if (file.size > maxBytes) {
        say(why,
            std::to_string(file.size) + " bytes, more than the " + std::to_string(maxBytes) + " such a file can be");
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    data.reserve(static_cast<size_t>(file.size));
    uint8_t chunk[64 * 1024];
    for (;;) {
        // A file that grows while it is read is still held to the bound:
        // asking for one byte more than the room left tells.
        const size_t room = maxBytes - data.size();
        const size_t want = room < sizeof chunk ? room + 1 : sizeof chunk;
        ssize_t n = ::read(file.fd.get(), chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            say(why, "cannot be read: " + std::generic_category().message(errno));
            return std::nullopt;
        }
        if (n == 0) return data;
        if (static_cast<size_t>(n) > room) {
            say(why, "grew past " + std::to_string(maxBytes) + " bytes while it was read");
            return std::nullopt;
        }
        data.insert(data.end(), chunk, chunk + n);
    }
}

}  // namespace kestrel
