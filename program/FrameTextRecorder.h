// A record of the frame texts a page was really handed: the frame observer
// of --frames-out, which adds each text and a newline to one file. The
// controller hands its observer only the frames that went out to the page
// of the start origin, so the file holds exactly what reached the page.
// Each line goes out in one write(2), so a run that is killed leaves whole
// lines.
//
// Threads: any (guarded by a mutex).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/FrameObserver.h"

namespace kestrel {

class FrameTextRecorder final : public FrameObserver {
public:
    // Creates or truncates the file. Throws std::system_error naming it when
    // it cannot be opened for writing.
    explicit FrameTextRecorder(const std::string& path);
    ~FrameTextRecorder() override;
    FrameTextRecorder(const FrameTextRecorder&) = delete;
    FrameTextRecorder& operator=(const FrameTextRecorder&) = delete;

    // Appends text and a newline. A failed write is said once on stderr and
    // recording stops: the run itself goes on.
    void frameHanded(std::string_view text) override;

private:
    std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    std::string line_;
};

}  // namespace kestrel
