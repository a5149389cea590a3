// Figures of the learned hand detector on a 1920x1440 camera image holding a
// real hand photo: model load time, memory, and the time of each call with
// palm detection (the detector forgets the hand before each) and following
// the last joints: median, 90th and 99th percentile and worst, with no load
// of its own and with every usable processor kept busy by other threads at
// the same priority, for one thread per detection and for two. A harness that
// prints figures; run it on two cores and on all:
//   taskset -c 0,1 build/default/bench/learned_hand_bench [MODELS_DIR] [--full] [--threads N] [--runs N]
//       [--busy spin|churn|both]
// --threads N measures that setting alone (default: 1 and 2); --runs N calls
// of each kind per setting (default 200; a series stops after 30 s); --busy
// what the busy threads do (default: half arithmetic, half memory).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/hands/LearnedHandDetector.h"
#include "platform/captures/ImageConversion.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kestrel;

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

// The machine's one-minute load average: other programs' share of the
// processors, beside which the figures are read.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string oneMinute;
    in >> oneMinute;
    return oneMinute.empty() ? "?" : oneMinute;
}

int usableProcessors() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    return sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
}

// What the busy threads do: arithmetic alone, writing and reading 16 MiB
// each pass (taking caches and memory bandwidth as well as processor time),
// or half of them each.
enum class Busy { Spin, Churn, Both };

// Keeps `count` threads busy at the process's priority until destroyed.
class Load {
public:
    Load(int count, Busy busy) {
        for (int i = 0; i < count; ++i) {
            const bool churns = busy == Busy::Churn || (busy == Busy::Both && i % 2 == 1);
            threads_.emplace_back([this, churns] {
                if (churns) churn();
                else spin();
            });
        }
    }
    ~Load() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

private:
    void spin() {
        volatile double x = 1.0;
        while (!stop_)
            for (int k = 0; k < 100000; ++k) x = x * 1.0000001 + 1e-9;
    }
    void churn() {
        std::vector<uint64_t> block(size_t(16) << 17);  // 16 MiB
        uint64_t sum = 0;
        while (!stop_) {
            for (size_t k = 0; k < block.size(); k += 8) block[k] += sum | 1;
            for (size_t k = 0; k < block.size(); k += 8) sum += block[k];
        }
        volatile uint64_t keep = sum;
        (void)keep;
    }
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Nearest-rank percentile of sorted times.
double percentile(const std::vector<double>& sorted, double p) {
    const size_t rank = size_t(std::ceil(p * double(sorted.size())));
    return sorted[std::clamp(rank, size_t(1), sorted.size()) - 1];
}

constexpr auto kSeriesLimit = std::chrono::seconds(30);

// Times up to `runs` calls (after three not counted); with `palm` the detector
// forgets the hand before each, else it follows it. Empty when the detector
// does not answer as it should on the benchmark image.
std::vector<double> series(LearnedHandDetector& detector, const PixelBuffer& image, bool palm, int runs) {
    std::vector<double> times;
    const auto start = Clock::now();
    detector.forget();
    for (int i = 0; i < runs + 3 && (i < 4 || Clock::now() - start < kSeriesLimit); ++i) {
        if (palm) detector.forget();
        const auto t = Clock::now();
        const auto hand = detector.find(image);
        const double took = ms(Clock::now() - t);
        if (!hand || hand->fromPalm != (palm || i == 0)) return {};
        if (i >= 3) times.push_back(took);
    }
    std::sort(times.begin(), times.end());
    return times;
}

void printRow(int threads, const char* load, const char* kind, const std::vector<double>& t) {
    std::printf("  %7d  %-6s  %-20s %5zu  %8.2f %8.2f %8.2f %8.2f\n", threads, load, kind, t.size(), percentile(t, 0.5),
                percentile(t, 0.9), percentile(t, 0.99), t.back());
}

}  // namespace

int main(int argc, char** argv) {
    LearnedHandDetector::Options options;
    options.modelsDir = KESTREL_HAND_MODELS_DIR;
    std::vector<int> settings{1, 2};
    int runs = 200;
    Busy busy = Busy::Both;
    const char* busyName = "half on arithmetic, half churning 16 MiB each";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--full")) options.full = true;
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) settings = {std::max(1, std::atoi(argv[++i]))};
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--busy") && i + 1 < argc) {
            const std::string kind = argv[++i];
            if (kind == "spin") busy = Busy::Spin, busyName = "on arithmetic";
            else if (kind == "churn") busy = Busy::Churn, busyName = "churning 16 MiB each";
            else if (kind != "both") {
                std::fprintf(stderr, "--busy takes spin, churn or both\n");
                return 2;
            }
        } else options.modelsDir = argv[i];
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
    const int processors = usableProcessors();

    std::printf("learned hand detector, %s models, 1920x1440 NV12, %d processors usable\n",
                options.full ? "full" : "lite", processors);
    std::printf("  load none: nothing of the benchmark's own; busy: %d threads at this priority, %s\n", processors,
                busyName);
    std::printf("  up to %d calls of each kind per row, 30 s at most; times in ms per call\n", runs);
    std::printf("  machine load average before: %s\n", loadAverage().c_str());
    std::printf("  threads  load    call                 calls    median      p90      p99    worst\n");
    std::vector<std::string> loads;
    for (const int threads : settings) {
        options.threads = threads;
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
        // Memory of the first detector only: a later one reuses what the
        // earlier one freed.
        char line[160];
        if (loads.empty())
            std::snprintf(line, sizeof line,
                          "  %d thread(s): models loaded in %.1f ms, %.1f MiB resident for the detector", threads,
                          loadMs, loaded.first - before.first);
        else std::snprintf(line, sizeof line, "  %d thread(s): models loaded in %.1f ms", threads, loadMs);
        loads.push_back(line);
        for (const bool loaded : {false, true}) {
            std::unique_ptr<Load> load;
            if (loaded) load = std::make_unique<Load>(processors, busy);
            for (const bool palm : {true, false}) {
                const auto times = series(*detector, *image, palm, runs);
                if (times.empty()) {
                    std::fprintf(stderr, "the detector did not %s in the benchmark image\n",
                                 palm ? "find the hand" : "follow the hand");
                    return 1;
                }
                printRow(threads, loaded ? "busy" : "none", palm ? "with palm detection" : "following the hand", times);
                std::fflush(stdout);
            }
        }
    }
    for (const auto& l : loads) std::printf("%s\n", l.c_str());
    std::printf("  %.1f MiB peak resident\n", memoryMiB().second);
    std::printf("  machine load average after: %s\n", loadAverage().c_str());
    return 0;
}
