// The room drawing on the thread that reads it rather than on a pool of
// rasteriser threads (EglContext::initialiseDrawingOnCallingThread, as the
// program chooses on four cores or more): no pool is started, the pictures
// are byte for byte those the pool draws, and the environment is left as it
// was for the window and the web engine.
//
// Its own main: the display is initialised before any thread, as in the
// program, after a child process has drawn the reference frame with the
// pool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/room/EglContext.h"
#include "platform/room/RoomSource.h"
#include "tests/room/RoomPictures.h"

namespace kestrel::tracking {
namespace {

constexpr size_t kFrame = 45;

std::optional<std::vector<uint8_t>> poolPicture;  // drawn by the child, with the pool
bool initialised = false;

std::vector<uint8_t> pictureOfFrame(size_t index) {
    RoomOptions options;
    options.width = 640;
    options.height = 480;
    auto source = openRoom(options);
    return nv12Bytes(*source->read(index));
}

size_t rasteriserThreads() {
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name.starts_with("llvmpipe");
    }
    return n;
}

TEST(RoomDrawingThread, DrawsTheSamePictureWithoutAPoolAndLeavesTheEnvironmentAsItWas) {
    if (std::string why = room::EglContext::probe(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(initialised);
    EXPECT_EQ(std::getenv("LP_NUM_THREADS"), nullptr);
    const std::vector<uint8_t> picture = pictureOfFrame(kFrame);
    EXPECT_EQ(rasteriserThreads(), 0u);
    ASSERT_TRUE(poolPicture.has_value());
    EXPECT_EQ(picture.size(), poolPicture->size());
    EXPECT_TRUE(picture == *poolPicture);
}

// A count the user chose applies everywhere: it is not touched.
TEST(RoomDrawingThread, LeavesACountTheUserSetAlone) {
    ::setenv("LP_NUM_THREADS", "3", 1);  // NOLINT(concurrency-mt-unsafe): no thread reads it meanwhile
    EXPECT_FALSE(room::EglContext::initialiseDrawingOnCallingThread());
    EXPECT_STREQ(std::getenv("LP_NUM_THREADS"), "3");
    ::unsetenv("LP_NUM_THREADS");  // NOLINT(concurrency-mt-unsafe)
}

// The reference picture from a child process that draws with the pool; the
// parent is still single-threaded while it waits.
std::optional<std::vector<uint8_t>> drawnWithThePool() {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(fds[0]);
        int status = 1;
        try {
            const auto picture = pictureOfFrame(kFrame);
            status = ::write(fds[1], picture.data(), picture.size()) == ssize_t(picture.size()) ? 0 : 1;
        } catch (...) {
        }
        ::_exit(status);
    }
    ::close(fds[1]);
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return bytes;
}

}  // namespace
}  // namespace kestrel::tracking

int main(int argc, char** argv) {
    using namespace kestrel::tracking;
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);  // NOLINT(concurrency-mt-unsafe): before any thread
    ::unsetenv("LP_NUM_THREADS");               // NOLINT(concurrency-mt-unsafe)
    // Nothing may touch the display before this: a probe would initialise
    // it with the pool.
    poolPicture = drawnWithThePool();
    initialised = room::EglContext::initialiseDrawingOnCallingThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
