// The TFLite reader and its XNNPACK network on small models built here with
// the flatbuffers builder, and on damaged copies of them and of a real model.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/hands/Network.h"
#include "platform/hands/TfliteModel.h"

namespace {

using namespace kestrel::hands;
namespace fs = std::filesystem;
using Off = flatbuffers::Offset<void>;

// A flatbuffers vtable starts with two 16-bit sizes, its own and the table's, so the entry of
// field i is at byte 4 + 2 * i; field(3) gives 10.
constexpr flatbuffers::voffset_t field(int i) { return flatbuffers::voffset_t(4 + 2 * i); }

// A model: out = CONCATENATION(LOGISTIC(x), x + c) along axis 1, with x of
// shape [1, 3] and c a constant [3] stored as halves (DEQUANTIZE). The
// operator code of the LOGISTIC can be replaced to make an unsupported one.
std::vector<uint8_t> tinyModel(int32_t logisticCode = 14) {
    flatbuffers::FlatBufferBuilder b;
    const auto tensor = [&](std::vector<int32_t> shape, int8_t type, uint32_t buffer, const char* name) {
        const auto s = b.CreateVector(shape);
        const auto n = b.CreateString(name);
        const auto t = b.StartTable();
        b.AddOffset(field(0), s);
        // AddElement leaves out a value equal to its last argument. With -1 as that default, type
        // 0 is still written to the file.
        b.AddElement<int8_t>(field(1), type, -1);
        b.AddElement<uint32_t>(field(2), buffer, 0xffffffff);
        b.AddOffset(field(3), n);
        return Off(b.EndTable(t));
    };
    // `code` is an index into the model's operator code vector, not a builtin number; `in` and
    // `out` are tensor indices. An optionsType of 0 leaves both options fields out.
    const auto op = [&](uint32_t code, std::vector<int32_t> in, std::vector<int32_t> out, uint8_t optionsType,
                        Off options) {
        const auto i = b.CreateVector(in);
        const auto o = b.CreateVector(out);
        const auto t = b.StartTable();
        b.AddElement<uint32_t>(field(0), code, 0xffffffff);
        b.AddOffset(field(1), i);
        b.AddOffset(field(2), o);
        if (optionsType) {
            b.AddElement<uint8_t>(field(3), optionsType, 0);
            b.AddOffset(field(4), options);
        }
        return Off(b.EndTable(t));
    };
    const auto opcode = [&](int32_t code) {
        const auto t = b.StartTable();
        // The 8-bit field holds at most 127, so the full number goes in field 3 too. The codes
        // used here (at most 99) are the same in both.
        b.AddElement<int8_t>(field(0), int8_t(std::min(code, 127)), -1);
        b.AddElement<int32_t>(field(2), 1, 0);
        b.AddElement<int32_t>(field(3), code, -1);
        return Off(b.EndTable(t));
    };
    // Halves of 1.0, -2.0 and 0.5.
    const uint16_t halves[3] = {0x3c00, 0xc000, 0x3800};
    // Buffer 0 is the empty one that tensors without constant data refer to; the 6 bytes of
    // `halves` go in buffer 1.
    const auto emptyBuffer = [&] {
        const auto t = b.StartTable();
        return Off(b.EndTable(t));
    }();
    const auto data = b.CreateVector(reinterpret_cast<const uint8_t*>(halves), sizeof halves);
    const auto constBuffer = [&] {
        const auto t = b.StartTable();
        b.AddOffset(field(0), data);
        return Off(b.EndTable(t));
    }();
    const auto concatOptions = [&] {
        const auto t = b.StartTable();
        b.AddElement<int32_t>(field(0), 1, 0);  // axis
        return Off(b.EndTable(t));
    }();
    // A tensor's place in this list is its index: x 0, a 1, c16 2, c 3, b 4, out 5. Only c16 has
    // type 1 (16-bit float) and buffer 1.
    const std::vector<Off> tensors{tensor({1, 3}, 0, 0, "x"), tensor({1, 3}, 0, 0, "a"), tensor({3}, 1, 1, "c16"),
                                   tensor({3}, 0, 0, "c"),    tensor({1, 3}, 0, 0, "b"), tensor({1, 6}, 0, 0, "out")};
    // Listed in running order: DEQUANTIZE fills c before the ADD reads it, and the CONCATENATION
    // comes after both its inputs. The LOGISTIC is operator 1, the number the error tests look
    // for.
    const std::vector<Off> ops{op(0, {2}, {3}, 0, 0), op(1, {0}, {1}, 0, 0), op(2, {0, 3}, {4}, 0, 0),
                               op(3, {1, 4}, {5}, 10, concatOptions)};
    const auto tensorsVec = b.CreateVector(tensors);
    const auto inputs = b.CreateVector(std::vector<int32_t>{0});
    const auto outputs = b.CreateVector(std::vector<int32_t>{5});
    const auto opsVec = b.CreateVector(ops);
    const auto subgraph = [&] {
        const auto t = b.StartTable();
        b.AddOffset(field(0), tensorsVec);
        b.AddOffset(field(1), inputs);
        b.AddOffset(field(2), outputs);
        b.AddOffset(field(3), opsVec);
        return Off(b.EndTable(t));
    }();
    // The order must match the first argument of each `op` call above: 0 DEQUANTIZE, 1 the
    // replaceable code, 2 ADD, 3 CONCATENATION.
    const auto codes = b.CreateVector(std::vector<Off>{opcode(6), opcode(logisticCode), opcode(0), opcode(2)});
    const auto subgraphs = b.CreateVector(std::vector<Off>{subgraph});
    const auto buffers = b.CreateVector(std::vector<Off>{emptyBuffer, constBuffer});
    const auto model = [&] {
        const auto t = b.StartTable();
        b.AddElement<uint32_t>(field(0), 3, 0);
        b.AddOffset(field(1), codes);
        b.AddOffset(field(2), subgraphs);
        b.AddOffset(field(4), buffers);
        return Off(b.EndTable(t));
    }();
    // Puts the root table's offset in bytes 0 to 3 and the identifier in bytes 4 to 7; the damage
    // tests below rely on the former.
    b.Finish(model, "TFL3");
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

class ModelFiles : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path dir = fs::path(::testing::TempDir()) / "kestrel-hand-models";
        fs::create_directories(dir);
        const fs::path path = dir / name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when its path is returned. An existing file of that name is replaced.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path.string();
    }
    // The error of loading and building a network from `path`, or "" when it loads.
    static std::string loadError(const std::string& path) {
        try {
            Network net(path, nullptr);
        } catch (const ModelError& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(ModelFiles, SmallModelRunsWithHalfConstantsAndAFinalConcatenation) {
    Network net(write("tiny.tflite", tinyModel()), nullptr);
    ASSERT_EQ(net.inputSize(0), 3u);
    ASSERT_EQ(net.outputSize(0), 6u);
    const float x[3] = {0.f, 2.f, -1.f}, c[3] = {1.f, -2.f, 0.5f};
    std::memcpy(net.input(0), x, sizeof x);
    net.run();
    const float* out = net.output(0);
    // The first three outputs are the logistic of x, the last three x + c: 1, 0 and -0.5. These
    // sums are exact in float, so only the logistic needs the wider tolerance.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(out[i], 1 / (1 + std::exp(-x[i])), 1e-5) << i;
        EXPECT_FLOAT_EQ(out[3 + i], x[i] + c[i]) << i;
    }
}

TEST_F(ModelFiles, UnsupportedOperatorIsNamedWithTheFile) {
    const std::string path = write("squared.tflite", tinyModel(99));  // SQUARED_DIFFERENCE
    const std::string error = loadError(path);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("operator 1 (builtin 99)"), std::string::npos) << error;
    const std::string custom = loadError(write("custom.tflite", tinyModel(32)));
    EXPECT_NE(custom.find("operator 1 (CUSTOM)"), std::string::npos) << custom;
}

TEST_F(ModelFiles, DamagedFilesGiveAnErrorNamingTheFile) {
    const auto good = tinyModel();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Each call damages a fresh copy of the good model, so a case has one fault only. `at` must
    // leave room for four bytes.
    const auto patched = [&](size_t at, uint32_t value) {
        auto b = good;
        std::memcpy(b.data() + at, &value, 4);
        return b;
    };
    uint32_t root;
    std::memcpy(&root, good.data(), 4);
    cases.push_back({"empty", {}});
    cases.push_back({"not-a-model", std::vector<uint8_t>(64, 'x')});
    cases.push_back({"root-past-end", patched(0, uint32_t(good.size()) + 8)});
    // A table begins with a signed offset that is subtracted from its position to find the vtable.
    // Minus the file size puts the vtable at root + size, past the end; root + 16 in the next case
    // puts it at -16.
    cases.push_back({"vtable-past-end", patched(root, uint32_t(-int32_t(good.size())))});
    cases.push_back({"vtable-before-start", patched(root, root + 16)});
    // The builder fills its buffer from the back, so even the last 4 bytes matter: they hold the
    // table of the empty buffer, the first object made. Keeping 8 bytes leaves just the root
    // offset and the identifier.
    for (size_t keep : {8ul, good.size() / 3, good.size() / 2, good.size() - 4})
        cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + long(keep))});
    for (const auto& c : cases) {
        const std::string path = write(std::string(c.name) + ".tflite", c.bytes);
        const std::string error = loadError(path);
        EXPECT_NE(error.find(path), std::string::npos) << c.name << " (" << c.bytes.size() << " bytes): " << error;
    }
    EXPECT_NE(loadError("/nonexistent/palm.tflite").find("/nonexistent/palm.tflite: cannot open"), std::string::npos);
}

TEST_F(ModelFiles, RandomDamageNeverReadsOutsideTheFile) {
    // Every byte change either still parses or throws ModelError; under the
    // sanitizer builds an out-of-bounds read fails the test.
    const auto good = tinyModel();
    // The fixed seed gives the same damage in each run, so a failing trial can be repeated.
    std::mt19937 random(7);
    for (int trial = 0; trial < 400; ++trial) {
        auto bytes = good;
        for (int k = 0; k < 3; ++k) bytes[random() % bytes.size()] = uint8_t(random());
        try {
            TfModel::parse(bytes, "damaged.tflite");
        } catch (const ModelError& e) {
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the name.
            EXPECT_EQ(std::string(e.what()).rfind("damaged.tflite: ", 0), 0u) << e.what();
        }
    }
}

TEST_F(ModelFiles, TruncatedRealModelNamesTheFile) {
    const fs::path model = fs::path(KESTREL_HAND_MODELS_DIR) / "palm_detection_lite.tflite";
    if (!fs::exists(model))
        GTEST_SKIP() << "hand models not installed in " << KESTREL_HAND_MODELS_DIR
                     << " (run: bash .ci/fetch-hand-models.sh)";
    std::ifstream in(model, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() / 2);
    const std::string path = write("palm-half.tflite", bytes);
    const std::string error = loadError(path);
    EXPECT_NE(error.find(path + ": damaged model file"), std::string::npos) << error;
}

}  // namespace
