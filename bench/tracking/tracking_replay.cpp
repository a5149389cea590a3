// Figures of the tracking engine on a recorded capture (a harness that
// prints figures, not a Google Benchmark):
//   - the decode floor: the capture's files decoded and converted and each
//     frame's corners found, on as many threads as the process may use,
//     with nothing else (no session, no mapping, no delivery);
//   - replay throughput through the threaded session, unpaced: decoding,
//     conversion, features, mapping and delivery, in frames per second and
//     as a multiple of the capture's real time, and as a share of the floor;
//   - the same per frame at 1920x1440 (the capture scaled up), split into
//     NV12 conversion and analysis;
//   - relocalisation: time per attempt, frames from the first overlapping
//     view to relocalised;
//   - world maps: bytes per keyframe, capture and archive time of a map of
//     200 keyframes;
//   - peak memory over a long replay (the capture looped), sampled as it
//     goes, to show it stays flat.
//
//   tracking_replay CAPTURE [--frames N] [--replay-only]
//   (run under taskset -c 0,1 for 2 cores; --replay-only: the floor and the
//   replay alone)
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/WorldMapArchive.h"
#include "platform/captures/CaptureSources.h"
#include "platform/captures/ImageConversion.h"
#include "platform/tracking/ImageFeatures.h"
#include "platform/tracking/TrackingRun.h"
#include "platform/tracking/TrackingSession.h"

namespace {

using namespace kestrel;
using namespace kestrel::tracking;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A main queue that runs posted blocks on a thread of its own.
class ThreadMainQueue final : public MainQueue {
public:
    ThreadMainQueue() : thread_([this] { loop(); }) {}
    ~ThreadMainQueue() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    void async(std::function<void()> block) override {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(block));
        ready_.notify_all();
    }
    void asyncAfter(double, std::function<void()> block) override { async(std::move(block)); }
    void asyncAfter(double, std::shared_ptr<WorkItem> item) override {
        async([item] { item->perform(); });
    }
    std::shared_ptr<RepeatingTimer> scheduleRepeatingTimer(double, std::function<void()>) override { return nullptr; }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [&] { return stop_ || !blocks_.empty(); });
            if (stop_) return;
            auto block = std::move(blocks_.front());
            blocks_.pop_front();
            lock.unlock();
            block();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> blocks_;
    bool stop_ = false;
    std::thread thread_;
};

class CountingDelegate final : public ARSessionDelegate {
public:
    void sessionDidUpdateFrame(ARSession&, std::shared_ptr<const ARFrame> frame) override {
        std::lock_guard lock(mutex);
        ++frames;
        last = frame;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    size_t frames = 0;
    std::shared_ptr<const ARFrame> last;
};

// CPU seconds of the whole process so far (every thread), which a busy
// machine does not stretch as it does the wall clock.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

struct Throughput {
    double framesPerSecond = 0;
    double cpuPerFrame = 0;  // seconds
};

long peakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

int usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

// The floor under a replay: `frames` frames read (files decoded, converted
// to NV12 and the engine's depth) and their corners found, frame by frame
// on every usable processor, the capture looped.
Throughput decodeFloor(const std::string& path, size_t frames) {
    const int threads = usableProcessors();
    std::atomic<size_t> next{0};
    std::atomic<size_t> corners{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            auto source = openCapture(path);
            const size_t count = source->info().frameCount;
            for (size_t i; (i = next++) < frames;) {
                auto frame = source->read(i % count);
                if (!frame) continue;
                corners += detectCorners(*frame->image, frame->depth.get(), frame->intrinsics).size();
            }
        });
    for (auto& w : workers) w.join();
    const double elapsed = seconds(Clock::now() - start);
    const double cpu = (cpuSeconds() - cpuStart) / double(frames);
    std::printf("decode floor: %zu frames read and their corners found (%.0f a frame) on %d threads in %.2f s: "
                "%.0f frames/s, %.1f times real time; CPU %.2f ms a frame\n",
                frames, double(corners) / double(frames), threads, elapsed, frames / elapsed, frames / 30.0 / elapsed,
                cpu * 1e3);
    return {frames / elapsed, cpu};
}

// Replays `frames` frames through the threaded session, unpaced, looping.
Throughput replayThroughput(const std::string& path, size_t frames) {
    auto source = std::shared_ptr<FrameSource>(openCapture(path));
    double captureSeconds = source->info().frameCount / 30.0;
    auto queue = std::make_shared<ThreadMainQueue>();
    EngineOptions options;
    options.rate = 0;
    options.loop = true;
    auto session = std::make_shared<TrackingSession>(queue, source, options);
    auto delegate = std::make_shared<CountingDelegate>();
    session->setDelegate(delegate);
    ARWorldTrackingConfiguration configuration;
    configuration.frameSemantics = FrameSemanticsSceneDepth;
    auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    queue->async([&] { session->run(configuration, RunOptionResetTracking | RunOptionRemoveExistingAnchors); });
    std::unique_lock lock(delegate->mutex);
    size_t nextSample = 200;
    std::printf("replay, unpaced, looping the %zu-frame capture:\n", source->info().frameCount);
    while (delegate->frames < frames) {
        delegate->changed.wait(lock);
        if (delegate->frames >= nextSample) {
            std::printf("  after %5zu frames: resident %6ld kB\n", delegate->frames, residentKilobytes());
            nextSample += 200;
        }
    }
    double elapsed = seconds(Clock::now() - start);
    const double cpu = (cpuSeconds() - cpuStart) / double(frames);
    lock.unlock();
    double realTime = frames / 30.0;
    std::printf("  %zu frames in %.2f s: %.0f frames/s, %.1f times real time (capture: %.1f s of 30 fps); "
                "CPU %.2f ms a frame\n",
                frames, elapsed, frames / elapsed, realTime / elapsed, captureSeconds, cpu * 1e3);
    std::printf("  peak resident %ld kB\n", peakKilobytes());
    queue->async([&] { session->pause(); });
    return {frames / elapsed, cpu};
}

// The capture's frames scaled up to 1920x1440: conversion and analysis per
// frame.
void largeFrames(const std::string& path) {
    auto source = openCapture(path);
    TrackingRun run;
    double convert = 0, analyse = 0;
    size_t n = 0;
    for (size_t i = 0; i < source->info().frameCount && i < 120; ++i) {
        auto frame = source->read(i);
        if (!frame) continue;
        // Back to BGR, scaled up, then through the conversion every source does.
        frame->image->lockReadOnly();
        cv::Mat y(int(frame->image->height()), int(frame->image->width()), CV_8UC1,
                  const_cast<void*>(frame->image->baseAddressOfPlane(0)), frame->image->bytesPerRowOfPlane(0));
        cv::Mat grey;
        cv::resize(y, grey, cv::Size(1920, 1440), 0, 0, cv::INTER_LINEAR);
        frame->image->unlockReadOnly();
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        auto t0 = Clock::now();
        frame->image = bgrToNV12(bgr);
        auto t1 = Clock::now();
        double s = 1920.0 / 640.0;
        frame->intrinsics = {float(frame->intrinsics.fx * s),
                             float(frame->intrinsics.fy * s),
                             float((frame->intrinsics.cx + 0.5) * s - 0.5),
                             float((frame->intrinsics.cy + 0.5) * s - 0.5),
                             {1920, 1440}};
        run.analyse(*frame, source->info().up);
        auto t2 = Clock::now();
        convert += seconds(t1 - t0), analyse += seconds(t2 - t1);
        ++n;
    }
    std::printf(
        "1920x1440 frames (%zu): NV12 conversion %.2f ms, analysis %.2f ms a frame: %.0f frames/s on one thread\n", n,
        convert / n * 1e3, analyse / n * 1e3, n / (convert + analyse));
}

void relocalisation(const std::string& path) {
    auto source = openCapture(path);
    TrackingRun mapping;
    for (size_t i = 0; i < 100; ++i) mapping.analyse(*source->read(i), source->info().up);
    std::string why;
    auto map = mapping.worldMap({}, why);
    if (!map) return;
    auto t0 = Clock::now();
    auto bytes = archiveWorldMap(*map);
    auto t1 = Clock::now();
    std::printf("map of frames 0-99: %zu keyframes, %zu bytes, %.0f bytes a keyframe; capture + archive %.2f ms\n",
                mapping.map().keyframes().size(), bytes->size(),
                double(bytes->size()) / mapping.map().keyframes().size(), seconds(t1 - t0) * 1e3);

    KeyframeMap keyframes = *KeyframeMap::decode(map->payload);
    Relocaliser relocaliser(keyframes);
    double total = 0;
    size_t attempts = 0;
    for (size_t i = 100; i < 130; ++i) {
        auto frame = source->read(i);
        auto features = extractFeatures(*frame->image, frame->depth.get(), frame->intrinsics);
        auto s = Clock::now();
        relocaliser.attempt(features, frame->depth.get(), frame->intrinsics);
        total += seconds(Clock::now() - s);
        ++attempts;
    }
    std::printf("relocalisation attempt against it: %.1f ms (mean of %zu, features not included)\n",
                total / attempts * 1e3, attempts);

    TrackingRun again(std::make_shared<const ARWorldMap>(*map));
    for (size_t i = 100; i < 200; ++i)
        if (again.analyse(*source->read(i), source->info().up).relocalisedNow) {
            std::printf("relocalised %zu frames after the first overlapping view (frame 100)\n", i - 100 + 1);
            break;
        }

    // A 200-keyframe map: the capture's keyframes repeated.
    ARWorldMap big;
    KeyframeMap many;
    while (many.keyframes().size() < 200)
        for (const auto& k : keyframes.keyframes())
            if (many.keyframes().size() < 200) {
                Keyframe copy = k;
                copy.pose.t[0] += 0.5 * double(many.keyframes().size());  // apart, so none is pruned
                many.add(copy);
            }
    t0 = Clock::now();
    big.payload = many.encode();
    auto archived = archiveWorldMap(big);
    t1 = Clock::now();
    std::printf("200-keyframe map: %zu bytes; capture + archive %.1f ms\n", archived->size(), seconds(t1 - t0) * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tracking_replay CAPTURE [--frames N] [--replay-only]\n");
        return 2;
    }
    // The allocator kept as kestrel keeps it (program::keepFreedFrameMemory):
    // freed frame memory stays rather than being faulted in again.
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    std::string path = argv[1];
    size_t frames = 1000;
    bool replayOnly = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--frames" && i + 1 < argc) frames = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--replay-only") replayOnly = true;
    }
    if (!replayOnly) {
        relocalisation(path);
        largeFrames(path);
    }
    const Throughput floor = decodeFloor(path, frames);
    const Throughput replay = replayThroughput(path, frames);
    std::printf("replay at %.2f of the decode floor in frames a second, %.2f in CPU a frame\n",
                replay.framesPerSecond / floor.framesPerSecond, floor.cpuPerFrame / replay.cpuPerFrame);
    return 0;
}
