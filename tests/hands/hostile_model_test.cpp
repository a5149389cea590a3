// Damaged and hostile hand models, each refused with a reason naming the
// file; none may crash the test program or hang it (a watchdog ends it):
// model paths that are no regular file, or far too large a one; files that
// refer to the same bytes over and over; small models built here with one
// parameter damaged at a time, or asking for too much; the damaged real
// models of the fuzz corpus (fuzz/corpus/hand_model, changes to the fetched
// models).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>
#include <pthreadpool.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>

#include "platform/hands/Network.h"
#include "platform/hands/TfliteModel.h"
#include "tests/hands/DamageRecipe.h"
#include "tests/hands/ModelBuilder.h"

namespace {

using namespace kestrel::hands;
using namespace kestrel::hands::testing;
namespace fs = std::filesystem;

// Runs `work` on a thread of its own and returns what it returns. Work still
// going after `limit` hangs: the test program says so and ends at once, so
// the test fails instead of stalling the run (a blocked open or a runaway
// loop cannot be stopped from outside).
std::string watched(const std::string& what, const std::function<std::string()>& work,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto result = std::async(std::launch::async, work);
    if (result.wait_for(limit) == std::future_status::timeout) {
        std::fprintf(stderr, "%s: still at work after %lld s: it hangs\n", what.c_str(),
                     static_cast<long long>(limit.count()));
        std::_Exit(1);
    }
    return result.get();
}

// Loads and builds the network from `path`, then runs it once on a grey
// input with two worker threads (the threaded path, as a detector asked for
// threads runs it). The refusal's text, or "ran".
std::string loadAndRun(const std::string& path) {
    pthreadpool* pool = pthreadpool_create(2);
    std::string result = "ran";
    try {
        Network net(path, pool);
        for (size_t i = 0; i < net.inputCount(); ++i) std::fill(net.input(i), net.input(i) + net.inputSize(i), 0.5f);
        net.run();
    } catch (const ModelError& e) {
        result = e.what();
    }
    pthreadpool_destroy(pool);
    return result;
}

class HostileModels : public ::testing::Test {
protected:
    fs::path dir() const {
        const fs::path d = fs::path(::testing::TempDir()) / "kestrel-hostile-models";
        fs::create_directories(d);
        return d;
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const fs::path path = dir() / name;
        fs::remove(path);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path.string();
    }
    // What loading, building and running the model at `path` ends in.
    static std::string tryModel(const std::string& path) {
        return watched(path, [&] { return loadAndRun(path); });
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

TEST_F(HostileModels, TheModelWithEveryOperatorRuns) {
    // The base of the damaged models below: sound, it builds and runs.
    Network net(write("every-operator.tflite", everyOperatorModel().write()), nullptr);
    ASSERT_EQ(net.inputSize(0), 8u * 8 * 3);
    ASSERT_EQ(net.outputSize(0), 134u);
    for (size_t i = 0; i < net.inputSize(0); ++i) net.input(0)[i] = float(i % 5) / 4;
    net.run();
    const float* out = net.output(0);
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(out[i] > 0 && out[i] < 1) << "logistic " << i << ": " << out[i];
    for (size_t i = 6; i < 134; ++i) EXPECT_TRUE(std::isfinite(out[i])) << i;
}

// One parameter damaged at a time. Before these checks most of them reached
// XNNPACK as they were: some crashed, some overflowed a size on the way,
// some ran on nonsense.
TEST_F(HostileModels, EachDamagedParameterIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(ModelPlan&)> damage;
        const char* reason;
    };
    const auto op = [](ModelPlan& m, int32_t code) -> OperatorPlan& {
        for (auto& o : m.operators)
            if (o.code == code) return o;
        throw std::logic_error("no such operator");
    };
    const Case cases[] = {
        {"conv output taller than it makes",
         [](ModelPlan& m) {
             m["c1"].shape = {1, 65536, 4, 4};
         },
         "is [1, 65536, 4, 4] but the operator makes [1, 4, 4, 4]"},
        {"a tensor of a million rows",
         [](ModelPlan& m) {
             m["r1"].shape = {1, 1000000, 4, 8};
         },
         "more than 16777216 elements"},
        {"a shape whose product overflows",
         [](ModelPlan& m) {
             m["a1"].shape = {65536, 65536, 65536, 65536};
         },
         "more than 16777216 elements"},
        {"an empty dimension",
         [](ModelPlan& m) {
             m["x"].shape = {1, 0, 8, 3};
         },
         "empty dimension"},
        {"seven dimensions", [](ModelPlan& m) { m["s1"].shape = {1, 1, 1, 1, 1, 1, 6}; }, "7 dimensions"},
        {"conv dilation 2^31-1", [&](ModelPlan& m) { op(m, 3).option(5) = 0x7fffffff; },
         "larger than the input allows"},
        {"conv padding 7", [&](ModelPlan& m) { op(m, 3).option(0, 1) = 7; }, "padding 7 is not known"},
        {"conv filter of 5 channels on 3",
         [](ModelPlan& m) {
             m["w16"].shape = m["w"].shape = {4, 3, 3, 5};
         },
         "the filter takes 5 channels, the input has 3"},
        {"conv bias of 5 for 4 channels", [](ModelPlan& m) { m["b"].shape = {5}; }, "has 5 values for 4 channels"},
        {"depthwise filter of 2 blocks",
         [](ModelPlan& m) {
             m["dw"].shape = {2, 3, 3, 4};
         },
         "[1, height, width, channels]"},
        {"depthwise filter of 6 channels on 4",
         [](ModelPlan& m) {
             m["dw"].shape = {1, 3, 3, 6};
             m["db"].shape = {6};
         },
         "filter channels do not match"},
        {"max pool 65535 rows", [&](ModelPlan& m) { op(m, 17).option(4) = 65535; }, "kernel 65535"},
        {"max pool window wider than the input", [&](ModelPlan& m) { op(m, 17).option(3) = 5; },
         "does not fit without padding"},
        {"constant shorter than its shape", [](ModelPlan& m) { m["fw"].data.assign(40, 0); },
         "has 40 bytes for 48 elements"},
        {"widened weights of another shape",
         [](ModelPlan& m) {
             m["w"].shape = {4, 3, 3, 4};
         },
         "is not the shape of its input"},
        {"negative padding", [](ModelPlan& m) { std::memset(m["pads"].data.data() + 28, 0xff, 4); },
         "padding 0, -1 is out of range"},
        {"padding of 2^30",
         [](ModelPlan& m) {
             const int32_t v = 1 << 30;
             std::memcpy(m["pads"].data.data() + 28, &v, 4);
         },
         "out of range"},
        {"padding of one row more than declared",
         [](ModelPlan& m) {
             const int32_t v = 1;
             std::memcpy(m["pads"].data.data() + 8, &v, 4);
         },
         "but the operator makes [1, 3, 2, 8]"},
        {"resize to another batch",
         [](ModelPlan& m) {
             m["r1"].shape = {2, 4, 4, 8};
         },
         "is no resized image"},
        {"mean over channels",
         [](ModelPlan& m) {
             const int32_t v = 3;
             std::memcpy(m["axes"].data.data() + 4, &v, 4);
         },
         "only a mean over height and width"},
        {"mean output of 9 channels",
         [](ModelPlan& m) {
             m["mn"].shape = {1, 9};
         },
         "is [1, 9], not [1, 1, 1, 8]"},
        {"weights 7 wide on 8 values",
         [](ModelPlan& m) {
             m["fw"].shape = {6, 7};
         },
         "no whole number of rows of 7"},
        {"fully connected output of 7",
         [](ModelPlan& m) {
             m["f1"].shape = {1, 7};
             m["s1"].shape = {1, 7};
         },
         "not 1 rows of 6"},
        {"adding what does not broadcast",
         [&](ModelPlan& m) {
             m.tensors.push_back({"k", {3}, 0, true, {}});
             op(m, 0).inputs[1] = int32_t(m.tensors.size() - 1);
         },
         "inputs [1, 4, 4, 4] and [3] do not broadcast"},
        {"reshape to more elements",
         [](ModelPlan& m) {
             m["rs"].shape = {1, 129};
         },
         "element counts differ"},
        {"joined output one longer",
         [](ModelPlan& m) {
             m["out"].shape = {1, 135};
         },
         "inputs do not add up"},
        {"a required input left out", [&](ModelPlan& m) { op(m, 54).inputs[1] = -1; }, "too few inputs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelPlan m = everyOperatorModel();
        c.damage(m);
        const std::string path = write("damaged.tflite", m.write());
        const std::string refusal = tryModel(path);
        EXPECT_EQ(refusal.rfind(path + ": ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
    }
}

// Models that are sound operator by operator but ask for more than a run
// may take: refused from their shapes, before anything is allocated.
TEST_F(HostileModels, ModelsThatNeedTooMuchAreRefusedBeforeAllocating) {
    // Four logistic steps on an image of 2048 x 2048 x 4 floats (64 MB each).
    ModelPlan memory;
    memory.tensors.push_back({"x", {1, 2048, 2048, 4}});
    for (int i = 1; i <= 4; ++i) {
        memory.tensors.push_back({"s" + std::to_string(i), {1, 2048, 2048, 4}});
        memory.operators.push_back({14, {i - 1}, {i}});
    }
    memory.inputs = {0};
    memory.outputs = {4};
    // A 9 x 9 convolution of 16 channels over 512 x 512: 5.4 G multiply-adds.
    ModelPlan work;
    work.tensors = {{"x", {1, 512, 512, 16}}, {"w", {16, 9, 9, 16}, 0, true}, {"y", {1, 512, 512, 16}}};
    work.operators = {{3, {0, 1}, {2}, 1, {{0, 1, 0}, {1, 4, 1}, {2, 4, 1}}}};
    work.inputs = {0};
    work.outputs = {2};
    const struct {
        const char* name;
        ModelPlan model;
        const char* reason;
    } cases[] = {{"memory", memory, "need more than 256 MB"}, {"work", work, "multiply-adds a run"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(std::string("too-much-") + c.name + ".tflite", c.model.write());
        const std::string refusal = tryModel(path);
        EXPECT_EQ(refusal.rfind(path + ": ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
    }
}

// The damaged real models of the fuzz corpus: each once crashed, hung or
// took gigabytes; each is now refused for the reason its recipe names.
TEST_F(HostileModels, DamagedRealModelsOfTheCorpusAreRefused) {
    const fs::path models = KESTREL_HAND_MODELS_DIR;
    if (!fs::exists(models / "palm_detection_lite.tflite"))
        GTEST_SKIP() << "hand models not installed in " << models << " (run: bash .ci/fetch-hand-models.sh)";
    std::vector<fs::path> recipes;
    for (const auto& entry : fs::directory_iterator(KESTREL_HAND_MODEL_CORPUS))
        if (entry.path().extension() == ".txt") recipes.push_back(entry.path());
    std::sort(recipes.begin(), recipes.end());
    ASSERT_FALSE(recipes.empty()) << "no recipes in " << KESTREL_HAND_MODEL_CORPUS;
    std::map<std::string, std::vector<uint8_t>> originals;
    for (const auto& r : recipes) {
        SCOPED_TRACE(r.filename().string());
        std::ifstream in(r);
        const DamageRecipe recipe = DamageRecipe::read({std::istreambuf_iterator<char>(in), {}});
        ASSERT_TRUE(recipe.modelNameIsPlain()) << "no model named";
        ASSERT_FALSE(recipe.patches.empty());
        ASSERT_FALSE(recipe.refused.empty()) << "no reason named";
        auto& original = originals[recipe.model];
        if (original.empty()) {
            std::ifstream model(models / recipe.model, std::ios::binary);
            original.assign(std::istreambuf_iterator<char>(model), {});
            ASSERT_FALSE(original.empty()) << models / recipe.model;
        }
        std::vector<uint8_t> bytes = original;
        recipe.applyTo(bytes);
        ASSERT_NE(bytes, original) << "the recipe changes nothing";
        const std::string path = write(recipe.model, bytes);
        const std::string refusal = tryModel(path);
        EXPECT_EQ(refusal.rfind(path + ": ", 0), 0u) << refusal;
        EXPECT_NE(refusal.find(recipe.refused), std::string::npos) << refusal;
    }
}

}  // namespace
