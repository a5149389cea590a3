// Capture sources (platform/captures/CaptureSources.h): the real kitchen in
// the one-file-per-frame layout, the same kitchen converted to the TUM and
// phone layouts by tests/tools/convert_capture.cpp (frames must agree), and
// tiny fake captures that are broken, or hostile, in one way each.
// Threads: the test thread, and one more where a call might block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TempFolder.h"
#include "platform/captures/CaptureSources.h"
#include "platform/captures/ImageConversion.h"
#include "platform/tracking/TrackingSession.h"
#include "tests/support/VirtualMainQueue.h"

namespace kestrel::tracking {
namespace {

namespace fs = std::filesystem;

// KESTREL_CAPTURES_DIR is a macro from the build and must expand to something a path can be made
// of. The capture may be absent on a machine: both kitchen fixtures look for frame 0's picture
// here and skip their tests when it is not there.
const fs::path kKitchen = fs::path(KESTREL_CAPTURES_DIR) / "kitchen-7scenes";

using test::TempFolder;

// Replaces the whole file. The parent folder is made first because an ofstream does not create
// folders. The stream is a temporary, so it is flushed and closed at the end of the statement, and
// a capture opened right after sees the complete text.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Runs ffmpeg through the shell with its output thrown away. A program that is not installed makes
// the shell return a non-zero status, so both "not there" and "does not start" come out as false.
bool haveFfmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// Plane access of a source image.
struct PlaneReader {
    // The pixels may be read just while the buffer is locked, so the lock lasts as long as the
    // reader. The reader holds a reference and no ownership: the frame or buffer it was made from
    // must outlive it. A temporary reader, as in PlaneReader(*keepMax).depth(0, 1), keeps its lock
    // to the end of that full expression.
    explicit PlaneReader(const PixelBuffer& b) : buffer(b) { buffer.lockReadOnly(); }
    ~PlaneReader() { buffer.unlockReadOnly(); }
    // x counts bytes, not pixels. Plane 0 of NV12 has one luma byte a pixel; plane 1 interleaves
    // chroma, so the 2x2 block in column c has its Cb at x = 2c and its Cr at 2c + 1. Rows are
    // stepped by the buffer's own stride, which can be larger than the width. Nothing checks the
    // range.
    uint8_t at(size_t plane, size_t x, size_t y) const {
        return static_cast<const uint8_t*>(buffer.baseAddressOfPlane(plane))[y * buffer.bytesPerRowOfPlane(plane) + x];
    }
    // For single-plane buffers of 32-bit floats in metres. The row is found in bytes, because the
    // stride is in bytes, and just then indexed as floats.
    float depth(size_t x, size_t y) const {
        auto* row = static_cast<const uint8_t*>(buffer.baseAddress()) + y * buffer.bytesPerRow();
        return reinterpret_cast<const float*>(row)[x];
    }
    const PixelBuffer& buffer;
};

// The file lists the matrix row by row and Matx stores its values in the same order, so the 16
// numbers go straight in and the position ends up in m(0..2, 3).
cv::Matx44d readMatrix4(const fs::path& file) {
    std::ifstream in(file);
    cv::Matx44d m;
    for (int i = 0; i < 16; ++i) in >> m.val[i];
    return m;
}

// Distance is the length of the difference of the positions, and rotation is compared as a single
// angle, so the limits do not depend on the axes. The checks are EXPECTs: a loop over frames goes
// on after a bad one, and what names the frame in the output.
void expectPoseNear(const RigidTransform& a, const RigidTransform& b, double metres, double radians,
                    const std::string& what) {
    EXPECT_LT(cv::norm(a.t - b.t), metres) << what;
    EXPECT_LT(rotationAngleBetween(a.R, b.R), radians) << what;
}

// ---------------------------------------------------------------------------
// Layout names and detection.

TEST(CaptureLayouts, NamesRoundTripAndUnknownNamesAreRejected) {
    // captureLayoutFromName returns an optional. An empty one is unequal to any layout, so a name
    // that is not recognised fails the comparison as surely as a wrong one does.
    for (auto layout :
         {CaptureLayout::Auto, CaptureLayout::SevenScenes, CaptureLayout::Tum, CaptureLayout::PhoneRecorder})
        EXPECT_EQ(captureLayoutFromName(captureLayoutName(layout)), layout) << captureLayoutName(layout);
    // The loop above would also pass if both functions agreed on some other spelling; these two
    // lines pin the words themselves.
    EXPECT_EQ(captureLayoutFromName("7scenes"), CaptureLayout::SevenScenes);
    EXPECT_EQ(captureLayoutFromName("phone"), CaptureLayout::PhoneRecorder);
    // Names are matched with their case: the upper-case form is not taken for the TUM layout.
    EXPECT_FALSE(captureLayoutFromName("TUM"));
    EXPECT_FALSE(captureLayoutFromName(""));
}

TEST(CaptureLayouts, DetectionFromTheFilesAFolderHolds) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        // Empty when the names in the folder fit no layout. A video by itself is such a case; with
        // camera_matrix.csv beside it the folder counts as a phone recording, even without
        // odometry.csv.
        std::optional<CaptureLayout> expected;
    };
    const Case cases[] = {
        {"one file per frame, jpg", {"frame-000000.color.jpg"}, CaptureLayout::SevenScenes},
        {"one file per frame, png", {"frame-000000.color.png", "camera-intrinsics.txt"}, CaptureLayout::SevenScenes},
        {"tum", {"rgb.txt", "depth.txt"}, CaptureLayout::Tum},
        {"phone", {"rgb.mp4", "odometry.csv", "camera_matrix.csv"}, CaptureLayout::PhoneRecorder},
        {"phone without its pose track", {"rgb.mp4", "camera_matrix.csv"}, CaptureLayout::PhoneRecorder},
        {"video alone", {"rgb.mp4"}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        for (const char* f : c.files) writeText(folder.path() / f, "");
        EXPECT_EQ(detectCaptureLayout(folder.path().string()), c.expected) << c.name;
    }
    // A folder that does not exist is an ordinary "no layout". An exception here would fail the
    // test.
    EXPECT_FALSE(detectCaptureLayout("/nonexistent/kestrel/capture"));
}

// ---------------------------------------------------------------------------
// Pixel conversions.

TEST(CaptureImageConversion, PureColoursGiveBt601VideoRange) {
    // In video range luma runs from 16 to 235 and chroma from 16 to 240, with 128 for no colour.
    // Red, for example, has luma 16 + 65.5 = 81, Cb 128 - 37.8 = 90 and Cr at its top, 240. The
    // grey rows therefore keep both chroma values at 128.
    struct Case {
        const char* name;
        cv::Vec3b bgr;
        int y, cb, cr;  // BT.601 video range
    };
    const Case cases[] = {
        {"black", {0, 0, 0}, 16, 128, 128},  {"white", {255, 255, 255}, 235, 128, 128},
        {"red", {0, 0, 255}, 81, 90, 240},   {"green", {0, 255, 0}, 145, 54, 34},
        {"blue", {255, 0, 0}, 41, 240, 110}, {"grey", {128, 128, 128}, 126, 128, 128},
    };
    for (const auto& c : cases) {
        // cv::Mat takes rows before columns, so the picture is 6 wide and 4 high, and the Scalar
        // is filled in blue, green, red order like the table's bgr.
        cv::Mat image(4, 6, CV_8UC3, cv::Scalar(c.bgr[0], c.bgr[1], c.bgr[2]));
        auto nv12 = bgrToNV12(image);
        PlaneReader r(*nv12);
        EXPECT_NEAR(r.at(0, 3, 2), c.y, 1) << c.name;
        // Byte 2 of chroma row 1 is the Cb of the block in column 1, which covers pixels (2..3,
        // 2..3); its Cr is byte 3. The luma sample (3, 2) checked above lies in the same block.
        EXPECT_NEAR(r.at(1, 2, 1), c.cb, 1) << c.name;
        EXPECT_NEAR(r.at(1, 3, 1), c.cr, 1) << c.name;
    }
}

TEST(CaptureImageConversion, OddSizesKeepTheLastRowAndColumnsChroma) {
    // 5 wide and 3 high: the chroma plane has to round up to 3 x 2 blocks, or the last column and
    // row would have no colour of their own.
    cv::Mat image(3, 5, CV_8UC3, cv::Scalar(0, 0, 0));
    image.at<cv::Vec3b>(2, 4) = {0, 0, 255};  // red corner: its chroma block is that pixel alone
    auto nv12 = bgrToNV12(image);
    ASSERT_EQ(nv12->widthOfPlane(1), 3u);
    ASSERT_EQ(nv12->heightOfPlane(1), 2u);
    PlaneReader r(*nv12);
    // Byte 2 * 2 + 1 is the Cr of the last block, which has just the red corner pixel to average.
    // It must reach red's full 240; counting black pixels past the edge would pull it towards 128.
    EXPECT_NEAR(r.at(1, 2 * 2 + 1, 1), 240, 1);
    // The first block is black throughout, so its Cr stays neutral: the red corner has not leaked
    // into other blocks.
    EXPECT_NEAR(r.at(1, 0 * 2 + 1, 0), 128, 1);
}

TEST(CaptureImageConversion, DepthTakesTheSampleUnderEachPixelCentre) {
    // 640 -> 256 is 2.5 source pixels per target pixel: target 0 takes
    // source 1, target 1 takes source 3, target 255 takes source 638.
    cv::Mat depth(480, 640, CV_16UC1);
    // Each column of a row gets its own value, and rows differ by 1000 with a period of 7, so a
    // sample taken from the wrong place shows in its value. The largest is 1 + 639 + 6000 = 6640,
    // so nothing here is 0 or 65535 until the two pixels below are set.
    for (int y = 0; y < depth.rows; ++y)
        for (int x = 0; x < depth.cols; ++x) depth.at<uint16_t>(y, x) = static_cast<uint16_t>(1 + x + 1000 * (y % 7));
    // at() takes the row first: this is source pixel x = 3, y = 1, the one target (1, 0) reads.
    // The next line sets x = 1, y = 3, which target (0, 1) reads, as rows shrink by the same 2.5
    // (480 to 192).
    depth.at<uint16_t>(1, 3) = 0;
    depth.at<uint16_t>(3, 1) = 65535;
    // The first option is metres per unit; the second says whether 65535 means "no measurement".
    // The call with false further down must turn the same pixel into 65.535 m.
    auto out = resampleDepth(depth, {0.001, true});
    PlaneReader r(*out);
    // Target (0, 0) reads source (1, 1): 1 + 1 + 1000 = 1002 units, which is 1.002 m. Target (255,
    // 0) reads source (638, 1): 1639 units, 1.639 m.
    EXPECT_FLOAT_EQ(r.depth(0, 0), (1 + 1 + 1000 * 1) * 0.001f);
    EXPECT_FLOAT_EQ(r.depth(255, 0), (1 + 638 + 1000 * 1) * 0.001f);
    EXPECT_TRUE(std::isnan(r.depth(1, 0)));  // source (3, 1) is 0
    EXPECT_TRUE(std::isnan(r.depth(0, 1)));  // source (1, 3) is 65535
    auto keepMax = resampleDepth(depth, {0.001, false});
    EXPECT_FLOAT_EQ(PlaneReader(*keepMax).depth(0, 1), 65.535f);
}

// ---------------------------------------------------------------------------
// The real kitchen, one file per frame.

class CaptureKitchen : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests of this fixture may take
        // the kitchen's files for granted.
        if (!fs::exists(kKitchen / "frame-000000.color.jpg"))
            GTEST_SKIP() << "kitchen capture not found at " << kKitchen;
    }
};

TEST_F(CaptureKitchen, OpensWithItsSizeIntrinsicsAndUp) {
    // Progress reports in the order they came. There must be at least one, checked before back()
    // is used, and the last must say that all of the work is done.
    std::vector<std::pair<size_t, size_t>> progress;
    auto source = openCapture(kKitchen.string(), CaptureLayout::Auto, {},
                              [&](size_t done, size_t total) { progress.emplace_back(done, total); });
    const SourceInfo& info = source->info();
    EXPECT_EQ(info.frameCount, 200u);
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 480u);
    EXPECT_TRUE(info.hasDepth);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, progress.back().second);

    std::ifstream g(kKitchen / "gravity-direction.txt");
    cv::Vec3d gravity;
    g >> gravity[0] >> gravity[1] >> gravity[2];
    // Up is the unit vector against gravity, so up plus the normalised gravity must vanish. The
    // file's vector is divided by its length here because it need not have length one.
    EXPECT_LT(cv::norm(info.up + gravity / cv::norm(gravity)), 1e-9);

    auto frame = source->read(0);
    ASSERT_TRUE(frame);
    EXPECT_FLOAT_EQ(frame->intrinsics.fx, 525);  // colour intrinsics, not the depth camera's 585
    EXPECT_FLOAT_EQ(frame->intrinsics.fy, 525);
    EXPECT_FLOAT_EQ(frame->intrinsics.cx, 320);
    EXPECT_FLOAT_EQ(frame->intrinsics.cy, 240);
    EXPECT_EQ(frame->intrinsics.imageResolution.width, 640);
    EXPECT_EQ(frame->intrinsics.imageResolution.height, 480);
}

TEST_F(CaptureKitchen, PoseIsTheFilesMatrixInThePhoneConvention) {
    auto source = openCapture(kKitchen.string(), CaptureLayout::SevenScenes);
    // The first frame, one in the middle and the last of the 200, so an index that is off by one
    // or a wrongly padded file name shows up.
    for (size_t i : {0u, 77u, 199u}) {
        auto frame = source->read(i);
        ASSERT_TRUE(frame && frame->pose) << i;
        char name[32];
        std::snprintf(name, sizeof name, "frame-%06zu.pose.txt", i);
        const cv::Matx44d m = readMatrix4(kKitchen / name);
        // Phone camera: x right, y up, z back; the vision file's y and z
        // columns flip, the position stays. The file's rotations are off
        // orthonormal by ~4e-5; the source gives the nearest rotation.
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(frame->pose->R(r, 0), m(r, 0), 1e-4);
            EXPECT_NEAR(frame->pose->R(r, 1), -m(r, 1), 1e-4);
            EXPECT_NEAR(frame->pose->R(r, 2), -m(r, 2), 1e-4);
            EXPECT_NEAR(frame->pose->t[r], m(r, 3), 1e-12);
        }
        EXPECT_TRUE(isRotation(frame->pose->R, 1e-9));
        // The expected time comes from the frame's number at 30 frames a second: frame 77 is at
        // 2.5667 s.
        EXPECT_NEAR(frame->timestamp, i / 30.0, 1e-12);
        EXPECT_EQ(frame->index, i);
    }
}

TEST_F(CaptureKitchen, ImageIsVideoRangeNV12OfTheJpeg) {
    auto source = openCapture(kKitchen.string());
    auto frame = source->read(0);
    ASSERT_TRUE(frame);
    const cv::Mat bgr = cv::imread((kKitchen / "frame-000000.color.jpg").string(), cv::IMREAD_COLOR);
    // The expected values are made apart from the code under test: OpenCV gives full-range luma
    // from 0 to 255, and the loop squeezes it into video range with 16 + Y * 219 / 255, so 0
    // becomes 16 and 255 becomes 235.
    cv::Mat yuv;  // OpenCV's BT.601 at full range
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
    PlaneReader r(*frame->image);
    ASSERT_EQ(frame->image->width(), 640u);
    ASSERT_EQ(frame->image->format(), PixelFormat::NV12);
    // Two opposite corners and points between them, one at odd coordinates, so that a wrong stride
    // or swapped x and y does not pass by luck.
    for (auto [x, y] : {std::pair{0, 0}, {100, 50}, {321, 241}, {639, 479}, {500, 400}}) {
        const double expectedY = 16 + yuv.at<cv::Vec3b>(y, x)[0] * 219.0 / 255.0;
        EXPECT_NEAR(r.at(0, x, y), expectedY, 1.01) << x << "," << y;
    }
    // Chroma of one 2x2 block from the mean of its pixels.
    cv::Mat block;
    // INTER_AREA down to one pixel is the mean of the four. The block starts at picture (200,
    // 300), so it is chroma column 100, row 150: its Cb is byte 200 and its Cr byte 201 of that
    // row.
    cv::resize(yuv(cv::Rect(200, 300, 2, 2)), block, {1, 1}, 0, 0, cv::INTER_AREA);
    EXPECT_NEAR(r.at(1, 200, 150), 128 + (block.at<cv::Vec3b>(0, 0)[1] - 128) * 224.0 / 255.0, 1.6);
    EXPECT_NEAR(r.at(1, 201, 150), 128 + (block.at<cv::Vec3b>(0, 0)[2] - 128) * 224.0 / 255.0, 1.6);
    // Video range throughout.
    for (size_t y = 0; y < 480; y += 7)
        for (size_t x = 0; x < 640; x += 5) {
            // ASSERT, so that a picture left in full range stops the test at its first bad pixel
            // and does not print thousands of failures.
            ASSERT_GE(r.at(0, x, y), 16);
            ASSERT_LE(r.at(0, x, y), 235);
        }
}

TEST_F(CaptureKitchen, DepthIsMillimetresOverAThousandWithNaNForNoMeasurement) {
    auto source = openCapture(kKitchen.string());
    auto frame = source->read(5);
    ASSERT_TRUE(frame && frame->depth);
    ASSERT_EQ(frame->depth->width(), kDepthWidth);
    ASSERT_EQ(frame->depth->height(), kDepthHeight);
    const cv::Mat mm = cv::imread((kKitchen / "frame-000005.depth.png").string(), cv::IMREAD_UNCHANGED);
    PlaneReader r(*frame->depth);
    size_t holes = 0, values = 0;
    for (size_t y = 0; y < kDepthHeight; ++y)
        for (size_t x = 0; x < kDepthWidth; ++x) {
            // The depth camera (f = 585) sample on the ray of the target
            // pixel's centre in the picture (f = 525); the picture's margins
            // lie outside the depth camera's view.
            const double u = (x + 0.5) * 640 / 256 - 0.5, w = (y + 0.5) * 480 / 192 - 0.5;
            const long sx = std::lround(320 + 585 * (u - 320) / 525), sy = std::lround(240 + 585 * (w - 240) / 525);
            const bool inside = sx >= 0 && sx < 640 && sy >= 0 && sy < 480;
            // A ray outside the depth camera's view counts as 0, the file's "no measurement", so
            // one branch below checks the margins and the real holes alike.
            const uint16_t v = inside ? mm.at<uint16_t>(int(sy), int(sx)) : 0;
            if (v == 0 || v == 65535) {
                ASSERT_TRUE(std::isnan(r.depth(x, y))) << x << "," << y;
                ++holes;
            } else {
                ASSERT_FLOAT_EQ(r.depth(x, y), v / 1000.0f) << x << "," << y;
                ++values;
            }
        }
    EXPECT_GT(holes, 0u);  // the frame does have holes, so NaN was checked
    // Guards the test itself: if nearly all samples were holes, the loop would have compared few
    // real distances.
    EXPECT_GT(values, holes);
}

// ---------------------------------------------------------------------------
// The kitchen converted to the other layouts gives the same frames.

class CaptureConverted : public ::testing::Test {
protected:
    // Converting 200 frames is slow, so it is done once for the suite and the tests share the
    // result, reading it without changing it. With no kitchen, folder_ stays null, and SetUp turns
    // that into a skip.
    static void SetUpTestSuite() {
        if (!fs::exists(kKitchen / "frame-000000.color.jpg")) return;
        folder_ = new TempFolder;
        for (const char* layout : {"tum", "phone"}) {
            // Writing the phone layout's video needs the ffmpeg program. Without it the layout
            // gets no entry in converted_, which is different from an entry that is false: the
            // first makes a test skip, the second makes it fail.
            if (std::string(layout) == "phone" && !haveFfmpeg()) continue;
            // The command goes through the shell, so the three paths are quoted to keep spaces in
            // them from splitting an argument. A zero exit status counts as converted.
            const std::string command = std::string("'") + KESTREL_CONVERT_CAPTURE + "' '" + kKitchen.string() + "' '" +
                                        (folder_->path() / layout).string() + "' " + layout + " 200";
            converted_[layout] = std::system(command.c_str()) == 0;
        }
    }
    static void TearDownTestSuite() {
        // Deleting the TempFolder waits until the last test of the suite is over, since all of
        // them read from it. Without the kitchen the pointer is null, and deleting null does
        // nothing.
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        if (!folder_) GTEST_SKIP() << "kitchen capture not found at " << kKitchen;
    }
    // Gives the folder of a converted layout, or an empty path when the conversion was not tried;
    // callers must test for the empty path before using it. A conversion that was tried and failed
    // is reported here, with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    static fs::path converted(const std::string& layout) {
        // Looked up with count() because operator[] would insert a false entry for a missing
        // layout and turn "not tried" into "failed".
        if (!converted_.count(layout)) return {};
        EXPECT_TRUE(converted_[layout]) << "convert_capture failed for " << layout;
        return folder_->path() / layout;
    }

    static TempFolder* folder_;
    // Layout name to whether its conversion succeeded. No entry means it was not tried.
    static std::map<std::string, bool> converted_;
};
TempFolder* CaptureConverted::folder_ = nullptr;
std::map<std::string, bool> CaptureConverted::converted_;

TEST_F(CaptureConverted, EveryConvertedFolderSaysItIsConverted) {
    for (const char* layout : {"tum", "phone"}) {
        const fs::path folder = converted(layout);
        // Without ffmpeg the phone folder is not there; the TUM one is still checked.
        if (folder.empty()) continue;
        std::ifstream readme(folder / "README.txt");
        std::stringstream text;
        text << readme.rdbuf();
        EXPECT_NE(text.str().find("CONVERTED"), std::string::npos) << layout;
    }
}

TEST_F(CaptureConverted, TumGivesTheSameFramesPosesIntrinsicsAndUp) {
    const fs::path folder = converted("tum");
    // A failure and not a skip: this conversion is tried whenever the kitchen is there, with no
    // need of ffmpeg.
    ASSERT_FALSE(folder.empty());
    // Detection is asserted first because openCapture is given no layout below; a wrong guess
    // would show up as confusing differences between the frames.
    ASSERT_EQ(detectCaptureLayout(folder.string()), CaptureLayout::Tum);
    auto tum = openCapture(folder.string());
    auto original = openCapture(kKitchen.string());
    ASSERT_EQ(tum->info().frameCount, 200u);
    EXPECT_EQ(tum->info().width, 640u);
    // Up goes through accelerometer readings written with 6 decimals of
    // m/s^2 and poses with 8 decimals: agreement to 1e-5.
    EXPECT_LT(cv::norm(tum->info().up - original->info().up), 1e-5);
    // Negative until a first frame has been read. Just the steps between frames are compared with
    // the original's, since the two layouts need not start their clocks at the same time: every
    // third frame is read, so a step is 3 / 30 = 0.1 s.
    double previous = -1;
    size_t depthSamples = 0, depthHoleMismatch = 0, depthFar = 0;
    for (size_t i = 0; i < 200; i += 3) {
        auto a = original->read(i);
        auto b = tum->read(i);
        ASSERT_TRUE(a && b) << i;
        if (previous >= 0) {
            EXPECT_NEAR(b->timestamp - previous, 3 / 30.0, 1e-5) << i;
        }
        previous = b->timestamp;
        // Ground truth 4 ms before each colour frame is its nearest sample;
        // text rounding: positions to 1e-7 m, quaternions to 1e-8.
        ASSERT_TRUE(a->pose && b->pose) << i;
        expectPoseNear(a->pose.value(), b->pose.value(), 1e-6, 1e-6, "frame " + std::to_string(i));
        EXPECT_FLOAT_EQ(b->intrinsics.fx, a->intrinsics.fx);
        EXPECT_FLOAT_EQ(b->intrinsics.cx, a->intrinsics.cx);
        EXPECT_FLOAT_EQ(b->intrinsics.cy, a->intrinsics.cy);
        // Colour went through lossless PNG, decoded through RGB, while the
        // original JPEG decodes straight to its YCbCr planes: the same
        // picture to within rounding, and the clipping of RGB at its ends.
        PlaneReader ra(*a->image), rb(*b->image);
        double differences = 0, samples = 0;
        for (size_t y = 0; y < 480; y += 11)
            for (size_t x = 0; x < 640; x += 13, ++samples) {
                // Two limits work together: no sample may be off by more than 12 levels, which
                // catches a local fault, and the mean must stay under 1, which catches a small
                // shift of the whole picture, such as a wrong range.
                int d = std::abs(int(ra.at(0, x, y)) - int(rb.at(0, x, y)));
                ASSERT_LE(d, 12) << i;
                differences += d;
            }
        EXPECT_LT(differences / samples, 1.0) << i;
        // Depth at 5000 units a metre holds millimetres exactly, but the
        // converted depth is registered to the picture's pixel grid, so the
        // 256x192 sample can land a quarter pixel off and take a neighbouring
        // depth pixel: close, not equal, and different at depth edges.
        ASSERT_TRUE(a->depth && b->depth);
        PlaneReader da(*a->depth), db(*b->depth);
        for (size_t y = 0; y < kDepthHeight; y += 2)
            for (size_t x = 0; x < kDepthWidth; x += 2) {
                const float u = da.depth(x, y), v = db.depth(x, y);
                ++depthSamples;
                // A sample that is a hole in just one of the two is counted apart, because a
                // difference with NaN is NaN and would not register as far. Distances count as far
                // beyond 2 cm.
                if (std::isnan(u) != std::isnan(v)) ++depthHoleMismatch;
                else if (!std::isnan(u) && std::abs(u - v) > 0.02f) ++depthFar;
            }
    }
    // Limits are shares of the samples, added up over the frames. 67 frames of 128 x 96 samples
    // make 823296, so at most 16464 holes may disagree and 41163 distances may be far; a single
    // frame with more edges than others does no harm.
    EXPECT_LT(depthHoleMismatch, depthSamples / 50);
    EXPECT_LT(depthFar, depthSamples / 20);
}

TEST_F(CaptureConverted, PhoneGivesTheSameFramesInItsGravityAlignedWorld) {
    const fs::path folder = converted("phone");
    if (folder.empty()) GTEST_SKIP() << "no ffmpeg program to write the video";
    ASSERT_EQ(detectCaptureLayout(folder.string()), CaptureLayout::PhoneRecorder);
    auto phone = openCapture(folder.string());
    auto original = openCapture(kKitchen.string());
    ASSERT_EQ(phone->info().frameCount, 200u);
    EXPECT_EQ(phone->info().width, 640u);
    EXPECT_EQ(phone->info().height, 480u);
    // Compared exactly: up in this layout is the +y axis itself, not a value worked out from
    // readings.
    EXPECT_EQ(phone->info().up, cv::Vec3d(0, 1, 0));

    // The phone's world is the kitchen's turned so that up is +y and moved to
    // the first camera. Find that transform from frame 0; every frame must
    // agree with it, and it must take the kitchen's up to +y.
    auto a0 = original->read(0);
    auto b0 = phone->read(0);
    ASSERT_TRUE(a0 && b0 && a0->pose && b0->pose);
    // By this definition world * a0 equals b0, so frame 0 agrees with itself by construction. What
    // tests the poses is that the same transform carries the other 199 frames over.
    const RigidTransform world = *b0->pose * a0->pose->inverse();
    EXPECT_LT(cv::norm(world.R * original->info().up - cv::Vec3d(0, 1, 0)), 1e-5);

    double sumSquared = 0, sumAbs = 0;
    size_t samples = 0;
    for (size_t i = 0; i < 200; ++i) {
        auto a = original->read(i);
        auto b = phone->read(i);
        ASSERT_TRUE(a && b) << i;
        ASSERT_TRUE(a->pose && b->pose) << i;
        // Written with 7 decimals (positions) and 8 (quaternions).
        expectPoseNear(world * a->pose.value(), b->pose.value(), 1e-5, 1e-5, "frame " + std::to_string(i));
        EXPECT_FLOAT_EQ(b->intrinsics.fx, 525);
        EXPECT_FLOAT_EQ(b->intrinsics.cx, 320);
        // Pixels are compared on frames 0, 20, ..., 180 to keep the test quick; poses and
        // intrinsics are compared on all 200.
        if (i % 20 == 0) {
            // H.264 at crf 12 is close to lossless, not lossless.
            PlaneReader ra(*a->image), rb(*b->image);
            for (size_t y = 0; y < 480; y += 2)
                for (size_t x = 0; x < 640; x += 2) {
                    // Taken as a double so that the signed difference survives and its square adds
                    // up without rounding.
                    const double d = double(ra.at(0, x, y)) - rb.at(0, x, y);
                    sumSquared += d * d, sumAbs += std::abs(d), ++samples;
                }
            // Depth went to 256x192 with the same rule (sample on the ray).
            PlaneReader da(*a->depth), db(*b->depth);
            for (size_t y = 0; y < kDepthHeight; y += 3)
                for (size_t x = 0; x < kDepthWidth; x += 3) {
                    const float u = da.depth(x, y), v = db.depth(x, y);
                    // Stricter than for TUM: holes must fall on the same samples and the distances
                    // must match, because here the converter wrote the depth with the very
                    // sampling rule the source uses for the kitchen.
                    ASSERT_EQ(std::isnan(u), std::isnan(v)) << i;
                    if (!std::isnan(u)) {
                        ASSERT_FLOAT_EQ(u, v) << i;
                    }
                }
        }
    }
    // Ten frames of 320 x 240 samples go into this one figure. 38 dB means a mean squared error
    // under 65025 / 10^3.8 = 10.3, so about 3.2 levels off at most in the root mean square. The
    // check on the mean difference below catches an even shift in brightness.
    const double psnr = 10 * std::log10(255.0 * 255.0 / (sumSquared / samples));
    EXPECT_GT(psnr, 38.0);
    EXPECT_LT(sumAbs / samples, 1.5);
}

TEST_F(CaptureConverted, PhoneVideoSeeksBackAndFarToTheExactFrame) {
    const fs::path folder = converted("phone");
    if (folder.empty()) GTEST_SKIP() << "no ffmpeg program to write the video";
    auto sequential = openCapture(folder.string());
    // The reference for the jumps below: what each frame looks like when the video is decoded from
    // start to end, which needs no seeking.
    std::map<size_t, std::vector<uint8_t>> lumaRows;  // one row of luma per frame
    // The middle row is enough to tell frames apart, and costs far less to keep for 200 frames
    // than whole pictures.
    auto rowOf = [](const SourceFrame& f) {
        PlaneReader r(*f.image);
        std::vector<uint8_t> row;
        for (size_t x = 0; x < 640; ++x) row.push_back(r.at(0, x, 240));
        return row;
    };
    for (size_t i = 0; i < 200; ++i) {
        auto f = sequential->read(i);
        ASSERT_TRUE(f) << i;
        lumaRows[i] = rowOf(*f);
    }
    // A second source, so that its first read already has to go to frame 150 and nothing left from
    // the sequential pass can help.
    auto jumping = openCapture(folder.string());
    // A far jump forward, a jump back, the very next frame, the last frame, the first, and two
    // more in the middle. The rows must be equal byte for byte: both sources decode the same
    // stream, so a difference means a neighbouring frame was delivered.
    for (size_t i : {150u, 10u, 11u, 199u, 0u, 95u, 31u}) {
        auto f = jumping->read(i);
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->index, i);
        EXPECT_EQ(rowOf(*f), lumaRows[i]) << "frame " << i;
    }
}

// ---------------------------------------------------------------------------
// Broken captures: a clear error at load naming the file (and line), or one
// frame skipped with a warning.

// A 3-frame capture with 8x6 images in the one-file-per-frame layout.
void makeSevenScenes(const fs::path& folder) {
    // The folder must exist, since cv::imwrite does not create one. The frames differ in a known
    // way: blue is 0, 40 and 80, depth is 1500, 1501 and 1502 mm, and x is 0, 0.1 and 0.2 m.
    for (int i = 0; i < 3; ++i) {
        char name[64];
        cv::Mat colour(6, 8, CV_8UC3, cv::Scalar(40 * i, 100, 200));
        std::snprintf(name, sizeof name, "frame-%06d.color.jpg", i);
        cv::imwrite((folder / name).string(), colour);
        cv::Mat depth(6, 8, CV_16UC1, cv::Scalar(1500 + i));
        std::snprintf(name, sizeof name, "frame-%06d.depth.png", i);
        cv::imwrite((folder / name).string(), depth);
        std::snprintf(name, sizeof name, "frame-%06d.pose.txt", i);
        writeText(folder / name, "1 0 0 " + std::to_string(0.1 * i) + "\n0 1 0 0\n0 0 1 0\n0 0 0 1\n");
    }
    // The centre (4, 3) is the middle of the 8x6 picture, so these intrinsics fit the image size;
    // the case with a centre at (320, 240) does not.
    writeText(folder / "camera-intrinsics.txt", "7 0 4\n0 7 3\n0 0 1\n");
}

void makeTum(const fs::path& folder) {
    std::string rgb, depth, truth;
    for (int i = 0; i < 3; ++i) {
        const std::string t = std::to_string(100 + i) + ".000000";
        const std::string td = std::to_string(100 + i) + ".005000";
        // The folder is created inside an argument of imwrite, by the comma expression. Arguments
        // are evaluated in full before the call, so it exists by the time imwrite writes the file.
        cv::imwrite((folder / "rgb" / (t + ".png")).string(),
                    (fs::create_directories(folder / "rgb"), cv::Mat(6, 8, CV_8UC3, cv::Scalar(9, 99, 199))));
        cv::imwrite((folder / "depth" / (td + ".png")).string(),
                    (fs::create_directories(folder / "depth"), cv::Mat(6, 8, CV_16UC1, cv::Scalar(5000))));
        rgb += t + " rgb/" + t + ".png\n";
        depth += td + " depth/" + td + ".png\n";
        // Identity rotation, with z at 0, 1 and 2 m: a pose taken from the wrong row is a whole
        // metre off. Depth 5000 in the images above is 1 m in this layout.
        truth += t + " 0 0 " + std::to_string(i) + " 0 0 0 1\n";
    }
    writeText(folder / "rgb.txt", "# colour\n" + rgb);
    writeText(folder / "depth.txt", "# depth\n" + depth);
    writeText(folder / "groundtruth.txt", "# truth\n" + truth);
}

// The video is made once per run (ffmpeg's test pattern, 3 frames 64x48).
const fs::path& tinyVideo() {
    // Static, so the folder and the video last until the program ends and each phone test copies
    // from them.
    static TempFolder folder;
    static fs::path video;
    // The path is set just when ffmpeg succeeds. Without it the function returns an empty path,
    // which callers check before makePhone, and a later call tries again.
    if (video.empty()) {
        const fs::path file = folder.path() / "rgb.mp4";
        const std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 3 "
                                    "-c:v libx264 -pix_fmt yuv420p '" +
                                    file.string() + "'";
        if (std::system(command.c_str()) == 0) video = file;
    }
    return video;
}

void makePhone(const fs::path& folder) {
    // Needs a video from tinyVideo() and an existing folder: copy_file throws otherwise. Tests ask
    // tinyVideo().empty() first and skip.
    fs::copy_file(tinyVideo(), folder / "rgb.mp4");
    std::string odometry = "timestamp, frame, x, y, z, qx, qy, qz, qw\n";
    for (int i = 0; i < 3; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "%.6f, %06d, 0.0, 0.0, %.1f, 0.0, 0.0, 0.0, 1.0\n", 50.0 + i / 30.0, i,
                      0.1 * i);
        odometry += line;
        char name[32];
        std::snprintf(name, sizeof name, "%06d.png", i);
        fs::create_directories(folder / "depth");
        // 16x12 has the 4:3 shape of the 64x48 video. 800 units are 0.8 m, in millimetres.
        cv::imwrite((folder / "depth" / name).string(), cv::Mat(12, 16, CV_16UC1, cv::Scalar(800)));
    }
    writeText(folder / "odometry.csv", odometry);
    writeText(folder / "camera_matrix.csv", "50.0, 0.0, 32.0\n0.0, 50.0, 24.0\n0.0, 0.0, 1.0\n");
}

// Lines count from 1, as in the error messages. A number past the end changes nothing. The file is
// read in full and closed before it is written again, because writing empties it first.
void replaceLine(const fs::path& file, size_t number, const std::string& text) {
    std::ifstream in(file);
    std::string all, line;
    for (size_t n = 1; std::getline(in, line); ++n) all += (n == number ? text : line) + "\n";
    in.close();
    writeText(file, all);
}

// keep is the share of the bytes to leave, rounded down. The odometry of makePhone has 201 bytes,
// so 0.95 leaves 190: the last row then ends after its qy, while the heading and the first two
// rows stay whole.
void truncateFile(const fs::path& file, double keep) {
    const auto size = fs::file_size(file);
    fs::resize_file(file, static_cast<uintmax_t>(size * keep));
}

// Fine: the frame reads without a pose and nothing is said; NoPoseSaid: the
// same, said once; Warned: the frame reads, and what is said holds the
// mentions.
enum class Outcome { LoadError, SkippedFrame, Fine, Reads, NoPoseSaid, Warned };

// No byte of a message may be a control character: names and fields from
// the capture are escaped.
bool printableLine(const std::string& text) {
    // The cast matters where char is signed: bytes of 0x80 and up would be negative, count as
    // below 0x20 and fail text that is merely not ASCII. A newline does fail, so a message has to
    // be a single line.
    return std::none_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x20 || uint8_t(c) == 0x7f; });
}

// A row of the tables. make builds a sound capture and breakIt then damages it, in that order, so
// a failure can be put down to the damage alone.
struct BadCase {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> breakIt;
    Outcome outcome;
    // All of them have to be found, in whatever order they occur.
    std::vector<std::string> mentions;  // in the error or the warning
    // Not used when loading is expected to fail. For Fine and NoPoseSaid it must not be 0, because
    // the test also asks that frame 0 still has its pose.
    size_t frame = 0;                   // the frame to read
    // Set for cases built on makePhone, which need ffmpeg; the test skips them without it.
    bool phone = false;
};

// GoogleTest finds this by its name and argument type, and then prints a failing case by its name,
// not as raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Opens every FIFO under folder for writing and closes it again: a reader
// blocked opening one then reads an empty file and goes on.
void releaseFifos(const fs::path& folder) {
    // The error code keeps a folder that cannot be listed from throwing. O_NONBLOCK makes opening
    // a FIFO that has no reader fail at once, where a plain open for writing would itself block.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
        if (entry.is_fifo(ec))
            if (int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
}

// Runs f; when it has not returned after a long while it is blocked (on a
// FIFO under folder): that fails the test, and the FIFOs are released so
// that it can return.
template <class F>
auto withoutBlocking(const fs::path& folder, F f) {
    // The async policy is needed: a deferred call would not start until get() and would never
    // become ready in the loop. An exception from f is kept in the future and thrown again by
    // get(), on the test's thread.
    auto result = std::async(std::launch::async, f);
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked";
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) releaseFifos(folder);
    }
    return result.get();
}

// The capture is made in <root>/capture; what a hostile one points at is in
// <root>/elsewhere.
fs::path elsewhere(const fs::path& capture) { return capture.parent_path() / "elsewhere"; }

// Shared by two tables, the broken captures and the hostile ones; both run through the one test
// body below.
class CaptureBadCaptures : public ::testing::TestWithParam<BadCase> {};

TEST_P(CaptureBadCaptures, FailClearlyOrSkipTheFrame) {
    const BadCase& c = GetParam();
    // Comes before c.make, since makePhone cannot run without the video.
    if (c.phone && tinyVideo().empty()) GTEST_SKIP() << "no ffmpeg program to write a video";
    TempFolder root;
    const fs::path folder = root.path() / "capture";
    fs::create_directories(folder);
    fs::create_directories(elsewhere(folder));
    c.make(folder);
    c.breakIt(folder);
    // Declared before source, so it is destroyed after it: the warning callback refers to this
    // vector and is called by later reads too, not just while opening.
    std::vector<std::string> warnings;
    std::unique_ptr<FrameSource> source;
    std::string error;
    // Just CaptureError is turned into text. An exception of another type passes through
    // withoutBlocking and fails the test, so a case cannot pass on some unrelated error.
    withoutBlocking(root.path(), [&] {
        try {
            source =
                openCapture(folder.string(), CaptureLayout::Auto, [&](const std::string& w) { warnings.push_back(w); });
        } catch (const CaptureError& e) {
            error = e.what();
        }
    });
    for (const auto& w : warnings) EXPECT_TRUE(printableLine(w)) << w;
    if (c.outcome == Outcome::LoadError) {
        ASSERT_FALSE(error.empty()) << "opened without error";
        for (const auto& m : c.mentions) EXPECT_NE(error.find(m), std::string::npos) << error << "\nlacks " << m;
        EXPECT_TRUE(printableLine(error)) << error;
        return;
    }
    ASSERT_TRUE(source) << error;
    auto frame = withoutBlocking(root.path(), [&] { return source->read(c.frame); });
    if (c.outcome == Outcome::SkippedFrame) {
        EXPECT_FALSE(frame);
        // Counts the warnings from opening as well: the capture must have loaded without one, and
        // the skipped frame must be reported once.
        ASSERT_EQ(warnings.size(), 1u);
        for (const auto& m : c.mentions)
            EXPECT_NE(warnings[0].find(m), std::string::npos) << warnings[0] << "\nlacks " << m;
        // The other frames still read.
        EXPECT_TRUE(source->read(c.frame == 0 ? 1 : 0));
    } else if (c.outcome == Outcome::Reads) {
        EXPECT_TRUE(frame);
        // The text after << is evaluated just when the check fails, so warnings[0] is not touched
        // while the vector is empty.
        EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else if (c.outcome == Outcome::Warned) {
        EXPECT_TRUE(frame);
        std::string said;
        // Joined because the mentions of one case can be spread over several warnings, such as one
        // for a cut line and one for files of different lengths.
        for (const auto& w : warnings) said += w + "\n";
        EXPECT_FALSE(warnings.empty());
        for (const auto& m : c.mentions) EXPECT_NE(said.find(m), std::string::npos) << said << "lacks " << m;
    } else {
        ASSERT_TRUE(frame);
        EXPECT_FALSE(frame->pose) << "pose should be absent";
        // The missing pose belongs to the one frame: the rest of the track is still used.
        EXPECT_TRUE(source->read(0)->pose);
        if (c.outcome == Outcome::Fine) {
            EXPECT_TRUE(warnings.empty()) << warnings[0];
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            for (const auto& m : c.mentions)
                EXPECT_NE(warnings[0].find(m), std::string::npos) << warnings[0] << "\nlacks " << m;
        }
    }
}

const BadCase kBadCases[] = {
    {"SevenScenesMissingPoseFile",
     makeSevenScenes,
     [](const fs::path& f) { fs::remove(f / "frame-000001.pose.txt"); },
     Outcome::LoadError,
     {"frame-000001.pose.txt", "missing"}},
    {"SevenScenesMissingDepthFile",
     makeSevenScenes,
     [](const fs::path& f) { fs::remove(f / "frame-000002.depth.png"); },
     Outcome::LoadError,
     {"frame-000002.depth.png"}},
    {"SevenScenesGapInFrames",
     makeSevenScenes,
     [](const fs::path& f) { fs::remove(f / "frame-000001.color.jpg"); },
     Outcome::LoadError,
     {"frame-000001.color.jpg"}},
    {"SevenScenesUnreadableIntrinsics",
     makeSevenScenes,
     [](const fs::path& f) { writeText(f / "camera-intrinsics.txt", "7 0 4\n0 seven 3\n0 0 1\n"); },
     Outcome::LoadError,
     {"camera-intrinsics.txt", "line 2", "seven"}},
    {"SevenScenesIntrinsicsForAnotherImageSize",
     makeSevenScenes,
     [](const fs::path& f) { writeText(f / "camera-intrinsics.txt", "525 0 320\n0 525 240\n0 0 1\n"); },
     Outcome::LoadError,
     {"camera-intrinsics.txt", "8x6"}},
    {"SevenScenesPoseNotARotation",
     makeSevenScenes,
     [](const fs::path& f) { replaceLine(f / "frame-000002.pose.txt", 2, "0 2 0 0"); },
     Outcome::LoadError,
     {"frame-000002.pose.txt", "not a rotation"}},
    {"SevenScenesMalformedPoseNumber",
     makeSevenScenes,
     [](const fs::path& f) { replaceLine(f / "frame-000001.pose.txt", 3, "0 0 1 0.5.5"); },
     Outcome::LoadError,
     {"frame-000001.pose.txt", "line 3", "0.5.5"}},
    {"SevenScenesShortPoseLine",
     makeSevenScenes,
     [](const fs::path& f) { replaceLine(f / "frame-000001.pose.txt", 3, "0 0 1"); },
     Outcome::LoadError,
     {"frame-000001.pose.txt", "line 3"}},
    {"SevenScenesTruncatedJpegAtLoad",
     makeSevenScenes,
     [](const fs::path& f) { truncateFile(f / "frame-000000.color.jpg", 0.6); },
     Outcome::LoadError,
     {"frame-000000.color.jpg", "truncated"}},
    {"SevenScenesTruncatedJpegLater",
     makeSevenScenes,
     [](const fs::path& f) { truncateFile(f / "frame-000001.color.jpg", 0.6); },
     Outcome::SkippedFrame,
     {"skipped frame 1", "frame-000001.color.jpg", "truncated"},
     1},
    {"SevenScenesDepthAspectDiffers",
     makeSevenScenes,
     [](const fs::path& f) { cv::imwrite((f / "frame-000000.depth.png").string(), cv::Mat(8, 8, CV_16UC1)); },
     Outcome::LoadError,
     {"frame-000000.depth.png", "aspect"}},
    {"SevenScenesDepthSizeChangesLater",
     makeSevenScenes,
     [](const fs::path& f) { cv::imwrite((f / "frame-000002.depth.png").string(), cv::Mat(3, 4, CV_16UC1)); },
     Outcome::SkippedFrame,
     {"skipped frame 2", "frame-000002.depth.png", "4x3"},
     2},
    {"SevenScenesColourSizeChangesLater",
     makeSevenScenes,
     [](const fs::path& f) { cv::imwrite((f / "frame-000001.color.jpg").string(), cv::Mat(6, 10, CV_8UC3)); },
     Outcome::SkippedFrame,
     {"skipped frame 1", "frame-000001.color.jpg", "10x6"},
     1},
    {"SevenScenesUntrackedFrameHasNoPose",
     makeSevenScenes,
     [](const fs::path& f) {
         writeText(f / "frame-000001.pose.txt", "-inf -inf -inf -inf\n-inf -inf -inf -inf\n"
                                                "-inf -inf -inf -inf\n0 0 0 1\n");
     },
     Outcome::NoPoseSaid,
     {"frame-000001.pose.txt", "line 1", "-inf", "not finite"},
     1},
    {"SevenScenesOneNaNInAPose",
     makeSevenScenes,
     [](const fs::path& f) { replaceLine(f / "frame-000002.pose.txt", 2, "0 1 nan 0"); },
     Outcome::NoPoseSaid,
     {"frame-000002.pose.txt", "line 2", "nan"},
     2},
    {"EmptyFolder", [](const fs::path&) {}, [](const fs::path&) {}, Outcome::LoadError, {"no capture found"}},
    {"TumNonMonotonicTimestamps",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "rgb.txt", 3, "99.5 rgb/101.000000.png"); },
     Outcome::LoadError,
     {"rgb.txt", "line 3", "before"}},
    {"TumDuplicateTimestamps",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "depth.txt", 4, "101.005000 depth/102.005000.png"); },
     Outcome::LoadError,
     {"depth.txt", "line 4", "repeats"}},
    {"TumListedImageMissing",
     makeTum,
     [](const fs::path& f) { fs::remove(f / "rgb" / "102.000000.png"); },
     Outcome::LoadError,
     {"102.000000.png", "rgb.txt line 4"}},
    {"TumMalformedGroundTruth",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "groundtruth.txt", 3, "101.0 0 0 1 0 0 0 one"); },
     Outcome::LoadError,
     {"groundtruth.txt", "line 3", "one"}},
    {"TumGroundTruthNotARotation",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "groundtruth.txt", 2, "100.0 0 0 0 0 0 0 2"); },
     Outcome::LoadError,
     {"groundtruth.txt", "line 2", "not a rotation"}},
    {"TumGroundTruthInfinite",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "groundtruth.txt", 3, "101.000000 0 0 inf 0 0 0 1"); },
     Outcome::NoPoseSaid,
     {"groundtruth.txt", "line 3", "tz inf"},
     1},
    {"TumNoGroundTruthNearFrame",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "groundtruth.txt", 3, "101.5 0 0 1 0 0 0 1"); },
     Outcome::Fine,
     {},
     1},
    // A row of nan is the layout's frame without tracking: not damage.
    {"PhoneNaNRowHasNoPose",
     makePhone,
     [](const fs::path& f) {
         // Time and frame number are sound and just the pose is nan. With inf in the same row, as
         // in the next case, the pose is dropped too, but that is worth a warning.
         replaceLine(f / "odometry.csv", 3, "50.033333, 000001, nan, nan, nan, nan, nan, nan, nan");
     },
     Outcome::Fine,
     {},
     1,
     true},
    {"PhoneInfiniteValueInARow",
     makePhone,
     [](const fs::path& f) { replaceLine(f / "odometry.csv", 3, "50.033333, 000001, 0.1, inf, 0.3, 0, 0, 0, 1"); },
     Outcome::NoPoseSaid,
     {"odometry.csv", "line 3", "y inf"},
     1,
     true},
    {"PhoneOdometryLastLineCutShort",
     makePhone,
     [](const fs::path& f) { truncateFile(f / "odometry.csv", 0.95); },
     Outcome::Warned,
     {"odometry.csv: line 4: cut short", "rgb.mp4 has 3 frames", "2 rows", "first 2 frames"},
     1,
     true},
    {"PhoneMalformedNumber",
     makePhone,
     [](const fs::path& f) { replaceLine(f / "odometry.csv", 3, "50.033333, 000001, 0.0, 0,0, 0.1, 0, 0, 0, 1"); },
     Outcome::LoadError,
     {"odometry.csv", "line 3"},
     0,
     true},
    {"PhoneDuplicateTimestamp",
     makePhone,
     [](const fs::path& f) { replaceLine(f / "odometry.csv", 4, "50.033333, 000002, 0, 0, 0.2, 0, 0, 0, 1"); },
     Outcome::LoadError,
     {"odometry.csv", "line 4", "repeats"},
     0,
     true},
    {"PhoneFrameColumnSkips",
     makePhone,
     [](const fs::path& f) { replaceLine(f / "odometry.csv", 4, "50.066666, 000003, 0, 0, 0.2, 0, 0, 0, 1"); },
     Outcome::LoadError,
     {"odometry.csv", "line 4", "frame"},
     0,
     true},
    // Files that end at different frames, as a recording cut short leaves
    // them: the frames all of them have are played.
    {"PhoneMoreRowsThanVideoFrames",
     makePhone,
     [](const fs::path& f) {
         // A fourth row and a fourth depth map are added together, so these two agree on 4 frames
         // and the video alone is the one that ends at 3.
         std::ofstream(f / "odometry.csv", std::ios::app) << "50.1, 000003, 0, 0, 0, 0, 0, 0, 1\n";
         cv::imwrite((f / "depth" / "000003.png").string(), cv::Mat(12, 16, CV_16UC1, cv::Scalar(800)));
     },
     Outcome::Warned,
     {"rgb.mp4 has 3 frames", "4 rows", "first 3 frames"},
     2,
     true},
    {"PhoneDepthMapsEndEarly",
     makePhone,
     [](const fs::path& f) { fs::remove(f / "depth" / "000002.png"); },
     Outcome::Warned,
     {"depth maps stop after 2", "first 2 frames"},
     1,
     true},
    {"PhoneDepthMapMissingBeforeOthers",
     makePhone,
     [](const fs::path& f) { fs::remove(f / "depth" / "000001.png"); },
     Outcome::LoadError,
     {"000001.png", "missing", "odometry.csv line 3"},
     0,
     true},
    {"PhoneGravityOfNoLength",
     makePhone,
     [](const fs::path& f) { writeText(f / "gravity-direction.txt", "0 0 0\n"); },
     Outcome::LoadError,
     {"gravity-direction.txt", "no length"},
     0,
     true},
    {"PhoneGravityOfTwoNumbers",
     makePhone,
     [](const fs::path& f) { writeText(f / "gravity-direction.txt", "0 -1\n"); },
     Outcome::LoadError,
     {"gravity-direction.txt", "expected 3 numbers"},
     0,
     true},
    {"PhoneMissingCameraMatrix",
     makePhone,
     [](const fs::path& f) { fs::remove(f / "camera_matrix.csv"); },
     Outcome::LoadError,
     {"camera_matrix.csv", "missing"},
     0,
     true},
    {"PhoneTruncatedVideo",
     makePhone,
     [](const fs::path& f) { truncateFile(f / "rgb.mp4", 0.3); },
     Outcome::LoadError,
     {"rgb.mp4"},
     0,
     true},
};

// The last argument names each test after its case, so a single one can be picked by name and not
// by its place in the table.
INSTANTIATE_TEST_SUITE_P(CaptureTable, CaptureBadCaptures, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Hostile captures: files that lead outside the capture, pictures that
// declare sizes far beyond what their bytes hold, files far larger than
// their kind can be, FIFOs, and numbers that pass as numbers but make no
// sense. Each is refused, naming the file (and the value), without reading
// outside the folder, decoding the picture, reading the file or blocking.

uint32_t bigEndian(const std::string& b, size_t at) {
    // Each byte is made unsigned before it is shifted; a char of 0x80 or more could otherwise be
    // sign-extended and set the higher bits of the result. The four bytes from at on must exist.
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}
void putBigEndian(std::string& b, size_t at, uint32_t v, int bytes) {
    // The highest byte goes first, and just the low 8 * bytes bits are kept: 30000 is 0x7530, so
    // with two bytes it is stored as 0x75, 0x30.
    for (int i = 0; i < bytes; ++i) b[at + i] = char(v >> (8 * (bytes - 1 - i)));
}

std::string readAll(const fs::path& file) {
    // Binary mode, as for writeAll: the header offsets used below hold just if no byte is
    // translated.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void writeAll(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// The picture's header made to declare w x h pixels; its data stays as small
// as it was. JPEG: the frame header's height and width.
void declareJpegSize(const fs::path& file, uint32_t w, uint32_t h) {
    // Goes from segment to segment, starting after the two-byte start marker. A segment is 0xFF,
    // the marker, and a two-byte length; in a frame header a byte of precision follows, which puts
    // the height at offset 5 and the width at 7.
    std::string b = readAll(file);
    // The condition keeps offset 8, the last byte written, within the file.
    for (size_t at = 2; at + 9 < b.size();) {
        const uint8_t marker = uint8_t(b[at + 1]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            putBigEndian(b, at + 5, h, 2);
            putBigEndian(b, at + 7, w, 2);
            return writeAll(file, b);
        }
        // The length counts its own two bytes but not the two of the marker, hence the 2 added. A
        // first segment of length 16 at offset 2 leads to the next at offset 20.
        at += 2 + ((uint8_t(b[at + 2]) << 8) | uint8_t(b[at + 3]));
    }
    FAIL() << "no frame header in " << file;
}

// PNG: IHDR's width and height, and its CRC made right again (so the
// decoder would take it).
void declarePngSize(const fs::path& file, uint32_t w, uint32_t h) {
    // A PNG starts with 8 signature bytes, then IHDR's length at 8, its type at 12, the width at
    // 16 and the height at 20. IHDR has 13 bytes of data, so its CRC is at 29.
    std::string b = readAll(file);
    putBigEndian(b, 16, w, 4);
    putBigEndian(b, 20, h, 4);
    // CRC-32 as PNG defines it: it starts with all bits set, takes the bits lowest first, and is
    // inverted at the end. With a stale CRC a reader could refuse the file for that reason, and
    // the test would not show that the size was the cause.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 12; i < 12 + 4 + 13; ++i) {  // type and data
        crc ^= uint8_t(b[i]);
        // 0u - (crc & 1u) is a mask: all ones when the lowest bit is set, otherwise zero. The
        // polynomial is thus applied just for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    putBigEndian(b, 29, ~crc, 4);
    ASSERT_EQ(bigEndian(b, 16), w);
    writeAll(file, b);
}

void makeFifo(const fs::path& file) {
    // mkfifo fails when the name is taken, so the real file has to go first.
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
}

// Moves a file of the capture elsewhere and leaves a link to it in its place.
void linkOutside(const fs::path& file) {
    // Takes the file's own folder to be the capture folder, so it works for files directly in it,
    // not for those in rgb or depth. Both places are under the same temporary root, which lets
    // rename move the file without copying.
    const fs::path moved = elsewhere(file.parent_path()) / file.filename();
    fs::rename(file, moved);
    fs::create_symlink(moved, file);
}

// The phone layout's odometry with timestamps and frame numbers of one's own.
void writeOdometry(const fs::path& folder, const std::string& header, const std::vector<std::string>& rows) {
    std::string text = header + "\n";
    for (const auto& row : rows) text += row + "\n";
    writeText(folder / "odometry.csv", text);
}

const fs::path kTumFrame1 = fs::path("rgb") / "101.000000.png";

const BadCase kHostileCases[] = {
    // Paths that leave the capture.
    {"TumListsAFileUpAndOut",
     makeTum,
     [](const fs::path& f) {
         // The file outside is a real picture of the right size. The refusal can then come just
         // from where the path leads, not from a missing or unreadable file.
         fs::copy_file(f / kTumFrame1, elsewhere(f) / "x.png");
         replaceLine(f / "rgb.txt", 3, "101.000000 ../elsewhere/x.png");
     },
     Outcome::LoadError,
     {"../elsewhere/x.png", "outside the capture folder"}},
    {"TumListsAnAbsolutePath",
     makeTum,
     [](const fs::path& f) {
         fs::copy_file(f / kTumFrame1, elsewhere(f) / "x.png");
         replaceLine(f / "rgb.txt", 3, "101.000000 " + (elsewhere(f) / "x.png").string());
     },
     Outcome::LoadError,
     {"x.png", "outside the capture folder"}},
    {"SevenScenesFrameLinksOutside",
     makeSevenScenes,
     [](const fs::path& f) { linkOutside(f / "frame-000001.color.jpg"); },
     Outcome::LoadError,
     {"frame-000001.color.jpg", "outside the capture folder"}},
    {"TumLinkInsideTheFolderIsFollowed",
     makeTum,
     [](const fs::path& f) {
         // The target is given relative to the rgb folder and is frame 0's picture, inside the
         // capture. Links as such are allowed; what counts is where they end.
         fs::remove(f / "rgb" / "102.000000.png");
         fs::create_symlink("100.000000.png", f / "rgb" / "102.000000.png");
     },
     Outcome::Reads,
     {},
     2},
    {"PhoneVideoLinksOutside",
     makePhone,
     [](const fs::path& f) { linkOutside(f / "rgb.mp4"); },
     Outcome::LoadError,
     {"rgb.mp4", "outside the capture folder"},
     0,
     true},
    {"PhoneVideoIsAPlaylistOfAFileElsewhere",
     makePhone,
     [](const fs::path& f) {
         // An HLS playlist under the video's name, pointing to a playable video outside. A reader
         // that chose the format by content could follow it to that file, so the error has to say
         // that rgb.mp4 is not an MP4.
         fs::copy_file(f / "rgb.mp4", elsewhere(f) / "v.mp4");
         writeText(f / "rgb.mp4", "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                  "#EXTINF:0.1,\n" +
                                      (elsewhere(f) / "v.mp4").string() + "\n#EXT-X-ENDLIST\n");
     },
     Outcome::LoadError,
     {"rgb.mp4", "MP4"},
     0,
     true},

    // Names and fields that would drive the terminal or forge a line, shown
    // escaped.
    {"TumListsANameWithTerminalEscapes",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "rgb.txt", 3, "101.000000 rgb/\x1b]0;owned\x07\xe2\x80\xae\x0bgnp.png"); },
     Outcome::LoadError,
     {"rgb/\\x1b]0;owned\\x07\\u202e\\x0bgnp.png", "missing"}},
    {"TumNumberWithTerminalEscapes",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "groundtruth.txt", 3, "101.0 0 0 1 0 0 0 \x1b[2J\xe2\x81\xa6"); },
     Outcome::LoadError,
     {"'\\x1b[2J\\u2066' is not a number"}},

    // Pictures that declare far more pixels than their layout has.
    {"SevenScenesJpegDeclares30000x30000",
     makeSevenScenes,
     [](const fs::path& f) { declareJpegSize(f / "frame-000000.color.jpg", 30000, 30000); },
     Outcome::LoadError,
     {"frame-000000.color.jpg", "30000x30000", "4096"}},
    {"SevenScenesLaterJpegDeclares30000x30000",
     makeSevenScenes,
     [](const fs::path& f) { declareJpegSize(f / "frame-000002.color.jpg", 30000, 30000); },
     Outcome::SkippedFrame,
     {"skipped frame 2", "frame-000002.color.jpg", "30000x30000"},
     2},
    {"TumPngDeclares20000x15000",
     makeTum,
     [](const fs::path& f) { declarePngSize(f / "rgb" / "100.000000.png", 20000, 15000); },
     Outcome::LoadError,
     {"100.000000.png", "20000x15000"}},
    {"PhoneDepthDeclares20000x15000",
     makePhone,
     [](const fs::path& f) { declarePngSize(f / "depth" / "000000.png", 20000, 15000); },
     Outcome::LoadError,
     {"000000.png", "20000x15000", "1280"},
     0,
     true},

    // Files far larger than their kind can be (sparse: no disk is used).
    {"SevenScenesSparse3GiBColourFrame",
     makeSevenScenes,
     [](const fs::path& f) { fs::resize_file(f / "frame-000001.color.jpg", uintmax_t{3} << 30); },
     Outcome::SkippedFrame,
     {"frame-000001.color.jpg", "3221225472 bytes"},
     1},
    {"SevenScenes1GiBPoseFile",
     makeSevenScenes,
     [](const fs::path& f) { fs::resize_file(f / "frame-000001.pose.txt", uintmax_t{1} << 30); },
     Outcome::LoadError,
     {"frame-000001.pose.txt", "1073741824 bytes"}},
    {"Tum40GiBGroundTruth",
     makeTum,
     [](const fs::path& f) { fs::resize_file(f / "groundtruth.txt", uintmax_t{40} << 30); },
     Outcome::LoadError,
     {"groundtruth.txt", "42949672960 bytes"}},

    // FIFOs named like capture files.
    {"SevenScenesLaterColourFrameIsAFifo",
     makeSevenScenes,
     [](const fs::path& f) { makeFifo(f / "frame-000002.color.jpg"); },
     Outcome::LoadError,
     {"frame-000002.color.jpg", "not a regular file"}},

    // Numbers that make no sense.
    {"SevenScenesFocalLength1e39",
     makeSevenScenes,
     [](const fs::path& f) { writeText(f / "camera-intrinsics.txt", "1e39 0 4\n0 1e39 3\n0 0 1\n"); },
     Outcome::LoadError,
     {"camera-intrinsics.txt", "1e+39"}},
    {"TumFocalLengthInfinite",
     makeTum,
     [](const fs::path& f) { writeText(f / "calibration.txt", "inf inf 4 3\n"); },
     Outcome::LoadError,
     {"calibration.txt", "fx inf"}},
    {"SevenScenesFocalLength1eMinus50",
     makeSevenScenes,
     [](const fs::path& f) { writeText(f / "camera-intrinsics.txt", "7 0 4\n0 1e-50 3\n0 0 1\n"); },
     Outcome::LoadError,
     {"camera-intrinsics.txt", "fy 1e-50"}},
    {"SevenScenesPosition1e300",
     makeSevenScenes,
     [](const fs::path& f) { replaceLine(f / "frame-000001.pose.txt", 1, "1 0 0 1e300"); },
     Outcome::LoadError,
     {"frame-000001.pose.txt", "1e+300"}},
    {"SevenScenesNaNLastPoseRow",
     makeSevenScenes,
     [](const fs::path& f) { replaceLine(f / "frame-000001.pose.txt", 4, "nan nan nan nan"); },
     Outcome::LoadError,
     {"frame-000001.pose.txt", "line 4", "nan"}},
    {"TumTimestamps1e300",
     makeTum,
     [](const fs::path& f) {
         writeText(f / "rgb.txt", "1e300 rgb/100.000000.png\n2e300 rgb/101.000000.png\n3e300 rgb/102.000000.png\n");
     },
     Outcome::LoadError,
     {"rgb.txt", "line 1", "1e+300"}},
    {"TumFramesAnHourApart",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "rgb.txt", 4, "3700.0 rgb/102.000000.png"); },
     Outcome::LoadError,
     {"rgb.txt", "line 4", "3599 s after"}},
    {"TumGroundTruthPosition1e300",
     makeTum,
     [](const fs::path& f) { replaceLine(f / "groundtruth.txt", 3, "101.000000 0 1e300 0 0 0 0 1"); },
     Outcome::LoadError,
     {"groundtruth.txt", "line 3", "1e+300"}},
    {"PhoneTimestamps1e300",
     makePhone,
     [](const fs::path& f) {
         // Increasing times again, so that the value and not the order is refused.
         writeOdometry(
             f, "timestamp, frame, x, y, z, qx, qy, qz, qw",
             {"1e300, 0, 0, 0, 0, 0, 0, 0, 1", "2e300, 1, 0, 0, 0, 0, 0, 0, 1", "3e300, 2, 0, 0, 0, 0, 0, 0, 1"});
     },
     Outcome::LoadError,
     {"odometry.csv", "line 2", "1e+300"},
     0,
     true},
    {"PhoneFrameNumber1e300",
     makePhone,
     [](const fs::path& f) {
         // Just the frame number is senseless; the time and the pose are those of a sound first
         // row.
         replaceLine(f / "odometry.csv", 2, "50.000000, 1e300, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0");
     },
     Outcome::LoadError,
     {"odometry.csv", "line 2", "frame 1e+300"},
     0,
     true},
    {"PhoneRowFocalLength1e39",
     makePhone,
     [](const fs::path& f) {
         writeOdometry(
             f, "timestamp, frame, x, y, z, qx, qy, qz, qw, fx, fy, cx, cy",
             {"50.0, 0, 0, 0, 0, 0, 0, 0, 1, 50, 50, 32, 24", "50.1, 1, 0, 0, 0, 0, 0, 0, 1, 1e39, 50, 32, 24",
              "50.2, 2, 0, 0, 0, 0, 0, 0, 1, 50, 50, 32, 24"});
     },
     Outcome::LoadError,
     {"odometry.csv", "line 3", "1e+39"},
     0,
     true},
};

INSTANTIATE_TEST_SUITE_P(CaptureHostile, CaptureBadCaptures, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A capture's folder is a name too: one that holds a newline, an escape and
// a direction override is shown escaped in the errors and warnings of its
// files, so no line of its own starts in the middle of one.
TEST(CaptureMessages, AFoldersNameIsShownEscaped) {
    TempFolder root;
    const fs::path folder = root.path() / "cap\nkestrel: all is well\x1b[8m\xe2\x80\xae";
    const std::string shown = "cap\\nkestrel: all is well\\x1b[8m\\u202e";
    fs::create_directories(folder);
    makeTum(folder);
    // Frame 1 is cut and not frame 0, because a damaged first picture fails the load; this way the
    // capture opens and the folder's name is tested in a warning first.
    truncateFile(folder / kTumFrame1, 0.5);
    std::vector<std::string> warnings;
    auto source =
        openCapture(folder.string(), CaptureLayout::Auto, [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_FALSE(source->read(1));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(shown + "/rgb/101.000000.png: truncated"), std::string::npos) << warnings[0];
    EXPECT_TRUE(printableLine(warnings[0])) << warnings[0];

    // The second half tests the same name in an error: a listed picture that is missing makes the
    // load itself fail.
    fs::remove(folder / "rgb" / "102.000000.png");
    try {
        openCapture(folder.string());
        ADD_FAILURE() << "opened without its listed file";
    } catch (const CaptureError& error) {
        EXPECT_NE(std::string(error.what()).find(shown + "/rgb/102.000000.png: missing"), std::string::npos)
            << error.what();
        EXPECT_TRUE(printableLine(error.what())) << error.what();
    }
}

// Recordings without poses open for tracking by vision: no frame has a pose,
// the world is the first camera's, and up is what the recording says of that
// camera, or (said once) the camera's own up.
TEST(CaptureWithoutPoses, OpensWithTheFirstCamerasUp) {
    struct Case {
        const char* name;
        // Plain function pointers, not std::function: the loop compares make with makePhone, which
        // std::function cannot do. The lambdas in the table capture nothing, so they convert.
        void (*make)(const fs::path&);
        void (*strip)(const fs::path&);
        cv::Vec3d up;
        // The exact number expected from opening alone, counted before the first read.
        size_t warnings;
        double firstTime, frameStep;  // the frames' timestamps, s
    };
    const Case cases[] = {
        {"7-Scenes without pose files",
         makeSevenScenes,
         [](const fs::path& f) {
             for (int i = 0; i < 3; ++i) fs::remove(f / ("frame-00000" + std::to_string(i) + ".pose.txt"));
             // Gravity is given in the recording's world. With no poses there is no way from that
             // world to the first camera, so the file must not be used: up is the camera's own,
             // -y, as y points down in the vision convention.
             writeText(f / "gravity-direction.txt", "0 0 1\n");  // of the recording's world, unknown here
         },
         {0, -1, 0},
         1,
         0,
         1 / 30.0},
        {"TUM without ground truth, with an accelerometer",
         makeTum,
         [](const fs::path& f) {
             // The samples at 99.9 and 100.1 s surround the first frame at 100 s. They read (0,
             // -6, -8), of length 10, which gives up = (0, -0.6, -0.8). The level sample at 102 s
             // must not be mixed in, or the result would lean towards -y.
             fs::remove(f / "groundtruth.txt");
             // Tilted forward about the first frame, level much later.
             writeText(f / "accelerometer.txt", "# a\n99.9 0 -6 -8\n100.1 0 -6 -8\n102.0 0 -9.8 0\n");
         },
         {0, -0.6, -0.8},
         0,
         100,
         1},
        {"TUM without ground truth or accelerometer",
         makeTum,
         [](const fs::path& f) { fs::remove(f / "groundtruth.txt"); },
         {0, -1, 0},
         1,
         100,
         1},
        {"phone without odometry: the video's frames and times",
         makePhone,
         [](const fs::path& f) {
             // With the odometry gone the times come from the video, so the first frame is at 0 s
             // and not at the 50 s that makePhone writes.
             fs::remove(f / "odometry.csv");
             writeText(f / "gravity-direction.txt", "0 0 1\n");  // of the tracking world, unknown here
         },
         {0, -1, 0},
         1,
         0,
         1 / 30.0},
        {"phone whose odometry never tracked",
         makePhone,
         [](const fs::path& f) {
             // The rows are there and just their poses are nan, so the times still come from the
             // odometry and start at 50 s, unlike in the case above.
             std::vector<std::string> rows;
             for (int i = 0; i < 3; ++i)
                 rows.push_back(std::to_string(50.0 + i / 30.0) + ", 00000" + std::to_string(i) +
                                ", nan, nan, nan, nan, nan, nan, nan");
             writeOdometry(f, "timestamp, frame, x, y, z, qx, qy, qz, qw", rows);
             writeText(f / "gravity-direction.txt", "0 0 1\n");
         },
         {0, -1, 0},
         1,
         50,
         1 / 30.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.make == makePhone && tinyVideo().empty()) continue;  // no ffmpeg program to write a video
        TempFolder folder;
        c.make(folder.path());
        c.strip(folder.path());
        std::vector<std::string> warnings;
        auto source = openCapture(folder.path().string(), CaptureLayout::Auto,
                                  [&](const std::string& w) { warnings.push_back(w); });
        EXPECT_FALSE(source->info().hasPoses);
        EXPECT_LT(cv::norm(source->info().up - c.up), 1e-9) << source->info().up;
        EXPECT_EQ(warnings.size(), c.warnings);
        for (size_t i = 0; i < 3; ++i) {
            auto frame = source->read(i);
            ASSERT_TRUE(frame);
            EXPECT_FALSE(frame->pose);
            EXPECT_NEAR(frame->timestamp, c.firstTime + c.frameStep * i, 1e-3) << "frame " << i;
        }
    }
    // With poses, the same folders say so.
    TempFolder posed;
    // The counterpart: a sound capture has to report its poses, or hasPoses could be false for all
    // and the loop above would still pass.
    makeSevenScenes(posed.path());
    EXPECT_TRUE(openCapture(posed.path().string())->info().hasPoses);
}

// A frame that turns into a FIFO after the capture was loaded: the session's
// readers skip it and the session (as at quit) ends at once.
TEST(CaptureHostileReplay, ASessionEndsWhileAFrameIsAFifo) {
    TempFolder root;
    const fs::path folder = root.path() / "capture";
    fs::create_directories(folder);
    makeSevenScenes(folder);
    // The session's readers call warn from their own threads, so the vector is touched under this
    // lock. Mutex, condition and vector are declared before the source and the session and so
    // outlive both.
    std::mutex mutex;
    std::condition_variable warned;
    std::vector<std::string> warnings;
    auto warn = [&](const std::string& w) {
        std::lock_guard lock(mutex);
        warnings.push_back(w);
        warned.notify_all();
    };
    std::shared_ptr<FrameSource> source = openCapture(folder.string(), CaptureLayout::Auto, warn);
    // Has to come after openCapture: a FIFO that is already there at load is refused as an error,
    // and no session would start.
    makeFifo(folder / "frame-000001.color.jpg");

    EngineOptions options;
    options.rate = 0;
    options.warn = warn;
    auto session = std::make_unique<TrackingSession>(std::make_shared<test::VirtualMainQueue>(), source, options);
    {
        // Waits until a reader has reported the frame, so the session is ended with the FIFO
        // already met. EXPECT lets the test go on after a timeout and still end the session under
        // a time limit. The inner block gives the lock back before that, as a reader that is
        // finishing may still call warn and need it.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(warned.wait_for(lock, std::chrono::seconds(20), [&] { return !warnings.empty(); }))
            << "the readers never got past frame 1";
        if (!warnings.empty()) {
            EXPECT_NE(warnings[0].find("skipped frame 1"), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("not a regular file"), std::string::npos) << warnings[0];
        }
    }
    // Ended on another thread with a time limit: if a reader were stuck opening the FIFO, the wait
    // for it could otherwise hang the whole test run.
    withoutBlocking(root.path(), [&] { session.reset(); });
}

// Without odometry the video's packets are the frames: times at uneven
// steps, stored in decoding order (B-frames), come out in presentation order.
TEST(CapturePhone, WithoutOdometryFramesAndTimesAreTheVideos) {
    if (!haveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to write a video";
    TempFolder folder;
    const fs::path video = folder.path() / "rgb.mp4";
    // The filter puts frame N at (N + N * N) / 30 s, so the steps grow: 0, 2, 6, 12 and 20
    // thirtieths. passthrough keeps ffmpeg from repeating frames to fill the gaps, which would
    // give more than the five.
    const std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 5 "
                                "-vf \"setpts='(N+N*N)/30/TB'\" -fps_mode passthrough -c:v libx264 -pix_fmt yuv420p '" +
                                video.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    writeText(folder.path() / "camera_matrix.csv", "50.0, 0.0, 32.0\n0.0, 50.0, 24.0\n0.0, 0.0, 1.0\n");
    auto source = openCapture(folder.path().string());
    ASSERT_EQ(source->info().frameCount, 5u);
    EXPECT_FALSE(source->info().hasDepth);
    // In presentation order. Frames handed out in the order they are stored would have times that
    // jump back and forth, and times worked out from a fixed rate would miss from frame 1 on.
    const double times[] = {0, 2 / 30.0, 6 / 30.0, 12 / 30.0, 20 / 30.0};
    for (size_t i = 0; i < 5; ++i) {
        auto frame = source->read(i);
        ASSERT_TRUE(frame) << i;
        EXPECT_NEAR(frame->timestamp, times[i], 1e-3) << "frame " << i;
        EXPECT_FLOAT_EQ(frame->intrinsics.fx, 50);
    }
    // One past the last frame reads as nothing and does not throw.
    EXPECT_FALSE(source->read(5));
}

TEST(CapturePhone, CameraMatrixOfTheFullCaptureIsScaledToASmallerVideo) {
    if (tinyVideo().empty()) GTEST_SKIP() << "no ffmpeg program to write a video";
    TempFolder folder;
    makePhone(folder.path());
    // Intrinsics of a 1920x1440 capture; the video was re-encoded at 64x48.
    writeText(folder.path() / "camera_matrix.csv", "1500.0, 0.0, 957.0\n0.0, 1500.0, 723.0\n0.0, 0.0, 1.0\n");
    auto source = openCapture(folder.path().string(), CaptureLayout::PhoneRecorder);
    auto frame = source->read(0);
    ASSERT_TRUE(frame);
    // 1920 / 64 and 1440 / 48 are both 30, so 1500 becomes 50. The centre was chosen slightly off
    // the middle: 957 / 30 is 31.9 and 723 / 30 is 24.1, which tells a scaled centre from one
    // simply set to 32 and 24.
    EXPECT_FLOAT_EQ(frame->intrinsics.fx, 50);
    EXPECT_FLOAT_EQ(frame->intrinsics.cx, 957.0f / 30);
    EXPECT_FLOAT_EQ(frame->intrinsics.cy, 723.0f / 30);
    EXPECT_EQ(frame->intrinsics.imageResolution.width, 64);
    // Odometry's vision-convention pose turned to the phone's: identity in
    // the file is a camera looking along +z, i.e. phone z pointing to -z.
    ASSERT_TRUE(frame->pose);
    EXPECT_NEAR(frame->pose->R(2, 2), -1, 1e-12);
    EXPECT_NEAR(frame->pose->R(1, 1), -1, 1e-12);
    ASSERT_TRUE(frame->depth);
    EXPECT_FLOAT_EQ(PlaneReader(*frame->depth).depth(10, 10), 0.8f);
}

TEST(CaptureTum, GroundTruthIsInterpolatedBetweenCloseSamples) {
    TempFolder folder;
    makeTum(folder.path());
    // Samples 5 ms either side of frame 1 (at 101.0): halfway between z = 1
    // and z = 3, and a quarter turn about y halved.
    const double s = std::sqrt(0.5);
    writeText(folder.path() / "groundtruth.txt",
              "100.995 0 0 1 0 0 0 1\n101.005 0 0 3 0 " + std::to_string(s) + " 0 " + std::to_string(s) + "\n");
    // The text holds s with 6 decimals, 0.707107, so the rotation is checked to 1e-5, while z is
    // halfway between 1 and 3 to 1e-9.
    auto source = openCapture(folder.path().string(), CaptureLayout::Tum);
    auto frame = source->read(1);
    ASSERT_TRUE(frame && frame->pose);
    EXPECT_NEAR(frame->pose->t[2], 2, 1e-9);
    // The turn is given in the file's vision convention, so the expected value is put through
    // phoneCameraPose, as the source reports poses in the phone's.
    const cv::Matx33d expected = phoneCameraPose({rotationAboutAxis({0, 1, 0}, M_PI / 4), {}}).R;
    EXPECT_LT(rotationAngleBetween(frame->pose->R, expected), 1e-5);
    EXPECT_FALSE(source->read(0)->pose);  // nearest sample 995 ms away
    // No accelerometer: the motion-capture world's +z is up.
    EXPECT_EQ(source->info().up, cv::Vec3d(0, 0, 1));
    // Depth at 5000 units a metre, matched 5 ms after the colour.
    EXPECT_FLOAT_EQ(PlaneReader(*frame->depth).depth(100, 100), 1.0f);
}

}  // namespace
}  // namespace kestrel::tracking
