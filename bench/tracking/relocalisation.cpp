// Figures of relocalisation (a harness that prints tables, not a Google
// Benchmark):
//   - kitchen: maps and queries from separate stretches of a recording, in
//     both directions (queries walk away from the map): frames to the first
//     relocalisation, error after it (median, worst) as refinement goes on,
//     and single attempts frame by frame: accepted, error, how far the view
//     is from the nearest keyframe and how much of it the map covers;
//   - room: a map made on one walk of the simulated room, queries from a
//     grid of places and directions around the mapped views (0 to 1 m back,
//     0 to 45 degrees round the place looked at): recall and error per cell;
//   - other places: maps of one place against queries of another;
//   - time of one attempt (features, then the attempt): this thread's
//     processor time, the least of three tries of each.
//
//   relocalisation [--kitchen CAPTURE] [--room NAME] [--no-room] [--no-kitchen]
// Run under taskset -c 0 for one core.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/captures/CaptureSources.h"
#include "platform/room/RoomSource.h"
#include "platform/tracking/TrackingRun.h"

namespace {

using namespace kestrel;
using namespace kestrel::tracking;

// This thread's processor time: what an attempt costs on one core, however
// busy the machine is with other work.
double threadMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

double degrees(double r) { return r * 180 / M_PI; }

struct Stats {
    std::vector<double> metres, angles;
    void add(const RigidTransform& truth, const RigidTransform& got) {
        metres.push_back(cv::norm(truth.t - got.t));
        angles.push_back(degrees(rotationAngleBetween(truth.R, got.R)));
    }
    static double median(std::vector<double> v) {
        if (v.empty()) return NAN;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    static double p90(std::vector<double> v) {
        if (v.empty()) return NAN;
        std::sort(v.begin(), v.end());
        return v[v.size() * 9 / 10];
    }
    static double worst(const std::vector<double>& v) {
        return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
    }
    std::string text() const {
        char b[128];
        std::snprintf(b, sizeof b, "%5.1f cm %4.2f deg | worst %5.1f cm %5.2f deg", median(metres) * 100,
                      median(angles), worst(metres) * 100, worst(angles));
        return b;
    }
};

// Vision-camera pose of a frame in a run world that starts at `first`.
RigidTransform truthIn(FrameSource& source, const RigidTransform& world, size_t i) {
    return phoneCameraPose(world * *source.read(i)->pose);
}

// Distance (metres) and angle (degrees) from a vision pose to the nearest
// keyframe (a metre per radian, as the relocaliser weighs them).
std::pair<double, double> nearestKeyframe(const KeyframeMap& map, const RigidTransform& pose) {
    double best = 1e9;
    std::pair<double, double> out{1e9, 1e9};
    for (const auto& k : map.keyframes()) {
        double d = cv::norm(k.pose.t - pose.t), a = rotationAngleBetween(k.pose.R, pose.R);
        if (d + a < best) best = d + a, out = {d, degrees(a)};
    }
    return out;
}

// Fraction of a frame's depth samples that some keyframe of the map saw
// (within 5% of its depth), the frame placed at its true pose.
double overlap(const KeyframeMap& map, const SourceFrame& frame, const RigidTransform& pose) {
    if (!frame.depth) return 0;
    const PixelBuffer& depth = *frame.depth;
    depth.lockReadOnly();
    const auto* base = static_cast<const uint8_t*>(depth.baseAddress());
    double sx = depth.width() / frame.intrinsics.imageResolution.width;
    double sy = depth.height() / frame.intrinsics.imageResolution.height;
    double fx = frame.intrinsics.fx * sx, fy = frame.intrinsics.fy * sy;
    double cx = frame.intrinsics.cx * sx, cy = frame.intrinsics.cy * sy;
    size_t seen = 0, all = 0;
    for (size_t y = 0; y < depth.height(); y += 8)
        for (size_t x = 0; x < depth.width(); x += 8) {
            float z;
            std::memcpy(&z, base + y * depth.bytesPerRow() + x * 4, 4);
            if (!std::isfinite(z) || z <= 0) continue;
            ++all;
            cv::Vec3d w = pose * cv::Vec3d((x + 0.5 - cx) / fx * z, (y + 0.5 - cy) / fy * z, z);
            for (const auto& k : map.keyframes()) {
                cv::Vec3d c = k.pose.inverse() * w;
                if (c[2] <= 0.1) continue;
                CameraIntrinsics g = k.gridIntrinsics();
                long u = std::lround(g.fx * c[0] / c[2] + g.cx), v = std::lround(g.fy * c[1] / c[2] + g.cy);
                if (u < 0 || v < 0 || u >= k.depthWidth || v >= k.depthHeight) continue;
                float kz = k.gridDepth(int(u), int(v));
                if (std::isfinite(kz) && std::abs(kz - c[2]) < 0.05 * c[2]) {
                    ++seen;
                    break;
                }
            }
        }
    depth.unlockReadOnly();
    return all ? double(seen) / double(all) : 0;
}

std::shared_ptr<const ARWorldMap> mapOf(FrameSource& source, const std::vector<size_t>& frames, KeyframeMap* keyframes,
                                        RigidTransform* world) {
    TrackingRun run;
    for (size_t i : frames) run.analyse(*source.read(i), source.info().up);
    std::string why;
    auto map = run.worldMap({}, why);
    if (!map) {
        std::printf("no map: %s\n", why.c_str());
        return nullptr;
    }
    if (keyframes) *keyframes = run.map();
    if (world) *world = gravityAlignedWorld(*source.read(frames.front())->pose, source.info().up);
    return std::make_shared<const ARWorldMap>(std::move(*map));
}

std::vector<size_t> range(long from, long to) {  // inclusive, either direction
    std::vector<size_t> out;
    for (long i = from;; i += from <= to ? 1 : -1) {
        out.push_back(size_t(i));
        if (i == to) break;
    }
    return out;
}

struct Timing {
    std::vector<double> features, attempt;
};

void kitchen(const std::string& path, Timing& timing) {
    std::shared_ptr<FrameSource> source = openCapture(path);
    struct Case {
        long mapFrom, mapTo;
        std::vector<long> queryStarts;
        long queryEnd;
    };
    const Case cases[] = {
        {0, 99, {100, 110, 125, 140, 155, 170}, 199},
        {100, 199, {99, 85, 70, 55, 40, 25}, 0},
        {0, 140, {141, 160}, 199},
        {60, 199, {59, 40, 20}, 0},
    };
    for (const auto& c : cases) {
        KeyframeMap keyframes;
        RigidTransform world;
        auto map = mapOf(*source, range(c.mapFrom, c.mapTo), &keyframes, &world);
        if (!map) continue;
        std::printf("\nkitchen: map of frames %ld-%ld (%zu keyframes)\n", c.mapFrom, c.mapTo,
                    keyframes.keyframes().size());
        std::printf("  query from | frames to reloc | first reloc error | after refinement (median, worst)\n");
        for (long start : c.queryStarts) {
            TrackingRun run(map);
            std::optional<size_t> at;
            Stats first, after;
            size_t n = 0;
            for (size_t i : range(start, c.queryEnd)) {
                auto frame = source->read(i);
                FrameAnalysis a = run.analyse(*frame, source->info().up);
                RigidTransform got = phoneCameraPose(a.cameraToWorld);
                if (a.relocalisedNow) at = n, first.add(truthIn(*source, world, i), got);
                else if (at) after.add(truthIn(*source, world, i), got);
                ++n;
            }
            std::printf("  %10ld | %15s | %s | %s\n", start, at ? std::to_string(*at).c_str() : "never",
                        first.metres.empty() ? "-" : first.text().c_str(),
                        after.metres.empty() ? "-" : after.text().c_str());
        }
        // Single attempts, every 5th frame outside the map.
        Relocaliser relocaliser(keyframes);
        std::printf("  single attempts: frame | nearest keyframe | overlap | result\n");
        size_t recallAll = 0, recallHalf = 0, half = 0, all = 0;
        Stats accepted;
        for (size_t i : range(c.queryStarts.front(), c.queryEnd)) {
            auto frame = source->read(i);
            CameraIntrinsics k = frame->intrinsics;
            k.cx -= 0.5f, k.cy -= 0.5f;
            // Each timed three times, the least kept: this machine's other
            // tenants add pauses that are not the attempt's own cost.
            FrameFeatures f;
            RelocalisationAttempt r;
            double features = 1e9, attempt = 1e9;
            for (int repeat = 0; repeat < 3; ++repeat) {
                double t0 = threadMilliseconds();
                f = extractFeatures(*frame->image, frame->depth.get(), k);
                double t1 = threadMilliseconds();
                r = relocaliser.attempt(f, frame->depth.get(), k);
                double t2 = threadMilliseconds();
                features = std::min(features, t1 - t0), attempt = std::min(attempt, t2 - t1);
            }
            timing.features.push_back(features);
            timing.attempt.push_back(attempt);
            RigidTransform truth = truthIn(*source, world, i);
            double o = overlap(keyframes, *frame, truth);
            auto [d, ang] = nearestKeyframe(keyframes, truth);
            ++all;
            half += o >= 0.5;
            if (r.accepted) {
                accepted.add(truth, r.pose);
                ++recallAll;
                recallHalf += o >= 0.5;
            }
            if (i % 5 == 0) {
                char res[96] = "rejected";
                if (r.accepted)
                    std::snprintf(res, sizeof res, "%.1f cm %.2f deg", cv::norm(truth.t - r.pose.t) * 100,
                                  degrees(rotationAngleBetween(truth.R, r.pose.R)));
                std::printf("  %5zu | %4.0f cm %5.1f deg | %3.0f%% | %s (%zu matches %zu inliers)\n", i, d * 100, ang,
                            o * 100, res, r.matches, r.inliers);
                if (std::getenv("FIT_FROM_TRUTH")) {
                    auto fit = relocaliser.fitOnDepth(*frame->depth, k, truth);
                    if (fit)
                        std::printf("      fit from truth: %.1f cm %.2f deg rms %.3f pairs %zu\n",
                                    cv::norm(truth.t - fit->pose.t) * 100,
                                    degrees(rotationAngleBetween(truth.R, fit->pose.R)), fit->rms, fit->pairs);
                    else std::printf("      fit from truth: none\n");
                }
            }
        }
        std::printf("  single attempts accepted: %zu of %zu; of views at least half mapped %zu of %zu; error %s\n",
                    recallAll, all, recallHalf, half, accepted.metres.empty() ? "-" : accepted.text().c_str());
    }
}

// A run against a map over frames read one by one; what became of it.
struct QueryResult {
    std::optional<size_t> relocalisedAfter;  // frames
    Stats first, last;
};
QueryResult query(std::shared_ptr<const ARWorldMap> map, const std::function<std::optional<SourceFrame>()>& next,
                  const cv::Vec3d& up, size_t frames, const RigidTransform& sourceToMap) {
    TrackingRun run(std::move(map));
    QueryResult r;
    for (size_t n = 0; n < frames; ++n) {
        auto frame = next();
        if (!frame) break;
        FrameAnalysis a = run.analyse(*frame, up);
        RigidTransform truth = phoneCameraPose(sourceToMap * *frame->pose), got = phoneCameraPose(a.cameraToWorld);
        if (a.relocalisedNow) r.relocalisedAfter = n, r.first.add(truth, got);
        if (r.relocalisedAfter && n + 1 == frames) r.last.add(truth, got);
    }
    return r;
}

void room(const std::string& name, const std::string& kitchenPath) {
    auto rig = std::make_shared<DeviceRig>();
    RoomOptions options;
    options.room = name, options.width = 640, options.height = 480, options.hand = false, options.manual = true;
    auto source = openRoom(options, rig);
    const cv::Vec3d up = source->info().up;
    size_t position = 0;
    auto next = [&] { return source->read(position++); };

    // The map: a sweep of the view from 40 degrees left to 40 right while
    // stepping forward 40 cm.
    DeviceRig::State start = rig->state();
    start.z -= 0.2;
    rig->set(start);
    rig->turn(40 * M_PI / 180, 0);
    TrackingRun mapping;
    std::optional<RigidTransform> world;
    for (int i = 0; i <= 80; ++i) {
        auto frame = next();
        if (!world) world = gravityAlignedWorld(*frame->pose, up);
        mapping.analyse(*frame, up);
        rig->turn(-M_PI / 180, 0);
        rig->move(0.005, 0, 0);
    }
    std::string why;
    auto saved = mapping.worldMap({}, why);
    if (!saved) {
        std::printf("room: no map (%s)\n", why.c_str());
        return;
    }
    auto map = std::make_shared<const ARWorldMap>(std::move(*saved));
    const KeyframeMap keyframes = mapping.map();
    std::printf("\nroom %s: map of a sweep, %zu keyframes; queries stand back from mapped views and go round what they "
                "looked at\n",
                name.c_str(), keyframes.keyframes().size());
    std::printf("  back | turn | recall | frames | nearest keyframe (mean) | overlap | error at relocalising | "
                "after 20 frames\n");
    size_t halfMapped = 0, halfMappedRelocalised = 0;
    struct Missed {
        double back, turn, base, overlap;
    };
    std::vector<Missed> missed;
    const double backs[] = {0, 0.25, 0.5, 0.75, 1.0};
    const double turns[] = {0, 15, 30, 45};
    const double bases[] = {-25, -10, 0, 10, 25};
    for (double back : backs)
        for (double turn : turns) {
            size_t relocalised = 0, count = 0;
            double frames = 0, distance = 0, angle = 0, seen = 0;
            Stats first, last;
            for (double base : bases) {
                DeviceRig::State s = start;
                s.z -= 0.2;  // the middle of the mapped walk
                rig->set(s);
                rig->turn(base * M_PI / 180, 0);
                // Back from the mapped view, then round the point it looked
                // at (2 m ahead) by the turn, still looking at it.
                double side = base < 0 ? -1 : 1, t = turn * M_PI / 180;
                rig->move(-back, 0, 0);
                rig->move(2.0 * (1 - std::cos(t)), -side * 2.0 * std::sin(t), 0);
                rig->turn(side * t, 0);
                auto probe = source->read(position);
                RigidTransform truth = phoneCameraPose(*world * *probe->pose);
                auto [d, a] = nearestKeyframe(keyframes, truth);
                double o = overlap(keyframes, *probe, truth);
                distance += d, angle += a, seen += o;
                // The user stands there, swaying a little.
                size_t step = 0;
                QueryResult r = query(
                    map,
                    [&] {
                        rig->move(0, (step++ % 2 ? -0.004 : 0.004), 0);
                        return next();
                    },
                    up, 20, *world);
                ++count;
                halfMapped += o >= 0.5;
                if (r.relocalisedAfter && *r.relocalisedAfter < 10) {
                    ++relocalised;
                    halfMappedRelocalised += o >= 0.5;
                    frames += double(*r.relocalisedAfter);
                    first.metres.push_back(r.first.metres[0]), first.angles.push_back(r.first.angles[0]);
                    last.metres.push_back(r.last.metres[0]), last.angles.push_back(r.last.angles[0]);
                } else if (o >= 0.5) {
                    missed.push_back({back, turn, base, o});
                }
            }
            double n = double(count);
            std::printf("  %3.0f cm | %2.0f deg | %2zu/%zu | %4.1f | %3.0f cm %4.1f deg | %3.0f%% | %s | %s\n",
                        back * 100, turn, relocalised, count, relocalised ? frames / double(relocalised) : NAN,
                        distance / n * 100, angle / n, seen / n * 100,
                        first.metres.empty() ? "-" : first.text().c_str(),
                        last.metres.empty() ? "-" : last.text().c_str());
        }

    std::printf("  views at least half mapped: %zu of %zu relocalised within 10 frames\n", halfMappedRelocalised,
                halfMapped);
    for (const Missed& m : missed)
        std::printf("    missed: %3.0f cm back, %2.0f deg round, from the view at %+3.0f deg; %3.0f%% mapped\n",
                    m.back * 100, m.turn, m.base, m.overlap * 100);

    // Other places never relocalise: this room's map against the kitchen
    // and against another room layout; the kitchen's map against this room.
    std::printf("\nother places (relocalisations, should be none):\n");
    std::shared_ptr<FrameSource> kitchen;
    try {
        kitchen = openCapture(kitchenPath);
    } catch (const std::exception& e) {
        std::printf("  no kitchen: %s\n", e.what());
    }
    if (kitchen) {
        size_t i = 0;
        QueryResult r = query(
            map, [&] { return kitchen->read(i++); }, kitchen->info().up, 200, RigidTransform{});
        std::printf("  room %s map, kitchen frames 0-199: %s\n", name.c_str(),
                    r.relocalisedAfter ? "RELOCALISED" : "none");
        std::vector<size_t> all = range(0, 199);
        auto kitchenMap = mapOf(*kitchen, all, nullptr, nullptr);
        rig->set(start);
        size_t n = 0;
        QueryResult k = query(
            kitchenMap,
            [&] {
                rig->turn((n++ % 80 < 40 ? 1 : -1) * M_PI / 180, 0);
                return next();
            },
            up, 160, *world);
        std::printf("  kitchen map, room %s sweep: %s\n", name.c_str(), k.relocalisedAfter ? "RELOCALISED" : "none");
    }
    for (const auto& other : roomNames()) {
        if (other == name) continue;
        auto otherRig = std::make_shared<DeviceRig>();
        RoomOptions o = options;
        o.room = other;
        auto elsewhere = openRoom(o, otherRig);
        size_t p = 0, n = 0;
        QueryResult r = query(
            map,
            [&] {
                otherRig->turn((n++ % 80 < 40 ? 1 : -1) * M_PI / 180, 0);
                otherRig->move(0.003, 0, 0);
                return elsewhere->read(p++);
            },
            elsewhere->info().up, 160, RigidTransform{});
        std::printf("  room %s map, room %s sweep: %s\n", name.c_str(), other.c_str(),
                    r.relocalisedAfter ? "RELOCALISED" : "none");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string kitchenPath = "../shared/captures/kitchen-7scenes", roomName = "studio";
    bool doRoom = true, doKitchen = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--kitchen" && i + 1 < argc) kitchenPath = argv[++i];
        else if (a == "--room" && i + 1 < argc) roomName = argv[++i];
        else if (a == "--no-room") doRoom = false;
        else if (a == "--no-kitchen") doKitchen = false;
    }
    Timing timing;
    if (doKitchen) kitchen(kitchenPath, timing);
    if (doRoom) room(roomName, kitchenPath);
    if (!timing.attempt.empty()) {
        std::printf("\ntime of one attempt (ms): features median %.1f, 90%% %.1f, worst %.1f; attempt median %.1f, "
                    "90%% %.1f, worst %.1f\n",
                    Stats::median(timing.features), Stats::p90(timing.features), Stats::worst(timing.features),
                    Stats::median(timing.attempt), Stats::p90(timing.attempt), Stats::worst(timing.attempt));
    }
}
