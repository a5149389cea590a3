// Small models of the TFLite format written from a plain description, for
// the model reader's tests and the hand model fuzzer's seeds: tensors (shape,
// type, constant data), operators (code, inputs, outputs, option fields) and
// the graph's inputs and outputs. A description can be damaged field by field
// before it is written.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kestrel::hands::testing {

struct TensorPlan {
    std::string name;
    std::vector<int32_t> shape;
    int8_t type = 0;  // TensorType value
    // Constant data: written as is when `data` is set, else, when `constant`
    // is set, made to fit the shape and type (small distinct values).
    bool constant = false;
    std::vector<uint8_t> data = {};
};

struct OptionField {
    int index;
    int width;  // bytes: 1, 2 or 4
    int32_t value;
};

struct OperatorPlan {
    int32_t code;
    std::vector<int32_t> inputs, outputs;
    uint8_t optionsType = 0;  // the union's type; options are written when not 0
    std::vector<OptionField> options = {};

    // The option field at `index`, added when absent.
    int32_t& option(int index, int width = 4) {
        for (auto& f : options)
            if (f.index == index) return f.value;
        options.push_back({index, width, 0});
        return options.back().value;
    }
};

struct ModelPlan {
    std::vector<TensorPlan> tensors;
    std::vector<OperatorPlan> operators;
    std::vector<int32_t> inputs, outputs;

    // The index of the tensor of this name (-1 when there is none).
    int32_t tensor(const std::string& name) const {
        for (size_t i = 0; i < tensors.size(); ++i)
            if (tensors[i].name == name) return int32_t(i);
        return -1;
    }
    TensorPlan& operator[](const std::string& name) { return tensors.at(size_t(tensor(name))); }

    std::vector<uint8_t> write() const;
};

// The bytes a constant tensor gets when none are given.
inline std::vector<uint8_t> fill(const TensorPlan& t) {
    size_t count = 1;
    for (int32_t d : t.shape) count *= size_t(d > 0 ? d : 0);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        const float f = float(int(i % 7) - 3) / 8.f;
        switch (t.type) {
        case 0:
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&f), reinterpret_cast<const uint8_t*>(&f) + 4);
            break;
        case 1: {  // the half nearest f: sign, exponent and the top mantissa bits
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            const int exponent = int((bits >> 23) & 0xff) - 127 + 15;
            const uint16_t h = f == 0.f ? 0
                                        : uint16_t(((bits >> 16) & 0x8000) | (exponent << 10) | ((bits >> 13) & 0x3ff));
            bytes.push_back(uint8_t(h));
            bytes.push_back(uint8_t(h >> 8));
            break;
        }
        default: bytes.resize(bytes.size() + (t.type == 4 ? 8 : 4), 0); break;
        }
    }
    return bytes;
}

inline std::vector<uint8_t> ModelPlan::write() const {
    using Off = flatbuffers::Offset<void>;
    const auto field = [](int i) { return flatbuffers::voffset_t(4 + 2 * i); };
    flatbuffers::FlatBufferBuilder b;
    b.ForceDefaults(true);

    // Buffer 0 is the empty one; each constant gets its own.
    std::vector<Off> buffers{[&] {
        const auto t = b.StartTable();
        return Off(b.EndTable(t));
    }()};
    std::vector<Off> tensorTables;
    for (const auto& t : tensors) {
        uint32_t buffer = 0;
        if (t.constant || !t.data.empty()) {
            const auto bytes = t.data.empty() ? fill(t) : t.data;
            const auto data = b.CreateVector(bytes);
            const auto bt = b.StartTable();
            b.AddOffset(field(0), data);
            buffers.push_back(Off(b.EndTable(bt)));
            buffer = uint32_t(buffers.size() - 1);
        }
        const auto shape = b.CreateVector(t.shape);
        const auto name = b.CreateString(t.name);
        const auto tt = b.StartTable();
        b.AddOffset(field(0), shape);
        b.AddElement<int8_t>(field(1), t.type, 0);
        b.AddElement<uint32_t>(field(2), buffer, 0);
        b.AddOffset(field(3), name);
        tensorTables.push_back(Off(b.EndTable(tt)));
    }
    std::map<int32_t, uint32_t> codeIndex;
    std::vector<Off> codes;
    std::vector<Off> ops;
    for (const auto& op : operators) {
        if (!codeIndex.count(op.code)) {
            const auto t = b.StartTable();
            b.AddElement<int8_t>(field(0), int8_t(op.code < 127 ? op.code : 127), 0);
            b.AddElement<int32_t>(field(2), 1, 0);
            b.AddElement<int32_t>(field(3), op.code, 0);
            codes.push_back(Off(b.EndTable(t)));
            codeIndex[op.code] = uint32_t(codes.size() - 1);
        }
        Off options;
        if (op.optionsType) {
            const auto t = b.StartTable();
            for (const auto& f : op.options) {
                if (f.width == 1) b.AddElement<int8_t>(field(f.index), int8_t(f.value), 0);
                else if (f.width == 2) b.AddElement<int16_t>(field(f.index), int16_t(f.value), 0);
                else b.AddElement<int32_t>(field(f.index), f.value, 0);
            }
            options = Off(b.EndTable(t));
        }
        const auto in = b.CreateVector(op.inputs);
        const auto out = b.CreateVector(op.outputs);
        const auto t = b.StartTable();
        b.AddElement<uint32_t>(field(0), codeIndex[op.code], 0);
        b.AddOffset(field(1), in);
        b.AddOffset(field(2), out);
        if (op.optionsType) {
            b.AddElement<uint8_t>(field(3), op.optionsType, 0);
            b.AddOffset(field(4), options);
        }
        ops.push_back(Off(b.EndTable(t)));
    }
    const auto tensorsVec = b.CreateVector(tensorTables);
    const auto inputsVec = b.CreateVector(inputs);
    const auto outputsVec = b.CreateVector(outputs);
    const auto opsVec = b.CreateVector(ops);
    const auto subgraph = [&] {
        const auto t = b.StartTable();
        b.AddOffset(field(0), tensorsVec);
        b.AddOffset(field(1), inputsVec);
        b.AddOffset(field(2), outputsVec);
        b.AddOffset(field(3), opsVec);
        return Off(b.EndTable(t));
    }();
    const auto codesVec = b.CreateVector(codes);
    const auto subgraphs = b.CreateVector(std::vector<Off>{subgraph});
    const auto buffersVec = b.CreateVector(buffers);
    const auto t = b.StartTable();
    b.AddElement<uint32_t>(field(0), 3, 0);
    b.AddOffset(field(1), codesVec);
    b.AddOffset(field(2), subgraphs);
    b.AddOffset(field(4), buffersVec);
    b.Finish(Off(b.EndTable(t)), "TFL3");
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A model with one of each operator the network builds, shaped as the hand
// models use them, on an [1, 8, 8, 3] input:
//   conv 3x3 /2 SAME (halves widened by DEQUANTIZE) -> PReLU -> depthwise 3x3
//   dilated 2 -> add -> max pool 2x2 /2 VALID -> pad channels to 8 -> resize
//   to 4x4 -> mean over height and width -> fully connected to 6 -> logistic;
//   the resized image reshaped to [1, 128]; both joined into "out" [1, 134].
inline ModelPlan everyOperatorModel() {
    ModelPlan m;
    const auto add = [&](std::string name, std::vector<int32_t> shape, int8_t type = 0, bool constant = false) {
        m.tensors.push_back({std::move(name), std::move(shape), type, constant, {}});
        return int32_t(m.tensors.size() - 1);
    };
    const int32_t x = add("x", {1, 8, 8, 3});
    const int32_t w16 = add("w16", {4, 3, 3, 3}, 1, true), w = add("w", {4, 3, 3, 3});
    const int32_t b = add("b", {4}, 0, true), c1 = add("c1", {1, 4, 4, 4});
    const int32_t slope = add("slope", {1, 1, 4}, 0, true), p1 = add("p1", {1, 4, 4, 4});
    const int32_t dw = add("dw", {1, 3, 3, 4}, 0, true), db = add("db", {4}, 0, true), d1 = add("d1", {1, 4, 4, 4});
    const int32_t a1 = add("a1", {1, 4, 4, 4}), m1 = add("m1", {1, 2, 2, 4});
    const int32_t pads = add("pads", {4, 2}, 2), pd = add("pd", {1, 2, 2, 8});
    const int32_t size = add("size", {2}, 2), r1 = add("r1", {1, 4, 4, 8});
    const int32_t axes = add("axes", {2}, 2), mn = add("mn", {1, 8});
    const int32_t fw = add("fw", {6, 8}, 0, true), fb = add("fb", {6}, 0, true), f1 = add("f1", {1, 6});
    const int32_t s1 = add("s1", {1, 6}), newShape = add("newShape", {2}, 2), rs = add("rs", {1, 128});
    const int32_t out = add("out", {1, 134});
    const auto ints = [](std::vector<int32_t> v) {
        std::vector<uint8_t> bytes(v.size() * 4);
        std::memcpy(bytes.data(), v.data(), bytes.size());
        return bytes;
    };
    m.tensors[size_t(pads)].data = ints({0, 0, 0, 0, 0, 0, 0, 4});
    m.tensors[size_t(size)].data = ints({4, 4});
    m.tensors[size_t(axes)].data = ints({1, 2});
    m.tensors[size_t(newShape)].data = ints({1, 128});

    // Option tables: the union type numbers of the format.
    m.operators = {
        {6, {w16}, {w}},
        {3, {x, w, b}, {c1}, 1, {{0, 1, 0}, {1, 4, 2}, {2, 4, 2}, {3, 1, 0}, {4, 4, 1}, {5, 4, 1}}},
        {54, {c1, slope}, {p1}},
        {4, {p1, dw, db}, {d1}, 2, {{0, 1, 0}, {1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {4, 1, 0}, {5, 4, 2}, {6, 4, 2}}},
        {0, {d1, p1}, {a1}, 11, {{0, 1, 0}}},
        {17, {a1}, {m1}, 5, {{0, 1, 1}, {1, 4, 2}, {2, 4, 2}, {3, 4, 2}, {4, 4, 2}, {5, 1, 0}}},
        {34, {m1, pads}, {pd}},
        {23, {pd, size}, {r1}, 15, {{2, 1, 0}, {3, 1, 1}}},
        {40, {r1, axes}, {mn}, 27, {{0, 1, 0}}},
        {9, {mn, fw, fb}, {f1}, 8, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}},
        {14, {f1}, {s1}},
        {22, {r1, newShape}, {rs}},
        {2, {s1, rs}, {out}, 10, {{0, 4, 1}, {1, 1, 0}}},
    };
    m.inputs = {x};
    m.outputs = {out};
    return m;
}

}  // namespace kestrel::hands::testing
