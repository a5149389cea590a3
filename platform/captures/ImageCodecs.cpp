// Image files of captures (ImageCodecs.h): TurboJPEG and libspng.
#include "platform/captures/ImageCodecs.h"

#include <spng.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <opencv2/imgproc.hpp>

namespace kestrel::tracking::capture {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// What the decoded ancillary chunks (text, colour profiles) may hold in all.
constexpr size_t kMaxAncillaryBytes = size_t{8} << 20;

bool isPng(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 8 && std::equal(kPngSignature, kPngSignature + 8, bytes.begin());
}

using Png = std::unique_ptr<spng_ctx, void (*)(spng_ctx*)>;

// A decoder over the bytes, held to their own size for any one chunk. CRCs
// are checked (libspng's default): a damaged file fails rather than giving
// wrong pixels.
Png pngDecoder(const std::vector<uint8_t>& bytes, spng_ihdr* ihdr, std::string* why) {
    Png png(spng_ctx_new(0), spng_ctx_free);
    if (!png) throw std::bad_alloc();
    int r = spng_set_png_buffer(png.get(), bytes.data(), bytes.size());
    if (r == 0) r = spng_set_chunk_limits(png.get(), bytes.size(), kMaxAncillaryBytes);
    if (r == 0) r = spng_get_ihdr(png.get(), ihdr);
    if (r != 0) {
        *why = std::string("cannot be decoded: ") + spng_strerror(r);
        return Png(nullptr, spng_ctx_free);
    }
    return png;
}

bool decodePng(spng_ctx* png, cv::Mat& into, int format, std::string* why) {
    const int r = spng_decode_image(png, into.data, into.total() * into.elemSize(), format, 0);
    if (r != 0) {
        *why = std::string("cannot be decoded: ") + spng_strerror(r);
        return false;
    }
    return true;
}

tjhandle decompressor() {
    // One decompressor per thread: making one costs more than a small decode.
    thread_local std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
    return handle.get();
}

cv::Mat decodeJpeg(const std::vector<uint8_t>& bytes, std::string* why) {
    tjhandle handle = decompressor();
    if (!handle) throw std::bad_alloc();
    const auto size = static_cast<unsigned long>(bytes.size());
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle, bytes.data(), size, &width, &height, &subsampling, &colourspace) != 0) {
        *why = std::string("cannot be decoded: ") + tjGetErrorStr2(handle);
        return {};
    }
    cv::Mat bgr(height, width, CV_8UC3);
    // A warning (damaged data the decoder went past) still gives the
    // picture, as a camera's slightly damaged frame should.
    if (tjDecompress2(handle, bytes.data(), size, bgr.data, width, static_cast<int>(bgr.step), height, TJPF_BGR, 0) !=
            0 &&
        tjGetErrorCode(handle) != TJERR_WARNING) {
        *why = std::string("cannot be decoded: ") + tjGetErrorStr2(handle);
        return {};
    }
    return bgr;
}

}  // namespace

cv::Mat decodeColourImage(const std::vector<uint8_t>& bytes, std::string* why) {
    if (!isPng(bytes)) return decodeJpeg(bytes, why);
    spng_ihdr ihdr{};
    Png png = pngDecoder(bytes, &ihdr, why);
    if (!png) return {};
    cv::Mat picture(static_cast<int>(ihdr.height), static_cast<int>(ihdr.width), CV_8UC3);
    if (!decodePng(png.get(), picture, SPNG_FMT_RGB8, why)) return {};
    cv::cvtColor(picture, picture, cv::COLOR_RGB2BGR);
    return picture;
}

cv::Mat decodeDepthImage(const std::vector<uint8_t>& bytes, std::string* why) {
    spng_ihdr ihdr{};
    Png png(nullptr, spng_ctx_free);
    if (isPng(bytes)) png = pngDecoder(bytes, &ihdr, why);
    else *why = "not a 16-bit single-channel depth image";
    if (!png) return {};
    if (ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE || ihdr.bit_depth != 16) {
        *why = "not a 16-bit single-channel depth image";
        return {};
    }
    // SPNG_FMT_PNG: the file's own layout, 16-bit samples in host order.
    cv::Mat depth(static_cast<int>(ihdr.height), static_cast<int>(ihdr.width), CV_16UC1);
    if (!decodePng(png.get(), depth, SPNG_FMT_PNG, why)) return {};
    return depth;
}

bool writeDepthPng(const std::string& file, const cv::Mat& depth16, std::string* why) {
    CV_Assert(depth16.type() == CV_16UC1 && depth16.isContinuous());
    Png png(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    if (!png) throw std::bad_alloc();
    std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(file.c_str(), "wb"), std::fclose);
    if (!out) {
        *why = "cannot be written";
        return false;
    }
    spng_ihdr ihdr{};
    ihdr.width = static_cast<uint32_t>(depth16.cols);
    ihdr.height = static_cast<uint32_t>(depth16.rows);
    ihdr.bit_depth = 16;
    ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    int r = spng_set_png_file(png.get(), out.get());
    if (r == 0) r = spng_set_ihdr(png.get(), &ihdr);
    if (r == 0) r = spng_set_option(png.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
    if (r == 0)
        r = spng_encode_image(png.get(), depth16.data, depth16.total() * depth16.elemSize(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE);
    png.reset();  // flushes what it buffered before the file is closed
    const bool closed = std::fclose(out.release()) == 0;
    if (r != 0 || !closed) {
        *why = r != 0 ? std::string("cannot be written: ") + spng_strerror(r) : "cannot be written";
        return false;
    }
    return true;
}

}  // namespace kestrel::tracking::capture
