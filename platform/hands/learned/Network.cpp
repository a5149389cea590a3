#include "platform/hands/learned/Network.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>

#include "platform/hands/learned/TfliteModel.h"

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

size_t elementCount(const std::vector<size_t>& dims) {
    return std::accumulate(dims.begin(), dims.end(), size_t(1), std::multiplies<>());
}

void initialiseOnce() {
    static std::once_flag once;
    static xnn_status status = xnn_status_success;
    std::call_once(once, [] { status = xnn_initialize(nullptr); });
    if (status != xnn_status_success) throw ModelError("XNNPACK cannot start on this processor");
}

}  // namespace

struct Network::Impl {
    TfModel model;
    xnn_subgraph_t subgraph = nullptr;
    xnn_runtime_t runtime = nullptr;

    std::vector<uint32_t> valueIds;                 // per tensor; XNN_INVALID_VALUE_ID when not defined yet
    std::vector<std::vector<size_t>> dims;          // per tensor: shape given to XNNPACK
    std::map<int32_t, std::vector<float>> constants;  // tensor -> fp32 data (widened, or copied)
    std::map<int32_t, std::vector<float>> externals;  // tensor -> buffer the caller or runtime sees

    struct Concat {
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

    [[noreturn]] void fail(size_t opIndex, const TfOperator& op, const std::string& why) const {
        throw ModelError(model.name() + ": operator " + std::to_string(opIndex) + " (" + builtinOpName(op.builtinCode) +
                         "): " + why);
    }

    const TfTensor& tensor(int32_t i) const { return model.tensors()[size_t(i)]; }

    // The fp32 constant data of a tensor, or null when it has none.
    const std::vector<float>* constantOf(int32_t t) {
        if (auto found = constants.find(t); found != constants.end()) return &found->second;
        const TfTensor& tt = tensor(t);
        if (!tt.data) return nullptr;
        size_t count = 1;
        for (int32_t d : tt.shape) count *= size_t(d);
        std::vector<float> values(count);
        if (tt.type == int8_t(TensorType::Float32)) {
            if (tt.size != count * 4) throw ModelError(model.name() + ": damaged model file: tensor " + tt.name + " has " + std::to_string(tt.size) + " bytes for " + std::to_string(count) + " floats");
            std::memcpy(values.data(), tt.data, count * 4);
        } else if (tt.type == int8_t(TensorType::Float16)) {
            if (tt.size != count * 2) throw ModelError(model.name() + ": damaged model file: tensor " + tt.name + " has " + std::to_string(tt.size) + " bytes for " + std::to_string(count) + " halves");
            for (size_t k = 0; k < count; ++k) {
                uint16_t h;
                std::memcpy(&h, tt.data + 2 * k, 2);
                values[k] = halfToFloat(h);
            }
        } else {
            return nullptr;
        }
        return &(constants[t] = std::move(values));
    }

    // Integer constant data (shapes, paddings, axes).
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
            fail(opIndex, op, "tensor " + tt.name + " must be a constant integer tensor");
        }
        return out;
    }

    std::vector<size_t> shapeOf(int32_t t) const {
        std::vector<size_t> d;
        for (int32_t v : tensor(t).shape) d.push_back(size_t(v));
        return d;
    }

    uint32_t define(int32_t t, std::vector<size_t> shape, const void* data, uint32_t flags, size_t opIndex,
                    const TfOperator& op) {
        uint32_t id = XNN_INVALID_VALUE_ID;
        const uint32_t external = (flags & (XNN_VALUE_FLAG_EXTERNAL_INPUT | XNN_VALUE_FLAG_EXTERNAL_OUTPUT)) ? uint32_t(t) : XNN_INVALID_VALUE_ID;
        if (xnn_define_tensor_value(subgraph, xnn_datatype_fp32, shape.size(), shape.data(), data, external, flags, &id) !=
            xnn_status_success)
            fail(opIndex, op, "XNNPACK refused tensor " + tensor(t).name);
        valueIds[size_t(t)] = id;
        dims[size_t(t)] = std::move(shape);
        return id;
    }

    // The value of an operator's input: defined already, or a constant.
    uint32_t valueOf(size_t opIndex, const TfOperator& op, int32_t t, std::vector<size_t> constShape = {}) {
        if (t < 0) return XNN_INVALID_VALUE_ID;
        if (valueIds[size_t(t)] != XNN_INVALID_VALUE_ID) return valueIds[size_t(t)];
        const std::vector<float>* data = constantOf(t);
        if (!data) fail(opIndex, op, "input tensor " + tensor(t).name + " is neither computed before nor a float constant");
        return define(t, constShape.empty() ? shapeOf(t) : std::move(constShape), data->data(), 0, opIndex, op);
    }

    bool isOutput(int32_t t) const { return std::find(outputs.begin(), outputs.end(), t) != outputs.end(); }

    uint32_t outputValue(size_t opIndex, const TfOperator& op, int32_t t, std::vector<size_t> shape, uint32_t flags) {
        if (valueIds[size_t(t)] != XNN_INVALID_VALUE_ID) fail(opIndex, op, "tensor " + tensor(t).name + " is written twice");
        return define(t, std::move(shape), nullptr, flags, opIndex, op);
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
};

Network::Network(const std::string& path, pthreadpool* pool) : impl_(std::make_unique<Impl>(TfModel::load(path))) {
    initialiseOnce();
    Impl& m = *impl_;
    const TfModel& model = m.model;
    const auto& ops = model.operators();
    const size_t tensorCount = model.tensors().size();
    m.valueIds.assign(tensorCount, XNN_INVALID_VALUE_ID);
    m.dims.assign(tensorCount, {});
    m.inputs = model.inputs();
    m.outputs = model.outputs();

    // Which tensors other operators read: a concatenation may only feed the
    // graph's outputs.
    std::vector<int> readers(tensorCount, 0);
    for (const auto& op : ops)
        for (int32_t t : op.inputs)
            if (t >= 0) ++readers[size_t(t)];

    // Tensors that the run must hand out: graph outputs, and the inputs of
    // the concatenations done after it.
    std::vector<uint32_t> outputFlag(tensorCount, 0);
    for (int32_t t : m.outputs) outputFlag[size_t(t)] = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
    for (size_t k = 0; k < ops.size(); ++k) {
        const auto& op = ops[k];
        if (op.builtinCode != kOpConcatenation) continue;
        if (op.outputs.size() != 1 || readers[size_t(op.outputs[0])] || !m.isOutput(op.outputs[0]))
            m.fail(k, op, "only a concatenation into a graph output is supported");
        for (int32_t t : op.inputs) {
            if (t < 0) m.fail(k, op, "absent input");
            outputFlag[size_t(t)] = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
        }
    }

    if (xnn_create_subgraph(uint32_t(tensorCount), 0, &m.subgraph) != xnn_status_success)
        throw ModelError(model.name() + ": XNNPACK cannot make a subgraph");
    for (int32_t t : m.inputs) {
        const TfTensor& tt = m.tensor(t);
        if (tt.type != int8_t(TensorType::Float32)) throw ModelError(model.name() + ": input " + tt.name + " is not float");
        m.define(t, m.shapeOf(t), nullptr, XNN_VALUE_FLAG_EXTERNAL_INPUT, 0, ops.empty() ? TfOperator{} : ops[0]);
    }

    for (size_t k = 0; k < ops.size(); ++k) {
        const TfOperator& op = ops[k];
        const auto in = [&](size_t i) -> int32_t {
            if (i >= op.inputs.size()) m.fail(k, op, "has too few inputs");
            return op.inputs[i];
        };
        if (op.outputs.size() != 1) m.fail(k, op, "must have one output");
        const int32_t out = op.outputs[0];
        const uint32_t outFlags = outputFlag[size_t(out)];
        const auto fused = [&](int field, int width) {
            const auto range = Impl::activation(model.optionInt(op, field, width, 0));
            if (std::isnan(range.first)) m.fail(k, op, "fused activation " + std::to_string(model.optionInt(op, field, width, 0)) + " is not supported");
            return range;
        };
        xnn_status status = xnn_status_success;
        switch (op.builtinCode) {
        case kOpDequantize: {
            // Constant weights stored as halves: widened once, here.
            const std::vector<float>* data = m.constantOf(in(0));
            if (!data) m.fail(k, op, "only constant inputs are supported");
            m.constants[out] = *data;
            break;
        }
        case kOpConcatenation: {
            const auto& shape = m.tensor(out).shape;
            int32_t axis = model.optionInt(op, 0, 4, 0);
            if (axis < 0) axis += int32_t(shape.size());
            if (axis < 0 || axis >= int32_t(shape.size())) m.fail(k, op, "axis out of range");
            if (model.optionInt(op, 1, 1, 0) != 0) m.fail(k, op, "fused activation is not supported");
            m.concats.push_back({out, op.inputs, size_t(axis)});
            break;
        }
        case kOpConv2D: {
            // Options: 0 padding, 1 stride_w, 2 stride_h, 3 activation, 4 dilation_w, 5 dilation_h.
            const auto filter = m.shapeOf(in(1));
            const auto input = m.shapeOf(in(0));
            if (filter.size() != 4 || input.size() != 4) m.fail(k, op, "needs 4-D input and filter");
            const uint32_t input_id = m.valueOf(k, op, in(0));
            const uint32_t filter_id = m.valueOf(k, op, in(1));
            const uint32_t bias_id = op.inputs.size() > 2 ? m.valueOf(k, op, in(2)) : XNN_INVALID_VALUE_ID;
            const auto [lo, hi] = fused(3, 1);
            const uint32_t output_id = m.outputValue(k, op, out, m.shapeOf(out), outFlags);
            const bool same = model.optionInt(op, 0, 1, 0) == 0;
            status = xnn_define_convolution_2d(
                m.subgraph, 0, 0, 0, 0, uint32_t(filter[1]), uint32_t(filter[2]), uint32_t(model.optionInt(op, 2, 4, 1)),
                uint32_t(model.optionInt(op, 1, 4, 1)), uint32_t(model.optionInt(op, 5, 4, 1)),
                uint32_t(model.optionInt(op, 4, 4, 1)), 1, filter[3], filter[0], lo, hi, input_id, filter_id, bias_id,
                output_id, same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0);
            break;
        }
        case kOpDepthwiseConv2D: {
            // Options: 0 padding, 1 stride_w, 2 stride_h, 3 depth_multiplier, 4 activation, 5 dilation_w, 6 dilation_h.
            const auto filter = m.shapeOf(in(1));
            const auto input = m.shapeOf(in(0));
            if (filter.size() != 4 || input.size() != 4) m.fail(k, op, "needs 4-D input and filter");
            const uint32_t input_id = m.valueOf(k, op, in(0));
            const uint32_t filter_id = m.valueOf(k, op, in(1));
            const uint32_t bias_id = op.inputs.size() > 2 ? m.valueOf(k, op, in(2)) : XNN_INVALID_VALUE_ID;
            const auto [lo, hi] = fused(4, 1);
            const uint32_t output_id = m.outputValue(k, op, out, m.shapeOf(out), outFlags);
            const bool same = model.optionInt(op, 0, 1, 0) == 0;
            const size_t channels = input[3];
            const size_t multiplier = channels ? filter[3] / channels : 0;
            if (!multiplier || multiplier * channels != filter[3]) m.fail(k, op, "filter channels do not match the input");
            status = xnn_define_depthwise_convolution_2d(
                m.subgraph, 0, 0, 0, 0, uint32_t(filter[1]), uint32_t(filter[2]), uint32_t(model.optionInt(op, 2, 4, 1)),
                uint32_t(model.optionInt(op, 1, 4, 1)), uint32_t(model.optionInt(op, 6, 4, 1)),
                uint32_t(model.optionInt(op, 5, 4, 1)), uint32_t(multiplier), channels, lo, hi, input_id, filter_id, bias_id,
                output_id, same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0);
            break;
        }
        case kOpMaxPool2D: {
            // Options: 0 padding, 1 stride_w, 2 stride_h, 3 filter_w, 4 filter_h, 5 activation.
            const uint32_t input_id = m.valueOf(k, op, in(0));
            const auto [lo, hi] = fused(5, 1);
            const uint32_t output_id = m.outputValue(k, op, out, m.shapeOf(out), outFlags);
            const bool same = model.optionInt(op, 0, 1, 0) == 0;
            status = xnn_define_max_pooling_2d(m.subgraph, 0, 0, 0, 0, uint32_t(model.optionInt(op, 4, 4, 1)),
                                               uint32_t(model.optionInt(op, 3, 4, 1)), uint32_t(model.optionInt(op, 2, 4, 1)),
                                               uint32_t(model.optionInt(op, 1, 4, 1)), 1, 1, lo, hi, input_id, output_id,
                                               same ? XNN_FLAG_TENSORFLOW_SAME_PADDING : 0);
            break;
        }
        case kOpAdd: {
            const uint32_t a = m.valueOf(k, op, in(0));
            const uint32_t b = m.valueOf(k, op, in(1));
            const auto [lo, hi] = fused(0, 1);
            const uint32_t output_id = m.outputValue(k, op, out, m.shapeOf(out), outFlags);
            status = xnn_define_add2(m.subgraph, lo, hi, a, b, output_id, 0);
            break;
        }
        case kOpPrelu: {
            const auto input = m.shapeOf(in(0));
            if (input.empty()) m.fail(k, op, "needs a 4-D input");
            const uint32_t input_id = m.valueOf(k, op, in(0));
            // The slope is stored [1, 1, C]; XNNPACK takes it as [C].
            const std::vector<float>* slope = m.constantOf(in(1));
            if (!slope || slope->size() != input.back()) m.fail(k, op, "slope must be a constant per channel");
            const uint32_t slope_id = m.valueOf(k, op, in(1), {input.back()});
            const uint32_t output_id = m.outputValue(k, op, out, m.shapeOf(out), outFlags);
            status = xnn_define_prelu(m.subgraph, input_id, slope_id, output_id, 0);
            break;
        }
        case kOpLogistic: {
            const uint32_t input_id = m.valueOf(k, op, in(0));
            const uint32_t output_id = m.outputValue(k, op, out, m.dims[size_t(in(0))], outFlags);
            status = xnn_define_sigmoid(m.subgraph, input_id, output_id, 0);
            break;
        }
        case kOpReshape: {
            const uint32_t input_id = m.valueOf(k, op, in(0));
            const auto shape = m.shapeOf(out);
            if (elementCount(shape) != elementCount(m.dims[size_t(in(0))])) m.fail(k, op, "element counts differ");
            const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
            status = xnn_define_static_reshape(m.subgraph, shape.size(), shape.data(), input_id, output_id, 0);
            break;
        }
        case kOpResizeBilinear: {
            // Options: 0 new_height, 1 new_width (both unused), 2 align_corners, 3 half_pixel_centers.
            const auto shape = m.shapeOf(out);
            if (shape.size() != 4) m.fail(k, op, "needs a 4-D output");
            const uint32_t input_id = m.valueOf(k, op, in(0));
            const uint32_t output_id = m.outputValue(k, op, out, shape, outFlags);
            const bool alignCorners = model.optionInt(op, 2, 1, 0) != 0;
            const bool halfPixel = model.optionInt(op, 3, 1, 0) != 0;
            const uint32_t flags = alignCorners ? XNN_FLAG_ALIGN_CORNERS : halfPixel ? 0 : XNN_FLAG_TENSORFLOW_LEGACY_MODE;
            status = xnn_define_static_resize_bilinear_2d(m.subgraph, shape[1], shape[2], input_id, output_id, flags);
            break;
        }
        case kOpPad: {
            const auto input = m.shapeOf(in(0));
            const auto pads = m.intsOf(k, op, in(1));
            if (pads.size() != 2 * input.size()) m.fail(k, op, "paddings do not match the input's rank");
            std::vector<size_t> pre, post;
            for (size_t d = 0; d < input.size(); ++d) {
                if (pads[2 * d] < 0 || pads[2 * d + 1] < 0) m.fail(k, op, "negative padding");
                pre.push_back(size_t(pads[2 * d]));
                post.push_back(size_t(pads[2 * d + 1]));
            }
            const uint32_t input_id = m.valueOf(k, op, in(0));
            const uint32_t output_id = m.outputValue(k, op, out, m.shapeOf(out), outFlags);
            status = xnn_define_static_constant_pad(m.subgraph, pre.data(), post.data(), 0.f, input_id, output_id, 0);
            break;
        }
        case kOpMean: {
            // Only the mean over height and width of an NHWC tensor.
            const auto input = m.dims[size_t(in(0))];
            auto axes = m.intsOf(k, op, in(1));
            for (auto& a : axes)
                if (a < 0) a += int64_t(input.size());
            std::sort(axes.begin(), axes.end());
            if (input.size() != 4 || axes != std::vector<int64_t>{1, 2}) m.fail(k, op, "only a mean over height and width is supported");
            const uint32_t input_id = m.valueOf(k, op, in(0));
            const uint32_t output_id = m.outputValue(k, op, out, {input[0], 1, 1, input[3]}, outFlags);
            constexpr float inf = std::numeric_limits<float>::infinity();
            status = xnn_define_global_average_pooling_2d(m.subgraph, -inf, inf, input_id, output_id, 0);
            break;
        }
        case kOpFullyConnected: {
            // Options: 0 activation, 1 weights_format, 2 keep_num_dims.
            if (model.optionInt(op, 1, 1, 0) != 0) m.fail(k, op, "shuffled weights are not supported");
            const auto filter = m.shapeOf(in(1));
            if (filter.size() != 2) m.fail(k, op, "needs 2-D weights");
            const uint32_t input_id = m.valueOf(k, op, in(0));
            const uint32_t filter_id = m.valueOf(k, op, in(1));
            const uint32_t bias_id = op.inputs.size() > 2 ? m.valueOf(k, op, in(2)) : XNN_INVALID_VALUE_ID;
            const auto [lo, hi] = fused(0, 1);
            const size_t batch = elementCount(m.dims[size_t(in(0))]) / filter[1];
            const uint32_t output_id = m.outputValue(k, op, out, {batch, filter[0]}, outFlags);
            status = xnn_define_fully_connected(m.subgraph, lo, hi, input_id, filter_id, bias_id, output_id,
                                                XNN_FLAG_TENSORFLOW_RESHAPE_2D);
            break;
        }
        default:
            m.fail(k, op, op.customCode.empty() ? "operator not supported" : "custom operator " + op.customCode + " not supported");
        }
        if (status != xnn_status_success) m.fail(k, op, "XNNPACK refused it (status " + std::to_string(int(status)) + ")");
    }

    // Buffers for every external value; the runtime is bound to them once.
    std::vector<xnn_external_value> bound;
    const auto bind = [&](int32_t t) {
        if (m.externals.count(t)) return;
        if (m.valueIds[size_t(t)] == XNN_INVALID_VALUE_ID)
            throw ModelError(model.name() + ": tensor " + m.tensor(t).name + " is never computed");
        auto& buffer = m.externals[t];
        buffer.assign(elementCount(m.dims[size_t(t)]) + XNN_EXTRA_BYTES / sizeof(float), 0.f);
        bound.push_back({m.valueIds[size_t(t)], buffer.data()});
    };
    for (int32_t t : m.inputs) bind(t);
    for (size_t t = 0; t < tensorCount; ++t)
        if (outputFlag[t] && m.valueIds[t] != XNN_INVALID_VALUE_ID) bind(int32_t(t));
    for (const auto& c : m.concats) {
        size_t count = 0;
        for (int32_t t : c.inputs) {
            bind(t);
            count += elementCount(m.dims[size_t(t)]);
        }
        std::vector<size_t> shape = m.shapeOf(c.output);
        if (elementCount(shape) != count) throw ModelError(model.name() + ": concatenation into " + m.tensor(c.output).name + " does not add up");
        m.dims[size_t(c.output)] = shape;
        m.externals[c.output].assign(count, 0.f);
    }
    for (int32_t t : m.outputs)
        if (!m.externals.count(t)) throw ModelError(model.name() + ": output " + m.tensor(t).name + " is never computed");

    if (xnn_create_runtime_v2(m.subgraph, pool, XNN_FLAG_YIELD_WORKERS, &m.runtime) != xnn_status_success)
        throw ModelError(model.name() + ": XNNPACK cannot build a runtime for the model");
    if (xnn_setup_runtime(m.runtime, bound.size(), bound.data()) != xnn_status_success)
        throw ModelError(model.name() + ": XNNPACK cannot bind the model's buffers");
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
