// A TFLite model as one XNNPACK subgraph (Network.h): each operator of the
// model read by TfliteModel.h checked against its shapes and bounds, then
// defined as XNNPACK nodes, one runtime set up on the network's own buffers.
// Threads: run() on the caller's thread, XNNPACK's work spread over the pool
// given, if any.
#include "platform/hands/Network.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>

#include "platform/hands/TfliteModel.h"

namespace kestrel::hands {

namespace {

float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            exponent = 127 - 15 + 1;
            while (!(mantissa & 0x400)) {
                mantissa <<= 1;
                --exponent;
            }
            bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
        }
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint64_t mulSat(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What a model may ask of this process, checked before anything is
// allocated or handed to XNNPACK. The hand models need far less (the largest
// of the four: a tensor of 0.8 M elements, 65 MB of tensors, window tables
// and packed weights, 0.35 G multiply-adds a run); a damaged or hostile model
// beyond these is refused instead of taking gigabytes or minutes.
constexpr uint64_t kMaxElements = uint64_t(1) << 24;      // of one tensor
constexpr uint64_t kMaxValueBytes = uint64_t(256) << 20;  // computed tensors, window tables, packed weights
constexpr uint64_t kMaxWork = uint64_t(4) << 30;          // multiply-adds (or element steps) a run
// XNNPACK packs weights in blocks of output channels (at most this many):
// a filter of one output channel can take that many times its size.
constexpr uint64_t kPackedChannels = 64;

uint64_t packedWeightBytes(uint64_t outputs, uint64_t perOutput) {
    const uint64_t rounded = addSat(outputs, kPackedChannels - 1) / kPackedChannels * kPackedChannels;
    return mulSat(mulSat(rounded, addSat(perOutput, 1)), sizeof(float));  // the weights and a bias each
}

// Elements of a shape that has been checked (each dimension at least 1, the
// product at most kMaxElements).
size_t elementCount(const std::vector<size_t>& dims) {
    return std::accumulate(dims.begin(), dims.end(), size_t(1), std::multiplies<>());
}

std::string shapeText(const std::vector<size_t>& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

void initialiseOnce() {
    static std::once_flag once;
    static xnn_status status = xnn_status_success;
    std::call_once(once, [] { status = xnn_initialize(nullptr); });
    if (status != xnn_status_success) throw ModelError("XNNPACK cannot start on this processor");
}

using Constant = std::shared_ptr<const std::vector<float>>;

}  // namespace

struct Network::Impl {
    TfModel model;
    xnn_subgraph_t subgraph = nullptr;
    xnn_runtime_t runtime = nullptr;

    std::vector<uint32_t> valueIds;                   // per tensor; XNN_INVALID_VALUE_ID when not defined yet
    std::vector<std::vector<size_t>> dims;            // per tensor: shape given to XNNPACK
    std::vector<uint32_t> valueFlags;                 // per tensor: the external flags it was defined with
    std::vector<char> isStatic;                       // per tensor: defined with constant data
    std::vector<char> written;                        // per tensor: a graph input, or some operator's output
    std::map<int32_t, Constant> constants;            // tensor -> fp32 data (widened, or copied)
    std::map<int32_t, std::vector<float>> externals;  // tensor -> buffer the caller or runtime sees
    uint64_t memory = 0, work = 0;                    // against kMaxValueBytes and kMaxWork

    struct Concat {
        size_t opIndex;
        int32_t output;
        std::vector<int32_t> inputs;
        size_t axis;
    };
    std::vector<Concat> concats;
    std::vector<int32_t> inputs, outputs;

    explicit Impl(TfModel m) : model(std::move(m)) {}
    ~Impl() {
        if (runtime) xnn_delete_runtime(runtime);
        if (subgraph) xnn_delete_subgraph(subgraph);
    }

    [[noreturn]] void refuse(const std::string& why) const { throw ModelError(model.name() + ": " + why); }
    [[noreturn]] void fail(size_t opIndex, const TfOperator& op, const std::string& why) const {
        refuse("operator " + std::to_string(opIndex) + " (" + builtinOpName(op.builtinCode) + "): " + why);
    }

    const TfTensor& tensor(int32_t i) const { return model.tensors()[size_t(i)]; }
    // "tensor 12 (name)", the name cut short: it comes from the file.
    std::string label(int32_t t) const {
        const std::string& name = tensor(t).name;
        return "tensor " + std::to_string(t) + " (" + (name.size() > 64 ? name.substr(0, 64) + "..." : name) + ")";
    }

    std::vector<size_t> shapeOf(int32_t t) const {
        std::vector<size_t> d;
        for (int32_t v : tensor(t).shape) d.push_back(size_t(v));
        return d;
    }

    // Every tensor's shape within what XNNPACK takes and kMaxElements, and
    // every constant's bytes exactly what its shape and type need: from here
    // on element counts cannot overflow and constant reads stay inside.
    void checkTensors() const {
        for (size_t t = 0; t < model.tensors().size(); ++t) {
            const TfTensor& tt = model.tensors()[t];
            const std::string what = label(int32_t(t));
            if (tt.shape.size() > XNN_MAX_TENSOR_DIMS)
                refuse(what + " has " + std::to_string(tt.shape.size()) + " dimensions, more than " +
                       std::to_string(XNN_MAX_TENSOR_DIMS));
            uint64_t count = 1;
            for (int32_t d : tt.shape) {
                if (d <= 0) refuse(what + " has an empty dimension");
                count = mulSat(count, uint64_t(d));
            }
            if (count > kMaxElements)
                refuse(what + " has shape " + shapeText(shapeOf(int32_t(t))) + ", more than " +
                       std::to_string(kMaxElements) + " elements");
            if (!tt.data) continue;
            size_t width = 0;
            switch (TensorType(tt.type)) {
            case TensorType::Float32: width = 4; break;
            case TensorType::Float16: width = 2; break;
            case TensorType::Int32: width = 4; break;
            case TensorType::Int64: width = 8; break;
            default: break;  // never read
            }
            if (width && tt.size != count * width)
                refuse("damaged model file: " + what + " has " + std::to_string(tt.size) + " bytes for " +
                       std::to_string(count) + " elements of " + std::to_string(width));
        }
    }

    // The fp32 constant data of a tensor, or null when it has none.
    Constant constantOf(int32_t t) {
        if (auto found = constants.find(t); found != constants.end()) return found->second;
        const TfTensor& tt = tensor(t);
        if (!tt.data) return nullptr;
        const size_t count = elementCount(shapeOf(t));  // its bytes match (checkTensors)
        auto values = std::make_shared<std::vector<float>>(count);
        if (tt.type == int8_t(TensorType::Float32)) {
            std::memcpy(values->data(), tt.data, count * 4);
        } else if (tt.type == int8_t(TensorType::Float16)) {
            for (size_t k = 0; k < count; ++k) {
                uint16_t h;
                std::memcpy(&h, tt.data + 2 * k, 2);
                (*values)[k] = halfToFloat(h);
            }
        } else {
            return nullptr;
        }
        return constants[t] = std::move(values);
    }

    // A constant input (weights, bias, slope): float data in the file, or
    // widened by an earlier DEQUANTIZE; never a computed tensor.
    Constant requireConstant(size_t opIndex, const TfOperator& op, int32_t t, const char* role) {
        Constant data = valueIds[size_t(t)] == XNN_INVALID_VALUE_ID || isStatic[size_t(t)] ? constantOf(t) : nullptr;
        if (!data) fail(opIndex, op, std::string(role) + " " + label(t) + " must be a float constant");
        return data;
    }

    // Integer constant data (paddings, axes); its size matches its shape.
    std::vector<int64_t> intsOf(size_t opIndex, const TfOperator& op, int32_t t) const {
        const TfTensor& tt = tensor(t);
        std::vector<int64_t> out;
        if (tt.type == int8_t(TensorType::Int32) && tt.data) {
            for (size_t k = 0; k + 4 <= tt.size; k += 4) {
                int32_t v;
                std::memcpy(&v, tt.data + k, 4);
                out.push_back(v);
            }
        } else if (tt.type == int8_t(TensorType::Int64) && tt.data) {
            for (size_t k = 0; k + 8 <= tt.size; k += 8) {
                int64_t v;
                std::memcpy(&v, tt.data + k, 8);
                out.push_back(v);
            }
        } else {
            fail(opIndex, op, label(t) + " must be a constant integer tensor");
        }
        return out;
    }

    // Memory the run will hold (computed tensors, XNNPACK's window tables)
    // and work it will do, each held to its bound.
    void addMemory(uint64_t bytes) {
        memory = addSat(memory, bytes);
        if (memory > kMaxValueBytes)
            refuse("its tensors and weights need more than " + std::to_string(kMaxValueBytes >> 20) + " MB");
    }
    void addWork(size_t opIndex, const TfOperator& op, uint64_t steps) {
        work = addSat(work, steps);
        if (work > kMaxWork)
            fail(opIndex, op, "the model needs more than " + std::to_string(kMaxWork) + " multiply-adds a run");
    }

    uint32_t define(int32_t t, std::vector<size_t> shape, const void* data, uint32_t flags) {
        if (!data) addMemory(mulSat(elementCount(shape), sizeof(float)) + XNN_EXTRA_BYTES);
        uint32_t id = XNN_INVALID_VALUE_ID;
        const uint32_t external = (flags & (XNN_VALUE_FLAG_EXTERNAL_INPUT | XNN_VALUE_FLAG_EXTERNAL_OUTPUT))
                                      ? uint32_t(t)
                                      : XNN_INVALID_VALUE_ID;
        if (xnn_define_tensor_value(subgraph, xnn_datatype_fp32, shape.size(), shape.data(), data, external, flags,
                                    &id) != xnn_status_success)
            refuse("XNNPACK refused " + label(t));
        valueIds[size_t(t)] = id;
        dims[size_t(t)] = std::move(shape);
        valueFlags[size_t(t)] = flags;
        isStatic[size_t(t)] = data != nullptr ? 1 : 0;
        return id;
    }

    // The value of an operator's input: defined already, or a constant.
    uint32_t valueOf(size_t opIndex, const TfOperator& op, int32_t t, std::vector<size_t> constShape = {}) {
        if (valueIds[size_t(t)] != XNN_INVALID_VALUE_ID) return valueIds[size_t(t)];
        const Constant data = constantOf(t);
        if (!data) fail(opIndex, op, "input " + label(t) + " is neither computed before nor a float constant");
        return define(t, constShape.empty() ? shapeOf(t) : std::move(constShape), data->data(), 0);
    }

    bool isOutput(int32_t t) const { return std::find(outputs.begin(), outputs.end(), t) != outputs.end(); }

    // Marks a tensor as written; a tensor is written once.
    void write(size_t opIndex, const TfOperator& op, int32_t t) {
        if (written[size_t(t)] || valueIds[size_t(t)] != XNN_INVALID_VALUE_ID)
            fail(opIndex, op, label(t) + " is written twice");
        written[size_t(t)] = 1;
    }

    // The operator's output as the model declares it must be what the
    // operator makes from its inputs and parameters: XNNPACK sizes its
    // buffers from the one and writes the other.
    void expect(size_t opIndex, const TfOperator& op, int32_t t, const std::vector<size_t>& made) const {
        const auto declared = shapeOf(t);
        if (declared != made)
            fail(opIndex, op,
                 "output " + label(t) + " is " + shapeText(declared) + " but the operator makes " + shapeText(made));
    }

    uint32_t outputValue(size_t opIndex, const TfOperator& op, int32_t t, std::vector<size_t> shape, uint32_t flags) {
        write(opIndex, op, t);
        return define(t, std::move(shape), nullptr, flags);
    }

    // One direction of a convolution or pooling window: the output extent
    // for the input extent. A window (dilated) or a step more than twice the
    // input plus one covers nothing but padding beyond it; such sizes are
    // refused, which also keeps XNNPACK's 32-bit window arithmetic exact.
    size_t window(size_t opIndex, const TfOperator& op, const char* direction, size_t input, int64_t kernel,
                  int64_t stride, int64_t dilation, bool same) const {
        const std::string where = std::string(direction) + ": kernel " + std::to_string(kernel) + ", stride " +
                                  std::to_string(stride) + ", dilation " + std::to_string(dilation) + " on " +
                                  std::to_string(input);
        if (kernel < 1 || stride < 1 || dilation < 1) fail(opIndex, op, where + ": each must be at least 1");
        const uint64_t widest = 2 * uint64_t(input) + 1;
        const uint64_t extent = addSat(mulSat(uint64_t(kernel - 1), uint64_t(dilation)), 1);
        if (extent > widest || uint64_t(stride) > widest) fail(opIndex, op, where + ": larger than the input allows");
        if (same) return (input + size_t(stride) - 1) / size_t(stride);
        if (extent > input) fail(opIndex, op, where + ": the window does not fit without padding");
        return (input - size_t(extent)) / size_t(stride) + 1;
    }

    // The padding option (field 0 of the window operators): true for SAME.
    bool samePadding(size_t opIndex, const TfOperator& op) const {
        const int32_t padding = model.optionInt(op, 0, 1, 0);
        if (padding != 0 && padding != 1) fail(opIndex, op, "padding " + std::to_string(padding) + " is not known");
        return padding == 0;
    }

    static std::pair<float, float> activation(int32_t fused) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        switch (fused) {
        case 0: return {-inf, inf};
        case 1: return {0.f, inf};
        case 2: return {-1.f, 1.f};
        case 3: return {0.f, 6.f};
        default: return {std::nanf(""), 0.f};
        }
    }

    // The steps of build(), in order.
    void prepare();
    std::vector<uint32_t> handedOut() const;
    void defineInputs();
    std::vector<xnn_external_value> bindExternals(const std::vector<uint32_t>& outputFlag);
    void build(pthreadpool* pool);

    struct Step;
};

Network::Network(const std::string& path, pthreadpool* pool) : Network(TfModel::load(path), pool) {}

Network::Network(TfModel model, pthreadpool* pool) : impl_(std::make_unique<Impl>(std::move(model))) {
    initialiseOnce();
    impl_->build(pool);
}

// One operator of the model as it becomes an XNNPACK node: where it is, its
// one output, and the checks its inputs and options go through. Each
// operator has a function of its own below, which checks what it reads and
// makes, holds its memory and work to the bounds, and returns XNNPACK's
// answer to the node it defines.
struct Network::Impl::Step {
    Impl& m;
    const size_t k;
    const TfOperator& op;
    const int32_t out;
    const uint32_t outFlags;

    Step(Impl& impl, size_t index, const TfOperator& o, const std::vector<uint32_t>& outputFlag)
        : m(impl), k(index), op(o), out(onlyOutput()), outFlags(outputFlag[size_t(out)]) {}

    int32_t onlyOutput() const {
        if (op.outputs.size() != 1) m.fail(k, op, "must have one output");
        return op.outputs[0];
    }

    // A required input, and an optional one (-1 when absent).
    int32_t in(size_t i) const {
        if (i >= op.inputs.size() || op.inputs[i] < 0) m.fail(k, op, "has too few inputs");
        return op.inputs[i];
    }
    int32_t optionalIn(size_t i) const { return i < op.inputs.size() ? op.inputs[i] : -1; }
    int32_t option(int field) const { return m.model.optionInt(op, field, 4, 1); }
    std::pair<float, float> fused(int field, int width) const {
        const auto range = Impl::activation(m.model.optionInt(op, field, width, 0));
        if (std::isnan(range.first))
            m.fail(k, op,
                   "fused activation " + std::to_string(m.model.optionInt(op, field, width, 0)) + " is not supported");
        return range;
    }
    // A computed (or constant) input of a given rank, defined now.
    std::vector<size_t> input(int32_t t, size_t rank, uint32_t* id) const {
        *id = m.valueOf(k, op, t);
        const auto& d = m.dims[size_t(t)];
        if (rank && d.size() != rank)
            m.fail(k, op, "input " + m.label(t) + " is " + shapeText(d) + ", not " + std::to_string(rank) + "-D");
        return d;
    }
    // A constant's bias: absent, or one value per output channel.
    uint32_t bias(int32_t t, size_t channels) const {
        if (t < 0) return XNN_INVALID_VALUE_ID;
        const size_t count = m.requireConstant(k, op, t, "bias")->size();
        if (count != channels)
            m.fail(k, op,
                   "bias " + m.label(t) + " has " + std::to_string(count) + " values for " + std::to_string(channels) +
                       " channels");
        return m.valueOf(k, op, t);
    }

    void define() const {
        xnn_status status = xnn_status_success;
        switch (op.builtinCode) {
        case kOpDequantize: status = dequantize(); break;
        case kOpConcatenation: status = concatenation(); break;
        case kOpConv2D: status = convolution(); break;
        case kOpDepthwiseConv2D: status = depthwiseConvolution(); break;
        case kOpMaxPool2D: status = maxPooling(); break;
        case kOpAdd: status = add(); break;
        case kOpPrelu: status = prelu(); break;
        case kOpLogistic: status = logistic(); break;
        case kOpReshape: status = reshape(); break;
        case kOpResizeBilinear: status = resizeBilinear(); break;
        case kOpPad: status = pad(); break;
        case kOpMean: status = mean(); break;
        case kOpFullyConnected: status = fullyConnected(); break;
        default:
            m.fail(k, op,
                   op.customCode.empty() ? "operator not supported"
                                         : "custom operator " + op.customCode + " not supported");
        }
        if (status != xnn_status_success)
            m.fail(k, op, "XNNPACK refused it (status " + std::to_string(int(status)) + ")");
    }

    // DEQUANTIZE: no node of its own.
    xnn_status dequantize() const {
        // Constant weights stored as halves: widened once, here.
        const int32_t from = in(0);
        const Constant data = m.requireConstant(k, op, from, "input");
        if (m.shapeOf(out) != m.shapeOf(from))
            m.fail(k, op, "output " + m.label(out) + " is not the shape of its input");
        m.write(k, op, out);
        m.constants[out] = data;
        return xnn_status_success;
    }

    // CONCATENATION: no node of its own.
    xnn_status concatenation() const {
        // Done after the run; its shapes are checked once its inputs are known.
        const auto& shape = m.tensor(out).shape;
        int32_t axis = m.model.optionInt(op, 0, 4, 0);
        if (axis < 0) axis += int32_t(shape.size());
        if (axis < 0 || axis >= int32_t(shape.size())) m.fail(k, op, "axis out of range");
        if (m.model.optionInt(op, 1, 1, 0) != 0) m.fail(k, op, "fused activation is not supported");
        if (op.inputs.empty()) m.fail(k, op, "has no inputs");
        m.write(k, op, out);
        m.concats.push_back({k, out, op.inputs, size_t(axis)});
        return xnn_status_success;
    }

    // CONV_2D.
    xnn_status convolution() const {
        // Options: 0 padding, 1 stride_w, 2 stride_h, 3 activation, 4 dilation_w, 5 dilation_h.
        uint32_t input_id;
        const auto x = input(in(0), 4, &input_id);
        m.requireConstant(k, op, in(1), "filter");
        const auto filter = m.shapeOf(in(1));
        if (filter.size() != 4) m.fail(k, op, "needs a 4-D filter");
        if (filter[3] != x[3])
            m.fail(
                k, op,
                "the filter takes " + std::to_string(filter[3]) + " channels, the input has " + std::to_string(x[3]));
        const bool same = m.samePadding(k, op);
        const int32_t strideH = option(2), strideW = option(1), dilationH = option(5), dilationW = option(4);
        const size_t height = m.window(k, op, "height", x[1], int64_t(filter[1]), strideH, dilationH, same);
        const size_t width = m.window(k, op, "width", x[2], int64_t(filter[2]), strideW, dilationW, same);
        const std::vector<size_t> shape{x[0], height, width, filter[0]};
        m.expect(k, op, out, shape);
        const uint64_t pixels = mulSat(mulSat(x[0], height), width), taps = mulSat(filter[1], filter[2]);
        m.addWork(k, op, mulSat(mulSat(pixels, filter[0]), mulSat(taps, x[3])));
        m.addMemory(mulSat(mulSat(pixels, taps), sizeof(void*)));  // XNNPACK's window table
        m.addMemory(packedWeightBytes(filter[0], mulSat(taps, x[3])));
        const uint32_t filter_id = m.valueOf(k, op, in(1));
        const uint32_t bias_id = bias(optionalIn(2), filter[0]);
        const auto [lo, hi] = fused(3, 1);
        const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
        return xnn_define_convolution_2d(m.subgraph, 0, 0, 0, 0, uint32_t(filter[1]), uint32_t(filter[2]),
                                         uint32_t(strideH), uint32_t(strideW), uint32_t(dilationH), uint32_t(dilationW),
                                         1, filter[3], filter[0], lo, hi, input_id, filter_id, bias_id, output_id,
                                         same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0);
    }

    // DEPTHWISE_CONV_2D.
    xnn_status depthwiseConvolution() const {
        // Options: 0 padding, 1 stride_w, 2 stride_h, 3 depth_multiplier, 4 activation, 5 dilation_w, 6 dilation_h.
        uint32_t input_id;
        const auto x = input(in(0), 4, &input_id);
        m.requireConstant(k, op, in(1), "filter");
        const auto filter = m.shapeOf(in(1));
        if (filter.size() != 4 || filter[0] != 1) m.fail(k, op, "needs a filter of [1, height, width, channels]");
        const size_t channels = x[3];
        const size_t multiplier = filter[3] / channels;
        if (!multiplier || multiplier * channels != filter[3]) m.fail(k, op, "filter channels do not match the input");
        const bool same = m.samePadding(k, op);
        const int32_t strideH = option(2), strideW = option(1), dilationH = option(6), dilationW = option(5);
        const size_t height = m.window(k, op, "height", x[1], int64_t(filter[1]), strideH, dilationH, same);
        const size_t width = m.window(k, op, "width", x[2], int64_t(filter[2]), strideW, dilationW, same);
        const std::vector<size_t> shape{x[0], height, width, filter[3]};
        m.expect(k, op, out, shape);
        const uint64_t pixels = mulSat(mulSat(x[0], height), width), taps = mulSat(filter[1], filter[2]);
        m.addWork(k, op, mulSat(mulSat(pixels, filter[3]), taps));
        m.addMemory(mulSat(mulSat(pixels, taps), sizeof(void*)));
        m.addMemory(packedWeightBytes(filter[3], taps));
        const uint32_t filter_id = m.valueOf(k, op, in(1));
        const uint32_t bias_id = bias(optionalIn(2), filter[3]);
        const auto [lo, hi] = fused(4, 1);
        const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
        return xnn_define_depthwise_convolution_2d(
            m.subgraph, 0, 0, 0, 0, uint32_t(filter[1]), uint32_t(filter[2]), uint32_t(strideH), uint32_t(strideW),
            uint32_t(dilationH), uint32_t(dilationW), uint32_t(multiplier), channels, lo, hi, input_id, filter_id,
            bias_id, output_id, same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0);
    }

    // MAX_POOL_2D.
    xnn_status maxPooling() const {
        // Options: 0 padding, 1 stride_w, 2 stride_h, 3 filter_w, 4 filter_h, 5 activation.
        uint32_t input_id;
        const auto x = input(in(0), 4, &input_id);
        const bool same = m.samePadding(k, op);
        const int32_t strideH = option(2), strideW = option(1), poolH = option(4), poolW = option(3);
        const size_t height = m.window(k, op, "height", x[1], poolH, strideH, 1, same);
        const size_t width = m.window(k, op, "width", x[2], poolW, strideW, 1, same);
        const std::vector<size_t> shape{x[0], height, width, x[3]};
        m.expect(k, op, out, shape);
        const uint64_t pixels = mulSat(mulSat(x[0], height), width), taps = mulSat(uint64_t(poolH), uint64_t(poolW));
        m.addWork(k, op, mulSat(mulSat(pixels, x[3]), taps));
        m.addMemory(mulSat(mulSat(pixels, taps), sizeof(void*)));
        const auto [lo, hi] = fused(5, 1);
        const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
        return xnn_define_max_pooling_2d(m.subgraph, 0, 0, 0, 0, uint32_t(poolH), uint32_t(poolW), uint32_t(strideH),
                                         uint32_t(strideW), 1, 1, lo, hi, input_id, output_id,
                                         same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0);
    }

    // ADD.
    xnn_status add() const {
        // Broadcast as numpy does: dimensions matched from the last, each
        // equal or 1 on one side.
        uint32_t a, b;
        const auto da = input(in(0), 0, &a);
        const auto db = input(in(1), 0, &b);
        std::vector<size_t> shape(std::max(da.size(), db.size()));
        for (size_t i = 0; i < shape.size(); ++i) {
            const size_t x = i < da.size() ? da[da.size() - 1 - i] : 1, y = i < db.size() ? db[db.size() - 1 - i] : 1;
            if (x != y && x != 1 && y != 1)
                m.fail(k, op, "inputs " + shapeText(da) + " and " + shapeText(db) + " do not broadcast");
            shape[shape.size() - 1 - i] = std::max(x, y);
        }
        m.expect(k, op, out, shape);
        m.addWork(k, op, elementCount(shape));
        const auto [lo, hi] = fused(0, 1);
        const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
        return xnn_define_add2(m.subgraph, lo, hi, a, b, output_id, 0);
    }

    // PRELU.
    xnn_status prelu() const {
        uint32_t input_id;
        const auto x = input(in(0), 4, &input_id);
        // The slope is stored [1, 1, C]; XNNPACK takes it as [C].
        if (m.requireConstant(k, op, in(1), "slope")->size() != x[3])
            m.fail(k, op, "slope must be a constant per channel");
        const uint32_t slope_id = m.valueOf(k, op, in(1), {x[3]});
        m.expect(k, op, out, x);
        m.addWork(k, op, elementCount(x));
        const uint32_t output_id = m.outputValue(k, op, out, x, outFlags);
        return xnn_define_prelu(m.subgraph, input_id, slope_id, output_id, 0);
    }

    // LOGISTIC (sigmoid).
    xnn_status logistic() const {
        uint32_t input_id;
        const auto x = input(in(0), 0, &input_id);
        m.expect(k, op, out, x);
        m.addWork(k, op, elementCount(x));
        const uint32_t output_id = m.outputValue(k, op, out, x, outFlags);
        return xnn_define_sigmoid(m.subgraph, input_id, output_id, 0);
    }

    // RESHAPE: to the output's declared shape.
    xnn_status reshape() const {
        uint32_t input_id;
        const auto x = input(in(0), 0, &input_id);
        const auto shape = m.shapeOf(out);
        if (elementCount(shape) != elementCount(x)) m.fail(k, op, "element counts differ");
        m.addWork(k, op, elementCount(x));
        const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
        return xnn_define_static_reshape(m.subgraph, shape.size(), shape.data(), input_id, output_id, 0);
    }

    // RESIZE_BILINEAR: to the output's declared height and width.
    xnn_status resizeBilinear() const {
        // Options: 0 new_height, 1 new_width (both unused), 2 align_corners, 3 half_pixel_centers.
        uint32_t input_id;
        const auto x = input(in(0), 4, &input_id);
        const auto shape = m.shapeOf(out);
        if (shape.size() != 4 || shape[0] != x[0] || shape[3] != x[3])
            m.fail(k, op, "output " + shapeText(shape) + " is no resized image of " + shapeText(x));
        const uint64_t pixels = mulSat(shape[0], mulSat(shape[1], shape[2]));
        m.addWork(k, op, mulSat(elementCount(shape), 4));
        m.addMemory(mulSat(pixels, 4 * sizeof(void*) + 2 * sizeof(float)));  // corners and weights per pixel
        const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
        const bool alignCorners = m.model.optionInt(op, 2, 1, 0) != 0;
        const bool halfPixel = m.model.optionInt(op, 3, 1, 0) != 0;
        const uint32_t flags = alignCorners ? XNN_FLAG_ALIGN_CORNERS : halfPixel ? 0 : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        return xnn_define_static_resize_bilinear_2d(m.subgraph, shape[1], shape[2], input_id, output_id, flags);
    }

    // PAD: with zeros.
    xnn_status pad() const {
        uint32_t input_id;
        const auto x = input(in(0), 0, &input_id);
        const auto pads = m.intsOf(k, op, in(1));
        if (pads.size() != 2 * x.size()) m.fail(k, op, "paddings do not match the input's rank");
        std::vector<size_t> pre, post, shape;
        for (size_t d = 0; d < x.size(); ++d) {
            const int64_t before = pads[2 * d], after = pads[2 * d + 1];
            if (before < 0 || after < 0 || uint64_t(before) > kMaxElements || uint64_t(after) > kMaxElements)
                m.fail(k, op, "padding " + std::to_string(before) + ", " + std::to_string(after) + " is out of range");
            pre.push_back(size_t(before));
            post.push_back(size_t(after));
            shape.push_back(x[d] + pre.back() + post.back());
        }
        m.expect(k, op, out, shape);
        m.addWork(k, op, elementCount(shape));
        const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
        return xnn_define_static_constant_pad(m.subgraph, pre.data(), post.data(), 0.f, input_id, output_id, 0);
    }

    // MEAN.
    xnn_status mean() const {
        // Only the mean over height and width of an NHWC tensor, with the
        // output kept [N, 1, 1, C] or given as [N, C].
        uint32_t input_id;
        const auto x = input(in(0), 4, &input_id);
        auto axes = m.intsOf(k, op, in(1));
        for (auto& a : axes)
            if (a < 0) a += int64_t(x.size());
        std::sort(axes.begin(), axes.end());
        if (axes != std::vector<int64_t>{1, 2}) m.fail(k, op, "only a mean over height and width is supported");
        const std::vector<size_t> shape{x[0], 1, 1, x[3]};
        if (m.shapeOf(out) != shape && m.shapeOf(out) != std::vector<size_t>{x[0], x[3]})
            m.fail(k, op, "output " + m.label(out) + " is " + shapeText(m.shapeOf(out)) + ", not " + shapeText(shape));
        m.addWork(k, op, elementCount(x));
        const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
        constexpr float inf = std::numeric_limits<float>::infinity();
        return xnn_define_global_average_pooling_2d(m.subgraph, -inf, inf, input_id, output_id, 0);
    }

    // FULLY_CONNECTED.
    xnn_status fullyConnected() const {
        // Options: 0 activation, 1 weights_format, 2 keep_num_dims. The
        // input is taken as rows of the weights' width.
        if (m.model.optionInt(op, 1, 1, 0) != 0) m.fail(k, op, "shuffled weights are not supported");
        uint32_t input_id;
        const auto x = input(in(0), 0, &input_id);
        m.requireConstant(k, op, in(1), "weights");
        const auto filter = m.shapeOf(in(1));
        if (filter.size() != 2) m.fail(k, op, "needs 2-D weights");
        if (elementCount(x) % filter[1])
            m.fail(k, op, "input " + shapeText(x) + " is no whole number of rows of " + std::to_string(filter[1]));
        const size_t batch = elementCount(x) / filter[1];
        const auto declared = m.shapeOf(out);
        if (elementCount(declared) != batch * filter[0] || declared.back() != filter[0])
            m.fail(k, op,
                   "output " + m.label(out) + " is " + shapeText(declared) + ", not " + std::to_string(batch) +
                       " rows of " + std::to_string(filter[0]));
        m.addWork(k, op, mulSat(batch, mulSat(filter[0], filter[1])));
        m.addMemory(packedWeightBytes(filter[0], filter[1]));
        const uint32_t filter_id = m.valueOf(k, op, in(1));
        const uint32_t bias_id = bias(optionalIn(2), filter[0]);
        const auto [lo, hi] = fused(0, 1);
        const uint32_t output_id = m.outputValue(k, op, out, {batch, filter[0]}, outFlags);
        return xnn_define_fully_connected(m.subgraph, lo, hi, input_id, filter_id, bias_id, output_id,
                                          XNN_FLAG_TENSORFLOW_RESHAPE_2D);
    }
};

// Every tensor checked; the tables per tensor sized for the model.
void Network::Impl::prepare() {
    const size_t tensorCount = model.tensors().size();
    checkTensors();
    valueIds.assign(tensorCount, XNN_INVALID_VALUE_ID);
    dims.assign(tensorCount, {});
    valueFlags.assign(tensorCount, 0);
    isStatic.assign(tensorCount, 0);
    written.assign(tensorCount, 0);
    inputs = model.inputs();
    outputs = model.outputs();
}

// The external-output flag of each tensor: what the run hands out.
std::vector<uint32_t> Network::Impl::handedOut() const {
    const auto& ops = model.operators();
    const size_t tensorCount = model.tensors().size();
    // Which tensors other operators read: a concatenation may only feed the
    // graph's outputs.
    std::vector<int> readers(tensorCount, 0);
    for (const auto& op : ops)
        for (int32_t t : op.inputs)
            if (t >= 0) ++readers[size_t(t)];

    // Tensors that the run must hand out: graph outputs, and the inputs of
    // the concatenations done after it.
    std::vector<uint32_t> outputFlag(tensorCount, 0);
    for (int32_t t : outputs) outputFlag[size_t(t)] = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
    for (size_t k = 0; k < ops.size(); ++k) {
        const auto& op = ops[k];
        if (op.builtinCode != kOpConcatenation) continue;
        if (op.outputs.size() != 1 || readers[size_t(op.outputs[0])] || !isOutput(op.outputs[0]))
            fail(k, op, "only a concatenation into a graph output is supported");
        for (int32_t t : op.inputs) {
            if (t < 0) fail(k, op, "absent input");
            outputFlag[size_t(t)] = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        }
    }
    return outputFlag;
}

// The graph's inputs, each a float tensor the caller fills.
void Network::Impl::defineInputs() {
    for (int32_t t : inputs) {
        const TfTensor& tt = tensor(t);
        if (tt.type != int8_t(TensorType::Float32)) refuse("input " + label(t) + " is not float");
        if (written[size_t(t)]) refuse("input " + label(t) + " is listed twice");
        written[size_t(t)] = 1;
        define(t, shapeOf(t), nullptr, XNN_VALUE_FLAG_EXTERNAL_INPUT);
    }
}

std::vector<xnn_external_value> Network::Impl::bindExternals(const std::vector<uint32_t>& outputFlag) {
    const auto& ops = model.operators();
    const size_t tensorCount = model.tensors().size();
    // Buffers for every external value; the runtime is bound to them once.
    std::vector<xnn_external_value> bound;
    const auto bind = [&](int32_t t) {
        if (externals.count(t)) return;
        if (valueIds[size_t(t)] == XNN_INVALID_VALUE_ID) refuse(label(t) + " is never computed");
        if (!(valueFlags[size_t(t)] & (XNN_VALUE_FLAG_EXTERNAL_INPUT | XNN_VALUE_FLAG_EXTERNAL_OUTPUT)))
            refuse(label(t) + " is handed out but is a constant");
        auto& buffer = externals[t];
        buffer.assign(elementCount(dims[size_t(t)]) + XNN_EXTRA_BYTES / sizeof(float), 0.f);
        bound.push_back({valueIds[size_t(t)], buffer.data()});
    };
    for (int32_t t : inputs) bind(t);
    for (size_t t = 0; t < tensorCount; ++t)
        if (outputFlag[t] && valueIds[t] != XNN_INVALID_VALUE_ID) bind(int32_t(t));
    for (const auto& c : concats) {
        // Inputs of the output's rank, alike but along the axis, adding up to it.
        const TfOperator& op = ops[c.opIndex];
        const std::vector<size_t> shape = shapeOf(c.output);
        size_t along = 0;
        for (int32_t t : c.inputs) {
            bind(t);
            const auto& d = dims[size_t(t)];
            bool alike = d.size() == shape.size();
            for (size_t i = 0; alike && i < d.size(); ++i) alike = i == c.axis || d[i] == shape[i];
            if (!alike)
                fail(c.opIndex, op,
                     "input " + label(t) + " is " + shapeText(d) + ", unlike output " + shapeText(shape));
            along += d[c.axis];
        }
        if (along != shape[c.axis]) fail(c.opIndex, op, "inputs do not add up to output " + shapeText(shape));
        addMemory(mulSat(elementCount(shape), sizeof(float)));
        dims[size_t(c.output)] = shape;
        externals[c.output].assign(elementCount(shape), 0.f);
    }
    for (int32_t t : outputs)
        if (!externals.count(t)) refuse("output " + label(t) + " is never computed");
    return bound;
}

void Network::Impl::build(pthreadpool* pool) {
    prepare();
    const std::vector<uint32_t> outputFlag = handedOut();
    if (xnn_create_subgraph(uint32_t(model.tensors().size()), 0, &subgraph) != xnn_status_success)
        refuse("XNNPACK cannot make a subgraph");
    defineInputs();
    for (size_t k = 0; k < model.operators().size(); ++k) Step(*this, k, model.operators()[k], outputFlag).define();
    const std::vector<xnn_external_value> bound = bindExternals(outputFlag);
    if (xnn_create_runtime_v2(subgraph, pool, XNN_FLAG_YIELD_WORKERS, &runtime) != xnn_status_success)
        refuse("XNNPACK cannot build a runtime for the model");
    if (xnn_setup_runtime(runtime, bound.size(), bound.data()) != xnn_status_success)
        refuse("XNNPACK cannot bind the model's buffers");
}

Network::~Network() = default;

size_t Network::inputCount() const { return impl_->inputs.size(); }
size_t Network::outputCount() const { return impl_->outputs.size(); }
float* Network::input(size_t i) { return impl_->externals.at(impl_->inputs.at(i)).data(); }
size_t Network::inputSize(size_t i) const { return elementCount(impl_->dims[size_t(impl_->inputs.at(i))]); }
const std::vector<int32_t>& Network::inputShape(size_t i) const { return impl_->tensor(impl_->inputs.at(i)).shape; }
const float* Network::output(size_t i) const { return impl_->externals.at(impl_->outputs.at(i)).data(); }
size_t Network::outputSize(size_t i) const { return elementCount(impl_->dims[size_t(impl_->outputs.at(i))]); }

int Network::outputIndex(const std::string& name) const {
    for (size_t i = 0; i < impl_->outputs.size(); ++i)
        if (impl_->tensor(impl_->outputs[i]).name == name) return int(i);
    return -1;
}

void Network::run() {
    Impl& m = *impl_;
    if (xnn_invoke_runtime(m.runtime) != xnn_status_success)
        throw ModelError(m.model.name() + ": XNNPACK failed to run the model");
    for (const auto& c : m.concats) {
        const auto& outDims = m.dims[size_t(c.output)];
        size_t outer = 1;
        for (size_t d = 0; d < c.axis; ++d) outer *= outDims[d];
        float* dst = m.externals[c.output].data();
        for (size_t o = 0; o < outer; ++o)
            for (int32_t t : c.inputs) {
                const size_t inner = elementCount(m.dims[size_t(t)]) / outer;
                const float* src = m.externals[t].data() + o * inner;
                std::memcpy(dst, src, inner * sizeof(float));
                dst += inner;
            }
    }
}

}  // namespace kestrel::hands
