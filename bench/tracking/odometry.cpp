// Figures of visual odometry (a harness that prints tables, not a Google
// Benchmark): each source's frames through VisualOdometry::track from the
// first frame's pose, against the source's poses:
//   - absolute trajectory error: RMS of the camera positions after the rigid
//     alignment (rotation and translation, no scale) that fits them best;
//   - relative pose error over one second: RMS translation (cm) and mean
//     rotation (degrees) of the motion measured over 1 s against the truth's;
//   - frames tracked, keyframes, and the time of track(): this thread's
//     processor time and wall time per frame, as frames per second.
// Sources: the kitchen recording's frames 0-199 (its recorded poses) and the
// simulated room's default walk at 640x480 (exact poses; its first 1800
// frames, half the walk's 3600 at the room's 60 a second).
//
// With --engine: the same through the engine's whole tracking run with
// vision (TrackingRun), with loop closure and without, on the kitchen
// walked there and back (frames 0-199-0, so the way back returns to every
// mapped place) and on the room's walk. It prints the error a page meets:
// the reported camera against the truth brought into the run's world at the
// first frame (no fitting), RMS, worst, and at the last frame, which on the
// kitchen is back at the start; and the ATE after rigid alignment.
//
//   taskset -c 0,1 build/default/bench/odometry [--kitchen CAPTURE] [--no-kitchen] [--no-room]
//                                               [--frames N] [--room-size WxH] [--engine]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/captures/CaptureSources.h"
#include "platform/room/RoomSource.h"
#include "platform/tracking/TrackingRun.h"
#include "platform/tracking/VisualOdometry.h"

namespace {

using namespace kestrel;
using namespace kestrel::tracking;

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CameraIntrinsics pixelCentred(CameraIntrinsics k) {
    k.cx -= 0.5f;
    k.cy -= 0.5f;
    return k;
}

// Rotation and translation taking the points `from` onto `to` best in the
// least-squares sense (no scale).
RigidTransform alignment(const std::vector<cv::Vec3d>& from, const std::vector<cv::Vec3d>& to) {
    cv::Vec3d a(0, 0, 0), b(0, 0, 0);
    for (size_t i = 0; i < from.size(); ++i) a += from[i], b += to[i];
    a *= 1.0 / double(from.size());
    b *= 1.0 / double(to.size());
    cv::Matx33d H = cv::Matx33d::zeros();
    for (size_t i = 0; i < from.size(); ++i) H += (from[i] - a) * (to[i] - b).t();
    cv::Mat U, S, Vt;
    cv::SVD::compute(cv::Mat(H), S, U, Vt);
    cv::Matx33d u(U), vt(Vt);
    cv::Matx33d D = cv::Matx33d::eye();
    if (cv::determinant(vt.t() * u.t()) < 0) D(2, 2) = -1;
    RigidTransform T;
    T.R = vt.t() * D * u.t();
    T.t = b - T.R * a;
    return T;
}

struct Run {
    std::vector<RigidTransform> truth, got;
    std::vector<double> times;
    size_t tracked = 0, keyframes = 0, insufficient = 0, excessive = 0;
    double cpu = 0, wall = 0;
};

void report(const char* name, const Run& run) {
    size_t n = run.got.size();
    if (n < 2) {
        std::printf("%s: too few frames\n", name);
        return;
    }
    std::vector<cv::Vec3d> from, to;
    for (size_t i = 0; i < n; ++i) from.push_back(run.got[i].t), to.push_back(run.truth[i].t);
    RigidTransform align = alignment(from, to);
    double squares = 0, worst = 0;
    for (size_t i = 0; i < n; ++i) {
        double e = cv::norm(align * from[i] - to[i]);
        squares += e * e;
        worst = std::max(worst, e);
    }
    double ate = std::sqrt(squares / double(n));
    // The scale that would fit best on top: far from 1 means depth's scale
    // and the poses' disagree.
    cv::Vec3d a(0, 0, 0), b(0, 0, 0);
    for (size_t i = 0; i < n; ++i) a += from[i], b += to[i];
    a *= 1.0 / double(n);
    b *= 1.0 / double(n);
    double along = 0, spread = 0;
    for (size_t i = 0; i < n; ++i) {
        along += (to[i] - b).dot(align.R * (from[i] - a));
        spread += (from[i] - a).dot(from[i] - a);
    }

    // Pairs one second apart.
    double rpeSquares = 0, rpeAngles = 0;
    size_t pairs = 0;
    for (size_t i = 0, j = 0; i < n; ++i) {
        while (j < n && run.times[j] < run.times[i] + 1.0) ++j;
        if (j >= n) break;
        RigidTransform moved = run.got[i].inverse() * run.got[j];
        RigidTransform truth = run.truth[i].inverse() * run.truth[j];
        RigidTransform error = truth.inverse() * moved;
        rpeSquares += error.t.dot(error.t);
        rpeAngles += rotationAngleBetween(error.R, cv::Matx33d::eye()) * 180 / M_PI;
        ++pairs;
    }
    std::printf("%s: %zu frames, %zu tracked (%zu insufficient features, %zu excessive motion), %zu keyframes\n", name,
                n, run.tracked, run.insufficient, run.excessive, run.keyframes);
    std::printf("  ATE  %.2f cm RMSE (worst %.2f cm) after rigid alignment; best scale on top %.4f\n", ate * 100,
                worst * 100, spread > 0 ? along / spread : 1.0);
    if (pairs)
        std::printf("  RPE  over 1 s: %.2f cm RMS, %.3f deg mean (%zu pairs)\n",
                    std::sqrt(rpeSquares / double(pairs)) * 100, rpeAngles / double(pairs), pairs);
    std::printf("  track(): %.2f ms thread CPU, %.2f ms wall a frame: %.0f fps CPU, %.0f fps wall\n",
                run.cpu / double(n) * 1e3, run.wall / double(n) * 1e3, double(n) / run.cpu, double(n) / run.wall);
}

Run runSource(FrameSource& source, size_t first, size_t frames) {
    Run run;
    VisualOdometry odometry;
    size_t end = std::min(source.info().frameCount, first + frames);
    for (size_t i = first; i < end; ++i) {
        auto frame = source.read(i);
        if (!frame || !frame->pose) continue;
        RigidTransform truth = phoneCameraPose(*frame->pose);  // the half turn is its own inverse
        if (run.got.empty()) odometry.reset(truth);
        double c0 = threadSeconds(), w0 = wallSeconds();
        OdometryEstimate e =
            odometry.track(*frame->image, frame->depth.get(), pixelCentred(frame->intrinsics), frame->timestamp);
        run.cpu += threadSeconds() - c0;
        run.wall += wallSeconds() - w0;
        run.truth.push_back(truth);
        run.got.push_back(e.cameraToWorld);
        run.times.push_back(frame->timestamp);
        run.tracked += e.tracked;
        run.keyframes += e.newKeyframe;
        run.insufficient += e.reason == TrackingStateReason::InsufficientFeatures;
        run.excessive += e.reason == TrackingStateReason::ExcessiveMotion;
    }
    return run;
}

// The frames of an engine run: indices into the source, and the time each
// is given (the way back of a round trip continues the clock).
struct Walk {
    std::vector<size_t> frames;
    std::vector<double> times;
};

void reportEngine(const char* name, FrameSource& source, const Walk& walk, bool closeLoops) {
    TrackingRun run(nullptr, PoseSource::Vision, closeLoops);
    std::vector<RigidTransform> got, truth;
    size_t normal = 0;
    double cpu = 0;
    for (size_t i = 0; i < walk.frames.size(); ++i) {
        auto frame = source.read(walk.frames[i]);
        if (!frame || !frame->pose) continue;
        frame->timestamp = walk.times[i];
        double c0 = threadSeconds();
        FrameAnalysis a = run.analyse(*frame, {0, 1, 0});
        cpu += threadSeconds() - c0;
        if (a.trackingState == TrackingState::NotAvailable) continue;
        normal += a.trackingState == TrackingState::Normal;
        got.push_back(phoneCameraPose(a.cameraToWorld));
        truth.push_back(phoneCameraPose(*frame->pose));
    }
    if (got.size() < 2) {
        std::printf("%s: too few frames\n", name);
        return;
    }
    const RigidTransform toTruth = truth.front() * got.front().inverse();
    double squares = 0, worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        double e = cv::norm((toTruth * got[i]).t - truth[i].t);
        squares += e * e;
        worst = std::max(worst, e);
    }
    const RigidTransform last = toTruth * got.back();
    std::vector<cv::Vec3d> from, to;
    for (size_t i = 0; i < got.size(); ++i) from.push_back(got[i].t), to.push_back(truth[i].t);
    RigidTransform align = alignment(from, to);
    double aligned = 0;
    for (size_t i = 0; i < got.size(); ++i) aligned += std::pow(cv::norm(align * from[i] - to[i]), 2);
    std::printf("%s, loop closure %s: %zu frames (%zu normal), %zu keyframes, %.1f ms CPU a frame\n", name,
                closeLoops ? "on" : "off", got.size(), normal, run.map().keyframes().size(),
                cpu / double(got.size()) * 1e3);
    std::printf("  from the first frame: %.2f cm RMS, worst %.2f cm; last frame %.2f cm, %.2f deg\n",
                std::sqrt(squares / double(got.size())) * 100, worst * 100, cv::norm(last.t - truth.back().t) * 100,
                rotationAngleBetween(last.R, truth.back().R) * 180 / M_PI);
    std::printf("  ATE  %.2f cm RMSE after rigid alignment\n", std::sqrt(aligned / double(got.size())) * 100);
}

void runEngine(FrameSource& source, const char* name, const Walk& walk) {
    reportEngine(name, source, walk, false);
    reportEngine(name, source, walk, true);
}

}  // namespace

int main(int argc, char** argv) {
    std::string kitchenPath = "../shared/captures/kitchen-7scenes";
    bool kitchen = true, room = true, engine = false;
    size_t frames = 0;
    size_t roomWidth = 640, roomHeight = 480;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--kitchen") && i + 1 < argc) kitchenPath = argv[++i];
        else if (!std::strcmp(argv[i], "--no-kitchen")) kitchen = false;
        else if (!std::strcmp(argv[i], "--no-room")) room = false;
        else if (!std::strcmp(argv[i], "--engine")) engine = true;
        else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--room-size") && i + 1 < argc &&
                 std::sscanf(argv[++i], "%zux%zu", &roomWidth, &roomHeight) == 2) {
        } else {
            std::fprintf(stderr, "usage: odometry [--kitchen CAPTURE] [--no-kitchen] [--no-room] [--frames N] "
                                 "[--room-size WxH] [--engine]\n");
            return 2;
        }
    }
    try {
        if (kitchen) {
            auto source = openCapture(kitchenPath);
            size_t count = frames ? std::min<size_t>(frames, 200) : 200;
            if (engine) {
                Walk walk;
                for (size_t i = 0; i < 2 * count - 1; ++i) {
                    walk.frames.push_back(i < count ? i : 2 * count - 2 - i);
                    walk.times.push_back(double(i) / 30.0);
                }
                runEngine(*source, "kitchen frames 0-199-0", walk);
            } else {
                report("kitchen frames 0-199", runSource(*source, 0, count));
            }
        }
        if (room) {
            RoomOptions options;
            options.width = roomWidth;
            options.height = roomHeight;
            options.hand = false;
            auto source = openRoom(options);
            char name[64];
            std::snprintf(name, sizeof name, "room walk %zux%zu", roomWidth, roomHeight);
            size_t count = std::min(source->info().frameCount, frames ? frames : 1800);
            if (engine) {
                Walk walk;
                for (size_t i = 0; i < count; ++i) walk.frames.push_back(i), walk.times.push_back(double(i) / 30.0);
                runEngine(*source, name, walk);
            } else {
                report(name, runSource(*source, 0, count));
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "odometry: %s\n", e.what());
        return 1;
    }
    return 0;
}
