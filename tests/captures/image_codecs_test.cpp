// Capture image files (platform/captures/ImageCodecs.h): pictures of every
// PNG kind and JPEG decode as OpenCV's own reader decodes them; depth maps
// read back to the sample whichever row filter or interlacing they were
// written with, in the byte order other readers expect; and what is not a
// 16-bit depth map, or is damaged, is refused with a reason.
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <opencv2/imgcodecs.hpp>

#include "platform/captures/ImageCodecs.h"
#include "tests/support/TempFolder.h"

namespace kestrel::tracking::capture {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> encoded(const cv::Mat& image, const std::string& extension) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(extension, image, bytes));
    return bytes;
}

// A picture whose channels and rows all differ, so that swapped channels,
// rows or bytes show.
cv::Mat testPicture(int type) {
    cv::Mat picture(23, 37, type);
    const int channels = picture.channels();
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x)
            for (int c = 0; c < channels; ++c) {
                const int v = (x * 7 + y * 13 + c * 85) % 256;
                if (picture.depth() == CV_16U) picture.ptr<uint16_t>(y)[x * channels + c] = uint16_t(v * 257 + x);
                else picture.ptr<uint8_t>(y)[x * channels + c] = uint8_t(v);
            }
    return picture;
}

TEST(ImageCodecs, ColourPicturesDecodeAsOpenCVsReaderDecodesThem) {
    const struct {
        const char* name;
        int type;
        const char* extension;
    } cases[] = {
        {"8-bit colour PNG", CV_8UC3, ".png"}, {"grey PNG", CV_8UC1, ".png"},
        {"PNG with alpha", CV_8UC4, ".png"},   {"16-bit colour PNG", CV_16UC3, ".png"},
        {"16-bit grey PNG", CV_16UC1, ".png"}, {"JPEG", CV_8UC3, ".jpg"},
    };
    for (const auto& c : cases) {
        const auto bytes = encoded(testPicture(c.type), c.extension);
        std::string why;
        const cv::Mat decoded = decodeColourImage(bytes, &why);
        const cv::Mat expected = cv::imdecode(bytes, cv::IMREAD_COLOR);
        ASSERT_FALSE(decoded.empty()) << c.name << ": " << why;
        ASSERT_EQ(decoded.type(), CV_8UC3) << c.name;
        ASSERT_EQ(decoded.size(), expected.size()) << c.name;
        EXPECT_EQ(cv::norm(decoded, expected, cv::NORM_INF), 0) << c.name;
    }
}

TEST(ImageCodecs, DepthMapsReadBackToTheSampleInEitherDirection) {
    test::TempFolder folder;
    cv::Mat depth = testPicture(CV_16UC1);
    depth.at<uint16_t>(0, 0) = 0, depth.at<uint16_t>(0, 1) = 65535, depth.at<uint16_t>(1, 0) = 1;
    const std::string file = (folder.path() / "depth.png").string();
    std::string why;
    ASSERT_TRUE(writeDepthPng(file, depth, &why)) << why;
    // What kestrel writes, as another reader reads it.
    EXPECT_EQ(cv::norm(cv::imread(file, cv::IMREAD_UNCHANGED), depth, cv::NORM_INF), 0);
    // What another writer wrote, as kestrel reads it.
    const cv::Mat back = decodeDepthImage(encoded(depth, ".png"), &why);
    ASSERT_EQ(back.type(), CV_16UC1) << why;
    EXPECT_EQ(cv::norm(back, depth, cv::NORM_INF), 0);
    // A folder that is not there.
    EXPECT_FALSE(writeDepthPng((folder.path() / "missing" / "depth.png").string(), depth, &why));
    EXPECT_EQ(why, "cannot be written: No such file or directory");
}

// A 16-bit depth map as libspng writes it with one row filter (or all five,
// chosen row by row), interlaced or not.
std::vector<uint8_t> depthPng(const cv::Mat& depth, int filters, bool interlaced) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> png(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    spng_ihdr ihdr{};
    ihdr.width = uint32_t(depth.cols), ihdr.height = uint32_t(depth.rows);
    ihdr.bit_depth = 16, ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    ihdr.interlace_method = interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
    int r = spng_set_option(png.get(), SPNG_ENCODE_TO_BUFFER, 1);
    if (r == 0) r = spng_set_ihdr(png.get(), &ihdr);
    if (r == 0) r = spng_set_option(png.get(), SPNG_FILTER_CHOICE, filters);
    if (r == 0) r = spng_encode_image(png.get(), depth.data, depth.total() * 2, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    EXPECT_EQ(r, 0) << spng_strerror(r);
    size_t size = 0;
    void* bytes = spng_get_png_buffer(png.get(), &size, &r);
    std::vector<uint8_t> out(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
    std::free(bytes);
    return out;
}

TEST(ImageCodecs, DepthMapsOfEveryRowFilterDecodeToTheSample) {
    // Rows and samples that differ every way, with steps and noise, so that
    // every filter predicts from the left, above and above left.
    cv::Mat depth(29, 41, CV_16UC1);
    cv::randu(depth, 0, 65535);
    depth.rowRange(10, 20) = 1500;
    depth.at<uint16_t>(12, 7) = 65535, depth.at<uint16_t>(15, 30) = 0;
    const struct {
        const char* name;
        int filters;
        bool interlaced;
    } cases[] = {
        {"no filter", SPNG_FILTER_CHOICE_NONE, false}, {"sub", SPNG_FILTER_CHOICE_SUB, false},
        {"up", SPNG_FILTER_CHOICE_UP, false},          {"average", SPNG_FILTER_CHOICE_AVG, false},
        {"paeth", SPNG_FILTER_CHOICE_PAETH, false},    {"each row its own", SPNG_FILTER_CHOICE_ALL, false},
        {"interlaced", SPNG_FILTER_CHOICE_ALL, true},
    };
    for (const auto& c : cases) {
        std::string why;
        const cv::Mat back = decodeDepthImage(depthPng(depth, c.filters, c.interlaced), &why);
        ASSERT_EQ(back.type(), CV_16UC1) << c.name << ": " << why;
        EXPECT_EQ(cv::norm(back, depth, cv::NORM_INF), 0) << c.name;
    }
}

// The PNG with its header's height changed, the header's CRC made to match.
std::vector<uint8_t> withHeight(std::vector<uint8_t> png, uint32_t height) {
    for (int i = 0; i < 4; ++i) png[20 + i] = uint8_t(height >> (24 - 8 * i));
    const auto crc = static_cast<uint32_t>(crc32(0, &png[12], 17));
    for (int i = 0; i < 4; ++i) png[29 + i] = uint8_t(crc >> (24 - 8 * i));
    return png;
}

TEST(ImageCodecs, WhatIsNotAWholeDepthMapIsRefusedWithAReason) {
    const auto whole = encoded(testPicture(CV_16UC1), ".png");  // 23 rows
    auto damaged = whole;
    damaged[damaged.size() / 2] ^= 0x40;  // inside the image data: its CRC no longer holds
    auto cut = whole;
    cut.resize(cut.size() / 2);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"8-bit grey PNG", encoded(testPicture(CV_8UC1), ".png"), "not a 16-bit single-channel depth image"},
        {"16-bit colour PNG", encoded(testPicture(CV_16UC3), ".png"), "not a 16-bit single-channel depth image"},
        {"JPEG", encoded(testPicture(CV_8UC1), ".jpg"), "not a 16-bit single-channel depth image"},
        {"damaged PNG", damaged, "cannot be decoded: invalid chunk checksum"},
        {"PNG cut short", cut, "cannot be decoded: truncated chunk"},
        {"header with more rows than the data", withHeight(whole, 24), "cannot be decoded: too little image data"},
        {"header with fewer rows than the data", withHeight(whole, 22), "cannot be decoded: too much image data"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_TRUE(decodeDepthImage(c.bytes, &why).empty()) << c.name;
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << c.name << ": " << why;
    }
}

}  // namespace
}  // namespace kestrel::tracking::capture
