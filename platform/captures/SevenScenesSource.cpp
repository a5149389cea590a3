// The one-file-per-frame capture layout (CaptureSources.h, SevenScenes):
//   frame-NNNNNN.color.jpg|png  colour picture, 8-bit
//   frame-NNNNNN.depth.png      16-bit depth, millimetres; 0 and 65535 mean
//                               no measurement
//   frame-NNNNNN.pose.txt       4x4 camera-to-world matrix, row-major, metres,
//                               vision camera axes (x right, y down, z
//                               forward); non-finite entries where tracking
//                               failed
//   camera-intrinsics.txt       3x3 camera matrix (the depth camera's in the
//                               public recordings)
//   color-intrinsics.txt        optional 3x3 matrix of the colour camera; it
//                               describes the picture when present
//   gravity-direction.txt       optional unit vector: the direction OF gravity
//                               in the world frame
// The files carry no timestamps: frame N is at N/30 s (the recordings are
// 30 frames a second). Depth is treated as covering the picture's field of
// view; the public recordings do not register the two exactly.
// Partners: CaptureFiles.h (file helpers), ImageConversion.h (pixels).
// Threads: opened on any thread, then read by one thread at a time.
#include <algorithm>
#include <cmath>
#include <map>
#include <regex>

#include "platform/captures/CaptureFiles.h"
#include "platform/captures/ImageConversion.h"

namespace kestrel::tracking::capture {
namespace {

constexpr double kFrameRate = 30.0;

std::string frameName(size_t index, const char* suffix) {
    char name[64];
    std::snprintf(name, sizeof name, "frame-%06zu.%s", index, suffix);
    return name;
}

// The 4x4 matrix of a pose file; nullopt for an untracked frame (a
// non-finite entry: the capture's first is kept in notFinite).
std::optional<RigidTransform> readPoseFile(const fs::path& file, std::optional<NotFinitePose>& notFinite) {
    const auto lines = readTextLines(file);
    if (lines.size() != 4) fail(file, "expected a 4x4 matrix, found " + std::to_string(lines.size()) + " lines");
    double m[4][4];
    for (size_t r = 0; r < 4; ++r) {
        const auto values = parseNumbers(lines[r], file);
        if (values.size() != 4)
            failAt(file, lines[r].number, "expected 4 numbers, found " + std::to_string(values.size()));
        std::copy(values.begin(), values.end(), m[r]);
    }
    for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < 4; ++c) {
            if (std::isfinite(m[r][c])) continue;
            if (!notFinite)
                notFinite =
                    NotFinitePose{file, lines[r].number, "column " + std::to_string(c + 1) + " " + numberText(m[r][c])};
            return std::nullopt;
        }
    // Written so that NaN fails too.
    if (!(std::abs(m[3][0]) <= 1e-6 && std::abs(m[3][1]) <= 1e-6 && std::abs(m[3][2]) <= 1e-6 &&
          std::abs(m[3][3] - 1) <= 1e-6))
        failAt(file, lines[3].number,
               "last row must be 0 0 0 1, not " + numberText(m[3][0]) + " " + numberText(m[3][1]) + " " +
                   numberText(m[3][2]) + " " + numberText(m[3][3]));
    RigidTransform T;
    T.R = cv::Matx33d(m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]);
    T.t = cv::Vec3d(m[0][3], m[1][3], m[2][3]);
    if (!isRotation(T.R)) failAt(file, lines[0].number, "the upper-left 3x3 block is not a rotation");
    checkPosition(file, lines[0].number, T.t);
    // The recorded matrices drift from orthonormal in the fourth decimal
    // (accumulated tracking); the engine inverts poses by transposing, so
    // take the nearest rotation.
    T.R = nearestRotation(T.R);
    return T;
}

class SevenScenesSource final : public FrameSource {
public:
    struct Frame {
        fs::path colour, depth;
        std::optional<RigidTransform> pose;
    };

    SevenScenesSource(SourceInfo info, std::vector<Frame> frames, CameraIntrinsics intrinsics, cv::Size depthSize,
                      WarningHandler warn)
        : info_(std::move(info)),
          frames_(std::move(frames)),
          intrinsics_(intrinsics),
          depthSize_(depthSize),
          warn_(std::move(warn)) {}

    const SourceInfo& info() const override { return info_; }

    std::optional<SourceFrame> read(size_t position) override {
        if (position >= frames_.size()) return std::nullopt;
        const Frame& f = frames_[position];
        std::string why;
        std::shared_ptr<HostPixelBuffer> colour = loadColourNV12OfSize(
            f.colour, info_.width, info_.height,
            "the " + std::to_string(info_.width) + "x" + std::to_string(info_.height) + " of frame 0", &why);
        if (!colour) return skipFrame(warn_, position, f.colour, why);

        SourceFrame out;
        out.index = position;
        out.timestamp = static_cast<double>(position) / kFrameRate;
        out.image = std::move(colour);
        out.intrinsics = intrinsics_;
        if (f.pose) out.pose = phoneCameraPose(*f.pose);
        if (info_.hasDepth) {
            cv::Mat depth = loadDepth16OfSize(f.depth, depthSize_, &why);
            if (depth.empty()) return skipFrame(warn_, position, f.depth, why);
            out.depth = depthCamera ? resampleDepth(depth, {0.001, true}, intrinsics_, *depthCamera)
                                    : resampleDepth(depth, {0.001, true});
        }
        return out;
    }

private:
    SourceInfo info_;
    std::vector<Frame> frames_;
    CameraIntrinsics intrinsics_;

public:
    // The depth camera's intrinsics when they differ from the picture's
    // (a recording with color-intrinsics.txt: camera-intrinsics.txt is then
    // the depth camera's); depth is then registered to the picture by ray.
    std::optional<CameraIntrinsics> depthCamera;

private:
    cv::Size depthSize_;
    WarningHandler warn_;
};

}  // namespace

std::unique_ptr<FrameSource> openSevenScenes(const CaptureFolder& folder, WarningHandler warn,
                                             const ProgressHandler& progress) {
    // Frames are numbered from 0 without gaps.
    static const std::regex kColourName(R"(frame-(\d{6})\.color\.(jpg|png))");
    std::map<size_t, std::string> colours;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder.path(), ec)) {
        std::smatch m;
        const std::string name = entry.path().filename().string();
        if (std::regex_match(name, m, kColourName)) colours[std::stoul(m[1].str())] = name;
    }
    if (ec) fail(folder.path(), "cannot be listed: " + ec.message());
    if (colours.empty()) fail(folder.path(), "no frame-NNNNNN.color.jpg or .png files");
    const size_t count = colours.rbegin()->first + 1;
    if (count > kMaxFrames)
        fail(folder.path() / colours.rbegin()->second,
             "frame number past the " + std::to_string(kMaxFrames) + " frames a capture may have");
    const size_t totalSteps = count + 1;

    std::vector<SevenScenesSource::Frame> frames(count);
    const bool hasDepth = folder.find(frameName(0, "depth.png")).has_value();
    // A recording without any pose file is tracked by vision; one with some
    // must have them all.
    bool hasPoses = false;
    for (size_t i = 0; i < count && !hasPoses; ++i) hasPoses = folder.find(frameName(i, "pose.txt")).has_value();
    std::optional<NotFinitePose> notFinite;
    for (size_t i = 0; i < count; ++i) {
        auto it = colours.find(i);
        if (it == colours.end())
            fail(folder.path() / frameName(i, "color.jpg"),
                 "missing (frames run from 0 to " + std::to_string(count - 1) + ")");
        frames[i].colour = folder.require(it->second);
        if (hasDepth) frames[i].depth = folder.require(frameName(i, "depth.png"));
        if (hasPoses) frames[i].pose = readPoseFile(folder.require(frameName(i, "pose.txt")), notFinite);
        report(progress, i + 1, totalSteps);
    }

    sayNotFinitePose(warn, notFinite,
                     std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.pose.has_value(); }));

    const auto colourIntrinsics = folder.find("color-intrinsics.txt");
    const fs::path intrinsicsFile = colourIntrinsics ? *colourIntrinsics : folder.require("camera-intrinsics.txt");
    const MatrixTerms terms = readCameraMatrix(intrinsicsFile);

    // Frame 0 sets the sizes every other frame must have.
    std::string why;
    cv::Mat colour = loadColourImage(frames[0].colour, &why);
    if (colour.empty()) fail(frames[0].colour, why);
    const CameraIntrinsics intrinsics = checkedIntrinsics(intrinsicsFile, terms, colour.size());
    cv::Size depthSize;
    if (hasDepth) {
        cv::Mat depth = loadDepth16(frames[0].depth, &why);
        if (depth.empty()) fail(frames[0].depth, why);
        checkDepthAspect(frames[0].depth, depth.size(), colour.size());
        depthSize = depth.size();
    }

    SourceInfo info;
    info.description = std::string("7scenes capture ") + shown(folder.path());
    info.frameCount = count;
    info.width = static_cast<size_t>(colour.cols);
    info.height = static_cast<size_t>(colour.rows);
    info.hasDepth = hasDepth;
    info.concurrentReads = true;  // each frame is files of its own; read() changes nothing
    info.hasPoses = hasPoses;

    if (const auto up = statedUp(folder, hasPoses, warn)) {
        info.up = *up;
    } else {
        // No gravity file: people hold a camera roughly upright, so the
        // picture's downward axis (vision y) averaged over the recording is
        // close to gravity.
        cv::Vec3d down(0, 0, 0);
        for (const auto& f : frames)
            if (f.pose) down += cv::Vec3d(f.pose->R(0, 1), f.pose->R(1, 1), f.pose->R(2, 1));
        const double n = cv::norm(down);
        info.up = n > 1e-9 ? cv::Vec3d(-down / n) : cv::Vec3d(0, -1, 0);
    }
    report(progress, totalSteps, totalSteps);
    auto source =
        std::make_unique<SevenScenesSource>(std::move(info), std::move(frames), intrinsics, depthSize, std::move(warn));
    if (hasDepth && colourIntrinsics) {
        if (const auto depthIntrinsicsFile = folder.find("camera-intrinsics.txt"))
            source->depthCamera =
                checkedIntrinsics(*depthIntrinsicsFile, readCameraMatrix(*depthIntrinsicsFile), depthSize);
    }
    return source;
}

}  // namespace kestrel::tracking::capture
