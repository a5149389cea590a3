// The capture recorder (CaptureRecorder.h): the encoder's thread and queue,
// and the writer of the phone recorder layout's files.
#include "platform/captures/CaptureRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "platform/captures/CaptureFiles.h"

namespace kestrel::tracking {

using capture::fail;
using capture::numberText;
namespace fs = std::filesystem;

namespace {

// Frames waiting for the encoder: about half a second of a camera's, a few
// tens of megabytes at the room's picture sizes.
constexpr size_t kQueueFrames = 16;

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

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

// rgb.mp4: NV12 pictures in, H.264 packets out, muxed as MP4.
class VideoWriter {
public:
    VideoWriter(fs::path file, int width, int height) : file_(std::move(file)) {
        static std::once_flag quiet;  // the encoder's statistics are not the run's to show
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
        try {
            open(width, height);
        } catch (...) {
            close();
            throw;
        }
    }
    ~VideoWriter() { close(); }
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    void add(const HostPixelBuffer& nv12, double timestamp) {
        int r = av_frame_make_writable(frame_);
        if (r < 0) fail(file_, "cannot make a frame: " + avError(r));
        {
            ReadLock lock(nv12);
            const auto* y = static_cast<const uint8_t*>(nv12.baseAddressOfPlane(0));
            const auto* uv = static_cast<const uint8_t*>(nv12.baseAddressOfPlane(1));
            if (!y || !uv) fail(file_, "a picture's memory cannot be read");
            const size_t w = nv12.width(), h = nv12.height();
            for (size_t row = 0; row < h; ++row)
                std::copy_n(y + row * nv12.bytesPerRowOfPlane(0), w, frame_->data[0] + row * frame_->linesize[0]);
            for (size_t row = 0; row < h / 2; ++row) {
                const uint8_t* s = uv + row * nv12.bytesPerRowOfPlane(1);
                uint8_t* u = frame_->data[1] + row * frame_->linesize[1];
                uint8_t* v = frame_->data[2] + row * frame_->linesize[2];
                for (size_t x = 0; x < w / 2; ++x) u[x] = s[2 * x], v[x] = s[2 * x + 1];
            }
        }
        // Microseconds from the first frame, kept increasing whatever the
        // rounding.
        if (!first_) first_ = timestamp;
        int64_t pts = std::llround((timestamp - *first_) * 1e6);
        if (lastPts_ && pts <= *lastPts_) pts = *lastPts_ + 1;
        lastPts_ = pts;
        frame_->pts = pts;
        r = avcodec_send_frame(encoder_, frame_);
        if (r < 0) fail(file_, "cannot encode a frame: " + avError(r));
        drain();
    }

    // Encodes what the encoder holds back and completes the file.
    void finish() {
        int r = avcodec_send_frame(encoder_, nullptr);
        if (r < 0) fail(file_, "cannot end the video: " + avError(r));
        drain(true);
        r = av_write_trailer(format_);
        if (r < 0) fail(file_, "cannot end the video: " + avError(r));
        r = avio_closep(&format_->pb);
        if (r < 0) fail(file_, "cannot be written: " + avError(r));
    }

private:
    void open(int width, int height) {
        // H.264 at qp 0 is lossless; FFmpeg's own MPEG-4 encoder at its
        // finest quantiser is the next best where libx264 is missing.
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        const bool lossless = codec != nullptr;
        if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!codec) fail(file_, "no H.264 or MPEG-4 video encoder in this FFmpeg");
        int r = avformat_alloc_output_context2(&format_, nullptr, "mp4", file_.c_str());
        if (r < 0 || !format_) fail(file_, "cannot make an MP4 file: " + avError(r));
        encoder_ = avcodec_alloc_context3(codec);
        if (!encoder_) throw std::bad_alloc();
        encoder_->width = width;
        encoder_->height = height;
        encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder_->time_base = {1, 1000000};
        encoder_->framerate = {30, 1};
        encoder_->gop_size = 30;  // a keyframe a second keeps seeking short
        encoder_->max_b_frames = 0;
        // What NV12 from the sources holds: BT.601 in video range.
        encoder_->color_range = AVCOL_RANGE_MPEG;
        encoder_->colorspace = AVCOL_SPC_SMPTE170M;
        encoder_->color_primaries = AVCOL_PRI_SMPTE170M;
        encoder_->color_trc = AVCOL_TRC_SMPTE170M;
#if defined(__SANITIZE_THREAD__)
        encoder_->thread_count = 1;
#else
        encoder_->thread_count = 2;  // leaves the engine's threads their cores
#endif
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (lossless) {
            av_opt_set(encoder_->priv_data, "preset", "ultrafast", 0);
            av_opt_set(encoder_->priv_data, "qp", "0", 0);
        } else {
            encoder_->qmin = encoder_->qmax = 1;
        }
        r = avcodec_open2(encoder_, codec, nullptr);
        if (r < 0) fail(file_, std::string("cannot open the ") + codec->name + " encoder: " + avError(r));
        stream_ = avformat_new_stream(format_, nullptr);
        if (!stream_) throw std::bad_alloc();
        stream_->time_base = encoder_->time_base;
        r = avcodec_parameters_from_context(stream_->codecpar, encoder_);
        if (r < 0) fail(file_, "cannot describe the video: " + avError(r));
        r = avio_open(&format_->pb, file_.c_str(), AVIO_FLAG_WRITE);
        if (r < 0) fail(file_, "cannot be written: " + avError(r));
        r = avformat_write_header(format_, nullptr);
        if (r < 0) fail(file_, "cannot be written: " + avError(r));
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        pending_ = av_packet_alloc();
        if (!frame_ || !packet_ || !pending_) throw std::bad_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width;
        frame_->height = height;
        frame_->color_range = AVCOL_RANGE_MPEG;
        frame_->colorspace = AVCOL_SPC_SMPTE170M;
        r = av_frame_get_buffer(frame_, 0);
        if (r < 0) fail(file_, "cannot make a frame: " + avError(r));
    }

    // Each packet waits for the next one, which gives its duration: a
    // packet of no duration at the end would fall outside the video's
    // time line, and readers would drop its frame.
    void drain(bool last = false) {
        for (;;) {
            int r = avcodec_receive_packet(encoder_, packet_);
            if (r == AVERROR(EAGAIN)) return;
            if (r == AVERROR_EOF) break;
            if (r < 0) fail(file_, "cannot encode a frame: " + avError(r));
            if (pending_->data) {
                pending_->duration = std::max<int64_t>(1, packet_->pts - pending_->pts);
                gap_ = pending_->duration;
                send(pending_);
            }
            av_packet_move_ref(pending_, packet_);
        }
        if (last && pending_->data) {
            pending_->duration = gap_;
            send(pending_);
        }
    }

    void send(AVPacket* packet) {
        av_packet_rescale_ts(packet, encoder_->time_base, stream_->time_base);
        packet->stream_index = stream_->index;
        const int r = av_interleaved_write_frame(format_, packet);  // takes the packet's data
        if (r < 0) fail(file_, "cannot be written: " + avError(r));
    }

    void close() {
        av_packet_free(&packet_);
        av_packet_free(&pending_);
        av_frame_free(&frame_);
        avcodec_free_context(&encoder_);
        if (format_) {
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
            format_ = nullptr;
        }
    }

    fs::path file_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVPacket* pending_ = nullptr;
    int64_t gap_ = 33333;  // a frame's duration, until there are two
    std::optional<double> first_;
    std::optional<int64_t> lastPts_;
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
    Writer(fs::path folder, const cv::Vec3d& up) : folder_(std::move(folder)) {
        std::ofstream gravity(folder_ / "gravity-direction.txt");
        gravity << numberText(0.0 - up[0]) << " " << numberText(0.0 - up[1]) << " " << numberText(0.0 - up[2]) << "\n";
        if (!gravity.flush()) fail(folder_ / "gravity-direction.txt", "cannot be written");
        odometry_.open(folder_ / "odometry.csv");
        odometry_ << "timestamp, frame, x, y, z, qx, qy, qz, qw, fx, fy, cx, cy\n";
        if (!odometry_) fail(folder_ / "odometry.csv", "cannot be written");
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
        writeOdometry(frame, t, n);
        ++frames_;
    }

    void finish() {
        if (video_) video_->finish();
        odometry_.close();
        if (!odometry_) fail(folder_ / "odometry.csv", "cannot be written");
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
        std::ofstream file(folder_ / "camera_matrix.csv");
        file << numberText(k.fx) << ", 0, " << numberText(k.cx) << "\n"
             << "0, " << numberText(k.fy) << ", " << numberText(k.cy) << "\n"
             << "0, 0, 1\n";
        if (!file.flush()) fail(folder_ / "camera_matrix.csv", "cannot be written");
    }

    void writeDepth(const SourceFrame& frame, size_t n) {
        const fs::path file = folder_ / "depth" / (frameName(n) + ".png");
        cv::Mat mm;
        if (frame.depth) mm = depthMillimetres(*frame.depth, depthRepeat_);
        if (mm.empty())
            mm = cv::Mat::zeros(static_cast<int>(kDepthHeight) * depthRepeat_.height,
                                static_cast<int>(kDepthWidth) * depthRepeat_.width, CV_16UC1);
        if (!cv::imwrite(file.string(), mm, {cv::IMWRITE_PNG_COMPRESSION, 1})) fail(file, "cannot be written");
    }

    void writeOdometry(const SourceFrame& frame, double t, size_t n) {
        odometry_ << numberText(t) << ", " << frameName(n);
        if (frame.pose) {
            // The layout's camera axes are the vision ones; the turn between
            // them and the phone's is its own inverse.
            const cv::Matx33d R = frame.pose->R * kVisionToPhoneCamera;
            const cv::Vec4d q = quaternionFromRotation(R);
            for (double v : {frame.pose->t[0], frame.pose->t[1], frame.pose->t[2], q[0], q[1], q[2], q[3]})
                odometry_ << ", " << numberText(v);
        } else {
            for (int i = 0; i < 7; ++i) odometry_ << ", nan";
        }
        const CameraIntrinsics& k = frame.intrinsics;
        for (float v : {k.fx, k.fy, k.cx, k.cy}) odometry_ << ", " << numberText(v);
        odometry_ << "\n";
        if (!odometry_) fail(folder_ / "odometry.csv", "cannot be written");
    }

    fs::path folder_;
    std::ofstream odometry_;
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
