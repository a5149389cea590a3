// Capture image files (platform/captures/ImageCodecs.h): pictures of every
// PNG kind and JPEG decode as OpenCV's own reader decodes them; depth maps
// read back to the sample, in the byte order other readers expect; and
// what is not a 16-bit depth map, or is damaged, is refused with a reason.
#include <gtest/gtest.h>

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
    EXPECT_EQ(why, "cannot be written");
}

TEST(ImageCodecs, WhatIsNotAWholeDepthMapIsRefusedWithAReason) {
    auto damaged = encoded(testPicture(CV_16UC1), ".png");
    damaged[damaged.size() / 2] ^= 0x40;  // inside the image data: its CRC no longer holds
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"8-bit grey PNG", encoded(testPicture(CV_8UC1), ".png"), "not a 16-bit single-channel depth image"},
        {"16-bit colour PNG", encoded(testPicture(CV_16UC3), ".png"), "not a 16-bit single-channel depth image"},
        {"JPEG", encoded(testPicture(CV_8UC1), ".jpg"), "not a 16-bit single-channel depth image"},
        {"damaged PNG", damaged, "cannot be decoded: "},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_TRUE(decodeDepthImage(c.bytes, &why).empty()) << c.name;
        EXPECT_EQ(why.rfind(c.reason, 0), 0u) << c.name << ": " << why;
    }
}

}  // namespace
}  // namespace kestrel::tracking::capture
