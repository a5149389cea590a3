// Frame texts of a run, one per line. See FrameTextRecorder.h.
#include "program/FrameTextRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/desktop/Report.h"

namespace kestrel {

FrameTextRecorder::FrameTextRecorder(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

FrameTextRecorder::~FrameTextRecorder() {
    if (fd_ >= 0) ::close(fd_);
}

void FrameTextRecorder::frameHanded(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    // Text and newline are joined in a reused buffer, which keeps its capacity between frames.
    line_.assign(text).push_back('\n');
    size_t done = 0;
    while (done < line_.size()) {
        ssize_t n = ::write(fd_, line_.data() + done, line_.size() - done);
        // EINTR means no byte was taken, so done stands and the same range is tried again. After a
        // short write, say 60 of 100 bytes, the next pass sends the remaining 40.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            report(Severity::Error, "frame texts no longer recorded: cannot write " + path_ + ": " +
                                        std::generic_category().message(errno));
            ::close(fd_);
            // With -1 here later calls return early and the destructor does not close the
            // descriptor again.
            fd_ = -1;
            return;
        }
        done += size_t(n);
    }
}

}  // namespace kestrel
