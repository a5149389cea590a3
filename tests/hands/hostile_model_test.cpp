// Damaged and hostile hand models, each refused with a reason naming the
// file; none may crash the test program or hang it (a watchdog ends it):
// model paths that are no regular file, or far too large a one; files that
// refer to the same bytes over and over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "platform/hands/learned/TfliteModel.h"

namespace {

using namespace kestrel::hands;
namespace fs = std::filesystem;

// Runs `work` on a thread of its own and returns what it returns. Work still
// going after `limit` hangs: the test program says so and ends at once, so
// the test fails instead of stalling the run (a blocked open or a runaway
// loop cannot be stopped from outside).
std::string watched(const std::string& what, const std::function<std::string()>& work,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto result = std::async(std::launch::async, work);
    if (result.wait_for(limit) == std::future_status::timeout) {
        std::fprintf(stderr, "%s: still at work after %lld s: it hangs\n", what.c_str(), static_cast<long long>(limit.count()));
        std::_Exit(1);
    }
    return result.get();
}

class HostileModels : public ::testing::Test {
protected:
    fs::path dir() const {
        const fs::path d = fs::path(::testing::TempDir()) / "kestrel-hostile-models";
        fs::create_directories(d);
        return d;
    }
};

// Opening a FIFO waits for a writer, for good; a file of gigabytes would be
// read whole. Both are refused at once, from what the path is.
TEST_F(HostileModels, APathThatIsNoRegularFileOrFarTooLargeIsRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
        {"3 GiB of hole",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, off_t(3) << 30), 0);
             ::close(fd);
         },
         "3221225472 bytes, larger than a model may be"},
        {"one byte over the bound",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, off_t(TfModel::kMaxFileBytes) + 1), 0);
             ::close(fd);
         },
         "larger than a model may be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir() / "palm_detection_lite.tflite").string();
        fs::remove_all(path);
        c.make(path);
        const std::string refusal = watched(
            c.name,
            [&] {
                try {
                    TfModel::load(path);
                } catch (const ModelError& e) {
                    return std::string(e.what());
                }
                return std::string("read");
            },
            std::chrono::seconds(10));
        EXPECT_EQ(refusal.rfind(path + ": ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
        fs::remove_all(path);
    }
}

// A small file whose tables all point at one large vector would be copied
// into gigabytes; a file listing more tensors than a model may have is
// refused from the count.
TEST_F(HostileModels, TheReaderKeepsNoMoreThanTheFileHolds) {
    struct Case {
        const char* name;
        uint32_t tensors;
        size_t dims;
        const char* reason;
    };
    const Case cases[] = {
        {"60000 tensors sharing one shape of 10000 dimensions", 60000, 10000, "tensor shape repeats the same bytes"},
        {"70000 tensors", 70000, 1, "tensors: 70000 entries, more than 65536"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        using Off = flatbuffers::Offset<void>;
        flatbuffers::FlatBufferBuilder b;
        const auto shape = b.CreateVector(std::vector<int32_t>(c.dims, 1));
        const auto t = b.StartTable();
        b.AddOffset(4, shape);
        const Off tensor(b.EndTable(t));
        const auto tensors = b.CreateVector(std::vector<Off>(c.tensors, tensor));
        const auto sg = b.StartTable();
        b.AddOffset(4, tensors);
        const auto subgraphs = b.CreateVector(std::vector<Off>{Off(b.EndTable(sg))});
        const auto root = b.StartTable();
        b.AddOffset(8, subgraphs);
        b.Finish(Off(b.EndTable(root)), "TFL3");
        const std::vector<uint8_t> bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
        const std::string refusal = watched(c.name, [&] {
            try {
                TfModel::parse(bytes, "shared.tflite");
            } catch (const ModelError& e) {
                return std::string(e.what());
            }
            return std::string("read");
        });
        EXPECT_EQ(refusal.rfind("shared.tflite: damaged model file: ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
    }
}

}  // namespace
