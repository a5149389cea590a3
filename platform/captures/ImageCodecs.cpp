// Image files of captures (ImageCodecs.h): TurboJPEG and libspng, and for
// the depth maps a replay reads by the hundred a path of its own.
//
// Depth maps (16-bit greyscale, not interlaced): a replay decodes one a
// frame, and undoing their row filters one byte at a time was half of its
// work. They are read here straight from their chunks: every chunk's CRC is
// checked (zlib), the image data inflated whole with libdeflate (its zlib
// checksum checked too) into exactly the bytes the header calls for, the
// rows unfiltered in place and swapped into the Mat. Any other PNG goes
// through libspng.
#include "platform/captures/ImageCodecs.h"

#include <libdeflate.h>
#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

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

uint32_t bigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The IDAT chunks' bytes, each chunk's CRC checked; empty with the reason
// for a damaged or truncated file, or one with a critical chunk a 16-bit
// greyscale image has no use for.
std::vector<uint8_t> imageData(const std::vector<uint8_t>& png, std::string* why) {
    std::vector<uint8_t> data;
    bool ended = false, afterData = false;
    for (size_t at = 8; !ended;) {
        if (png.size() - at < 12) {
            *why = "cannot be decoded: truncated chunk";
            return {};
        }
        const uint32_t length = bigEndian32(&png[at]);
        if (length > png.size() - at - 12) {
            *why = "cannot be decoded: truncated chunk";
            return {};
        }
        const uint8_t* type = &png[at + 4];
        const bool critical = (type[0] & 0x20) == 0;
        const auto crc = static_cast<uint32_t>(crc32(0, type, length + 4));
        if (crc != bigEndian32(type + 4 + length)) {
            // A damaged ancillary chunk is dropped, as other readers do.
            if (critical) {
                *why = "cannot be decoded: invalid chunk checksum";
                return {};
            }
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (afterData) {
                *why = "cannot be decoded: image data in pieces apart";
                return {};
            }
            data.insert(data.end(), type + 4, type + 4 + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        } else if (critical && std::memcmp(type, "IHDR", 4) != 0) {
            *why = "cannot be decoded: chunk " + std::string(reinterpret_cast<const char*>(type), 4) +
                   " has no place in a depth map";
            return {};
        }
        afterData = afterData || (!data.empty() && std::memcmp(type, "IDAT", 4) != 0);
        at += 12 + size_t{length};
    }
    if (data.empty()) *why = "cannot be decoded: no image data";
    return data;
}

// The Paeth predictor in its branch-free form: of a (left), b (above) and
// c (above left), the one nearest a + b - c, ties to a, then b.
int paeth(int a, int b, int c) {
    const int threshold = c * 3 - (a + b);
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    const int t = hi <= threshold ? lo : c;
    return threshold <= lo ? hi : t;
}

// Undoes one row's filter in place: rowBytes bytes of 2-byte pixels, `up`
// the row above unfiltered (zeros for the first). False for an unknown
// filter.
bool unfilter(uint8_t filter, uint8_t* row, const uint8_t* up, size_t rowBytes) {
    switch (filter) {
    case 0: return true;
    case 1:
        for (size_t x = 2; x < rowBytes; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - 2]);
        return true;
    case 2:
        for (size_t x = 0; x < rowBytes; ++x) row[x] = static_cast<uint8_t>(row[x] + up[x]);
        return true;
    case 3:
        for (size_t x = 0; x < rowBytes; ++x)
            row[x] = static_cast<uint8_t>(row[x] + ((x >= 2 ? row[x - 2] : 0) + up[x]) / 2);
        return true;
    case 4: {
        // Two chains, one for each byte of a pixel, each on its left
        // neighbour, kept in registers rather than read back.
        int a0 = 0, a1 = 0, c0 = 0, c1 = 0;
        for (size_t x = 0; x < rowBytes; x += 2) {
            const int b0 = up[x], b1 = up[x + 1];
            a0 = row[x] = static_cast<uint8_t>(row[x] + paeth(a0, b0, c0));
            a1 = row[x + 1] = static_cast<uint8_t>(row[x + 1] + paeth(a1, b1, c1));
            c0 = b0, c1 = b1;
        }
        return true;
    }
    default: return false;
    }
}

// A 16-bit greyscale picture that is not interlaced, whose IHDR libspng
// has read and checked.
cv::Mat decodeDepthRows(const std::vector<uint8_t>& png, const spng_ihdr& ihdr, std::string* why) {
    const std::vector<uint8_t> data = imageData(png, why);
    if (data.empty()) return {};
    const size_t width = ihdr.width, height = ihdr.height, rowBytes = 2 * width;
    thread_local std::vector<uint8_t> filtered;  // a replay's reader decodes one map after another
    filtered.resize(height * (rowBytes + 1));
    thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    if (!inflater) throw std::bad_alloc();
    // Exactly the header's rows: fewer bytes, more, or a bad checksum fail.
    const libdeflate_result r =
        libdeflate_zlib_decompress(inflater.get(), data.data(), data.size(), filtered.data(), filtered.size(), nullptr);
    if (r != LIBDEFLATE_SUCCESS) {
        *why = r == LIBDEFLATE_SHORT_OUTPUT         ? "cannot be decoded: too little image data"
               : r == LIBDEFLATE_INSUFFICIENT_SPACE ? "cannot be decoded: too much image data"
                                                    : "cannot be decoded: damaged image data";
        return {};
    }
    // The map of this thread's last call is written again once its caller
    // has let it go: a replay's reader then touches no fresh memory a frame.
    // (The count is read atomically: a holder may let go on another thread.)
    thread_local cv::Mat last;
    if (!last.u || CV_XADD(&last.u->refcount, 0) != 1 || last.rows != int(height) || last.cols != int(width))
        last = cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_16UC1);
    cv::Mat depth = last;
    const std::vector<uint8_t> zeros(rowBytes, 0);
    const uint8_t* up = zeros.data();
    for (size_t y = 0; y < height; ++y) {
        uint8_t* row = filtered.data() + y * (rowBytes + 1) + 1;
        if (!unfilter(row[-1], row, up, rowBytes)) {
            *why = "cannot be decoded: unknown row filter " + std::to_string(row[-1]);
            return {};
        }
        // Big-endian samples to the host's order, in place in the Mat.
        auto* out = depth.ptr<uint16_t>(static_cast<int>(y));
        std::memcpy(out, row, rowBytes);
        if constexpr (std::endian::native == std::endian::little)
            for (size_t x = 0; x < width; ++x) out[x] = static_cast<uint16_t>(out[x] >> 8 | out[x] << 8);
        up = row;
    }
    return depth;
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
    if (ihdr.interlace_method == SPNG_INTERLACE_NONE) return decodeDepthRows(bytes, ihdr, why);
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
        *why = "cannot be written: " + std::generic_category().message(errno);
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
    int error = r == SPNG_IO_ERROR ? errno : 0;  // a write the system refused
    png.reset();                                 // flushes what it buffered before the file is closed
    const bool closed = std::fclose(out.release()) == 0;
    if (!closed && !error) error = errno;
    if (r != 0 || !closed) {
        *why = std::string("cannot be written: ") +
               (error ? std::generic_category().message(error) : std::string(spng_strerror(r)));
        return false;
    }
    return true;
}

}  // namespace kestrel::tracking::capture
