// Fuzzer of the capture image decoders (platform/captures/ImageCodecs): the
// JPEG and PNG files of a recording, as colour pictures and as 16-bit depth
// maps, including the depth maps' own path through their chunks. Inputs
// whose header declares more than a capture reader accepts are left out, as
// the reader refuses them before decoding. A decoded map must keep its
// pixels while it is held, however many maps are decoded after it (the
// decoder reuses a map its caller has let go). Crashes and sanitizer reports
// are the findings. Single-threaded.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <spng.h>
#include <turbojpeg.h>

#include <opencv2/core.hpp>

#include "platform/captures/CaptureFiles.h"
#include "platform/captures/ImageCodecs.h"

namespace {

using namespace kestrel::tracking::capture;

// The size a JPEG or PNG header declares, or false.
bool declaredSize(const std::vector<uint8_t>& bytes, int& width, int& height) {
    if (bytes.size() >= 8 && bytes[0] == 0x89 && bytes[1] == 'P') {
        spng_ctx* png = spng_ctx_new(0);
        spng_ihdr ihdr{};
        bool ok = png && spng_set_png_buffer(png, bytes.data(), bytes.size()) == 0 && spng_get_ihdr(png, &ihdr) == 0;
        spng_ctx_free(png);
        width = int(std::min<uint32_t>(ihdr.width, 1u << 30));
        height = int(std::min<uint32_t>(ihdr.height, 1u << 30));
        return ok;
    }
    tjhandle jpeg = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    bool ok = jpeg && tjDecompressHeader3(jpeg, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                                          &subsampling, &colourspace) == 0;
    tjDestroy(jpeg);
    return ok;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    int width = 0, height = 0;
    if (!declaredSize(bytes, width, height)) return 0;
    std::string why;
    if (width <= kMaxImageSide && height <= kMaxImageSide) {
        cv::Mat colour = decodeColourImage(bytes, &why);
        if (!colour.empty() && (colour.type() != CV_8UC3 || colour.cols != width || colour.rows != height))
            __builtin_trap();
    }
    if (width <= kMaxDepthSide && height <= kMaxDepthSide) {
        const cv::Mat first = decodeDepthImage(bytes, &why);
        if (first.empty()) return 0;
        if (first.type() != CV_16UC1 || first.cols != width || first.rows != height) __builtin_trap();
        const cv::Mat kept = first.clone();
        const cv::Mat second = decodeDepthImage(bytes, &why);
        if (!same(first, kept) || !same(second, kept)) __builtin_trap();
    }
    return 0;
}
