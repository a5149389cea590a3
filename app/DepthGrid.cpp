// depthJSON: the scene depth map reduced to a 64 x 48 grid of whole
// centimetres for the page, {"w":64,"h":48,"d":[...]}, or null when the map's
// memory cannot be reached. Called by the frame update (FrameUpdate.cpp).
//
// Threads: the caller's (the main thread); the map is locked read-only only
// while it is sampled.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "app/ARViewController.h"
#include "app/FrameText.h"

namespace kestrel {

namespace {

constexpr int64_t kGridW = 64;
constexpr int64_t kGridH = 48;
// Longest sample text ("-9223372036854775808") plus its comma.
constexpr size_t kMaxSampleChars = 21;

// Whole centimetres of one depth, truncated toward zero after the product is
// rounded to single precision. Infinite and NaN depths give 0; so does a
// finite depth whose centimetres overflow the float or a 64-bit integer,
// which no depth map holds and which would otherwise be undefined.
int64_t centimetres(float metres) {
    if (!std::isfinite(metres)) return 0;
    const float cm = metres * 100.0f;
    if (!(std::fabs(cm) < 9.2233720368547758e18f)) return 0;
    return static_cast<int64_t>(cm);
}

// A sample's text at p; returns its end. Depths of a room (0 to 9.99 m) take
// the short road.
char* writeSample(char* p, char* limit, int64_t cm) {
    if (cm < 0 || cm >= 1000) return std::to_chars(p, limit, cm).ptr;
    const auto v = static_cast<unsigned>(cm);
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

// One grid row's texts are formed in a stack buffer and appended at once.
void appendSamples(std::string& out, const unsigned char* base, int64_t width, int64_t height,
                   int64_t stride) {
    int64_t columnOffset[kGridW];
    for (int64_t i = 0; i < kGridW; ++i) columnOffset[i] = 4 * ((i * width) / kGridW);
    char row[kGridW * kMaxSampleChars];
    for (int64_t j = 0; j < kGridH; ++j) {
        const unsigned char* pixels = base + stride * ((j * height) / kGridH);
        char* p = row;
        for (int64_t i = 0; i < kGridW; ++i) {
            float metres;
            std::memcpy(&metres, pixels + columnOffset[i], sizeof metres);
            if (i | j) *p++ = ',';
            p = writeSample(p, row + sizeof row, centimetres(metres));
        }
        out.append(row, p);
    }
}

}  // namespace

void appendDepthGrid(std::string& out, PixelBuffer& depthMap) {
    depthMap.lockReadOnly();
    const auto* base = static_cast<const unsigned char*>(depthMap.baseAddress());
    if (!base) {
        depthMap.unlockReadOnly();
        out.append("null");
        return;
    }
    const auto width = static_cast<int64_t>(depthMap.width());
    const auto height = static_cast<int64_t>(depthMap.height());
    const auto stride = static_cast<int64_t>(depthMap.bytesPerRow());

    constexpr std::string_view head = R"({"w":64,"h":48,"d":[)";
    out.append(head);
    // Room for the usual grid (up to three digits a sample) before sampling.
    out.reserve(out.size() + kGridW * kGridH * 4 + 2);
    appendSamples(out, base, width, height, stride);
    out.append("]}");
    depthMap.unlockReadOnly();
}

std::string ARViewController::depthJSON(PixelBuffer& depthMap) {
    std::string text;
    appendDepthGrid(text, depthMap);
    return text;
}

}  // namespace kestrel
