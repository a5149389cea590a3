// The TUM RGB-D benchmark layout (CaptureSources.h, Tum). From the
// benchmark's file-format page:
//   rgb.txt, depth.txt   "timestamp filename" per line, '#' comments;
//                        timestamps in seconds (Unix time)
//   rgb/*.png            8-bit colour
//   depth/*.png          16-bit depth, 5000 units per metre, 0 = no data
//   groundtruth.txt      "timestamp tx ty tz qx qy qz qw": position and
//                        orientation of the colour camera's optical centre
//                        (vision axes: x right, y down, z forward) in the
//                        motion-capture world, at the mocap's own rate
//   accelerometer.txt    "timestamp ax ay az" in m/s^2, the sensor's raw
//                        reading in the camera's axes. At rest it reads the
//                        reaction to gravity, so it points up (a level camera
//                        reads about (0, -9.8, 0) in y-down axes).
// The benchmark gives intrinsics on its web page per camera rather than in
// the folder; folders in this layout commonly add calibration.txt
// ("fx fy cx cy", the convention of RGB-D SLAM datasets that reuse the
// layout). Without it, the depth sensor driver's default the benchmark documents
// (525, 525, 319.5, 239.5 at 640x480) is used, scaled to the image.
//
// Association: depth and ground truth are matched to each colour frame by
// timestamp within 20 ms (the benchmark tools' default). The pose is
// interpolated (linear position, spherical rotation) between the samples
// just before and after the colour timestamp when both are within 20 ms,
// else it is the nearest sample within 20 ms, else absent. Up comes from the
// accelerometer samples that have a pose, averaged in the world; without
// them it is the motion-capture world's +z, which the benchmark's rooms set
// up vertical. A folder without ground truth is tracked by vision in the
// first camera's world: up is then the accelerometer's reading about the
// first frame, or the first camera's up when there is none.
//
// Partners: CaptureFiles.h, ImageConversion.h. Threads: one reader at a time.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/captures/CaptureFiles.h"
#include "platform/captures/ImageConversion.h"

namespace kestrel::tracking::capture {
namespace {

constexpr double kMatchTolerance = 0.020;  // seconds
constexpr double kDepthMetresPerUnit = 1.0 / 5000.0;

struct IndexEntry {
    double t = 0;
    fs::path file;
};

// The entries of rgb.txt or depth.txt: each file must be in the folder.
std::vector<IndexEntry> readIndex(const CaptureFolder& folder, const fs::path& file, const char* name) {
    std::vector<IndexEntry> entries;
    forEachTextLine(file, kMaxListBytes, "", [&](const TextLine& line) {
        if (line.fields.size() < 2) failAt(file, line.number, "expected \"timestamp filename\"");
        if (entries.size() == kMaxFrames)
            failAt(file, line.number, "more than the " + std::to_string(kMaxFrames) + " frames a capture may have");
        const double t = parseNumber(line.fields[0], file, line.number);
        checkTimestamp(file, line.number, t, entries.empty() ? std::nullopt : std::optional(entries.back().t), true);
        entries.push_back({t, folder.require(line.fields[1], " (listed in " + std::string(name) + " line " +
                                                                 std::to_string(line.number) + ")")});
    });
    if (entries.empty()) fail(file, "lists no frames");
    return entries;
}

struct PoseSample {
    double t = 0;
    bool valid = false;
    cv::Vec3d position;
    cv::Vec4d q;  // x y z w, unit
};

// The samples of groundtruth.txt; one that is not finite is no pose (the
// first is kept in notFinite).
std::vector<PoseSample> readGroundTruth(const fs::path& file, std::optional<NotFinitePose>& notFinite) {
    std::vector<PoseSample> samples;
    forEachTextLine(file, kMaxListBytes, "", [&](const TextLine& line) {
        const auto v = parseNumbers(line, file);
        if (v.size() != 8) failAt(file, line.number, "expected \"timestamp tx ty tz qx qy qz qw\"");
        if (samples.size() == kMaxPoseSamples)
            failAt(file, line.number,
                   "more than the " + std::to_string(kMaxPoseSamples) + " samples a capture may have");
        checkTimestamp(file, line.number, v[0], samples.empty() ? std::nullopt : std::optional(samples.back().t),
                       false);
        PoseSample s;
        s.t = v[0];
        const auto bad = std::find_if(v.begin() + 1, v.end(), [](double x) { return !std::isfinite(x); });
        s.valid = bad == v.end();
        if (!s.valid && !notFinite) {
            static const char* const kNames[8] = {"timestamp", "tx", "ty", "tz", "qx", "qy", "qz", "qw"};
            notFinite = NotFinitePose{file, line.number, std::string(kNames[bad - v.begin()]) + " " + numberText(*bad)};
        }
        if (s.valid) {
            s.position = {v[1], v[2], v[3]};
            checkPosition(file, line.number, s.position);
            s.q = {v[4], v[5], v[6], v[7]};
            const double n = cv::norm(s.q);
            if (std::abs(n - 1) > 1e-2)
                failAt(file, line.number, "quaternion has length " + std::to_string(n) + ", not a rotation");
            s.q /= n;
        }
        samples.push_back(s);
    });
    return samples;
}

cv::Vec4d slerp(const cv::Vec4d& a, cv::Vec4d b, double u) {
    double d = a.dot(b);
    if (d < 0) b = -b, d = -d;
    if (d > 0.9995) {
        cv::Vec4d r = a + u * (b - a);
        return r / cv::norm(r);
    }
    const double theta = std::acos(d);
    return (std::sin((1 - u) * theta) * a + std::sin(u * theta) * b) / std::sin(theta);
}

// Vision-camera-to-world pose at time t, by the association rule above.
std::optional<RigidTransform> poseAt(const std::vector<PoseSample>& samples, double t) {
    auto after =
        std::lower_bound(samples.begin(), samples.end(), t, [](const PoseSample& s, double x) { return s.t < x; });
    const PoseSample* b = after != samples.end() ? &*after : nullptr;
    const PoseSample* a = after != samples.begin() ? &*(after - 1) : nullptr;
    auto usable = [&](const PoseSample* s) { return s && s->valid && std::abs(s->t - t) <= kMatchTolerance; };
    auto make = [](const cv::Vec3d& p, cv::Vec4d q) {
        return RigidTransform{rotationFromQuaternion(q[0], q[1], q[2], q[3]), p};
    };
    if (usable(a) && usable(b) && b->t > a->t) {
        const double u = (t - a->t) / (b->t - a->t);
        return make(a->position + u * (b->position - a->position), slerp(a->q, b->q, u));
    }
    if (usable(b) && (!usable(a) || b->t - t <= t - a->t)) return make(b->position, b->q);
    if (usable(a)) return make(a->position, a->q);
    return std::nullopt;
}

// The index of the entry nearest to t within the tolerance.
std::optional<size_t> nearestEntry(const std::vector<IndexEntry>& entries, double t) {
    auto it =
        std::lower_bound(entries.begin(), entries.end(), t, [](const IndexEntry& e, double x) { return e.t < x; });
    std::optional<size_t> best;
    double bestGap = kMatchTolerance;
    for (auto c : {it, it == entries.begin() ? entries.end() : it - 1}) {
        if (c == entries.end()) continue;
        const double gap = std::abs(c->t - t);
        if (gap <= bestGap) bestGap = gap, best = static_cast<size_t>(c - entries.begin());
    }
    return best;
}

class TumSource final : public FrameSource {
public:
    struct Frame {
        double t = 0;
        fs::path colour, depth;  // depth empty when none matched
        std::optional<RigidTransform> pose;
    };

    TumSource(SourceInfo info, std::vector<Frame> frames, CameraIntrinsics k, cv::Size depthSize, WarningHandler warn)
        : info_(std::move(info)),
          frames_(std::move(frames)),
          intrinsics_(k),
          depthSize_(depthSize),
          warn_(std::move(warn)) {}

    const SourceInfo& info() const override { return info_; }

    std::optional<SourceFrame> read(size_t position) override {
        if (position >= frames_.size()) return std::nullopt;
        const Frame& f = frames_[position];
        std::string why;
        std::shared_ptr<HostPixelBuffer> colour =
            loadColourNV12OfSize(f.colour, info_.width, info_.height, "the first frame's", &why);
        if (!colour) return skipFrame(warn_, position, f.colour, why);
        SourceFrame out;
        out.index = position;
        out.timestamp = f.t;
        out.image = std::move(colour);
        out.intrinsics = intrinsics_;
        if (f.pose) out.pose = phoneCameraPose(*f.pose);
        if (!f.depth.empty()) {
            cv::Mat depth = loadDepth16OfSize(f.depth, depthSize_, &why);
            if (depth.empty()) return skipFrame(warn_, position, f.depth, why);
            out.depth = resampleDepth(depth, {kDepthMetresPerUnit, false});
        }
        return out;
    }

private:
    SourceInfo info_;
    std::vector<Frame> frames_;
    CameraIntrinsics intrinsics_;
    cv::Size depthSize_;
    WarningHandler warn_;
};

}  // namespace

// Accelerometer samples this close to the first frame (seconds) give its up.
constexpr double kFirstUpWindow = 0.25;

std::unique_ptr<FrameSource> openTum(const CaptureFolder& folder, WarningHandler warn,
                                     const ProgressHandler& progress) {
    const size_t totalSteps = 6;
    const auto rgb = readIndex(folder, folder.require("rgb.txt"), "rgb.txt");
    report(progress, 1, totalSteps);
    std::vector<IndexEntry> depth;
    if (const auto depthFile = folder.find("depth.txt")) depth = readIndex(folder, *depthFile, "depth.txt");
    report(progress, 2, totalSteps);
    std::vector<PoseSample> truth;
    std::optional<NotFinitePose> notFinite;
    if (const auto truthFile = folder.find("groundtruth.txt")) truth = readGroundTruth(*truthFile, notFinite);
    report(progress, 3, totalSteps);

    std::vector<TumSource::Frame> frames(rgb.size());
    bool anyDepth = false;
    for (size_t i = 0; i < rgb.size(); ++i) {
        frames[i].t = rgb[i].t;
        frames[i].colour = rgb[i].file;
        if (auto d = nearestEntry(depth, rgb[i].t)) frames[i].depth = depth[*d].file, anyDepth = true;
        frames[i].pose = poseAt(truth, rgb[i].t);
    }

    // The first frame sets the sizes.
    std::string why;
    cv::Mat colour = loadColourImage(frames[0].colour, &why);
    if (colour.empty()) fail(frames[0].colour, why);
    cv::Size depthSize;
    for (const auto& f : frames) {
        if (f.depth.empty()) continue;
        cv::Mat d = loadDepth16(f.depth, &why);
        if (d.empty()) fail(f.depth, why);
        checkDepthAspect(f.depth, d.size(), colour.size());
        depthSize = d.size();
        break;
    }
    report(progress, 4, totalSteps);

    CameraIntrinsics k;
    if (const auto calibration = folder.find("calibration.txt")) {
        const auto lines = readTextLines(*calibration);
        if (lines.empty()) fail(*calibration, "empty");
        const auto v = parseNumbers(lines[0], *calibration);
        if (v.size() < 4) failAt(*calibration, lines[0].number, "expected \"fx fy cx cy\"");
        k = checkedIntrinsics(*calibration, {v[0], v[1], v[2], v[3], lines[0].number}, colour.size());
    } else {
        const double s = colour.cols / 640.0;
        k.fx = k.fy = static_cast<float>(525.0 * s);
        k.cx = static_cast<float>(319.5 * s);
        k.cy = static_cast<float>(239.5 * colour.rows / 480.0);
        k.imageResolution = {static_cast<double>(colour.cols), static_cast<double>(colour.rows)};
    }

    SourceInfo info;
    info.description = std::string("tum capture ") + shown(folder.path());
    info.frameCount = frames.size();
    info.width = static_cast<size_t>(colour.cols);
    info.height = static_cast<size_t>(colour.rows);
    info.hasDepth = anyDepth;
    info.concurrentReads = true;  // each frame is files of its own; read() changes nothing
    info.up = {0, 0, 1};
    info.hasPoses = std::any_of(frames.begin(), frames.end(), [](const auto& f) { return f.pose.has_value(); });
    sayNotFinitePose(warn, notFinite, info.hasPoses);
    // Without poses the world is the first camera's (vision axes): up is
    // what the accelerometer reads about the first frame, in its axes.
    const double firstTime = frames[0].t;
    cv::Vec3d firstUp(0, 0, 0);

    if (const auto accelerometer = folder.find("accelerometer.txt")) {
        cv::Vec3d sum(0, 0, 0);
        std::optional<double> previous;
        forEachTextLine(*accelerometer, kMaxListBytes, "", [&](const TextLine& line) {
            const auto v = parseNumbers(line, *accelerometer);
            if (v.size() != 4) failAt(*accelerometer, line.number, "expected \"timestamp ax ay az\"");
            checkTimestamp(*accelerometer, line.number, v[0], previous, false);
            previous = v[0];
            const cv::Vec3d a(v[1], v[2], v[3]);
            const double n = cv::norm(a);
            if (!std::isfinite(n) || n < 1e-6) return;
            if (auto pose = poseAt(truth, v[0])) sum += pose->R * (a / n);
            if (std::abs(v[0] - firstTime) <= kFirstUpWindow) firstUp += a / n;
        });
        if (cv::norm(sum) > 1e-9) info.up = sum / cv::norm(sum);
    }
    if (!info.hasPoses) {
        if (cv::norm(firstUp) > 1e-9) {
            info.up = firstUp / cv::norm(firstUp);
        } else {
            info.up = firstCameraUp(folder, warn, "no accelerometer reading near the first frame");
        }
    }
    report(progress, totalSteps, totalSteps);
    return std::make_unique<TumSource>(std::move(info), std::move(frames), k, depthSize, std::move(warn));
}

}  // namespace kestrel::tracking::capture
