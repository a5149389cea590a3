// The capture recorder (platform/captures/CaptureRecorder.h) against the
// phone reader: what it writes reads back as the frames it was given, and
// the engine tracks the replay as it tracked the frames; the folders and
// frames it refuses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/TempFolder.h"
#include "platform/captures/CaptureRecorder.h"
#include "platform/captures/CaptureSources.h"
#include "platform/tracking/TrackingRun.h"
#include "tests/tracking/SyntheticScene.h"

namespace kestrel::tracking {
namespace {

namespace fs = std::filesystem;

using test::TempFolder;

// A walk through the synthetic room whose camera loses tracking for a
// while, in a source world turned off the room's (so up is not +y and the
// gravity file matters).
constexpr size_t kFrames = 45;
std::optional<RigidTransform> walk(size_t i) {
    if (i >= 20 && i < 24) return std::nullopt;
    const double t = double(i) / 30;
    return test::lookingAt({-0.8 + 0.3 * t, 0.1 * std::sin(t), 1.4}, 0.3 * t, 0.05 * std::sin(0.7 * t));
}
RigidTransform tilted() { return {rotationAboutAxis(cv::Vec3d(1, 0, 1) / std::sqrt(2.0), 0.4), {0.3, -1.2, 2.0}}; }

std::vector<uint8_t> planeBytes(const HostPixelBuffer& b, size_t plane) {
    b.lockReadOnly();
    const auto* p = static_cast<const uint8_t*>(b.baseAddressOfPlane(plane));
    std::vector<uint8_t> out;
    for (size_t y = 0; y < b.heightOfPlane(plane); ++y) {
        const size_t width = b.widthOfPlane(plane) * (plane == 1 ? 2 : 1);
        out.insert(out.end(), p + y * b.bytesPerRowOfPlane(plane), p + y * b.bytesPerRowOfPlane(plane) + width);
    }
    b.unlockReadOnly();
    return out;
}

const float* depthRow(const HostPixelBuffer& b, size_t y) {
    return reinterpret_cast<const float*>(static_cast<const uint8_t*>(b.baseAddress()) + y * b.bytesPerRow());
}

// The rows of the Y and UV planes of a frame, without padding.
std::vector<uint8_t> pictureBytes(const HostPixelBuffer& b) {
    std::vector<uint8_t> bytes = planeBytes(b, 0);
    const std::vector<uint8_t> uv = planeBytes(b, 1);
    bytes.insert(bytes.end(), uv.begin(), uv.end());
    return bytes;
}

// The source's frames go through the recorder and back through the
// reader: timestamps and intrinsics as given, poses to 1e-6, untracked
// frames untracked, depth to the millimetre, pictures bit for bit (the
// video is lossless); and the engine's analysis of the replay is the one
// of the frames as given.
TEST(CaptureRecorder, ReplayReadsBackTheFramesAndTracksAsThey) {
    TempFolder root;
    const fs::path folder = root.path() / "walk";
    test::SyntheticSource source(test::SyntheticRoom{}, kFrames, walk, tilted(), 320, 240);
    std::vector<SourceFrame> given;
    {
        CaptureRecorder recorder;
        recorder.open(folder.string(), source.info().up);
        for (size_t i = 0; i < kFrames; ++i) {
            given.push_back(*source.read(i));
            // Intrinsics that change along the run (a focusing camera).
            given.back().intrinsics.fx += float(i) * 0.37f;
            recorder.write(given.back());
        }
        recorder.finish();
        EXPECT_EQ(recorder.figures().frames, kFrames);
    }

    auto replay = openCapture(folder.string());
    ASSERT_EQ(replay->info().frameCount, kFrames);
    EXPECT_EQ(replay->info().width, 320u);
    EXPECT_EQ(replay->info().height, 240u);
    EXPECT_TRUE(replay->info().hasDepth);
    EXPECT_LT(cv::norm(replay->info().up - source.info().up), 1e-15);

    TrackingRun asGiven(nullptr), asReplayed(nullptr);
    for (size_t i = 0; i < kFrames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const SourceFrame& a = given[i];
        auto b = replay->read(i);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->timestamp, a.timestamp);
        EXPECT_EQ(b->intrinsics.fx, a.intrinsics.fx);
        EXPECT_EQ(b->intrinsics.fy, a.intrinsics.fy);
        EXPECT_EQ(b->intrinsics.cx, a.intrinsics.cx);
        EXPECT_EQ(b->intrinsics.cy, a.intrinsics.cy);
        ASSERT_EQ(b->pose.has_value(), a.pose.has_value());
        if (a.pose) {
            EXPECT_LT(cv::norm(b->pose->t - a.pose->t), 1e-6);
            EXPECT_LT(cv::norm(cv::Mat(b->pose->R - a.pose->R), cv::NORM_INF), 1e-6);
        }
        EXPECT_EQ(planeBytes(*b->image, 0), planeBytes(*a.image, 0));
        EXPECT_EQ(planeBytes(*b->image, 1), planeBytes(*a.image, 1));

        ASSERT_TRUE(b->depth);
        a.depth->lockReadOnly(), b->depth->lockReadOnly();
        double worst = 0;
        size_t missing = 0;
        for (size_t y = 0; y < kDepthHeight; ++y)
            for (size_t x = 0; x < kDepthWidth; ++x) {
                const float da = depthRow(*a.depth, y)[x], db = depthRow(*b->depth, y)[x];
                if (std::isnan(da) != std::isnan(db)) ++missing;
                else if (!std::isnan(da)) worst = std::max(worst, double(std::abs(da - db)));
            }
        a.depth->unlockReadOnly(), b->depth->unlockReadOnly();
        EXPECT_EQ(missing, 0u);
        EXPECT_LE(worst, 0.0005 + 1e-6);

        const FrameAnalysis ra = asGiven.analyse(a, source.info().up);
        const FrameAnalysis rb = asReplayed.analyse(*b, replay->info().up);
        EXPECT_EQ(rb.trackingState, ra.trackingState);
        EXPECT_EQ(rb.reason, ra.reason);
        EXPECT_EQ(rb.mapping, ra.mapping);
        EXPECT_LT(cv::norm(rb.cameraToWorld.t - ra.cameraToWorld.t), 1e-6);
        EXPECT_LT(cv::norm(cv::Mat(rb.cameraToWorld.R - ra.cameraToWorld.R), cv::NORM_INF), 1e-6);
    }
}

SourceFrame plainFrame(size_t index, double timestamp, size_t width = 64, size_t height = 48) {
    SourceFrame f;
    f.index = index;
    f.timestamp = timestamp;
    f.image = HostPixelBuffer::makeNV12(width, height);
    f.pose = RigidTransform{};
    f.intrinsics = {50, 50, float(width) / 2, float(height) / 2, {double(width), double(height)}};
    return f;
}

// A frame of noise (no encoder squeezes it) moving along x.
SourceFrame noiseFrame(size_t index, size_t width, size_t height) {
    SourceFrame f = plainFrame(index, 10 + double(index) / 30, width, height);
    std::mt19937 random(static_cast<unsigned>(index));
    for (size_t p = 0; p < 2; ++p) {
        uint8_t* plane = f.image->mutablePlane(p);
        for (size_t y = 0; y < f.image->heightOfPlane(p); ++y)
            for (size_t x = 0; x < f.image->bytesPerRowOfPlane(p); ++x)
                plane[y * f.image->bytesPerRowOfPlane(p) + x] = static_cast<uint8_t>(16 + random() % 220);
    }
    f.pose->t = {0.01 * double(index), 0.5, -0.25};
    f.pose->R = rotationAboutAxis({0, 1, 0}, 0.01 * double(index));
    return f;
}

// Every frame the replay has is the one recorded: picture bit for bit,
// time and pose. Read from the last back to the first, so that each read
// seeks back in the fragmented video.
void expectRecordedFrames(FrameSource& replay, const std::vector<SourceFrame>& given) {
    for (size_t i = replay.info().frameCount; i-- > 0;) {
        SCOPED_TRACE("frame " + std::to_string(i));
        auto back = replay.read(i);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->timestamp, given[i].timestamp);
        ASSERT_TRUE(back->pose);
        EXPECT_LT(cv::norm(back->pose->t - given[i].pose->t), 1e-9);
        EXPECT_LT(cv::norm(cv::Mat(back->pose->R - given[i].pose->R), cv::NORM_INF), 1e-9);
        EXPECT_TRUE(pictureBytes(*back->image) == pictureBytes(*given[i].image));
    }
}

// A recording whose process is killed leaves what it wrote replayable:
// the video's whole fragments (a keyframe each 30 frames) and the odometry
// rows of their frames, each frame as it was given.
TEST(CaptureRecorder, AKilledRecordingReplaysWhatIsOnDisk) {
    TempFolder root;
    const fs::path folder = root.path() / "killed";
    constexpr size_t kWritten = 75;
    std::vector<SourceFrame> given;
    for (size_t i = 0; i < kWritten; ++i) given.push_back(noiseFrame(i, 64, 48));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        // Records, waits until every frame is encoded, and dies as by kill -9.
        CaptureRecorder recorder;
        recorder.open(folder.string(), {0, 1, 0});
        for (const auto& frame : given) recorder.write(frame);
        for (int i = 0; i < 10000 && recorder.figures().frames < kWritten; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    std::vector<std::string> warnings;
    auto replay =
        openCapture(folder.string(), CaptureLayout::Auto, [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_GE(replay->info().frameCount, 60u);
    EXPECT_LE(replay->info().frameCount, kWritten);
    expectRecordedFrames(*replay, given);
}

// A recording cut anywhere (a kill while a fragment was being written, a
// disk that filled up) replays the frames whose data are whole: the video's
// last picture cut short and the odometry's last line cut short are left
// out, said once each, and the files are played as far as both go.
TEST(CaptureRecorder, ARecordingCutAnywhereReplaysItsWholeFrames) {
    TempFolder root;
    const fs::path whole = root.path() / "whole";
    std::vector<SourceFrame> given;
    {
        CaptureRecorder recorder;
        recorder.open(whole.string(), {0, 1, 0});
        for (size_t i = 0; i < 75; ++i) recorder.write(given.emplace_back(noiseFrame(i, 64, 48)));
        recorder.finish();
    }
    const auto videoBytes = fs::file_size(whole / "rgb.mp4");
    const auto odometryBytes = fs::file_size(whole / "odometry.csv");
    size_t previous = 0;
    for (const double keep : {0.45, 0.6, 0.75, 0.9, 0.97, 0.999}) {
        SCOPED_TRACE("video cut at " + std::to_string(keep));
        const fs::path cut = root.path() / ("cut" + std::to_string(keep));
        fs::copy(whole, cut, fs::copy_options::recursive);
        fs::resize_file(cut / "rgb.mp4", static_cast<uintmax_t>(double(videoBytes) * keep));
        fs::resize_file(cut / "odometry.csv", odometryBytes - 7);
        std::vector<std::string> warnings;
        auto replay =
            openCapture(cut.string(), CaptureLayout::Auto, [&](const std::string& w) { warnings.push_back(w); });
        const size_t frames = replay->info().frameCount;
        EXPECT_GE(frames, previous);
        EXPECT_LT(frames, 75u);
        previous = frames;
        ASSERT_EQ(warnings.size(), frames < 74 ? 2u : 1u);
        EXPECT_NE(warnings[0].find("odometry.csv: line 76: cut short"), std::string::npos) << warnings[0];
        if (frames < 74) {
            EXPECT_NE(warnings[1].find("rgb.mp4 has " + std::to_string(frames) + " frames, odometry.csv 74 rows"),
                      std::string::npos)
                << warnings[1];
        }
        expectRecordedFrames(*replay, given);
    }
    EXPECT_GE(previous, 70u);
}

// A write the system refuses (a full disk) stops the recording with the
// file's name and the system's reason: the video's, when its pictures fill
// the disk, or a depth map's.
TEST(CaptureRecorder, AFullDiskIsSaidWithTheFileAndTheReason) {
    const struct {
        size_t width, height;
        bool depth;
        const char* file;
    } cases[] = {{320, 240, false, "rgb.mp4"}, {64, 48, true, "depth/0000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempFolder root;
        const fs::path disk = root.path() / "disk";
        fs::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)
            GTEST_SKIP() << "a small filesystem cannot be mounted here (" << std::strerror(errno)
                         << "); it needs root, as in CI";
        struct Unmount {
            fs::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{disk};
        const fs::path folder = disk / "rec";
        CaptureRecorder recorder;
        recorder.open(folder.string(), {0, 1, 0});
        std::string error;
        try {
            for (size_t i = 0; i < 200; ++i) {
                SourceFrame frame = noiseFrame(i, c.width, c.height);
                if (c.depth) {
                    // Depth of noise: no PNG squeezes it.
                    frame.depth = HostPixelBuffer::makeDepth(kDepthWidth, kDepthHeight);
                    std::mt19937 random(static_cast<unsigned>(i));
                    for (size_t y = 0; y < kDepthHeight; ++y) {
                        auto* row =
                            reinterpret_cast<float*>(frame.depth->mutablePlane(0) + y * frame.depth->bytesPerRow());
                        for (size_t x = 0; x < kDepthWidth; ++x) row[x] = float(random() % 60000) * 0.001f;
                    }
                }
                recorder.write(frame);
            }
            recorder.finish();
        } catch (const CaptureError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find((folder / c.file).string()), std::string::npos) << error;
        EXPECT_NE(error.find(": cannot be written: No space left on device"), std::string::npos) << error;
    }
}

// A source that starts over (the room's walk loops) goes on in time from
// where it was, by its frame gap; a capture without depth has no depth
// folder and reads back without depth.
TEST(CaptureRecorder, TimeGoesOnWhenTheSourceStartsOver) {
    TempFolder root;
    const fs::path folder = root.path() / "loop";
    CaptureRecorder recorder;
    recorder.open(folder.string(), {0, 1, 0});
    const double times[] = {10.0, 10.5, 11.0, 10.0, 10.5};
    for (size_t i = 0; i < std::size(times); ++i) recorder.write(plainFrame(i, times[i]));
    recorder.finish();

    EXPECT_FALSE(fs::exists(folder / "depth"));
    auto replay = openCapture(folder.string());
    ASSERT_EQ(replay->info().frameCount, 5u);
    EXPECT_FALSE(replay->info().hasDepth);
    EXPECT_EQ(replay->info().up, cv::Vec3d(0, 1, 0));
    const double expected[] = {10.0, 10.5, 11.0, 11.5, 12.0};
    for (size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(replay->read(i)->timestamp, expected[i]) << i;
}

// Depth reads back sample for sample beside pictures of the common
// landscape aspects (the reader holds a depth map to the picture's aspect
// and resamples it to the engine's 256x192); a portrait picture's would
// be larger than a depth map may be, and the recording fails saying so.
TEST(CaptureRecorder, DepthReadsBackExactlyBesidePicturesOfEveryAspect) {
    const struct { size_t width, height; } sizes[] = {{64, 48}, {64, 36}, {80, 48}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        TempFolder root;
        const fs::path folder = root.path() / "depth";
        SourceFrame frame = plainFrame(0, 0, size.width, size.height);
        frame.depth = HostPixelBuffer::makeDepth(kDepthWidth, kDepthHeight);
        for (size_t y = 0; y < kDepthHeight; ++y) {
            auto* row = reinterpret_cast<float*>(frame.depth->mutablePlane(0) + y * frame.depth->bytesPerRow());
            for (size_t x = 0; x < kDepthWidth; ++x)
                row[x] = (x + y) % 17 == 0 ? NAN : float((x * 7 + y * 131) % 9000 + 1) * 0.001f;
        }
        CaptureRecorder recorder;
        recorder.open(folder.string(), {0, 1, 0});
        recorder.write(frame);
        recorder.finish();
        auto replay = openCapture(folder.string());
        auto back = replay->read(0);
        ASSERT_TRUE(back && back->depth);
        size_t differing = 0;
        frame.depth->lockReadOnly(), back->depth->lockReadOnly();
        for (size_t y = 0; y < kDepthHeight; ++y)
            for (size_t x = 0; x < kDepthWidth; ++x) {
                const float a = depthRow(*frame.depth, y)[x], b = depthRow(*back->depth, y)[x];
                differing += std::isnan(a) ? !std::isnan(b) : !(std::abs(a - b) < 1e-6f);
            }
        frame.depth->unlockReadOnly(), back->depth->unlockReadOnly();
        EXPECT_EQ(differing, 0u);
    }

    TempFolder root;
    SourceFrame portrait = plainFrame(0, 0, 48, 64);
    portrait.depth = HostPixelBuffer::makeDepth(kDepthWidth, kDepthHeight);
    CaptureRecorder recorder;
    recorder.open((root.path() / "portrait").string(), {0, 1, 0});
    recorder.write(portrait);
    try {
        recorder.finish();
        ADD_FAILURE() << "a portrait recording with depth was finished";
    } catch (const CaptureError& error) {
        EXPECT_NE(std::string(error.what()).find("aspect of the 48x64 pictures"), std::string::npos) << error.what();
    }
}

// Folders it will not record into, before anything is written; a picture
// of another size than the first one's.
TEST(CaptureRecorder, RefusesAFolderInUseAndAPictureOfAnotherSize) {
    TempFolder root;
    fs::create_directories(root.path() / "full");
    std::ofstream(root.path() / "full" / "odometry.csv") << "kept\n";
    std::ofstream(root.path() / "file") << "a file\n";
    const struct {
        const char* name;
        const char* says;
    } refused[] = {{"full", "is not empty"}, {"file", "is not a folder"}};
    for (const auto& c : refused) {
        CaptureRecorder recorder;
        try {
            recorder.open((root.path() / c.name).string(), {0, 1, 0});
            ADD_FAILURE() << c.name << " was taken";
        } catch (const CaptureError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
    std::ifstream kept(root.path() / "full" / "odometry.csv");
    std::string line;
    std::getline(kept, line);
    EXPECT_EQ(line, "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path() / "full"), fs::directory_iterator()), 1);

    // An empty folder that is there already is fine.
    fs::create_directories(root.path() / "empty");
    CaptureRecorder recorder;
    recorder.open((root.path() / "empty").string(), {0, 1, 0});
    recorder.write(plainFrame(0, 0));
    EXPECT_THROW(recorder.write(plainFrame(1, 0.1, 32, 24)), CaptureError);
    recorder.write(plainFrame(1, 0.1));
    recorder.finish();
    EXPECT_EQ(openCapture((root.path() / "empty").string())->info().frameCount, 2u);
}

}  // namespace
}  // namespace kestrel::tracking
