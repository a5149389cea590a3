// The depth grid: the scene depth map reduced to a 64 x 48 grid of whole
// centimetres for the page, {"w":64,"h":48,"d":[...]}, or null when the map's
// memory cannot be reached. appendDepthGrid writes it into the frame text
// (FrameText.cpp); depthJSON returns it alone.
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

// "d," to "ddd," for 0 to 999 cm, the depths of a room: four bytes stored at
// once, of which the sample takes as many as its digits plus the comma.
struct ShortSamples {
    char text[1000][4];
    unsigned char length[1000];
};

constexpr ShortSamples makeShortSamples() {
    ShortSamples t{};
    for (unsigned v = 0; v < 1000; ++v) {
        char digits[3];
        unsigned n = 0;
        if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) digits[n++] = static_cast<char>('0' + v / 10 % 10);
        digits[n++] = static_cast<char>('0' + v % 10);
        for (unsigned k = 0; k < 4; ++k) t.text[v][k] = k < n ? digits[k] : k == n ? ',' : '\0';
        t.length[v] = static_cast<unsigned char>(n + 1);
    }
    return t;
}

constexpr ShortSamples kShort = makeShortSamples();

char* writeShort(char* p, unsigned cm) {
    std::memcpy(p, kShort.text[cm], 4);
    return p + kShort.length[cm];
}

// The output is written in place. Invariant: at least four bytes of room for
// every sample still to come plus the closing "]}", so short samples never
// look at the room; a longer one grows the text first when it must.
class SampleWriter {
public:
    SampleWriter(std::string& out, size_t samples) : out_(out) {
        const size_t start = out_.size();
        out_.resize(start + 4 * samples + 2);
        p_ = out_.data() + start;
        end_ = out_.data() + out_.size();
    }

    void write(float metres, size_t remaining) {
        const float cm = metres * 100.0f;
        if (cm >= 0.0f && cm < 1000.0f) {
            p_ = writeShort(p_, static_cast<unsigned>(cm));
        } else {
            writeOther(centimetres(metres), remaining);
        }
    }

    // Turns the last sample's comma into "]}" and drops the unused room.
    void finish() {
        p_[-1] = ']';
        *p_++ = '}';
        out_.resize(static_cast<size_t>(p_ - out_.data()));
    }

private:
    // Not-a-number, infinity and values that truncate to 0 land here as 0.
    void writeOther(int64_t cm, size_t remaining) {
        if (cm >= 0 && cm < 1000) {
            p_ = writeShort(p_, static_cast<unsigned>(cm));
            return;
        }
        const size_t need = kMaxSampleChars + 4 * (remaining - 1) + 2;
        if (static_cast<size_t>(end_ - p_) < need) {
            // Room for every sample to come at its longest: this grows once.
            const auto used = static_cast<size_t>(p_ - out_.data());
            out_.resize(used + kMaxSampleChars * remaining + 2);
            p_ = out_.data() + used;
            end_ = out_.data() + out_.size();
        }
        p_ = std::to_chars(p_, end_, cm).ptr;
        *p_++ = ',';
    }

    std::string& out_;
    char* p_;
    char* end_;
};

void appendSamples(std::string& out, const unsigned char* base, int64_t width, int64_t height, int64_t stride) {
    int64_t columnOffset[kGridW];
    for (int64_t i = 0; i < kGridW; ++i) columnOffset[i] = 4 * ((i * width) / kGridW);
    SampleWriter writer(out, kGridW * kGridH);
    size_t remaining = kGridW * kGridH;
    for (int64_t j = 0; j < kGridH; ++j) {
        const unsigned char* pixels = base + stride * ((j * height) / kGridH);
        for (int64_t i = 0; i < kGridW; ++i, --remaining) {
            float metres;
            std::memcpy(&metres, pixels + columnOffset[i], sizeof metres);
            writer.write(metres, remaining);
        }
    }
    writer.finish();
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
    appendSamples(out, base, width, height, stride);
    depthMap.unlockReadOnly();
}

std::string ARViewController::depthJSON(PixelBuffer& depthMap) {
    std::string text;
    appendDepthGrid(text, depthMap);
    return text;
}

}  // namespace kestrel
