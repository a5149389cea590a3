// A damaged model kept as the changes to a fetched hand model, not as a copy
// of its megabytes: a text of lines
//   # a comment (what the damage is, what it did)
//   model palm_detection_lite.tflite       the fetched model it changes
//   refused operator 35 (MAX_POOL_2D)      what the refusal must say
//   1935544 ff ff 00 00                    at this byte offset, these bytes
// The reading is lenient (the hand model fuzzer mutates these texts): a
// line of another form is passed over, bytes past the model's end are
// dropped.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace kestrel::hands::testing {

struct DamageRecipe {
    std::string model;    // a file name in the models folder
    std::string refused;  // text the refusal must hold (may be empty)
    struct Patch {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    std::vector<Patch> patches;

    static DamageRecipe read(const std::string& text) {
        DamageRecipe r;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("model ", 0) == 0 && r.model.empty()) {
                r.model = line.substr(6);
            } else if (line.rfind("refused ", 0) == 0) {
                r.refused = line.substr(8);
            } else if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
                std::istringstream words(line);
                Patch p{};
                std::string word;
                if (!(words >> p.offset)) continue;
                while (words >> word) {
                    char* end = nullptr;
                    const unsigned long v = std::strtoul(word.c_str(), &end, 16);
                    if (*end || word.size() > 2) break;
                    p.bytes.push_back(uint8_t(v));
                }
                r.patches.push_back(std::move(p));
            }
        }
        return r;
    }

    // A plain file name: no folder, nothing above the models folder.
    bool modelNameIsPlain() const {
        return !model.empty() && model.find('/') == std::string::npos && model != "." && model != "..";
    }

    void applyTo(std::vector<uint8_t>& bytes) const {
        for (const auto& p : patches)
            for (size_t i = 0; i < p.bytes.size() && p.offset < bytes.size() && i < bytes.size() - p.offset; ++i)
                bytes[p.offset + i] = p.bytes[i];
    }
};

}  // namespace kestrel::hands::testing
