// Frame texts of a run, one per line. See FrameTextRecorder.h.
#include "platform/desktop/FrameTextRecorder.h"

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
    // Close-on-exec keeps the descriptor out of programs this process starts. If opening fails the
    // constructor throws, so the destructor never sees a bad descriptor.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

FrameTextRecorder::~FrameTextRecorder() {
    if (fd_ >= 0) ::close(fd_);
}

// The result points into script's own characters and is valid only as long as they are. The match
// is exact at both ends: a call followed by a semicolon is not taken for a frame call.
std::optional<std::string_view> FrameTextRecorder::frameTextOf(std::string_view script) {
    if (!script.starts_with(kFrameCallPrefix) || !script.ends_with(')')) return std::nullopt;
    script.remove_prefix(kFrameCallPrefix.size());
    script.remove_suffix(1);
    return script;
}

void FrameTextRecorder::record(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (fd_ < 0) return;
    // Text and newline share one buffer so that a single write can carry the whole line; the
    // buffer is a member, guarded by the lock, and is reused between calls.
    line_.assign(text).push_back('\n');
    size_t done = 0;
    while (done < line_.size()) {
        ssize_t n = ::write(fd_, line_.data() + done, line_.size() - done);
        // An interrupted write has written nothing and is retried. After a short one, say 60 of
        // 100 bytes, the next asks for the remaining 40.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            report(Severity::Error,
                   "frame texts no longer recorded: cannot write " + path_ + ": " + std::generic_category().message(errno));
            ::close(fd_);
            // Marks recording as stopped: later calls return early, so the error is reported once,
            // and the destructor does not close the descriptor again.
            fd_ = -1;
            return;
        }
        done += size_t(n);
    }
    ++lines_;
}

size_t FrameTextRecorder::recorded() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::shared_ptr<WebView> FrameRecordingWebViewFactory::makeWebView(Rect frame,
                                                                   const WebViewConfiguration& configuration) {
    return std::make_shared<FrameRecordingWebView>(inner_->makeWebView(frame, configuration), recorder_);
}

// The cast reads inner_, which is initialised first because it is declared first. The raw pointer
// stays valid since inner_ owns the object, and is null when the view has no GTK widget to offer.
FrameRecordingWebView::FrameRecordingWebView(std::shared_ptr<WebView> inner, std::shared_ptr<FrameTextSink> recorder)
    : inner_(std::move(inner)),
      widgetOwner_(dynamic_cast<GtkWidgetOwner*>(inner_.get())),
      recorder_(std::move(recorder)) {}

void FrameRecordingWebView::evaluateJavaScript(const std::string& script) {
    if (auto text = FrameTextRecorder::frameTextOf(script)) recorder_->record(*text);
    inner_->evaluateJavaScript(script);
}

}  // namespace kestrel
