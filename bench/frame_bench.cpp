// Cost of the frame text: a typical frame, a heavy one, the depth grid, the
// float formatter against bare std::to_chars, and the same typical frame as
// a JSON library document. Counts heap allocations per frame once the
// reused buffer has grown, and prints the cost per reported anchor.
//   build/<dir>/bench/frame_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "app/ARViewController.h"
#include "app/FloatDigits.h"
#include "app/FrameText.h"

#ifdef KESTREL_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

// ---- Allocation counting: every global operator new of this program. The
// replacements pair malloc with free, which GCC cannot see through once it
// inlines them into library code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
// Atomic because threads other than the measured one may allocate too; relaxed order is enough for
// a plain count. It is initialized at compile time, so allocations made by static constructors
// before main can already count on it.
std::atomic<long long> gAllocations{0};
}

// malloc(0) may return null, which would look like exhausted memory here, so a request for zero
// bytes asks for one.
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kestrel {
namespace {

// ---- Inputs shaped like a real session.

Float4x4 randomPose(std::mt19937& rng) {
    // Four normal draws scaled to length 1 give a rotation with no preferred direction. The
    // translation lies within 3 of the origin on each axis. The draws happen in a fixed order, so
    // a seed always yields the same poses.
    std::normal_distribution<float> n;
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    float x = n(rng), y = n(rng), z = n(rng), w = n(rng);
    const float len = std::sqrt(x * x + y * y + z * z + w * w);
    Float4x4 m = simd_matrix4x4(Quatf{{x / len, y / len, z / len, w / len}});
    m.columns[3] = {u(rng), u(rng), u(rng), 1.0f};
    return m;
}

// Owns the data that inputsOf points into, so it must outlive the FrameTextInputs made from it. A
// light scene has a null depth and an empty hand.
struct Scene {
    std::vector<std::shared_ptr<const ARAnchor>> anchors;
    Float4x4 camera;
    Float4x4 projection;
    std::shared_ptr<HostPixelBuffer> depth;
    std::string hand;
};

// The fixed seed makes runs comparable. Anchors are drawn first, so the 20 anchors of a small
// scene equal the first 20 of a larger one, and the timings differ by count and not by content.
Scene makeScene(int anchorCount, bool heavy) {
    std::mt19937 rng(42);
    Scene s;
    // The names begin with "oryx-", the prefix that the JSON document benchmark below filters on;
    // without it that benchmark would skip every anchor.
    for (int i = 0; i < anchorCount; ++i)
        s.anchors.push_back(std::make_shared<const ARAnchor>("oryx-anchor-" + std::to_string(i), randomPose(rng)));
    s.camera = randomPose(rng);
    ARCamera camera;
    camera.intrinsics = {1445.5f, 1445.5f, 962.3f, 718.9f, {1920, 1440}};
    s.projection = camera.projectionMatrix(InterfaceOrientation::LandscapeRight, {844, 390}, 0.05, 100.0);
    if (heavy) {
        s.depth = HostPixelBuffer::makeDepth(256, 192);
        auto* px = reinterpret_cast<float*>(s.depth->mutablePlane(0));
        std::uniform_real_distribution<float> metres(0.3f, 5.0f);
        for (size_t i = 0; i < 256 * 192; ++i) px[i] = metres(rng);
        HandPoseResult hand{true, {{}}};
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (HandJoint j : joints) hand.observations[0].points[j] = {unit(rng), unit(rng), 0.9f};
        hand.observations[0].chirality = -1;
        s.hand = handText(hand, 0.6161137f);
    }
    return s;
}

// The depth map is passed as a raw pointer, null for a light scene. The hand is set only when
// there is text, so a light frame keeps the default of the inputs.
FrameTextInputs inputsOf(const Scene& s) {
    FrameTextInputs in;
    in.cameraTransform = s.camera;
    in.projection = s.projection;
    in.scaleY = 0.6161137f;
    in.track = "normal";
    in.anchors = s.anchors;
    in.depthMap = s.depth.get();
    if (!s.hand.empty()) in.hand = s.hand;
    return in;
}

// Runs one frame build per iteration into a reused buffer and reports the
// heap allocations made inside the timed loop.
void buildFrames(benchmark::State& state, const Scene& scene) {
    // Building the inputs and the first frame happens before the count is read, so neither is
    // charged to the loop. clear() keeps the string's capacity, and later frames reuse that
    // memory.
    const FrameTextInputs in = inputsOf(scene);
    std::string text;
    appendFrameText(text, in);  // grow the buffer once
    const long long before = gAllocations.load();
    for (auto _ : state) {
        text.clear();
        appendFrameText(text, in);
        benchmark::DoNotOptimize(text.data());
    }
    // An average over the iterations: 3 allocations in 1000 frames show as 0.003, a one-off, while
    // a value of 1 or more points to a cost in every frame.
    state.counters["allocs/frame"] =
        benchmark::Counter(double(gAllocations.load() - before) / double(state.iterations()));
    state.counters["bytes"] = double(text.size());
}

void BM_FrameText(benchmark::State& state) { buildFrames(state, makeScene(int(state.range(0)), false)); }
// The argument is the anchor count. SlopeReporter reads it back from the run's name and fits its
// line through these points, so keep at least two different counts.
BENCHMARK(BM_FrameText)->Arg(0)->Arg(20)->Arg(100)->Arg(200);

void BM_FrameTextHeavy(benchmark::State& state) { buildFrames(state, makeScene(200, true)); }
BENCHMARK(BM_FrameTextHeavy);

// Has the same depth values as BM_DepthGridReusedBuffer, since both build the scene with the same
// seed and no anchors. The two times can be compared directly.
void BM_DepthJSON(benchmark::State& state) {
    const Scene scene = makeScene(0, true);
    for (auto _ : state) benchmark::DoNotOptimize(ARViewController::depthJSON(*scene.depth));
}
BENCHMARK(BM_DepthJSON);

// The buffer starts empty and grows in the first pass, inside the timing; later passes reuse it.
void BM_DepthGridReusedBuffer(benchmark::State& state) {
    const Scene scene = makeScene(0, true);
    std::string text;
    for (auto _ : state) {
        text.clear();
        appendDepthGrid(text, *scene.depth);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_DepthGridReusedBuffer);

// Floats as a frame has them: positions, rotation and projection terms.
std::vector<float> frameLikeFloats() {
    std::mt19937 rng(3);
    std::vector<float> values;
    for (int i = 0; i < 4096; ++i) {
        const Float4x4 pose = randomPose(rng);
        // Steps through the columns, then the rows, of the upper 3x4 part: i = 7 takes column 3,
        // row 1, the y position. Every fourth value is a position and the rest are rotation terms.
        // The constant bottom row is never picked.
        values.push_back(pose.columns[i % 4][(i / 4) % 3]);
    }
    return values;
}

void BM_FloatFormatter(benchmark::State& state) {
    const auto values = frameLikeFloats();
    std::string out;
    // Reserving 16 characters for each float keeps growth of the string out of the timing.
    out.reserve(values.size() * 16);
    for (auto _ : state) {
        out.clear();
        for (float v : values) appendFloat(out, v);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
}
BENCHMARK(BM_FloatFormatter);

void BM_ToCharsRaw(benchmark::State& state) {
    const auto values = frameLikeFloats();
    std::vector<char> out(values.size() * 16);
    for (auto _ : state) {
        char* p = out.data();
        // Each text starts where the last one ended. The error code is not looked at because the
        // shortest form of a float needs at most 15 characters: a sign, nine digits, a point and
        // an exponent such as e-38.
        for (float v : values) p = std::to_chars(p, p + 16, v).ptr;
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(p);
    }
    // Reported as floats per second, in the same way as the other two float benchmarks, which run
    // on the same values.
    state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
}
BENCHMARK(BM_ToCharsRaw);

// The digit search alone, without the text layout or the string.
void BM_FloatShortestDigits(benchmark::State& state) {
    const auto values = frameLikeFloats();
    for (auto _ : state) {
        uint32_t sum = 0;
        for (float v : values) {
            // Either zero is replaced by 1, so the search is never asked for the digits of zero.
            const DecimalFloat d = shortestDigits(v == 0.0f ? 1.0f : v);
            // The sum uses both results so that the compiler cannot drop the search. A negative
            // exponent wraps around in unsigned arithmetic, which is well defined and harmless
            // here.
            sum += d.digits + static_cast<uint32_t>(d.exponent);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
}
BENCHMARK(BM_FloatShortestDigits);

#ifdef KESTREL_HAVE_NLOHMANN_JSON
// The typical frame as a JSON document, built and dumped per frame.
void BM_FrameTextAsJSONDocument(benchmark::State& state) {
    // The same scene as BM_FrameText/20, the run to compare this one with. Building, dumping and
    // destroying the document all fall inside the timed loop.
    const Scene scene = makeScene(20, false);
    const FrameTextInputs in = inputsOf(scene);
    for (auto _ : state) {
        nlohmann::json frame;
        const Float4& p = in.cameraTransform.columns[3];
        frame["p"] = {p.x, p.y, p.z};
        const Quatf q = simd_quaternion(in.cameraTransform);
        frame["q"] = {q.vector.x, q.vector.y, q.vector.z, q.vector.w};
        auto& projection = frame["P"] = nlohmann::json::array();
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) projection.push_back(in.projection.columns[c][r]);
        frame["s"] = in.scaleY;
        frame["track"] = in.track;
        auto& anchors = frame["A"] = nlohmann::json::array();
        for (const auto& a : in.anchors) {
            // Unnamed and foreign anchors are left out. The prefix is 5 characters, so
            // "oryx-anchor-7" is written as "anchor-7".
            if (!a->name() || !a->name()->starts_with("oryx-")) continue;
            const Float4& t = a->transform().columns[3];
            const Quatf aq = simd_quaternion(a->transform());
            anchors.push_back(
                {a->name()->substr(5), t.x, t.y, t.z, aq.vector.x, aq.vector.y, aq.vector.z, aq.vector.w});
        }
        benchmark::DoNotOptimize(frame.dump());
    }
}
BENCHMARK(BM_FrameTextAsJSONDocument);
#endif

// Console output plus the cost per anchor: least-squares slope of the
// typical frame's time over its anchor count.
class SlopeReporter : public benchmark::ConsoleReporter {
public:
    // Collects the points on the way and hands every run on to the console reporter, without which
    // nothing would be printed.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const std::string name = run.benchmark_name();
            const std::string prefix = "BM_FrameText/";
            // The slash in the prefix keeps BM_FrameTextHeavy out, and the run type keeps out the
            // means and medians of repeated runs. "BM_FrameText/20" leaves "20" for atof.
            if (name.rfind(prefix, 0) == 0 && run.run_type == Run::RT_Iteration)
                points_[std::atof(name.c_str() + prefix.size())] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A filter may leave fewer than two anchor counts. With a single one the divisor of the
        // slope would be zero.
        if (points_.size() < 2) return;
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const auto& [x, y] : points_) {
            n += 1;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        // For the points (0, 100) and (20, 300) the sums are n = 2, sx = 20, sy = 400, sxx = 400
        // and sxy = 6000. The slope is (12000 - 8000) / (800 - 400) = 10 ns per anchor, and the
        // fixed part (400 - 10 * 20) / 2 = 100 ns.
        const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        std::printf("frame text: %.1f ns per anchor, %.1f ns fixed (fit over %zu anchor counts)\n", slope,
                    (sy - slope * sx) / n, points_.size());
    }

private:
    // Keyed by count, so a repeated run replaces the earlier time and the keys stay distinct, as
    // the fit needs.
    std::map<double, double> points_;  // anchors -> ns (time unit of the run)
};

}  // namespace
}  // namespace kestrel

// Written out instead of BENCHMARK_MAIN so that SlopeReporter can be passed in. Initialize removes
// the flags it knows from argv, so it must run before the check for leftover arguments.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    kestrel::SlopeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
