// Fuzzer of the hand model reader and the network built from what it reads,
// together: each input is parsed, built into an XNNPACK graph and, when it
// builds, run once. An input is either a whole model file (the bytes "TFL3"
// at offset 4) or a damage recipe (tests/hands/DamageRecipe.h) applied to one
// of the fetched hand models; recipes are passed over where the models are
// not installed. A refusal (ModelError) is how a damaged model should end; a
// crash, a sanitizer report, any other exception, a timeout or the memory
// limit is a finding. Single-threaded (no worker pool).
//
// Seeds: with KESTREL_FUZZ_WRITE_SEEDS=DIR the fuzzer writes small models
// with one of each operator (tests/hands/ModelBuilder.h) into DIR and exits;
// fuzz/run.sh adds the damaged real models of fuzz/corpus/hand_model.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/hands/Network.h"
#include "platform/hands/TfliteModel.h"
#include "tests/hands/DamageRecipe.h"
#include "tests/hands/ModelBuilder.h"

namespace {

using namespace kestrel::hands;
using kestrel::hands::testing::DamageRecipe;

const char* const kFetched[] = {"palm_detection_lite.tflite", "palm_detection_full.tflite", "hand_landmark_lite.tflite",
                                "hand_landmark_full.tflite"};

// The fetched model of this name, read once; empty when it is not one of
// the four or not installed.
const std::vector<uint8_t>& fetched(const std::string& name) {
    static std::map<std::string, std::vector<uint8_t>> models;
    static const std::vector<uint8_t> none;
    if (std::find(std::begin(kFetched), std::end(kFetched), name) == std::end(kFetched)) return none;
    auto [it, added] = models.try_emplace(name);
    if (added) {
        std::ifstream in(std::string(KESTREL_HAND_MODELS_DIR) + "/" + name, std::ios::binary);
        it->second.assign(std::istreambuf_iterator<char>(in), {});
    }
    return it->second;
}

void tryModel(std::vector<uint8_t> bytes) {
    try {
        Network net(TfModel::parse(std::move(bytes), "fuzzed.tflite"), nullptr);
        for (size_t i = 0; i < net.inputCount(); ++i) std::fill(net.input(i), net.input(i) + net.inputSize(i), 0.5f);
        net.run();
    } catch (const ModelError&) {
    }
}

void writeSeeds(const std::string& dir) {
    using kestrel::hands::testing::everyOperatorModel;
    auto aligned = everyOperatorModel();  // the resize with aligned corners, the mean keeping its dimensions
    for (auto& op : aligned.operators) {
        if (op.code == kOpResizeBilinear) {
            op.option(2, 1) = 1;
            op.option(3, 1) = 0;
        }
        if (op.code == kOpMean) op.option(0, 1) = 1;
    }
    aligned["mn"].shape = {1, 1, 1, 8};
    const std::pair<const char*, std::vector<uint8_t>> seeds[] = {
        {"every-operator.tflite", everyOperatorModel().write()},
        {"every-operator-aligned.tflite", aligned.write()},
    };
    for (const auto& [name, bytes] : seeds) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name);
            std::exit(1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("KESTREL_FUZZ_WRITE_SEEDS")) {
        writeSeeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 8 && std::memcmp(data + 4, "TFL3", 4) == 0) {
        tryModel({data, data + size});
        return 0;
    }
    const DamageRecipe recipe = DamageRecipe::read(std::string(reinterpret_cast<const char*>(data), size));
    const std::vector<uint8_t>& original = fetched(recipe.model);
    if (original.empty()) return 0;
    std::vector<uint8_t> bytes = original;
    recipe.applyTo(bytes);
    if (bytes == original) return 0;  // the sound model: known to load, and slow to run here
    tryModel(std::move(bytes));
    return 0;
}
