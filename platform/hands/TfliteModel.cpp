// The TFLite model reader (TfliteModel.h): reads the file (a regular file of
// bounded size) and walks its tables with every offset checked. Network.cpp
// builds the network from what it keeps.
// Threads: the caller's; no state is shared.
#include "platform/hands/TfliteModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kestrel::hands {

namespace {

// Bounds-checked access to the little-endian flatbuffer layout: a table starts
// with a signed offset back to its vtable; the vtable holds its own size, the
// table's size and one 16-bit offset per field (0: absent). References to
// tables, vectors and strings are unsigned 32-bit offsets from where they sit.
class Reader {
public:
    Reader(const std::vector<uint8_t>& bytes, const std::string& name) : b_(bytes), name_(name) {}

    [[noreturn]] void fail(const std::string& what) const { throw ModelError(name_ + ": damaged model file: " + what); }
    void need(uint64_t pos, uint64_t len, const char* what) const {
        if (pos > b_.size() || len > b_.size() - pos) fail(std::string(what) + " lies outside the file");
    }
    template <typename T>
    T read(uint64_t pos, const char* what) const {
        need(pos, sizeof(T), what);
        T v;
        std::memcpy(&v, b_.data() + pos, sizeof(T));
        return v;
    }
    uint32_t deref(uint64_t pos, const char* what) const {
        const uint64_t target = pos + read<uint32_t>(pos, what);
        need(target, 4, what);
        return static_cast<uint32_t>(target);
    }

    struct Table {
        uint32_t pos = 0, vtable = 0;
        uint16_t vtableSize = 0;
    };
    Table table(uint32_t pos, const char* what) const {
        const int64_t vt = int64_t(pos) - read<int32_t>(pos, what);
        if (vt < 0) fail(std::string(what) + " has a vtable before the file");
        Table t{pos, static_cast<uint32_t>(vt), read<uint16_t>(uint64_t(vt), what)};
        if (t.vtableSize < 4 || t.vtableSize % 2) fail(std::string(what) + " has a malformed vtable");
        need(t.vtable, t.vtableSize, what);
        return t;
    }
    // File offset of field i of the table, or 0 when absent.
    uint32_t field(const Table& t, int i, const char* what) const {
        const uint32_t slot = 4 + 2 * uint32_t(i);
        if (slot + 2 > t.vtableSize) return 0;
        const uint16_t off = read<uint16_t>(t.vtable + slot, what);
        if (!off) return 0;
        need(uint64_t(t.pos) + off, 1, what);
        return t.pos + off;
    }
    template <typename T>
    T scalar(const Table& t, int i, T fallback, const char* what) const {
        const uint32_t at = field(t, i, what);
        return at ? read<T>(at, what) : fallback;
    }
    // A vector field: (position of the first element, element count), with
    // the whole vector checked to lie inside the file.
    std::pair<uint32_t, uint32_t> vec(const Table& t, int i, size_t elementSize, const char* what) const {
        const uint32_t at = field(t, i, what);
        if (!at) return {0, 0};
        const uint32_t start = deref(at, what);
        const uint32_t count = read<uint32_t>(start, what);
        need(uint64_t(start) + 4, uint64_t(count) * elementSize, what);
        return {start + 4, count};
    }
    // The number of entries of a vector of tables, at most TfModel::kMaxEntries.
    std::pair<uint32_t, uint32_t> entries(const Table& t, int i, const char* what) const {
        const auto v = vec(t, i, 4, what);
        if (v.second > TfModel::kMaxEntries)
            fail(std::string(what) + ": " + std::to_string(v.second) + " entries, more than " +
                 std::to_string(TfModel::kMaxEntries));
        return v;
    }
    std::vector<int32_t> ints(const Table& t, int i, const char* what) const {
        const auto [start, count] = vec(t, i, 4, what);
        copied(uint64_t(count) * 4, what);
        std::vector<int32_t> out(count);
        if (count) std::memcpy(out.data(), b_.data() + start, size_t(count) * 4);
        return out;
    }
    std::string str(const Table& t, int i, const char* what) const {
        const auto [start, count] = vec(t, i, 1, what);
        copied(count, what);
        return std::string(reinterpret_cast<const char*>(b_.data()) + start, count);
    }
    // Element k of a vector of tables.
    Table tableAt(uint32_t start, uint32_t k, const char* what) const {
        return table(deref(start + 4 * k, what), what);
    }
    const uint8_t* data() const { return b_.data(); }
    size_t size() const { return b_.size(); }

private:
    // Counts bytes copied out of the file. Each table of a sound file is
    // referred to once, so what is copied never exceeds the file; tables
    // shared many times over would multiply a small file into gigabytes.
    void copied(uint64_t bytes, const char* what) const {
        copied_ += bytes;
        if (copied_ > b_.size())
            fail(std::string(what) + " repeats the same bytes more often than the file holds them");
    }

    const std::vector<uint8_t>& b_;
    const std::string& name_;
    mutable uint64_t copied_ = 0;
};

}  // namespace

std::string builtinOpName(int32_t code) {
    switch (code) {
    case kOpAdd: return "ADD";
    case 1: return "AVERAGE_POOL_2D";
    case kOpConcatenation: return "CONCATENATION";
    case kOpConv2D: return "CONV_2D";
    case kOpDepthwiseConv2D: return "DEPTHWISE_CONV_2D";
    case kOpDequantize: return "DEQUANTIZE";
    case kOpFullyConnected: return "FULLY_CONNECTED";
    case kOpLogistic: return "LOGISTIC";
    case kOpMaxPool2D: return "MAX_POOL_2D";
    case 18: return "MUL";
    case 19: return "RELU";
    case 21: return "RELU6";
    case kOpReshape: return "RESHAPE";
    case kOpResizeBilinear: return "RESIZE_BILINEAR";
    case 25: return "SOFTMAX";
    case 28: return "TANH";
    case 32: return "CUSTOM";
    case kOpPad: return "PAD";
    case 39: return "TRANSPOSE";
    case kOpMean: return "MEAN";
    case 41: return "SUB";
    case kOpPrelu: return "PRELU";
    default: return "builtin " + std::to_string(code);
    }
}

TfModel::TfModel(TfModel&&) noexcept = default;
TfModel& TfModel::operator=(TfModel&&) noexcept = default;
TfModel::~TfModel() = default;

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for good; on
// the regular file that is then required it changes nothing.
TfModel TfModel::load(const std::string& path) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        throw ModelError(path + ": cannot open the model file (" + std::generic_category().message(errno) + ")");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw ModelError(path + ": cannot read the model file (" + std::generic_category().message(errno) + ")");
    if (!S_ISREG(st.st_mode)) throw ModelError(path + ": not a regular file");
    if (st.st_size < 0 || uint64_t(st.st_size) > kMaxFileBytes)
        throw ModelError(path + ": " + std::to_string(st.st_size) + " bytes, larger than a model may be (" +
                         std::to_string(kMaxFileBytes) + ")");
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t got = 0;
    for (;;) {
        // One byte more than the room left tells a file that grew since fstat.
        uint8_t probe;
        const bool full = got == bytes.size();
        const ssize_t n = full ? ::read(fd.get(), &probe, 1) : ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw ModelError(path + ": cannot read the model file (" + std::generic_category().message(errno) + ")");
        if (n == 0) break;
        if (full) throw ModelError(path + ": the model file changed while it was read");
        got += size_t(n);
    }
    bytes.resize(got);
    return parse(std::move(bytes), path);
}

TfModel TfModel::parse(std::vector<uint8_t> bytes, const std::string& name) {
    TfModel m;
    m.name_ = name;
    m.bytes_ = std::move(bytes);
    const Reader r(m.bytes_, m.name_);
    if (m.bytes_.size() < 8 || std::memcmp(m.bytes_.data() + 4, "TFL3", 4) != 0)
        throw ModelError(name + ": not a TFLite model (no TFL3 identifier)");

    const auto model = r.table(r.deref(0, "model"), "model");
    // Model fields: 0 version, 1 operator_codes, 2 subgraphs, 3 description, 4 buffers.
    struct Code {
        int32_t builtin;
        std::string custom;
    };
    std::vector<Code> codes;
    {
        const auto [start, count] = r.entries(model, 1, "operator codes");
        for (uint32_t k = 0; k < count; ++k) {
            // OperatorCode: 0 deprecated_builtin_code (byte), 1 custom_code,
            // 2 version, 3 builtin_code (int). The larger of the two codes is
            // the operator (the byte saturates at 127 for newer operators).
            const auto t = r.tableAt(start, k, "operator code");
            const int32_t old = int32_t{r.scalar<int8_t>(t, 0, 0, "operator code")};
            const int32_t now = r.scalar<int32_t>(t, 3, 0, "operator code");
            codes.push_back({std::max(old, now), r.str(t, 1, "operator code")});
        }
    }
    struct Buffer {
        const uint8_t* data = nullptr;
        size_t size = 0;
    };
    std::vector<Buffer> buffers;
    {
        const auto [start, count] = r.entries(model, 4, "buffers");
        for (uint32_t k = 0; k < count; ++k) {
            // Buffer: 0 data (bytes), 1 offset and 2 size (data kept outside
            // the flatbuffer, at an offset from the file's start).
            const auto t = r.tableAt(start, k, "buffer");
            const auto [dataStart, dataCount] = r.vec(t, 0, 1, "buffer data");
            Buffer b;
            if (dataCount) {
                b = {r.data() + dataStart, dataCount};
            } else {
                const uint64_t off = r.scalar<uint64_t>(t, 1, 0, "buffer");
                const uint64_t size = r.scalar<uint64_t>(t, 2, 0, "buffer");
                if (off > 1) {
                    r.need(off, size, "buffer data");
                    b = {r.data() + off, size_t(size)};
                }
            }
            buffers.push_back(b);
        }
    }
    const auto [sgStart, sgCount] = r.vec(model, 2, 4, "subgraphs");
    if (sgCount < 1) throw ModelError(name + ": damaged model file: no subgraph");
    // SubGraph: 0 tensors, 1 inputs, 2 outputs, 3 operators, 4 name.
    const auto sg = r.tableAt(sgStart, 0, "subgraph");
    {
        const auto [start, count] = r.entries(sg, 0, "tensors");
        for (uint32_t k = 0; k < count; ++k) {
            // Tensor: 0 shape, 1 type, 2 buffer, 3 name, 4 quantization, ...
            const auto t = r.tableAt(start, k, "tensor");
            TfTensor tensor;
            tensor.shape = r.ints(t, 0, "tensor shape");
            tensor.type = r.scalar<int8_t>(t, 1, 0, "tensor");
            tensor.name = r.str(t, 3, "tensor name");
            const uint32_t buffer = r.scalar<uint32_t>(t, 2, 0, "tensor");
            if (buffer >= buffers.size() && buffer != 0)
                throw ModelError(name + ": damaged model file: tensor " + std::to_string(k) + " names buffer " +
                                 std::to_string(buffer) + " of " + std::to_string(buffers.size()));
            if (buffer < buffers.size()) {
                tensor.data = buffers[buffer].data;
                tensor.size = buffers[buffer].size;
            }
            for (int32_t d : tensor.shape)
                if (d < 0)
                    throw ModelError(name + ": damaged model file: tensor " + tensor.name +
                                     " has a negative dimension");
            m.tensors_.push_back(std::move(tensor));
        }
    }
    const auto checkIndices = [&](const std::vector<int32_t>& list, bool optional, const std::string& where) {
        for (int32_t i : list)
            if ((i < 0 && !(optional && i == -1)) || i >= int32_t(m.tensors_.size()))
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, on the way out
                throw ModelError(name + ": damaged model file: " + where + " names tensor " + std::to_string(i) +
                                 " of " + std::to_string(m.tensors_.size()));
    };
    m.inputs_ = r.ints(sg, 1, "subgraph inputs");
    m.outputs_ = r.ints(sg, 2, "subgraph outputs");
    checkIndices(m.inputs_, false, "the graph's inputs");
    checkIndices(m.outputs_, false, "the graph's outputs");
    {
        const auto [start, count] = r.entries(sg, 3, "operators");
        for (uint32_t k = 0; k < count; ++k) {
            // Operator: 0 opcode_index, 1 inputs, 2 outputs, 3 builtin_options_type, 4 builtin_options.
            const auto t = r.tableAt(start, k, "operator");
            const uint32_t index = r.scalar<uint32_t>(t, 0, 0, "operator");
            if (index >= codes.size())
                throw ModelError(name + ": damaged model file: operator " + std::to_string(k) + " has code " +
                                 std::to_string(index) + " of " + std::to_string(codes.size()));
            TfOperator op;
            op.builtinCode = codes[index].builtin;
            op.customCode = codes[index].custom;
            op.inputs = r.ints(t, 1, "operator inputs");
            op.outputs = r.ints(t, 2, "operator outputs");
            const std::string where = "operator " + std::to_string(k) + " (" + builtinOpName(op.builtinCode) + ")";
            checkIndices(op.inputs, true, where);
            checkIndices(op.outputs, false, where);
            if (const uint32_t at = r.field(t, 4, "operator options")) {
                op.options = r.deref(at, "operator options");
                r.table(op.options, "operator options");  // checks the vtable now
            }
            m.operators_.push_back(std::move(op));
        }
    }
    return m;
}

int32_t TfModel::optionInt(const TfOperator& op, int field, int width, int32_t fallback) const {
    if (!op.options) return fallback;
    const Reader r(bytes_, name_);
    const auto t = r.table(op.options, "operator options");
    switch (width) {
    case 1: return r.scalar<int8_t>(t, field, int8_t(fallback), "operator options");
    case 2: return r.scalar<int16_t>(t, field, int16_t(fallback), "operator options");
    default: return r.scalar<int32_t>(t, field, fallback, "operator options");
    }
}

}  // namespace kestrel::hands
