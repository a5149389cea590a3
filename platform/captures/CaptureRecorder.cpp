// The capture recorder (CaptureRecorder.h): the encoder's thread and queue,
// and the writer of the phone recorder layout's files.
#include "platform/captures/CaptureRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/posix/RegularFile.h"
#include "platform/captures/CaptureFiles.h"
#include "platform/captures/ImageCodecs.h"
#include "platform/captures/VideoCodecs.h"

namespace kestrel::tracking {

using capture::fail;
using capture::numberText;
namespace fs = std::filesystem;

namespace {

// Frames waiting for the encoder: about half a second of a camera's, a few
// tens of megabytes at the room's picture sizes.
constexpr size_t kQueueFrames = 16;

// Copies a buffer's planes while it is locked for reading.
class ReadLock {
public:
    explicit ReadLock(const PixelBuffer& buffer) : buffer_(buffer) { buffer_.lockReadOnly(); }
    ~ReadLock() { buffer_.unlockReadOnly(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    const PixelBuffer& buffer_;
};

// A new file of the capture, made here (never one that is there already,
// nor through a link), written straight to the system: what write() was
// given survives the process. A refused write fails naming the file and
// the system's reason ("No space left on device").
class NewFile {
public:
    explicit NewFile(fs::path file) : file_(std::move(file)) {
        fd_ = FileDescriptor(::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd_.valid()) refused();
    }

    void write(std::string_view text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) refused();
            done += static_cast<size_t>(n);
        }
    }

    void close() {
        if (fd_.valid() && !fd_.close()) refused();
    }

    // The descriptor, handed over (to the video module).
    int release() { return fd_.release(); }
    const fs::path& path() const { return file_; }

private:
    [[noreturn]] void refused() const { fail(file_, "cannot be written: " + std::generic_category().message(errno)); }

    fs::path file_;
    FileDescriptor fd_;
};

void writeNewFile(const fs::path& file, std::string_view text) {
    NewFile out(file);
    out.write(text);
    out.close();
}

// rgb.mp4 through the video module (VideoCodecs.h), loaded with the
// recording's first picture.
class VideoWriter {
public:
    VideoWriter(const fs::path& file, int width, int height) : file_(file) {
        std::string why;
        NewFile out(file_);
        writer_ = video::videoCodecs().openWriter(out.release(), capture::shown(file_), width, height, &why);
        if (!writer_) throw CaptureError(why);
    }

    void add(const HostPixelBuffer& nv12, double timestamp) {
        std::string why;
        bool added = false;
        {
            ReadLock lock(nv12);
            const auto* y = static_cast<const uint8_t*>(nv12.baseAddressOfPlane(0));
            const auto* uv = static_cast<const uint8_t*>(nv12.baseAddressOfPlane(1));
            if (!y || !uv) fail(file_, "a picture's memory cannot be read");
            added = writer_->add(y, nv12.bytesPerRowOfPlane(0), uv, nv12.bytesPerRowOfPlane(1), timestamp, &why);
        }
        if (!added) throw CaptureError(why);
    }

    size_t framesWritten() const { return writer_->framesWritten(); }

    void finish() {
        std::string why;
        if (!writer_->finish(&why)) throw CaptureError(why);
    }

private:
    fs::path file_;
    std::unique_ptr<video::Writer> writer_;
};

// A depth map is stored with the picture's aspect (the reader holds it to
// that), each of the engine's samples repeated over a block of `repeat`
// columns and rows: the reader's nearest-sample resampling back to the
// engine's size then takes every sample as it was. The smallest blocks
// that give the aspect within the reader's slack; nullopt when none fit
// within a depth map's bound.
std::optional<cv::Size> depthRepeat(size_t width, size_t height) {
    std::optional<cv::Size> best;
    const double slack = static_cast<double>(std::max(width, height));
    for (int rows = 1; rows * int(kDepthHeight) <= capture::kMaxDepthSide; ++rows)
        for (int columns = 1; columns * int(kDepthWidth) <= capture::kMaxDepthSide; ++columns) {
            const double a = double(columns * kDepthWidth) * double(height);
            const double b = double(rows * kDepthHeight) * double(width);
            if (std::abs(a - b) <= slack && (!best || columns * rows < best->area())) best = cv::Size(columns, rows);
        }
    return best;
}

// The engine's depth (metres, NaN where nothing was measured) as the
// layout's millimetres (0 where nothing was measured), each sample
// repeated over a block of repeat.width x repeat.height.
cv::Mat depthMillimetres(const HostPixelBuffer& depth, cv::Size repeat) {
    ReadLock lock(depth);
    const auto* base = static_cast<const uint8_t*>(depth.baseAddress());
    if (!base) return {};
    cv::Mat out(static_cast<int>(depth.height()) * repeat.height, static_cast<int>(depth.width()) * repeat.width,
                CV_16UC1);
    for (int y = 0; y < out.rows; ++y) {
        const auto* s =
            reinterpret_cast<const float*>(base + static_cast<size_t>(y / repeat.height) * depth.bytesPerRow());
        auto* d = out.ptr<uint16_t>(y);
        for (int x = 0; x < out.cols; ++x) {
            const double mm = std::round(double(s[x / repeat.width]) * 1000);
            d[x] = std::isfinite(mm) && mm > 0 ? static_cast<uint16_t>(std::min(mm, 65535.0)) : 0;
        }
    }
    return out;
}

std::string frameName(size_t frame) {
    char name[32];
    std::snprintf(name, sizeof name, "%06zu", frame);
    return name;
}

}  // namespace

// The files of one capture, written in frame order on the encoder's thread.
class CaptureRecorder::Writer {
public:
    Writer(fs::path folder, const cv::Vec3d& up) : folder_(std::move(folder)), odometry_(folder_ / "odometry.csv") {
        writeNewFile(folder_ / "gravity-direction.txt",
                     numberText(0.0 - up[0]) + " " + numberText(0.0 - up[1]) + " " + numberText(0.0 - up[2]) + "\n");
        odometry_.write("timestamp, frame, x, y, z, qx, qy, qz, qw, fx, fy, cx, cy\n");
    }

    void add(const SourceFrame& frame) {
        if (!frame.image) return;
        const size_t n = frames_;
        const double t = timeline(frame.timestamp);
        if (!video_) {
            if (frame.image->width() % 2 || frame.image->height() % 2)
                fail(folder_ / "rgb.mp4", "the pictures are " + std::to_string(frame.image->width()) + "x" +
                                              std::to_string(frame.image->height()) +
                                              " pixels; the video needs even sides");
            video_ = std::make_unique<VideoWriter>(folder_ / "rgb.mp4", static_cast<int>(frame.image->width()),
                                                   static_cast<int>(frame.image->height()));
            writeCameraMatrix(frame.intrinsics);
            hasDepth_ = frame.depth != nullptr;
            if (hasDepth_) {
                const auto repeat = depthRepeat(frame.image->width(), frame.image->height());
                if (!repeat)
                    fail(folder_ / "depth", "depth maps cannot be stored with the aspect of the " +
                                                std::to_string(frame.image->width()) + "x" +
                                                std::to_string(frame.image->height()) + " pictures");
                depthRepeat_ = *repeat;
                fs::create_directories(folder_ / "depth");
            }
        }
        video_->add(*frame.image, t);
        if (hasDepth_) writeDepth(frame, n);
        rows_.push_back(odometryRow(frame, t, n));
        ++frames_;
        writeRows(video_->framesWritten());
    }

    void finish() {
        if (video_) video_->finish();
        writeRows(frames_);
        odometry_.close();
        if (frames_ == 0) fail(folder_, "no frame was recorded");
    }

private:
    // The source's time, shifted on after a jump back (a source that starts
    // over) so that it keeps increasing.
    double timeline(double t) {
        double at = t + shift_;
        if (last_ && at <= *last_) {
            shift_ = *last_ + gap_ - t;
            at = *last_ + gap_;
        }
        if (last_ && at - *last_ > 0) gap_ = std::min(at - *last_, 1.0);
        last_ = at;
        return at;
    }

    void writeCameraMatrix(const CameraIntrinsics& k) {
        writeNewFile(folder_ / "camera_matrix.csv", numberText(k.fx) + ", 0, " + numberText(k.cx) + "\n" + "0, " +
                                                        numberText(k.fy) + ", " + numberText(k.cy) + "\n" +
                                                        "0, 0, 1\n");
    }

    void writeDepth(const SourceFrame& frame, size_t n) {
        const fs::path file = folder_ / "depth" / (frameName(n) + ".png");
        cv::Mat mm;
        if (frame.depth) mm = depthMillimetres(*frame.depth, depthRepeat_);
        if (mm.empty())
            mm = cv::Mat::zeros(static_cast<int>(kDepthHeight) * depthRepeat_.height,
                                static_cast<int>(kDepthWidth) * depthRepeat_.width, CV_16UC1);
        std::string why;
        if (!capture::writeDepthPng(file.string(), mm, &why)) fail(file, why);
    }

    std::string odometryRow(const SourceFrame& frame, double t, size_t n) const {
        std::string row = numberText(t) + ", " + frameName(n);
        if (frame.pose) {
            // The layout's camera axes are the vision ones; the turn between
            // them and the phone's is its own inverse.
            const cv::Matx33d R = frame.pose->R * kVisionToPhoneCamera;
            const cv::Vec4d q = quaternionFromRotation(R);
            for (double v : {frame.pose->t[0], frame.pose->t[1], frame.pose->t[2], q[0], q[1], q[2], q[3]})
                row += ", " + numberText(v);
        } else {
            for (int i = 0; i < 7; ++i) row += ", nan";
        }
        const CameraIntrinsics& k = frame.intrinsics;
        for (float v : {k.fx, k.fy, k.cx, k.cy}) row += ", " + numberText(v);
        return row + "\n";
    }

    // The rows of the frames up to `frames` go to the file: odometry.csv
    // keeps step with the video's fragments, so that after a kill the two
    // hold the same frames (depth maps, written a frame at a time, are
    // ahead of both).
    void writeRows(size_t frames) {
        std::string text;
        for (; rowsWritten_ < frames && !rows_.empty(); ++rowsWritten_) {
            text += rows_.front();
            rows_.pop_front();
        }
        if (!text.empty()) odometry_.write(text);
    }

    fs::path folder_;
    NewFile odometry_;
    std::deque<std::string> rows_;  // odometry rows of frames not yet in the video's file
    size_t rowsWritten_ = 0;
    std::unique_ptr<VideoWriter> video_;
    bool hasDepth_ = false;
    cv::Size depthRepeat_{1, 1};
    size_t frames_ = 0;
    std::optional<double> last_;
    double shift_ = 0, gap_ = 1.0 / 30;
};

CaptureRecorder::CaptureRecorder() = default;

CaptureRecorder::~CaptureRecorder() {
    try {
        finish();
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): said in the header
    }
}

void CaptureRecorder::open(const std::string& folder, const cv::Vec3d& up) {
    video::videoCodecs();  // a recording without its video module fails now, not at its first frame
    const fs::path path(folder);
    std::error_code ec;
    if (fs::exists(path, ec)) {
        if (!fs::is_directory(path, ec)) fail(path, "is not a folder");
        if (!fs::is_empty(path, ec) || ec) fail(path, "is not empty; a capture is recorded into a new or empty folder");
    } else if (!fs::create_directories(path, ec)) {
        fail(path, "cannot be made: " + ec.message());
    }
    auto writer = std::make_unique<Writer>(path, up);
    std::lock_guard lock(mutex_);
    writer_ = std::move(writer);
    open_ = true;
    encoder_ = std::thread([this] { encoderLoop(); });
}

void CaptureRecorder::write(const SourceFrame& frame) {
    std::unique_lock lock(mutex_);
    if (!open_ || finishing_) return;
    if (!error_.empty()) throw CaptureError(error_);
    if (frame.image) {
        if (width_ == 0) width_ = frame.image->width(), height_ = frame.image->height();
        if (frame.image->width() != width_ || frame.image->height() != height_)
            throw CaptureError("frame " + std::to_string(frame.index) + " is " + std::to_string(frame.image->width()) +
                               "x" + std::to_string(frame.image->height()) + " pixels, the recording's are " +
                               std::to_string(width_) + "x" + std::to_string(height_));
    }
    changed_.wait(lock, [&] { return queue_.size() < kQueueFrames || finishing_; });
    if (finishing_) return;
    queue_.push_back(frame);
    changed_.notify_all();
}

void CaptureRecorder::finish() {
    {
        std::lock_guard lock(mutex_);
        if (!open_ || finishing_) return;
        finishing_ = true;
        changed_.notify_all();
    }
    encoder_.join();
    std::unique_lock lock(mutex_);
    if (error_.empty()) {
        try {
            writer_->finish();
        } catch (const CaptureError& error) {
            error_ = error.what();
        }
    }
    writer_.reset();
    if (!error_.empty()) throw CaptureError(error_);
}

CaptureRecorder::Figures CaptureRecorder::figures() const {
    std::lock_guard lock(mutex_);
    return figures_;
}

void CaptureRecorder::encoderLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || finishing_; });
        if (queue_.empty()) return;
        SourceFrame frame = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        if (!error_.empty()) continue;  // the recording stopped at its first error
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        std::string error;
        try {
            writer_->add(frame);
        } catch (const CaptureError& e) {
            error = e.what();
        } catch (const std::exception& e) {
            error = std::string("recording stopped: ") + e.what();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        lock.lock();
        if (!error.empty()) error_ = error;
        else ++figures_.frames;
        figures_.encodeSeconds += seconds;
    }
}

}  // namespace kestrel::tracking
