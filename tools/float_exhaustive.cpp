// Checks the frame text's float format against float bit patterns: every
// finite float's text must read back (strtof) as the same bits, carry the
// same significant digits as std::to_chars's shortest form, and follow the
// layout (plain decimal from 1e-4 up to 2^24, else d.ddde+XX); non-finite
// values must be null.
//   float_exhaustive --all                 every one of the 2^32 patterns
//   float_exhaustive --sample N --seed S   N random patterns and the edges
// Prints counts and run time; exits 1 on any failure.
#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/FrameText.h"

namespace {

// The expected text, built the slow and obvious way from to_chars's
// scientific shortest form.
std::string expectedText(float v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char sci[64];
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const std::string s(sci, static_cast<size_t>(end - sci));
    const bool negative = s[0] == '-';
    const size_t e = s.find('e');
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (s[i] != '.') digits += s[i];
    const int exponent = std::atoi(s.c_str() + e + 1);  // of d.ddd
    const int n = static_cast<int>(digits.size());
    const int pointPos = exponent + 1;  // v = 0.ddd x 10^pointPos
    if (pointPos < -3 || std::fabs(v) > 16777216.0f) return s;
    std::string out = negative ? "-" : "";
    if (pointPos <= 0) out += "0." + std::string(-pointPos, '0') + digits;
    else if (pointPos < n) out += digits.substr(0, pointPos) + "." + digits.substr(pointPos);
    else out += digits + std::string(pointPos - n, '0') + ".0";
    return out;
}

struct Tally {
    std::atomic<uint64_t> checked{0}, finite{0}, failures{0};
    std::mutex printMutex;
    int printed = 0;

    void fail(uint32_t bits, const std::string& got, const std::string& why) {
        failures.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(printMutex);
        if (printed++ < 20)
            std::printf("FAIL 0x%08x: got \"%s\", expected \"%s\": %s\n", bits, got.c_str(),
                        expectedText(std::bit_cast<float>(bits)).c_str(), why.c_str());
    }
};

void check(uint32_t bits, std::string& text, Tally& tally) {
    const float v = std::bit_cast<float>(bits);
    text.clear();
    kestrel::appendFloat(text, v);
    if (std::isfinite(v)) {
        tally.finite.fetch_add(1, std::memory_order_relaxed);
        const float back = std::strtof(text.c_str(), nullptr);
        if (std::bit_cast<uint32_t>(back) != bits) tally.fail(bits, text, "does not read back");
        else if (text != expectedText(v)) tally.fail(bits, text, "digits or layout differ");
    } else if (text != "null") {
        tally.fail(bits, text, "non-finite must be null");
    }
    tally.checked.fetch_add(1, std::memory_order_relaxed);
}

void checkAll(Tally& tally) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr uint64_t kChunk = 1u << 20;
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            std::string text;
            for (;;) {
                const uint64_t start = next.fetch_add(kChunk);
                if (start >= (uint64_t(1) << 32)) return;
                for (uint64_t b = start; b < start + kChunk; ++b) check(static_cast<uint32_t>(b), text, tally);
            }
        });
    for (auto& w : workers) w.join();
}

// Powers of ten, 2^24 and its neighbours, the smallest and largest floats,
// the layout's thresholds, zeros and infinities, in both signs.
std::vector<float> edges() {
    std::vector<float> values{0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN()};
    for (int e = -45; e <= 38; ++e) {
        const float p = std::strtof(("1e" + std::to_string(e)).c_str(), nullptr);
        values.insert(values.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, INFINITY)});
    }
    for (float f : {16777216.0f, 0.0001f, 1.0f})
        for (int k = -3; k <= 3; ++k) {
            float g = f;
            for (int i = 0; i < std::abs(k); ++i) g = std::nextafter(g, k < 0 ? 0.0f : INFINITY);
            values.push_back(g);
        }
    const size_t n = values.size();
    for (size_t i = 0; i < n; ++i) values.push_back(-values[i]);
    return values;
}

void checkSample(uint64_t count, uint64_t seed, Tally& tally) {
    std::string text;
    for (float v : edges()) check(std::bit_cast<uint32_t>(v), text, tally);
    std::mt19937_64 rng(seed);
    for (uint64_t i = 0; i < count; ++i) check(static_cast<uint32_t>(rng()), text, tally);
}

int usage() {
    std::fprintf(stderr, "usage: float_exhaustive --all | --sample N --seed S\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool all = false;
    uint64_t sample = 0, seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--all") all = true;
        else if (arg == "--sample" && i + 1 < argc) sample = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
        else return usage();
    }
    if (!all && sample == 0) return usage();

    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    if (all) checkAll(tally);
    else checkSample(sample, seed, tally);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("float text: %llu patterns checked (%llu finite), %llu failures, %.1f s\n",
                static_cast<unsigned long long>(tally.checked.load()),
                static_cast<unsigned long long>(tally.finite.load()),
                static_cast<unsigned long long>(tally.failures.load()), seconds);
    return tally.failures.load() == 0 ? 0 : 1;
}
