// The video module (VideoCodecs.h): the phone recorder layout's rgb.mp4
// read and written with FFmpeg, built as kestrel-video.so so that FFmpeg's
// libraries are mapped only by a run that reads or writes video.
//
// Reading: rgb.mp4 is read as an MP4/QuickTime container only, from the
// descriptor the capture's own file was opened with: FFmpeg opens no file
// or URL of its own (a playlist naming files elsewhere, another protocol),
// and the video's size is held to the colour picture's bound before it is
// decoded. Packets are indexed once at load (no decoding) to map
// presentation timestamps to frame numbers and count frames; a file that
// ends inside its last picture (a fragmented MP4 whose writer was killed)
// leaves that picture out. Reading the next frame decodes forward; a
// backward or far jump seeks to the keyframe before the frame and decodes
// forward to it.
//
// Writing: NV12 pictures in, H.264 (libx264 at qp 0, lossless) or FFmpeg's
// MPEG-4 at its finest quantiser where libx264 is missing, muxed as a
// fragmented MP4 (a fragment from each keyframe to the next, written out
// as soon as it is complete) on the descriptor the engine made the file
// with.
//
// Failures are thrown inside the module and handed over as reasons: no
// exception crosses into the program.
//
// Threads: one user of a reader or writer at a time; the codecs run
// single-threaded under the thread sanitizer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/captures/VideoCodecs.h"

namespace kestrel::tracking::video {
namespace {

constexpr size_t kMaxForwardDecode = 60;  // frames decoded rather than seeking

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& name, const std::string& what) { throw Failure(name + ": " + what); }

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void quietLibraries() {
    static std::once_flag quiet;  // the codecs' own messages are not the run's to show
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
}

// A failure, or any other exception (no memory), as a reason.
template <typename F>
bool reasoned(std::string* why, F&& work) {
    try {
        work();
        return true;
    } catch (const std::exception& error) {
        *why = error.what();
        return false;
    }
}

// The video's frames, decoded in order, with seeking.
class VideoReader final : public Reader {
public:
    VideoReader(int fd, std::string name, int maxSide, size_t maxFrames)
        : name_(std::move(name)), fd_(fd), maxSide_(maxSide), maxFrames_(maxFrames) {
        quietLibraries();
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
    ~VideoReader() override {
        close();
        ::close(fd_);
    }
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    size_t frameCount() const override { return pts_.size(); }
    std::vector<double> frameTimes() const override {
        std::vector<double> times;
        times.reserve(pts_.size());
        for (int64_t pts : pts_) times.push_back((static_cast<double>(pts) - static_cast<double>(pts_[0])) * timeBase_);
        return times;
    }
    int width() const override { return width_; }
    int height() const override { return height_; }

    bool frame(size_t position, Picture* out, std::string* why) override {
        return reasoned(why, [&] { *why = decodeFrame(position, out); }) && why->empty();
    }

private:
    // Frame `position` into *out; the reason it cannot be had otherwise.
    std::string decodeFrame(size_t position, Picture* out) {
        if (position >= pts_.size()) return "no such frame";
        if (next_ == SIZE_MAX || position < next_ || position - next_ > kMaxForwardDecode) seekTo(position);
        for (;;) {
            std::string error;
            if (!decodeNext(&error)) {
                next_ = SIZE_MAX;  // the next read seeks afresh
                return error.empty() ? "video ends before this frame" : error;
            }
            const size_t index = indexOf(decoded_);
            next_ = index + 1;
            if (index < position) continue;
            if (index > position) return "not decodable";
            if (decoded_->flags & AV_FRAME_FLAG_CORRUPT) return "decoded with errors";
            if (decoded_->width != width_ || decoded_->height != height_) return "frame size differs from the video's";
            return picture(decoded_, out);
        }
    }

    // The demuxer reads the file through the descriptor it was given, as
    // an MP4/QuickTime container and nothing else (a playlist or any other
    // format in rgb.mp4 is refused), and may open no other file or URL
    // whatever the container names.
    void openDemuxer() {
        closeDemuxer();
        if (::lseek(fd_, 0, SEEK_SET) != 0) fail(name_, "cannot be read: " + std::generic_category().message(errno));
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
        int r = avformat_open_input(&format_, name_.c_str(), av_find_input_format("mp4"), &options);
        av_dict_free(&options);
        if (r < 0) fail(name_, "cannot be opened as an MP4 video: " + avError(r));
        stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0) fail(name_, "has no video stream");
        checkSize(format_->streams[stream_]->codecpar->width, format_->streams[stream_]->codecpar->height);
        // The decoders that look at the first frames are held to the bound too.
        std::vector<AVDictionary*> streamOptions(format_->nb_streams, nullptr);
        for (auto& o : streamOptions) av_dict_set_int(&o, "max_pixels", maxPixels(), 0);
        r = avformat_find_stream_info(format_, streamOptions.data());
        for (auto& o : streamOptions) av_dict_free(&o);
        if (r < 0) fail(name_, "cannot be read: " + avError(r));
        checkSize(format_->streams[stream_]->codecpar->width, format_->streams[stream_]->codecpar->height);
        eofSent_ = false;
        next_ = 0;
    }

    int64_t maxPixels() const { return int64_t{maxSide_} * maxSide_; }

    void checkSize(int w, int h) const {
        if (w > maxSide_ || h > maxSide_)
            fail(name_, "video declares " + std::to_string(w) + "x" + std::to_string(h) +
                            " pixels; a colour picture has at most " + std::to_string(maxSide_) + " a side");
    }

    static int readFromFile(void* opaque, uint8_t* buffer, int size) {
        const int fd = static_cast<VideoReader*>(opaque)->fd_;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, static_cast<size_t>(size));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return AVERROR(errno);
            return n == 0 ? AVERROR_EOF : static_cast<int>(n);
        }
    }

    static int64_t seekInFile(void* opaque, int64_t offset, int whence) {
        const int fd = static_cast<VideoReader*>(opaque)->fd_;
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
        if (!packet) throw std::bad_alloc();
        int r;
        int64_t lastPos = -1, lastPts = 0;
        int lastSize = 0;
        while ((r = av_read_frame(format_, packet)) >= 0) {
            if (packet->stream_index == stream_) {
                pts_.push_back(packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts);
                lastPos = packet->pos, lastSize = packet->size, lastPts = pts_.back();
            }
            av_packet_unref(packet);
            if (pts_.size() > maxFrames_) {
                av_packet_free(&packet);
                fail(name_, "has more than the " + std::to_string(maxFrames_) + " frames a capture may have");
            }
        }
        av_packet_free(&packet);
        if (r != AVERROR_EOF) fail(name_, "cannot be read: " + avError(r));
        // A file cut short (a recording killed while it wrote a fragment)
        // ends inside its last picture, which the demuxer hands over short:
        // that picture is not in the file.
        if (lastPos >= 0 && cutShort(lastPos, lastSize)) {
            cutPos_ = lastPos;
            pts_.erase(std::find(pts_.begin(), pts_.end(), lastPts));
        }
        std::sort(pts_.begin(), pts_.end());
        if (pts_.empty()) fail(name_, "has no video frames");
        timeBase_ = av_q2d(format_->streams[stream_]->time_base);
    }

    // Whether the packet read at `pos` is shorter than the container's
    // index says it is.
    bool cutShort(int64_t pos, int size) const {
        const AVStream* stream = format_->streams[stream_];
        const int entries = avformat_index_get_entries_count(stream);
        for (int i = entries - 1; i >= 0 && i >= entries - 1000; --i) {
            const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(stream), i);
            if (entry && entry->pos == pos) return entry->size > size;
        }
        return false;
    }

    void openDecoder() {
        const AVCodecParameters* par = format_->streams[stream_]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) fail(name_, "no decoder for its video codec");
        decoder_ = avcodec_alloc_context3(codec);
        if (!decoder_) throw std::bad_alloc();
        avcodec_parameters_to_context(decoder_, par);
        decoder_->max_pixels = maxPixels();  // a later frame that grows is refused by the decoder
#if defined(__SANITIZE_THREAD__)
        decoder_->thread_count = 1;
#else
        decoder_->thread_count = 0;  // as many as useful
#endif
        const int r = avcodec_open2(decoder_, codec, nullptr);
        if (r < 0) fail(name_, "cannot open its decoder: " + avError(r));
        width_ = par->width;
        height_ = par->height;
        if (width_ <= 0 || height_ <= 0) fail(name_, "video has no size");
        packet_ = av_packet_alloc();
        decoded_ = av_frame_alloc();
        if (!packet_ || !decoded_) throw std::bad_alloc();
    }

    void close() {
        sws_freeContext(sws_);
        sws_ = nullptr;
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
            if (packet_->stream_index == stream_ && packet_->pos != cutPos_) avcodec_send_packet(decoder_, packet_);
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

    // 4:2:0 in BT.601 video range (the usual H.264 output, and what the
    // engine wants) is handed over as it is; anything else as BGR.
    std::string picture(const AVFrame* f, Picture* out) {
        const auto format = static_cast<AVPixelFormat>(f->format);
        const bool fullRange = f->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;
        const bool bt709 = f->colorspace == AVCOL_SPC_BT709;
        *out = Picture{};
        out->width = f->width;
        out->height = f->height;
        if (!fullRange && !bt709 && (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_NV12)) {
            const int planes = format == AV_PIX_FMT_NV12 ? 2 : 3;
            out->kind = planes == 2 ? Picture::Kind::Nv12 : Picture::Kind::Yuv420;
            for (int p = 0; p < planes; ++p) {
                out->plane[p] = f->data[p];
                out->stride[p] = static_cast<size_t>(f->linesize[p]);
            }
            return {};
        }
        sws_ = sws_getCachedContext(sws_, f->width, f->height, format, f->width, f->height, AV_PIX_FMT_BGR24,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_)
            return std::string("unsupported pixel format ") +
                   (av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?");
        const int* coefficients = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
        sws_setColorspaceDetails(sws_, coefficients, fullRange ? 1 : 0, sws_getCoefficients(SWS_CS_ITU601), 1, 0,
                                 1 << 16, 1 << 16);
        const size_t rowBytes = static_cast<size_t>(f->width) * 3;
        bgr_.resize(rowBytes * static_cast<size_t>(f->height));
        uint8_t* dst[4] = {bgr_.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {static_cast<int>(rowBytes), 0, 0, 0};
        sws_scale(sws_, f->data, f->linesize, 0, f->height, dst, dstStride);
        out->kind = Picture::Kind::Bgr;
        out->plane[0] = bgr_.data();
        out->stride[0] = rowBytes;
        return {};
    }

    static constexpr const char* kContainers = "mov,mp4,m4a,3gp,3g2,mj2";  // the MP4/QuickTime demuxer's names

    std::string name_;
    int fd_ = -1;
    int maxSide_ = 0;
    size_t maxFrames_ = 0;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* decoded_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::vector<uint8_t> bgr_;
    int stream_ = -1;
    int width_ = 0, height_ = 0;
    std::vector<int64_t> pts_;  // presentation order
    int64_t cutPos_ = -1;       // where the picture the file ends inside starts
    double timeBase_ = 0;       // seconds per pts unit
    size_t next_ = 0;           // index of the next frame out of the decoder; SIZE_MAX when unknown
    bool eofSent_ = false;
};

// rgb.mp4: NV12 pictures in, H.264 packets out, muxed as a fragmented MP4
// (an empty moov first, then a moof and mdat per fragment) through our own
// writes to the descriptor, so that a write the system refuses is said with
// its errno rather than as whatever state the muxer is left in.
class VideoWriter final : public Writer {
public:
    VideoWriter(int fd, std::string name, int width, int height)
        : file_(std::move(name)), fd_(fd), width_(width), height_(height) {
        quietLibraries();
        try {
            open();
        } catch (...) {
            close();
            throw;
        }
    }
    ~VideoWriter() override {
        close();
        ::close(fd_);
    }
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    bool add(const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride, double timestamp,
             std::string* why) override {
        return reasoned(why, [&] { addPicture(y, yStride, uv, uvStride, timestamp); });
    }

    size_t framesWritten() const override { return written_; }

    bool finish(std::string* why) override {
        return reasoned(why, [&] { end(); });
    }

private:
    void addPicture(const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride, double timestamp) {
        int r = av_frame_make_writable(frame_);
        if (r < 0) fail(file_, "cannot make a frame: " + avError(r));
        const auto w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
        for (size_t row = 0; row < h; ++row)
            std::copy_n(y + row * yStride, w, frame_->data[0] + row * frame_->linesize[0]);
        for (size_t row = 0; row < h / 2; ++row) {
            const uint8_t* s = uv + row * uvStride;
            uint8_t* u = frame_->data[1] + row * frame_->linesize[1];
            uint8_t* v = frame_->data[2] + row * frame_->linesize[2];
            for (size_t x = 0; x < w / 2; ++x) u[x] = s[2 * x], v[x] = s[2 * x + 1];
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

    void end() {
        int r = avcodec_send_frame(encoder_, nullptr);
        if (r < 0) fail(file_, "cannot end the video: " + avError(r));
        drain(true);
        r = av_write_trailer(format_);
        if (r < 0) fail(file_, "cannot end the video: " + writeError(r));
        avio_flush(format_->pb);
        if (format_->pb->error < 0) fail(file_, "cannot be written: " + writeError(format_->pb->error));
        written_ = sent_;
    }

    void open() {
        // H.264 at qp 0 is lossless; FFmpeg's own MPEG-4 encoder at its
        // finest quantiser is the next best where libx264 is missing.
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        const bool lossless = codec != nullptr;
        if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!codec) fail(file_, "no H.264 or MPEG-4 video encoder in this FFmpeg");
        int r = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr);
        if (r < 0 || !format_) fail(file_, "cannot make an MP4 file: " + avError(r));
        encoder_ = avcodec_alloc_context3(codec);
        if (!encoder_) throw std::bad_alloc();
        encoder_->width = width_;
        encoder_->height = height_;
        encoder_->pix_fmt = AV_PIX_FMT_YUV420P;
        encoder_->time_base = {1, 1000000};
        encoder_->framerate = {30, 1};
        encoder_->gop_size = 30;  // a keyframe, and so a fragment, a second: seeking is short, a kill loses little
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
        constexpr int kBufferBytes = 256 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
        if (buffer) format_->pb = avio_alloc_context(buffer, kBufferBytes, 1, this, nullptr, &writeToFile, &seekInFile);
        if (!format_->pb) {
            av_free(buffer);
            throw std::bad_alloc();
        }
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        // Fragments are cut here, at each keyframe (frag_custom), so that
        // the writer knows which frames are in the file.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
        r = avformat_write_header(format_, &options);
        av_dict_free(&options);
        if (r < 0) fail(file_, "cannot be written: " + writeError(r));
        flushFile();
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        pending_ = av_packet_alloc();
        if (!frame_ || !packet_ || !pending_) throw std::bad_alloc();
        frame_->format = AV_PIX_FMT_YUV420P;
        frame_->width = width_;
        frame_->height = height_;
        frame_->color_range = AVCOL_RANGE_MPEG;
        frame_->colorspace = AVCOL_SPC_SMPTE170M;
        r = av_frame_get_buffer(frame_, 0);
        if (r < 0) fail(file_, "cannot make a frame: " + avError(r));
    }

    static int writeToFile(void* opaque, uint8_t* data, int size) {
        auto* self = static_cast<VideoWriter*>(opaque);
        for (int done = 0; done < size;) {
            const ssize_t n = ::write(self->fd_, data + done, static_cast<size_t>(size - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                self->errno_ = n < 0 ? errno : ENOSPC;
                return AVERROR(self->errno_);
            }
            done += static_cast<int>(n);
        }
        return size;
    }

    static int64_t seekInFile(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<VideoWriter*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(self->fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
    }

    // Why a write failed: the system's reason for the first write it
    // refused (a full disk: "No space left on device"), else FFmpeg's.
    std::string writeError(int code) const { return errno_ ? std::generic_category().message(errno_) : avError(code); }

    // What the muxer has given the I/O context goes to the file now.
    void flushFile() {
        avio_flush(format_->pb);
        if (format_->pb->error < 0) fail(file_, "cannot be written: " + writeError(format_->pb->error));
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
        // A keyframe starts a fragment: the one gathered so far goes out.
        if ((packet->flags & AV_PKT_FLAG_KEY) && sent_ > 0) {
            const int r = av_write_frame(format_, nullptr);
            if (r < 0) fail(file_, "cannot be written: " + writeError(r));
            flushFile();
            written_ = sent_;
        }
        av_packet_rescale_ts(packet, encoder_->time_base, stream_->time_base);
        packet->stream_index = stream_->index;
        const int r = av_write_frame(format_, packet);
        av_packet_unref(packet);
        if (r < 0) fail(file_, "cannot be written: " + writeError(r));
        ++sent_;
    }

    void close() {
        av_packet_free(&packet_);
        av_packet_free(&pending_);
        av_frame_free(&frame_);
        avcodec_free_context(&encoder_);
        if (format_) {
            if (format_->pb) {
                av_freep(&format_->pb->buffer);
                avio_context_free(&format_->pb);
            }
            avformat_free_context(format_);
            format_ = nullptr;
        }
    }

    std::string file_;
    int fd_ = -1;
    int errno_ = 0;  // the first write the system refused
    int width_ = 0, height_ = 0;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* encoder_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVPacket* pending_ = nullptr;
    int64_t gap_ = 33333;  // a frame's duration, until there are two
    size_t sent_ = 0;      // packets given to the muxer
    size_t written_ = 0;   // of them, those in fragments written out
    std::optional<double> first_;
    std::optional<int64_t> lastPts_;
};

class FfmpegCodecs final : public Codecs {
public:
    std::unique_ptr<Reader> openReader(int fd, const std::string& name, int maxSide, size_t maxFrames,
                                       std::string* why) const override {
        // A reader that is made closes fd; otherwise it is closed here.
        std::unique_ptr<Reader> reader;
        if (!reasoned(why, [&] { reader = std::make_unique<VideoReader>(fd, name, maxSide, maxFrames); })) {
            ::close(fd);
            return nullptr;
        }
        return reader;
    }

    std::unique_ptr<Writer> openWriter(int fd, const std::string& name, int width, int height,
                                       std::string* why) const override {
        // A writer that is made closes fd; otherwise it is closed here.
        std::unique_ptr<Writer> writer;
        if (!reasoned(why, [&] { writer = std::make_unique<VideoWriter>(fd, name, width, height); })) {
            ::close(fd);
            return nullptr;
        }
        return writer;
    }
};

}  // namespace
}  // namespace kestrel::tracking::video

extern "C" __attribute__((visibility("default"))) const kestrel::tracking::video::Codecs* kestrel_video_codecs_2() {
    static const kestrel::tracking::video::FfmpegCodecs codecs;
    return &codecs;
}
