// Figures of the learned hand detector on a 1920x1440 camera image holding a
// real hand photo: model load time, time per detection with palm detection
// (the detector forgets the hand before each) and starting from the last
// joints, and memory. A harness that prints figures; run it on two cores:
//   taskset -c 0,1 build/default/bench/learned_hand_bench [MODELS_DIR] [--full] [--threads N]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "platform/hands/LearnedHandDetector.h"
#include "platform/captures/ImageConversion.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident and peak resident memory of this process, MiB.
std::pair<double, double> memoryMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double rss = 0, peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
    }
    return {rss, peak};
}

struct Stats {
    double median, p90, min;
};
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10], v.front()};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrel;
    LearnedHandDetector::Options options;
    options.modelsDir = KESTREL_HAND_MODELS_DIR;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--full")) options.full = true;
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) options.threads = std::atoi(argv[++i]);
        else options.modelsDir = argv[i];
    }
    const std::string photoPath = std::string(KESTREL_SHARED_DIR) + "/images/hands/open-palm-a.jpg";
    const cv::Mat photo = cv::imread(photoPath);
    if (photo.empty()) {
        std::fprintf(stderr, "cannot read %s\n", photoPath.c_str());
        return 1;
    }
    cv::Mat frame(1440, 1920, CV_8UC3, cv::Scalar(90, 110, 120)), big;
    cv::resize(photo, big, {}, 2, 2, cv::INTER_LINEAR);
    big.copyTo(frame(cv::Rect(200, 400, big.cols, big.rows)));
    const auto image = tracking::bgrToNV12(frame);

    const auto before = memoryMiB();
    const auto t0 = Clock::now();
    std::unique_ptr<LearnedHandDetector> detector;
    try {
        detector = std::make_unique<LearnedHandDetector>(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n(run: bash .ci/fetch-hand-models.sh)\n", e.what());
        return 1;
    }
    const double loadMs = ms(Clock::now() - t0);
    const auto loaded = memoryMiB();

    constexpr int kRuns = 60;
    std::vector<double> palm, tracked;
    for (int i = 0; i < kRuns + 3; ++i) {
        detector->forget();
        const auto t = Clock::now();
        const auto hand = detector->find(*image);
        if (i >= 3) palm.push_back(ms(Clock::now() - t));
        if (!hand || !hand->fromPalm) {
            std::fprintf(stderr, "no hand found in the benchmark image\n");
            return 1;
        }
    }
    for (int i = 0; i < kRuns + 3; ++i) {
        const auto t = Clock::now();
        const auto hand = detector->find(*image);
        if (i >= 3) tracked.push_back(ms(Clock::now() - t));
        if (!hand || hand->fromPalm) {
            std::fprintf(stderr, "the detector did not follow the hand\n");
            return 1;
        }
    }
    const auto after = memoryMiB();
    const Stats p = stats(palm), k = stats(tracked);
    std::printf("learned hand detector, %s models, %d worker threads, 1920x1440 NV12, %d runs each\n",
                options.full ? "full" : "lite", options.threads, kRuns);
    std::printf("  model load                 %8.1f ms\n", loadMs);
    std::printf("  with palm detection        %8.2f ms median, %.2f ms 90th percentile, %.2f ms best\n", p.median, p.p90, p.min);
    std::printf("  from the last joints       %8.2f ms median, %.2f ms 90th percentile, %.2f ms best\n", k.median, k.p90, k.min);
    std::printf("  memory                     %8.1f MiB for the detector (resident after load - before), %.1f MiB peak resident\n",
                loaded.first - before.first, after.second);
    return 0;
}
