// The layout of phone LiDAR recorder apps (CaptureSources.h, PhoneRecorder),
// as their published format notes and recording code describe it:
//   rgb.mp4             H.264/HEVC video of the camera image at the phone's
//                       capture resolution (e.g. 1920x1440), stored in the
//                       sensor's landscape orientation (a display rotation in
//                       the container is ignored: intrinsics refer to the
//                       stored pixels)
//   odometry.csv        optional (below): header, then one row per video
//                       frame: timestamp (s), frame (NNNNNN), x y z (m),
//                       qx qy qz qw; newer files add fx fy cx cy per frame.
//                       Rows without tracking hold nan. The pose is the
//                       phone's tracked camera-to-world transform with its
//                       camera axes turned a half turn about x before
//                       writing (the recorder multiplies the rotation by the
//                       quaternion (1, 0, 0, 0)), so the file's camera axes
//                       are the vision ones (x right, y down, z forward); the
//                       world is the phone's tracking world, gravity-aligned
//                       with +y up.
//   camera_matrix.csv   3x3 camera matrix, comma-separated, at the captured
//                       image's resolution (the video's, unless the video
//                       was re-encoded smaller: then it is scaled).
//   depth/NNNNNN.png    16-bit depth in millimetres (256x192 on LiDAR
//                       phones), 0 = no measurement, same field of view as
//                       the video
//   confidence/NNNNNN.png  0, 1, 2 per depth pixel; not used (low confidence
//                       is still a measurement)
//   gravity-direction.txt  optional: the direction OF gravity in the world
//                       frame, three numbers (kestrel writes it when it
//                       records a run, whose source's world need not be
//                       +y up); without it, up is +y
// Video frame N is odometry row N; the frame column must count up by one.
// Without odometry.csv, frame N is the video's N-th frame in presentation
// order, at its presentation time after the first frame's, with the
// intrinsics of camera_matrix.csv and no pose: the capture is tracked by
// vision in the first camera's world, so gravity-direction.txt (which
// speaks of the tracking world) does not apply and up is that camera's.
// The same holds for an odometry.csv none of whose rows has a pose.
//
// rgb.mp4 is read as an MP4/QuickTime container only, from the descriptor
// the capture's own file was opened with: FFmpeg opens no file or URL of
// its own (a playlist naming files elsewhere, another protocol), and the
// video's size is held to the colour picture's bound before it is decoded.
//
// Decoding (FFmpeg): packets are indexed once at load (no decoding) to map
// presentation timestamps to frame numbers and count frames. Reading the
// next frame decodes forward; a backward or far jump seeks to the keyframe
// before the frame and decodes forward to it.
//
// Partners: CaptureFiles.h, ImageConversion.h. Threads: one reader at a time;
// the decoder runs single-threaded under the thread sanitizer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/posix/RegularFile.h"
#include "platform/captures/CaptureFiles.h"
#include "platform/captures/ImageConversion.h"

namespace kestrel::tracking::capture {
namespace {

constexpr size_t kMaxForwardDecode = 60;  // frames decoded rather than seeking

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The video's frames, decoded in order, with seeking.
class VideoReader {
public:
    explicit VideoReader(fs::path file) : file_(std::move(file)) {
        static std::once_flag quiet;
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
        std::string why;
        OpenedFile opened = openRegularFile(file_.string(), &why);
        if (!opened.fd.valid()) fail(file_, why);
        fd_ = std::move(opened.fd);
        try {
            openDemuxer();
            indexPackets();
            openDemuxer();  // back to the start for decoding
            openDecoder();
        } catch (...) {
            close();
            throw;
        }
    }
    ~VideoReader() { close(); }
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    size_t frameCount() const { return pts_.size(); }
    // Each frame's presentation time in seconds after the first frame's.
    std::vector<double> frameTimes() const {
        std::vector<double> times;
        times.reserve(pts_.size());
        for (int64_t pts : pts_) times.push_back((static_cast<double>(pts) - static_cast<double>(pts_[0])) * timeBase_);
        return times;
    }
    int width() const { return width_; }
    int height() const { return height_; }

    // Frame `position` as NV12, or nullptr with the reason in *why.
    std::shared_ptr<HostPixelBuffer> frame(size_t position, std::string* why) {
        if (position >= pts_.size()) {
            *why = "no such frame";
            return nullptr;
        }
        if (next_ == SIZE_MAX || position < next_ || position - next_ > kMaxForwardDecode) seekTo(position);
        for (;;) {
            std::string error;
            if (!decodeNext(&error)) {
                next_ = SIZE_MAX;  // the next read seeks afresh
                *why = error.empty() ? "video ends before this frame" : error;
                return nullptr;
            }
            const size_t index = indexOf(decoded_);
            next_ = index + 1;
            if (index < position) continue;
            if (index > position) {
                *why = "not decodable";
                return nullptr;
            }
            if (decoded_->flags & AV_FRAME_FLAG_CORRUPT) {
                *why = "decoded with errors";
                return nullptr;
            }
            if (decoded_->width != width_ || decoded_->height != height_) {
                *why = "frame size differs from the video's";
                return nullptr;
            }
            return toNV12(decoded_, why);
        }
    }

private:
    // The demuxer reads the file through the descriptor opened above, as
    // an MP4/QuickTime container and nothing else (a playlist or any other
    // format in rgb.mp4 is refused), and may open no other file or URL
    // whatever the container names.
    void openDemuxer() {
        closeDemuxer();
        if (::lseek(fd_.get(), 0, SEEK_SET) != 0)
            fail(file_, "cannot be read: " + std::generic_category().message(errno));
        constexpr int kBufferBytes = 64 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
        if (buffer) io_ = avio_alloc_context(buffer, kBufferBytes, 0, this, &readFromFile, nullptr, &seekInFile);
        if (!io_) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        format_ = avformat_alloc_context();
        if (!format_) throw std::bad_alloc();
        format_->pb = io_;
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        format_->io_open = [](AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
            return AVERROR(EPERM);
        };
        AVDictionary* options = nullptr;
        av_dict_set(&options, "format_whitelist", kContainers, 0);
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        int r = avformat_open_input(&format_, file_.c_str(), av_find_input_format("mp4"), &options);
        av_dict_free(&options);
        if (r < 0) fail(file_, "cannot be opened as an MP4 video: " + avError(r));
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0) fail(file_, "has no video stream");
        checkSize(format_->streams[stream_]->codecpar->width, format_->streams[stream_]->codecpar->height);
        // The decoders that look at the first frames are held to the bound too.
        std::vector<AVDictionary*> streamOptions(format_->nb_streams, nullptr);
        for (auto& o : streamOptions) av_dict_set_int(&o, "max_pixels", kMaxPixels, 0);
        r = avformat_find_stream_info(format_, streamOptions.data());
        for (auto& o : streamOptions) av_dict_free(&o);
        if (r < 0) fail(file_, "cannot be read: " + avError(r));
        checkSize(format_->streams[stream_]->codecpar->width, format_->streams[stream_]->codecpar->height);
        eofSent_ = false;
        next_ = 0;
    }

    void checkSize(int w, int h) const {
        if (w > kMaxImageSide || h > kMaxImageSide)
            fail(file_, "video declares " + std::to_string(w) + "x" + std::to_string(h) +
                            " pixels; a colour picture has at most " + std::to_string(kMaxImageSide) + " a side");
    }

    static int readFromFile(void* opaque, uint8_t* buffer, int size) {
        const int fd = static_cast<VideoReader*>(opaque)->fd_.get();
        for (;;) {
            const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return AVERROR(errno);
            return n == 0 ? AVERROR_EOF : static_cast<int>(n);
        }
    }

    static int64_t seekInFile(void* opaque, int64_t offset, int whence) {
        const int fd = static_cast<VideoReader*>(opaque)->fd_.get();
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
    }

    void closeDemuxer() {
        if (format_) avformat_close_input(&format_);  // leaves our I/O context alone
        if (io_) {
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
    }

    void indexPackets() {
        AVPacket* packet = av_packet_alloc();
        int r;
        while ((r = av_read_frame(format_, packet)) >= 0) {
            if (packet->stream_index == stream_)
                pts_.push_back(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts);
            av_packet_unref(packet);
            if (pts_.size() > kMaxFrames) {
                av_packet_free(&packet);
                fail(file_, "has more than the " + std::to_string(kMaxFrames) + " frames a capture may have");
            }
        }
        av_packet_free(&packet);
        if (r != AVERROR_EOF) fail(file_, "cannot be read: " + avError(r));
        std::sort(pts_.begin(), pts_.end());
        if (pts_.empty()) fail(file_, "has no video frames");
        timeBase_ = av_q2d(format_->streams[stream_]->time_base);
    }

    void openDecoder() {
        const AVCodecParameters* par = format_->streams[stream_]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) fail(file_, "no decoder for its video codec");
        decoder_ = avcodec_alloc_context3(codec);
        if (!decoder_) throw std::bad_alloc();
        avcodec_parameters_to_context(decoder_, par);
        decoder_->max_pixels = kMaxPixels;  // a later frame that grows is refused by the decoder
#if defined(__SANITIZE_THREAD__)
        decoder_->thread_count = 1;
#else
        decoder_->thread_count = 0;  // as many as useful
#endif
        const int r = avcodec_open2(decoder_, codec, nullptr);
        if (r < 0) fail(file_, "cannot open its decoder: " + avError(r));
        width_ = par->width;
        height_ = par->height;
        if (width_ <= 0 || height_ <= 0) fail(file_, "video has no size");
        packet_ = av_packet_alloc();
        decoded_ = av_frame_alloc();
    }

    void close() {
        sws_freeContext(sws_);
        av_frame_free(&decoded_);
        av_packet_free(&packet_);
        avcodec_free_context(&decoder_);
        closeDemuxer();
    }

    void seekTo(size_t position) {
        const int r = av_seek_frame(format_, stream_, pts_[position], AVSEEK_FLAG_BACKWARD);
        if (r < 0) openDemuxer();  // no seeking: decode from the start
        avcodec_flush_buffers(decoder_);
        eofSent_ = false;
        next_ = 0;
    }

    bool decodeNext(std::string* error) {
        for (;;) {
            int r = avcodec_receive_frame(decoder_, decoded_);
            if (r == 0) return true;
            if (r == AVERROR_EOF) return false;
            if (r != AVERROR(EAGAIN)) {
                *error = "cannot be decoded: " + avError(r);
                return false;
            }
            if (eofSent_) return false;
            r = av_read_frame(format_, packet_);
            if (r < 0) {
                avcodec_send_packet(decoder_, nullptr);  // drain the frames held back
                eofSent_ = true;
                continue;
            }
            if (packet_->stream_index == stream_) avcodec_send_packet(decoder_, packet_);
            // A damaged packet is dropped by the decoder; its frame then
            // goes missing and the caller reports it.
            av_packet_unref(packet_);
        }
    }

    size_t indexOf(const AVFrame* f) const {
        const int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        auto it = std::lower_bound(pts_.begin(), pts_.end(), ts);
        if (it != pts_.end() && *it == ts) return static_cast<size_t>(it - pts_.begin());
        return next_ == SIZE_MAX ? static_cast<size_t>(it - pts_.begin()) : next_;
    }

    std::shared_ptr<HostPixelBuffer> toNV12(const AVFrame* f, std::string* why) {
        const auto format = static_cast<AVPixelFormat>(f->format);
        const bool fullRange = f->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
        const bool bt709 = f->colorspace == AVCOL_SPC_BT709;
        const auto w = static_cast<size_t>(f->width), h = static_cast<size_t>(f->height);
        // 4:2:0 in BT.601 video range (the usual H.264 output, and what the
        // engine wants) is copied; anything else goes through BGR.
        if (!fullRange && !bt709 && format == AV_PIX_FMT_YUV420P)
            return yuv420ToNV12(w, h, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                f->linesize[2]);
        if (!fullRange && !bt709 && format == AV_PIX_FMT_NV12)
            return yuv420ToNV12(w, h, f->data[0], f->linesize[0], f->data[1], f->linesize[1], nullptr, 0);
        sws_ = sws_getCachedContext(sws_, f->width, f->height, format, f->width, f->height, AV_PIX_FMT_BGR24,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) {
            *why = std::string("unsupported pixel format ") +
                   (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?");
            return nullptr;
        }
        const int* coefficients = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
        sws_setColorspaceDetails(sws_, coefficients, fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_ITU601), 1, 0,
                                 1 << 16, 1 << 16);
        cv::Mat bgr(f->height, f->width, CV_8UC3);
        uint8_t* dst[4] = {bgr.data, nullptr, nullptr, nullptr};
        int dstStride[4] = {static_cast<int>(bgr.step), 0, 0, 0};
        sws_scale(sws_, f->data, f->linesize, 0, f->height, dst, dstStride);
        return bgrToNV12(bgr);
    }

    static constexpr const char* kContainers = "mov,mp4,m4a,3gp,3g2,mj2";  // the MP4/QuickTime demuxer's names
    static constexpr int64_t kMaxPixels = int64_t{kMaxImageSide} * kMaxImageSide;

    fs::path file_;
    FileDescriptor fd_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* decoded_ = nullptr;
    SwsContext* sws_ = nullptr;
    int stream_ = -1;
    int width_ = 0, height_ = 0;
    std::vector<int64_t> pts_;  // presentation order
    double timeBase_ = 0;       // seconds per pts unit
    size_t next_ = 0;           // index of the next frame out of the decoder; SIZE_MAX when unknown
    bool eofSent_ = false;
};

// Camera-matrix intrinsics for the video's pixels. The recorder writes them
// at the capture resolution, which is the video's; a video re-encoded at a
// smaller size keeps the aspect, so the matrix is scaled from the common
// capture size its principal point sits in the middle of.
MatrixTerms fitToVideo(MatrixTerms k, const fs::path& file, int w, int h) {
    auto centred = [&](double W, double H) {
        return std::abs(2 * k.cx - W) <= 0.1 * W && std::abs(2 * k.cy - H) <= 0.1 * H;
    };
    if (!centred(w, h)) {
        static const int kCaptureSizes[][2] = {{3840, 2880}, {1920, 1440}, {1920, 1080}, {1280, 960},
                                               {1280, 720},  {960, 720},   {640, 480}};
        bool scaled = false;
        for (const auto& size : kCaptureSizes) {
            if (!centred(size[0], size[1]) || int64_t{size[0]} * h != int64_t{size[1]} * w) continue;
            const double sx = static_cast<double>(w) / size[0], sy = static_cast<double>(h) / size[1];
            k.fx *= sx, k.cx *= sx;
            k.fy *= sy, k.cy *= sy;
            scaled = true;
            break;
        }
        if (!scaled)
            failAt(file, k.line,
                   "principal point (" + numberText(k.cx) + ", " + numberText(k.cy) + ") fits neither the " +
                       std::to_string(w) + "x" + std::to_string(h) + " video nor a capture size of its aspect");
    }
    return k;
}

struct OdometryRow {
    double t = 0;
    long frame = 0;
    size_t line = 0;
    std::optional<RigidTransform> pose;  // vision camera to world
    std::optional<MatrixTerms> intrinsics;
};

std::vector<OdometryRow> readOdometry(const fs::path& file) {
    std::optional<TextLine> headerLine;
    size_t cT = 0, cFrame = 0, cPose[7] = {};
    std::optional<size_t> cFx, cFy, cCx, cCy;
    bool perFrameIntrinsics = false;
    std::vector<OdometryRow> rows;

    auto readHeader = [&](const TextLine& line) {
        headerLine = line;
        const auto& header = headerLine->fields;
        auto column = [&](const char* name, bool required) -> std::optional<size_t> {
            auto it = std::find(header.begin(), header.end(), name);
            if (it == header.end()) {
                if (required) failAt(file, line.number, std::string("header has no '") + name + "' column");
                return std::nullopt;
            }
            return static_cast<size_t>(it - header.begin());
        };
        cT = *column("timestamp", true), cFrame = *column("frame", true);
        const char* pose[7] = {"x", "y", "z", "qx", "qy", "qz", "qw"};
        for (int k = 0; k < 7; ++k) cPose[k] = *column(pose[k], true);
        cFx = column("fx", false), cFy = column("fy", false), cCx = column("cx", false), cCy = column("cy", false);
        perFrameIntrinsics = cFx && cFy && cCx && cCy;
    };

    auto readRow = [&](const TextLine& line) {
        auto field = [&](size_t c) -> double {
            if (c >= line.fields.size())
                failAt(file, line.number,
                       "has " + std::to_string(line.fields.size()) + " fields, fewer than the header");
            return parseNumber(line.fields[c], file, line.number);
        };
        if (rows.size() == kMaxFrames)
            failAt(file, line.number, "more than the " + std::to_string(kMaxFrames) + " frames a capture may have");
        OdometryRow row;
        row.line = line.number;
        row.t = field(cT);
        checkTimestamp(file, line.number, row.t, rows.empty() ? std::nullopt : std::optional(rows.back().t), true);
        const double frame = field(cFrame);
        if (!(frame >= 0 && frame <= 1e9) || frame != std::floor(frame))
            failAt(file, line.number, "frame " + numberText(frame) + " is not a frame number");
        row.frame = static_cast<long>(frame);
        if (!rows.empty() && row.frame != rows.back().frame + 1)
            failAt(file, line.number,
                   "frame " + line.fields[cFrame] + " does not follow frame " + std::to_string(rows.back().frame));
        double v[7];
        bool finite = true;
        for (int k = 0; k < 7; ++k) finite = std::isfinite(v[k] = field(cPose[k])) && finite;
        if (finite) {
            checkPosition(file, line.number, {v[0], v[1], v[2]});
            const cv::Vec4d q(v[3], v[4], v[5], v[6]);
            const double n = cv::norm(q);
            if (std::abs(n - 1) > 1e-2)
                failAt(file, line.number, "quaternion has length " + std::to_string(n) + ", not a rotation");
            row.pose = RigidTransform{rotationFromQuaternion(q[0], q[1], q[2], q[3]), {v[0], v[1], v[2]}};
        }
        // Per-frame intrinsics, where the row has them (empty fields or nan:
        // none); they are checked against the video once its size is known.
        if (perFrameIntrinsics && std::max({*cFx, *cFy, *cCx, *cCy}) < line.fields.size() &&
            !line.fields[*cFx].empty() && !line.fields[*cFy].empty() && !line.fields[*cCx].empty() &&
            !line.fields[*cCy].empty()) {
            const MatrixTerms k{field(*cFx), field(*cFy), field(*cCx), field(*cCy), line.number};
            if (std::isfinite(k.fx) && std::isfinite(k.fy) && std::isfinite(k.cx) && std::isfinite(k.cy))
                row.intrinsics = k;
        }
        rows.push_back(row);
    };

    forEachTextLine(file, kMaxListBytes, ",", [&](const TextLine& line) {
        if (!headerLine) readHeader(line);
        else readRow(line);
    });
    if (!headerLine) fail(file, "empty");
    if (rows.empty()) fail(file, "has no rows");
    return rows;
}

// Without odometry, the video gives each frame's time (its presentation
// time after the first frame's) and number (its place in presentation
// order); no frame has a pose.
std::vector<OdometryRow> rowsFromVideo(const VideoReader& video, const fs::path& file) {
    const std::vector<double> times = video.frameTimes();
    std::vector<OdometryRow> rows(times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        rows[i].t = times[i];
        rows[i].frame = static_cast<long>(i);
        if (i == 0) continue;
        if (!(times[i] > times[i - 1]))
            fail(file, "frame " + std::to_string(i) + " has the presentation time of frame " + std::to_string(i - 1));
        if (times[i] - times[i - 1] > kMaxFrameGapSeconds)
            fail(file, "frame " + std::to_string(i) + " is " + numberText(times[i] - times[i - 1]) +
                           " s after the previous frame (frames follow within " + numberText(kMaxFrameGapSeconds) +
                           " s)");
    }
    return rows;
}

class PhoneRecorderSource final : public FrameSource {
public:
    struct Frame {
        double t = 0;
        fs::path depth;
        std::optional<RigidTransform> pose;
        CameraIntrinsics intrinsics;
    };

    PhoneRecorderSource(SourceInfo info, std::vector<Frame> frames, std::unique_ptr<VideoReader> video,
                        fs::path videoFile, cv::Size depthSize, WarningHandler warn)
        : info_(std::move(info)),
          frames_(std::move(frames)),
          video_(std::move(video)),
          videoFile_(std::move(videoFile)),
          depthSize_(depthSize),
          warn_(std::move(warn)) {}

    const SourceInfo& info() const override { return info_; }

    std::optional<SourceFrame> read(size_t position) override {
        if (position >= frames_.size()) return std::nullopt;
        const Frame& f = frames_[position];
        std::string why;
        auto image = video_->frame(position, &why);
        if (!image) return skipFrame(warn_, position, videoFile_, why);
        SourceFrame out;
        out.index = position;
        out.timestamp = f.t;
        out.image = std::move(image);
        out.intrinsics = f.intrinsics;
        if (f.pose) out.pose = phoneCameraPose(*f.pose);
        if (info_.hasDepth) {
            cv::Mat depth = loadDepth16OfSize(f.depth, depthSize_, &why);
            if (depth.empty()) return skipFrame(warn_, position, f.depth, why);
            out.depth = resampleDepth(depth, {0.001, false});
        }
        return out;
    }

private:
    SourceInfo info_;
    std::vector<Frame> frames_;
    std::unique_ptr<VideoReader> video_;
    fs::path videoFile_;
    cv::Size depthSize_;
    WarningHandler warn_;
};

}  // namespace

std::unique_ptr<FrameSource> openPhoneRecorder(const CaptureFolder& folder, WarningHandler warn,
                                               const ProgressHandler& progress) {
    const std::optional<fs::path> odometryFile = folder.find("odometry.csv");
    const fs::path matrixFile = folder.require("camera_matrix.csv");
    const size_t totalSteps = 5;
    std::vector<OdometryRow> rows;
    if (odometryFile) rows = readOdometry(*odometryFile);
    report(progress, 1, totalSteps);
    const MatrixTerms fileIntrinsics = readCameraMatrix(matrixFile, ",");
    report(progress, 2, totalSteps);

    const fs::path videoFile = folder.require("rgb.mp4");
    auto video = std::make_unique<VideoReader>(videoFile);
    if (!odometryFile) rows = rowsFromVideo(*video, videoFile);
    else if (video->frameCount() != rows.size())
        fail(videoFile, "has " + std::to_string(video->frameCount()) + " frames but " + odometryFile->string() +
                            " has " + std::to_string(rows.size()) + " rows");
    const int w = video->width(), h = video->height();
    const CameraIntrinsics intrinsics =
        checkedIntrinsics(matrixFile, fitToVideo(fileIntrinsics, matrixFile, w, h), {w, h});
    report(progress, 3, totalSteps);

    std::vector<PhoneRecorderSource::Frame> frames(rows.size());
    std::error_code ec;
    const bool hasDepth = fs::is_directory(folder.path() / "depth", ec);
    bool hasPoses = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        frames[i].t = rows[i].t;
        frames[i].pose = rows[i].pose;
        hasPoses = hasPoses || rows[i].pose.has_value();
        // Per-frame intrinsics come only from odometry rows.
        frames[i].intrinsics =
            rows[i].intrinsics
                ? checkedIntrinsics(*odometryFile, fitToVideo(*rows[i].intrinsics, *odometryFile, w, h), {w, h})
                : intrinsics;
        if (hasDepth) {
            char name[32];
            std::snprintf(name, sizeof name, "%06ld.png", rows[i].frame);
            const std::string of = odometryFile
                                       ? "frame of " + odometryFile->string() + " line " + std::to_string(rows[i].line)
                                       : "frame " + std::to_string(i) + " of " + videoFile.string();
            frames[i].depth = folder.require(fs::path("depth") / name, " (" + of + ")");
        }
    }
    cv::Size depthSize;
    if (hasDepth) {
        std::string why;
        cv::Mat depth = loadDepth16(frames[0].depth, &why);
        if (depth.empty()) fail(frames[0].depth, why);
        checkDepthAspect(frames[0].depth, depth.size(), {w, h});
        depthSize = depth.size();
    }
    report(progress, 4, totalSteps);

    // The first frame must decode.
    {
        std::string why;
        if (!video->frame(0, &why)) fail(videoFile, "frame 0: " + why);
    }

    SourceInfo info;
    info.description = std::string("phone capture ") + folder.path().string();
    info.frameCount = rows.size();
    info.width = static_cast<size_t>(w);
    info.height = static_cast<size_t>(h);
    info.hasDepth = hasDepth;
    info.hasPoses = hasPoses;
    if (!hasPoses) {
        // The world is the first camera's: the gravity file, which speaks of
        // the phone's tracking world, does not apply to it.
        info.up = firstCameraUp(folder, warn, "no gravity for the first camera");
    } else if (const auto gravityFile = folder.find("gravity-direction.txt")) {
        // A capture that kestrel recorded from another source says where its
        // world's up is.
        info.up = -readGravityDirection(*gravityFile);
    } else {
        info.up = {0, 1, 0};  // the phone's tracking world is gravity-aligned, +y up
    }
    report(progress, totalSteps, totalSteps);
    return std::make_unique<PhoneRecorderSource>(std::move(info), std::move(frames), std::move(video), videoFile,
                                                 depthSize, std::move(warn));
}

}  // namespace kestrel::tracking::capture
