// A reader of the TFLite model format: a flatbuffer whose root table is the
// Model (operator codes, subgraphs, buffers). It keeps what running the first
// subgraph needs: tensors (shape, element type, constant bytes), operators
// (builtin code, inputs, outputs, options table) and the graph's inputs and
// outputs. Every offset is checked against the file's size; a damaged file
// throws ModelError naming the file, never reads out of bounds. What it keeps
// is bounded by the file: at most kMaxEntries tensors, operators, buffers and
// operator codes, and no more copied shapes, index lists and names than the
// file's own size (a crafted file that points many tables at one large vector
// is refused rather than copied over and over).
//
// Threads: a parsed model is a value; reading it from several threads is safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::hands {

// A model that cannot be read or run: the message names the file.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Element types of the format that matter here (others are kept as numbers).
enum class TensorType : int8_t { Float32 = 0, Float16 = 1, Int32 = 2, UInt8 = 3, Int64 = 4 };

// Builtin operator codes of the format used by the hand models.
enum BuiltinOp : int32_t {
    kOpAdd = 0,
    kOpConcatenation = 2,
    kOpConv2D = 3,
    kOpDepthwiseConv2D = 4,
    kOpDequantize = 6,
    kOpFullyConnected = 9,
    kOpLogistic = 14,
    kOpMaxPool2D = 17,
    kOpReshape = 22,
    kOpResizeBilinear = 23,
    kOpPad = 34,
    kOpMean = 40,
    kOpPrelu = 54,
};

// The operator's name in the format, or "builtin N" for one not listed here.
std::string builtinOpName(int32_t code);

struct TfTensor {
    std::vector<int32_t> shape;
    int8_t type = 0;  // TensorType value
    std::string name;
    const uint8_t* data = nullptr;  // constant bytes inside the model, or null
    size_t size = 0;                // bytes of data
};

struct TfOperator {
    int32_t builtinCode = 0;
    std::string customCode;       // custom operators only
    std::vector<int32_t> inputs;  // tensor indices; -1 for an absent optional input
    std::vector<int32_t> outputs;
    uint32_t options = 0;  // file offset of the builtin options table, 0 when absent
};

class TfModel {
public:
    // The largest model file read. The hand models are 2 to 6 MB; a model
    // five times the largest still fits, and a damaged or hostile file costs
    // at most this much memory before it is refused (widened to 32-bit
    // floats and packed by the network, its constants take a few times more).
    static constexpr size_t kMaxFileBytes = size_t(32) << 20;
    // The most tensors, operators, buffers or operator codes a model may
    // list (the hand models have a few hundred of each).
    static constexpr uint32_t kMaxEntries = 1u << 16;

    // Reads and checks the file; throws ModelError. Only a regular file of
    // at most kMaxFileBytes is read, and opening it never waits (a FIFO at
    // the path is refused, not waited on).
    static TfModel load(const std::string& path);
    // Parses bytes already in memory; `name` is what errors call the file.
    static TfModel parse(std::vector<uint8_t> bytes, const std::string& name);

    const std::string& name() const { return name_; }
    const std::vector<TfTensor>& tensors() const { return tensors_; }
    const std::vector<TfOperator>& operators() const { return operators_; }
    const std::vector<int32_t>& inputs() const { return inputs_; }
    const std::vector<int32_t>& outputs() const { return outputs_; }

    // A scalar field of an operator's options table, `width` bytes (1, 2 or
    // 4) wide, signed; `fallback` when the table or the field is absent.
    int32_t optionInt(const TfOperator& op, int field, int width, int32_t fallback) const;

    TfModel(TfModel&&) noexcept;
    TfModel& operator=(TfModel&&) noexcept;
    ~TfModel();

private:
    TfModel() = default;
    std::string name_;
    std::vector<uint8_t> bytes_;
    std::vector<TfTensor> tensors_;
    std::vector<TfOperator> operators_;
    std::vector<int32_t> inputs_, outputs_;
};

}  // namespace kestrel::hands
