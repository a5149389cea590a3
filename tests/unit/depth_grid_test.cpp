// depthJSON: sampling positions, centimetre conversion, padding and the
// unreachable map.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "app/ARViewController.h"
#include "app/FrameText.h"

namespace kestrel {
namespace {

// Grid size is fixed at 64 by 48, so 3072 samples, whatever the map's size. samples() strips head
// and tail by their lengths.
constexpr std::string_view kHead = R"({"w":64,"h":48,"d":[)";
constexpr std::string_view kTail = "]}";

// The 3072 samples of a depth grid text; fails the test on any other shape.
std::vector<long long> samples(const std::string& text) {
    // Uses EXPECT throughout because ASSERT cannot be used in a function that returns a value;
    // callers therefore check the size again before they index.
    std::vector<long long> out;
    EXPECT_TRUE(text.starts_with(kHead) && text.ends_with(kTail)) << text.substr(0, 40);
    const char* p = text.data() + kHead.size();
    const char* end = text.data() + text.size() - kTail.size();
    while (p < end) {
        long long v = 0;
        auto [next, ec] = std::from_chars(p, end, v);
        EXPECT_EQ(ec, std::errc()) << "at offset " << (p - text.data());
        // Text that is no integer, or one beyond long long, ends the parse here.
        if (ec != std::errc()) break;
        out.push_back(v);
        p = next;
        if (p < end) {
            EXPECT_EQ(*p, ',');
            ++p;
        }
    }
    EXPECT_EQ(out.size(), 3072u);
    return out;
}

// A depth map whose pixel (x, y) holds value(x, y); row padding holds 9 m.
template <class F>
std::shared_ptr<HostPixelBuffer> depthMap(size_t w, size_t h, size_t padding, F value) {
    auto map = HostPixelBuffer::makeDepth(w, h, padding);
    uint8_t* base = map->mutablePlane(0);
    for (size_t y = 0; y < h; ++y) {
        auto* row = base + y * map->bytesPerRow();
        // Runs over the whole stride, not just w, but writes only floats that fit entirely. With w
        // = 64 and a stride of 268 bytes, x reaches 66 and pixels 64 to 66 get the 9 m marker.
        for (size_t x = 0; 4 * (x + 1) <= map->bytesPerRow(); ++x) {
            const float v = x < w ? value(x, y) : 9.0f;
            // Copied bytewise because a stride that is no multiple of 4 leaves later rows
            // misaligned for a float.
            std::memcpy(row + 4 * x, &v, 4);
        }
    }
    return map;
}

// Pins the product to single precision, then truncation toward zero. 0.29f is slightly below 0.29;
// times 100 it rounds to 29 as a float, while a double product would truncate to 28. -0.015f gives
// -1, where rounding down would give -2.
TEST(DepthGrid, CentimetresFromSinglePrecisionProducts) {
    const struct {
        float metres;
        long long cm;
    } cases[] = {
        {0.29f, 29},
        {0.57f, 57},
        {2.01f, 201},
        {1.2345f, 123},
        {0.009f, 0},
        {-0.015f, -1},
        {-2.5f, -250},
        {65.535f, 6553},
        {9.999999f, 999},
        {10.0f, 1000},
        {-0.01f, -1},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {3e38f, 0},  // centimetres beyond a float: no number for it
    };
    for (const auto& c : cases) {
        // At 64 by 48 each grid point is its own pixel, so pixel (5, 2) lands at index 2 * 64 + 5
        // = 133.
        auto map = depthMap(64, 48, 0, [&](size_t x, size_t y) { return x == 5 && y == 2 ? c.metres : 1.0f; });
        const auto d = samples(ARViewController::depthJSON(*map));
        ASSERT_EQ(d.size(), 3072u);
        EXPECT_EQ(d[2 * 64 + 5], c.cm) << c.metres;
        EXPECT_EQ(d[2 * 64 + 6], 100) << "neighbour unaffected";
    }
}

TEST(DepthGrid, SamplesAtOrBeforeEachGridPoint) {
    // Covers maps larger than, smaller than and equal to the grid, sizes that do not divide
    // evenly, and padded rows.
    const struct {
        size_t w, h, padding;
    } maps[] = {{256, 192, 0}, {32, 24, 0}, {64, 48, 12}, {100, 50, 5}, {1, 1, 0}, {257, 193, 64}};
    for (const auto& m : maps) {
        // Each pixel holds its own position, x + 256 y metres (x stays below 256).
        auto map = depthMap(m.w, m.h, m.padding, [](size_t x, size_t y) { return float(x + 256 * y); });
        const auto d = samples(ARViewController::depthJSON(*map));
        ASSERT_EQ(d.size(), 3072u);
        for (size_t j = 0; j < 48; ++j)
            for (size_t i = 0; i < 64; ++i) {
                // Integer division rounds down. In the 100x50 map, grid point (63, 47) reads x =
                // 6300 / 64 = 98 and y = 2350 / 48 = 48, so 1238600 is expected. Values this small
                // stay exact in a float.
                const long long x = i * m.w / 64, y = j * m.h / 48;
                ASSERT_EQ(d[64 * j + i], 100 * (x + 256 * y)) << m.w << "x" << m.h << " at grid " << i << "," << j;
            }
        EXPECT_EQ(map->lockCount(), 0);
    }
}

// Twenty-character samples from row 24 on, after text already in the
// buffer: the text outgrows its first room halfway through the grid.
TEST(DepthGrid, LongSamplesAfterShortOnesKeepEarlierText) {
    // -9.2e16 m becomes about -9.2e18 cm, close to the lowest long long yet still within it: 19
    // digits and a sign.
    auto map = depthMap(64, 48, 0, [](size_t x, size_t y) { return y < 24 ? float(x % 11) : -9.2e16f; });
    std::string text = "frame-head,";
    appendDepthGrid(text, *map);
    ASSERT_TRUE(text.starts_with("frame-head,"));
    // Skips the 11 characters of "frame-head,".
    const auto d = samples(text.substr(11));
    ASSERT_EQ(d.size(), 3072u);
    for (size_t k = 0; k < d.size(); ++k)
        ASSERT_EQ(d[k], k < 24 * 64 ? 100 * (k % 64 % 11) : -9200000267938955264LL) << k;
}

TEST(DepthGrid, PaddingIsNeverRead) {
    // Real pixels give 50, so a padding float read by mistake would show up as 900.
    auto map = depthMap(64, 48, 16, [](size_t, size_t) { return 0.5f; });
    const auto d = samples(ARViewController::depthJSON(*map));
    for (long long v : d) ASSERT_EQ(v, 50);
}

TEST(DepthGrid, UnreachableMemoryGivesNullAndUnlocks) {
    auto map = depthMap(64, 48, 0, [](size_t, size_t) { return 1.0f; });
    map->setReachable(false);
    EXPECT_EQ(ARViewController::depthJSON(*map), "null");
    // The early "null" return has to release its lock as well.
    EXPECT_EQ(map->lockCount(), 0);
}

}  // namespace
}  // namespace kestrel
