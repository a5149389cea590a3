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
// A recording cut short (its recorder killed, its disk full) ends with its
// files at different frames: a last odometry line without its newline is
// left out, and the frames that the video, the odometry and the depth maps
// all hold are played, each said once. A pose that is not finite leaves
// its frame without a pose (the first said once, unless no row has a pose:
// the recording then has none).
// Without odometry.csv, frame N is the video's N-th frame in presentation
// order, at its presentation time after the first frame's, with the
// intrinsics of camera_matrix.csv and no pose: the capture is tracked by
// vision in the first camera's world, so gravity-direction.txt (which
// speaks of the tracking world) does not apply and up is that camera's.
// The same holds for an odometry.csv none of whose rows has a pose.
//
// rgb.mp4 is read by the video module (VideoCodecs.h, loaded when a phone
// capture is opened) from the descriptor the capture's own file was opened
// with, as an MP4/QuickTime container only, its size held to the colour
// picture's bound before it is decoded.
//
// Partners: CaptureFiles.h, ImageConversion.h, VideoCodecs.h. Threads: one
// reader at a time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "platform/posix/RegularFile.h"
#include "platform/captures/CaptureFiles.h"
#include "platform/captures/ImageConversion.h"
#include "platform/captures/VideoCodecs.h"

namespace kestrel::tracking::capture {
namespace {

// The video's frames as NV12, through the video module.
class VideoReader {
public:
    explicit VideoReader(const fs::path& file) {
        std::string why;
        OpenedFile opened = openRegularFile(file.string(), &why);
        if (!opened.fd.valid()) fail(file, why);
        const video::Codecs& codecs = video::videoCodecs();
        reader_ = codecs.openReader(opened.fd.release(), shown(file), kMaxImageSide, kMaxFrames, &why);
        if (!reader_) throw CaptureError(why);
    }

    size_t frameCount() const { return reader_->frameCount(); }
    std::vector<double> frameTimes() const { return reader_->frameTimes(); }
    int width() const { return reader_->width(); }
    int height() const { return reader_->height(); }

    // Frame `position` as NV12, or nullptr with the reason in *why.
    std::shared_ptr<HostPixelBuffer> frame(size_t position, std::string* why) {
        video::Picture p;
        if (!reader_->frame(position, &p, why)) return nullptr;
        const auto w = static_cast<size_t>(p.width), h = static_cast<size_t>(p.height);
        switch (p.kind) {
        case video::Picture::Kind::Yuv420:
            return yuv420ToNV12(w, h, p.plane[0], p.stride[0], p.plane[1], p.stride[1], p.plane[2], p.stride[2]);
        case video::Picture::Kind::Nv12:
            return yuv420ToNV12(w, h, p.plane[0], p.stride[0], p.plane[1], p.stride[1], nullptr, 0);
        case video::Picture::Kind::Bgr:
            return bgrToNV12(cv::Mat(p.height, p.width, CV_8UC3, const_cast<uint8_t*>(p.plane[0]), p.stride[0]));
        }
        *why = "unknown picture kind";
        return nullptr;
    }

private:
    std::unique_ptr<video::Reader> reader_;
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

// The rows of odometry.csv. A last line cut short (no newline: the
// recording was killed while writing it) is left out, and a pose that is
// not finite leaves its frame without a pose; each is said once.
std::vector<OdometryRow> readOdometry(const fs::path& file, const WarningHandler& warn,
                                      std::optional<NotFinitePose>& notFinite) {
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
        if (!line.ended) {
            warn(shown(file) + ": line " + std::to_string(line.number) +
                 ": cut short (the file ends inside it, as a recording stopped while writing does); left out");
            return;
        }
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
                   "frame " + printable(line.fields[cFrame]) + " does not follow frame " +
                       std::to_string(rows.back().frame));
        double v[7];
        bool finite = true, untracked = true;
        for (int k = 0; k < 7; ++k) {
            finite = std::isfinite(v[k] = field(cPose[k])) && finite;
            untracked = std::isnan(v[k]) && untracked;
        }
        // A row of nan is the layout's frame without tracking, said by the
        // recorder on purpose; any other value that is not finite is damage.
        if (!finite && !untracked && !notFinite) {
            static const char* const kNames[7] = {"x", "y", "z", "qx", "qy", "qz", "qw"};
            const auto k = std::find_if(v, v + 7, [](double x) { return !std::isfinite(x); }) - v;
            notFinite = NotFinitePose{file, line.number, std::string(kNames[k]) + " " + numberText(v[k])};
        }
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
    std::optional<NotFinitePose> notFinite;
    if (odometryFile) rows = readOdometry(*odometryFile, warn, notFinite);
    report(progress, 1, totalSteps);
    const MatrixTerms fileIntrinsics = readCameraMatrix(matrixFile, ",");
    report(progress, 2, totalSteps);

    const fs::path videoFile = folder.require("rgb.mp4");
    auto video = std::make_unique<VideoReader>(videoFile);
    if (!odometryFile) rows = rowsFromVideo(*video, videoFile);
    const int w = video->width(), h = video->height();
    const CameraIntrinsics intrinsics =
        checkedIntrinsics(matrixFile, fitToVideo(fileIntrinsics, matrixFile, w, h), {w, h});
    report(progress, 3, totalSteps);

    // Each row's depth map, up to the first one missing; one missing with
    // others after it is a gap, not an end.
    std::error_code ec;
    const bool hasDepth = fs::is_directory(folder.path() / "depth", ec);
    std::vector<fs::path> depthFiles;
    auto depthName = [&](size_t i) {
        char name[32];
        std::snprintf(name, sizeof name, "%06ld.png", rows[i].frame);
        return fs::path("depth") / name;
    };
    auto rowName = [&](size_t i) {
        return odometryFile ? "frame of " + shown(*odometryFile) + " line " + std::to_string(rows[i].line)
                            : "frame " + std::to_string(i) + " of " + shown(videoFile);
    };
    if (hasDepth) {
        for (size_t i = 0; i < rows.size(); ++i) {
            auto found = folder.find(depthName(i));
            if (!found) break;
            depthFiles.push_back(std::move(*found));
        }
        const size_t missing = depthFiles.size();
        for (size_t i = missing + 1; i < rows.size(); ++i)
            if (folder.find(depthName(i))) folder.require(depthName(missing), " (" + rowName(missing) + ")");
        if (missing == 0) folder.require(depthName(0), " (" + rowName(0) + ")");
    }

    // A recording cut short (killed, or its disk full) ends with its files
    // at different frames: the frames that all of them hold are played.
    const size_t count = std::min({rows.size(), video->frameCount(), hasDepth ? depthFiles.size() : SIZE_MAX});
    if (count != rows.size() || count != video->frameCount()) {
        std::string what = shown(videoFile.filename()) + " has " + std::to_string(video->frameCount()) + " frames";
        if (odometryFile) what += ", " + shown(odometryFile->filename()) + " " + std::to_string(rows.size()) + " rows";
        if (hasDepth && depthFiles.size() < rows.size())
            what += ", depth maps stop after " + std::to_string(depthFiles.size());
        warn(shown(folder.path()) + ": its files end at different frames, as a recording cut short does (" + what +
             "); its first " + std::to_string(count) + " frames are played");
        rows.resize(count);
    }

    std::vector<PhoneRecorderSource::Frame> frames(rows.size());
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
        if (hasDepth) frames[i].depth = depthFiles[i];
    }
    sayNotFinitePose(warn, notFinite, hasPoses);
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
    info.description = std::string("phone capture ") + shown(folder.path());
    info.frameCount = rows.size();
    info.width = static_cast<size_t>(w);
    info.height = static_cast<size_t>(h);
    info.hasDepth = hasDepth;
    info.hasPoses = hasPoses;
    // A capture that kestrel recorded from another source says where its
    // world's up is in a gravity file; the phone's tracking world is
    // gravity-aligned, +y up.
    info.up = statedUp(folder, hasPoses, warn).value_or(cv::Vec3d(0, 1, 0));
    report(progress, totalSteps, totalSteps);
    return std::make_unique<PhoneRecorderSource>(std::move(info), std::move(frames), std::move(video), videoFile,
                                                 depthSize, std::move(warn));
}

}  // namespace kestrel::tracking::capture
