// BGR to NV12 and depth resampling of ImageConversion.h.
#include "platform/captures/ImageConversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <turbojpeg.h>

#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking {
namespace {

// BT.601 coefficients scaled to video range (219/255 for luma, 224/255 for
// chroma), times 2^16.
constexpr int kShift = 16;
// Half of 2^16, added before the right shift so that the shift, which rounds down, gives the
// nearest integer. Being 64-bit, it also makes the sums it joins 64-bit.
constexpr int64_t kRound = int64_t{1} << (kShift - 1);
// The three add up to 56284, so white (255, 255, 255) gives 14352420, which rounds to 219 after
// the shift and ends at Y = 235. Black gives 16. A changed coefficient must keep this total,
// because luma() casts to a byte without clamping.
constexpr int kYR = 16829, kYG = 33039, kYB = 6416;    // 0.256788 0.504129 0.097906
// These add up to zero, as do the Cr ones below, so a grey pixel gets exactly 128 in both chroma
// bytes. Pure blue reaches 128 + 112 = 240, the top of the range, so no clamp is needed here
// either.
constexpr int kUR = -9714, kUG = -19070, kUB = 28784;  // -0.148223 -0.290993 0.439216
constexpr int kVR = 28784, kVG = -24103, kVB = -4681;  // 0.439216 -0.367788 -0.071427

inline uint8_t luma(int b, int g, int r) {
    return static_cast<uint8_t>(16 + ((kYR * r + kYG * g + kYB * b + kRound) >> kShift));
}

}  // namespace

namespace {

// NV12 of 8-bit pixels of N bytes with red, green and blue at R, G and B.
template <int N, int R, int G, int B>
std::shared_ptr<HostPixelBuffer> packedToNV12(const uint8_t* pixels, size_t w, size_t h, size_t rowBytes) {
    auto out = HostPixelBuffer::makeNV12(w, h);
    uint8_t* yBase = out->mutablePlane(0);
    uint8_t* uvBase = out->mutablePlane(1);
    // Rows of the output may be further apart than their pixels need, so each row is found by its
    // stride and never by the width.
    const size_t yStride = out->bytesPerRowOfPlane(0), uvStride = out->bytesPerRowOfPlane(1);

    for (size_t y = 0; y < h; ++y) {
        const uint8_t* s = pixels + y * rowBytes;
        uint8_t* d = yBase + y * yStride;
        for (size_t x = 0; x < w; ++x, s += N) d[x] = luma(s[B], s[G], s[R]);
    }
    // Rounded up so that an odd last column or row still gets a chroma sample: a width of 5 gives
    // 3 samples.
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (size_t cy = 0; cy < ch; ++cy) {
        const uint8_t* r0 = pixels + 2 * cy * rowBytes;
        // For an odd height the last block has no second row, so its first row counts twice. The
        // clamp keeps the read inside the picture.
        const uint8_t* r1 = pixels + std::min(2 * cy + 1, h - 1) * rowBytes;
        uint8_t* d = uvBase + cy * uvStride;
        for (size_t cx = 0; cx < cw; ++cx) {
            // Byte offsets of the block's two columns. With w = 5 and cx = 2 both are pixel 4, so
            // the edge pixel is weighted double instead of reading past the row.
            const size_t x0 = 2 * cx * N, x1 = std::min(2 * cx + 1, w - 1) * N;
            // Sums of four pixels: the coefficients then carry two more bits.
            const int b = r0[x0 + B] + r0[x1 + B] + r1[x0 + B] + r1[x1 + B];
            const int g = r0[x0 + G] + r0[x1 + G] + r1[x0 + G] + r1[x1 + G];
            const int r = r0[x0 + R] + r0[x1 + R] + r1[x0 + R] + r1[x1 + R];
            // Half of the 2^18 that the sums are divided by: 16 bits of coefficient scale and 2
            // for the four pixels. Four blue pixels give b = 1020, and 28784 * 1020 + 131072
            // shifted by 18 is 112, so Cb is 240.
            const int64_t round4 = kRound << 2;
            d[2 * cx] = static_cast<uint8_t>(
                128 + ((int64_t{kUR} * r + int64_t{kUG} * g + int64_t{kUB} * b + round4) >> (kShift + 2)));
            d[2 * cx + 1] = static_cast<uint8_t>(
                128 + ((int64_t{kVR} * r + int64_t{kVG} * g + int64_t{kVB} * b + round4) >> (kShift + 2)));
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<HostPixelBuffer> bgrToNV12(const cv::Mat& bgr) {
    CV_Assert(bgr.type() == CV_8UC3 && !bgr.empty());
    // The template arguments are pixel size, then the offsets of red, green and blue: BGR has red
    // at byte 2. Passing the Mat's own step lets padded rows and views into a larger picture work.
    return packedToNV12<3, 2, 1, 0>(bgr.ptr<uint8_t>(0), size_t(bgr.cols), size_t(bgr.rows), bgr.step[0]);
}

// Nothing is checked here: the caller must supply height rows, rowBytes apart, each with at least
// 4 * width readable bytes. Byte 3 of a pixel is never read.
std::shared_ptr<HostPixelBuffer> rgbaToNV12(const uint8_t* rgba, size_t width, size_t height, size_t rowBytes) {
    return packedToNV12<4, 0, 1, 2>(rgba, width, height, rowBytes);
}

std::shared_ptr<HostPixelBuffer> yuv420ToNV12(size_t width, size_t height, const uint8_t* yPlane, size_t yStride,
                                              const uint8_t* uPlane, size_t uStride, const uint8_t* vPlane,
                                              size_t vStride) {
    auto out = HostPixelBuffer::makeNV12(width, height);
    uint8_t* yDst = out->mutablePlane(0);
    uint8_t* uvDst = out->mutablePlane(1);
    const size_t yDstStride = out->bytesPerRowOfPlane(0), uvDstStride = out->bytesPerRowOfPlane(1);
    // Copied row by row because the source and the destination may pad their rows differently.
    for (size_t y = 0; y < height; ++y) std::copy_n(yPlane + y * yStride, width, yDst + y * yDstStride);
    const size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (size_t y = 0; y < ch; ++y) {
        uint8_t* d = uvDst + y * uvDstStride;
        // Without a V plane, uPlane already holds Cb, Cr pairs in NV12 order, so a row is copied
        // whole: 2 * cw bytes, which is 6 for a width of 5. vStride is then unused.
        if (!vPlane) {
            std::copy_n(uPlane + y * uStride, 2 * cw, d);
            continue;
        }
        const uint8_t* u = uPlane + y * uStride;
        const uint8_t* v = vPlane + y * vStride;
        for (size_t x = 0; x < cw; ++x) {
            d[2 * x] = u[x];
            d[2 * x + 1] = v[x];
        }
    }
    return out;
}

std::shared_ptr<HostPixelBuffer> resampleDepth(const cv::Mat& depth16, DepthEncoding encoding) {
    // Rows are read below as uint16_t, so another pixel type would be misread. An empty map would
    // make n - 1 in nearestSourcePixel wrap around.
    CV_Assert(depth16.type() == CV_16UC1 && !depth16.empty());
    const size_t sw = static_cast<size_t>(depth16.cols), sh = static_cast<size_t>(depth16.rows);
    auto out = HostPixelBuffer::makeDepth(kDepthWidth, kDepthHeight);
    uint8_t* base = out->mutablePlane(0);
    const size_t stride = out->bytesPerRowOfPlane(0);

    // The source column depends only on x, so it is worked out once and reused for every row. From
    // a 640 wide map to 256, target 0 takes column 640 / 512 = 1 and target 255 takes 511 * 640 /
    // 512 = 638.
    std::vector<size_t> columns(kDepthWidth);
    for (size_t x = 0; x < kDepthWidth; ++x) columns[x] = nearestSourcePixel(x, kDepthWidth, sw);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float scale = static_cast<float>(encoding.metresPerUnit);
    for (size_t y = 0; y < kDepthHeight; ++y) {
        const uint16_t* s = depth16.ptr<uint16_t>(static_cast<int>(nearestSourcePixel(y, kDepthHeight, sh)));
        float* d = reinterpret_cast<float*>(base + y * stride);
        for (size_t x = 0; x < kDepthWidth; ++x) {
            const uint16_t v = s[columns[x]];
            // The markers are tested on the raw integer, before scaling, since a scaled 0 or 65535
            // would look like a real distance. At 0.001 m a unit, 1500 becomes 1.5 m.
            d[x] = (v == 0 || (encoding.maxMeansInvalid && v == 0xFFFF)) ? nan : static_cast<float>(v) * scale;
        }
    }
    return out;
}

// Both cameras look the same way, so a target column maps to a depth column whatever the row, and
// the other way round. Two one-dimensional tables therefore replace a projection for each pixel.
std::shared_ptr<HostPixelBuffer> resampleDepth(const cv::Mat& depth16, DepthEncoding encoding,
                                               const CameraIntrinsics& image, const CameraIntrinsics& depthCamera) {
    CV_Assert(depth16.type() == CV_16UC1 && !depth16.empty());
    auto out = HostPixelBuffer::makeDepth(kDepthWidth, kDepthHeight);
    uint8_t* base = out->mutablePlane(0);
    const size_t stride = out->bytesPerRowOfPlane(0);
    // Target pixel centre -> colour image pixel -> ray -> depth map pixel;
    // pixel centres sit at whole coordinates in each image.
    auto sourceIndex = [](size_t t, size_t targetSize, double imageSize, double imageCentre, double imageFocal,
                          double depthCentre, double depthFocal, int depthSize) {
        // The halves convert between pixel edges and centres. For a 1920 wide image and 256
        // targets, t = 0 lands at 0.5 * 7.5 - 0.5 = 3.25.
        double u = (t + 0.5) * imageSize / double(targetSize) - 0.5;
        // Dividing by the image's focal length gives the slope of the ray, and the depth camera's
        // focal length turns it back into pixels. With image centre 960 and focal length 1500, and
        // depth centre 320 and focal length 500, u = 3.25 gives 1.08, so sample 1. The image's
        // focal length must not be zero.
        long s = std::lround(depthCentre + depthFocal * (u - imageCentre) / imageFocal);
        // An index outside the map is marked -1, not clamped: clamping would stretch the border
        // samples over directions the depth camera never saw.
        return s >= 0 && s < depthSize ? s : -1L;
    };
    std::vector<long> columns(kDepthWidth), rows(kDepthHeight);
    for (size_t x = 0; x < kDepthWidth; ++x)
        columns[x] = sourceIndex(x, kDepthWidth, image.imageResolution.width, image.cx, image.fx, depthCamera.cx,
                                 depthCamera.fx, depth16.cols);
    for (size_t y = 0; y < kDepthHeight; ++y)
        rows[y] = sourceIndex(y, kDepthHeight, image.imageResolution.height, image.cy, image.fy, depthCamera.cy,
                              depthCamera.fy, depth16.rows);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float scale = static_cast<float>(encoding.metresPerUnit);
    for (size_t y = 0; y < kDepthHeight; ++y) {
        float* d = reinterpret_cast<float*>(base + y * stride);
        // This test has to come before the row pointer is taken, since -1 is no row of the map.
        if (rows[y] < 0) {
            std::fill(d, d + kDepthWidth, nan);
            continue;
        }
        const uint16_t* s = depth16.ptr<uint16_t>(int(rows[y]));
        for (size_t x = 0; x < kDepthWidth; ++x) {
            // A column out of view is read as 0, the missing-sample value, so the next line turns
            // it into NaN with no case of its own.
            const uint16_t v = columns[x] < 0 ? 0 : s[columns[x]];
            d[x] = (v == 0 || (encoding.maxMeansInvalid && v == 0xFFFF)) ? nan : static_cast<float>(v) * scale;
        }
    }
    return out;
}

namespace {

// The handle is only lent: the thread's unique_ptr destroys it when the thread ends, so callers
// must not destroy it or pass it to another thread. It is null when TurboJPEG could not create
// one, which both callers check.
tjhandle decompressor() {
    // One decompressor per thread: making one costs more than a small decode.
    thread_local std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
    return handle.get();
}

uint32_t bigEndian32(const uint8_t* p) {
    // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // overflow a plain int. The bytes 00 00 07 80 give 1920.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

std::optional<cv::Size> encodedImageSize(const std::vector<uint8_t>& bytes) {
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 24 bytes reach just past the height: signature at 0, chunk length at 8, chunk type at 12,
    // width at 16, height at 20. The fixed reads below rely on this test.
    if (bytes.size() >= 24 && std::equal(kPng, kPng + 8, bytes.begin())) {
        // The first chunk is IHDR, 13 bytes: width, height (big-endian), ...
        if (bigEndian32(&bytes[8]) != 13 || std::memcmp(&bytes[12], "IHDR", 4) != 0) return std::nullopt;
        const uint32_t w = bigEndian32(&bytes[16]), h = bigEndian32(&bytes[20]);
        // A side beyond int would turn negative in the cast and could slip under a caller's upper
        // limit, so the largest size is reported instead.
        if (w > uint32_t(INT32_MAX) || h > uint32_t(INT32_MAX)) return cv::Size(INT32_MAX, INT32_MAX);
        return cv::Size(int(w), int(h));
    }
    // FF D8 is the marker that starts a JPEG. The header is then searched by TurboJPEG, since the
    // frame header has no fixed place in the stream.
    if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
        tjhandle handle = decompressor();
        int width = 0, height = 0, subsampling = 0, colourspace = 0;
        if (!handle || tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width,
                                           &height, &subsampling, &colourspace) != 0)
            return std::nullopt;
        return cv::Size(width, height);
    }
    return std::nullopt;
}

std::shared_ptr<HostPixelBuffer> jpegToNV12(const std::vector<uint8_t>& jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return nullptr;
    tjhandle handle = decompressor();
    if (!handle) return nullptr;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    // Only three-component YCbCr at 4:2:0 has the plane layout NV12 needs, so grey, CMYK or 4:4:4
    // pictures return null here, before any pixel is decoded.
    if (tjDecompressHeader3(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                            &colourspace) != 0 ||
        subsampling != TJSAMP_420 || colourspace != TJCS_YCbCr || width < 2 || height < 2)
        return nullptr;
    const size_t w = size_t(width), h = size_t(height), cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Kept for each thread so that successive frames reuse the memory. The next call on the thread
    // overwrites it, and the result holds converted copies, never pointers into it.
    thread_local std::vector<uint8_t> planes;
    planes.resize(w * h + 2 * cw * ch);
    uint8_t* y = planes.data();
    uint8_t* cb = y + w * h;
    uint8_t* cr = cb + cw * ch;
    uint8_t* dst[3] = {y, cb, cr};
    int strides[3] = {width, int(cw), int(cw)};
    // Any nonzero result gives null before an output buffer is made, so a partly decoded picture
    // is not returned.
    if (tjDecompressToYUVPlanes(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), dst, width, strides,
                                height, 0) != 0)
        return nullptr;
    // Full range (0..255) to video range: luma 16..235, chroma 16..240.
    static const auto lumaRange = [] {
        std::array<uint8_t, 256> t{};
        // Adding 127 before the integer division rounds to nearest: 0 gives 16, 128 gives 126 and
        // 255 gives 235.
        for (int v = 0; v < 256; ++v) t[size_t(v)] = uint8_t(16 + (v * 219 + 127) / 255);
        return t;
    }();
    static const auto chromaRange = [] {
        std::array<uint8_t, 256> t{};
        // Scaled about 128 so that neutral chroma stays exactly 128. The ends, 15.56 and 239.56,
        // round to 16 and 240.
        for (int v = 0; v < 256; ++v) t[size_t(v)] = uint8_t(std::lround(128 + (v - 128) * 224.0 / 255.0));
        return t;
    }();
    auto out = HostPixelBuffer::makeNV12(w, h);
    uint8_t* luma = out->mutablePlane(0);
    const size_t lumaStride = out->bytesPerRowOfPlane(0);
    for (size_t row = 0; row < h; ++row) {
        const uint8_t* s = y + row * w;
        uint8_t* d = luma + row * lumaStride;
        for (size_t x = 0; x < w; ++x) d[x] = lumaRange[s[x]];
    }
    uint8_t* chroma = out->mutablePlane(1);
    const size_t chromaStride = out->bytesPerRowOfPlane(1);
    const size_t rows = out->heightOfPlane(1), columns = out->widthOfPlane(1);
    // Bounded by the output plane as well as the decoded one, so neither is overrun if their sizes
    // differ. A column here is a Cb, Cr pair, two bytes wide.
    for (size_t row = 0; row < rows && row < ch; ++row) {
        const uint8_t* u = cb + row * cw;
        const uint8_t* v = cr + row * cw;
        uint8_t* d = chroma + row * chromaStride;
        for (size_t x = 0; x < columns && x < cw; ++x) {
            d[2 * x] = chromaRange[u[x]];
            d[2 * x + 1] = chromaRange[v[x]];
        }
    }
    return out;
}

}  // namespace kestrel::tracking
