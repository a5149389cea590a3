// The world-map archive: encoder and the class-restricted, bounds-checked
// decoder of platform/WorldMapArchive.h.
//
// Payload layout (little-endian):
//   u32 anchor count, then per anchor:
//     u8 has-name (0 or 1) | [u32 length | name bytes] | u32 length | identifier bytes
//     | 16 x f32 transform, column-major
//   u64 length | engine bytes
// Every length and count is checked against the bytes left before anything
// is allocated, so a hostile file costs at most its own size.
//
// Pure functions: any thread.
#include "platform/WorldMapArchive.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace kestrel {

namespace {

constexpr std::string_view kMagic = "KWMA";
constexpr uint16_t kFormatVersion = 1;
constexpr std::string_view kWorldMapClass = "ARWorldMap";
// The smallest anchor: has-name flag, identifier length, transform.
constexpr size_t kMinAnchorBytes = 1 + 4 + 16 * 4;

// >>crc32 (IEEE 802.3, reflected)
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto kCrcTable = makeCrcTable();

uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// >>writer
class Writer {
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { little(v, 2); }
    void u32(uint32_t v) { little(v, 4); }
    void u64(uint64_t v) { little(v, 8); }
    void f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(std::string_view s) { bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
    std::vector<uint8_t>& out() { return out_; }

private:
    void little(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> out_;
};

bool fitsU32(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

bool writeAnchor(Writer& w, const ARAnchor& anchor) {
    const auto& name = anchor.name();
    if ((name && !fitsU32(name->size())) || !fitsU32(anchor.identifier().size())) return false;
    w.u8(name ? 1 : 0);
    if (name) {
        w.u32(static_cast<uint32_t>(name->size()));
        w.text(*name);
    }
    w.u32(static_cast<uint32_t>(anchor.identifier().size()));
    w.text(anchor.identifier());
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) w.f32(anchor.transform().columns[c][r]);
    return true;
}

std::optional<std::vector<uint8_t>> encodePayload(const ARWorldMap& map) {
    if (!fitsU32(map.anchors.size())) return std::nullopt;
    Writer w;
    w.u32(static_cast<uint32_t>(map.anchors.size()));
    for (const auto& anchor : map.anchors)
        if (!writeAnchor(w, anchor)) return std::nullopt;
    w.u64(map.payload.size());
    w.bytes(map.payload);
    return std::move(w.out());
}

// >>reader: every read fails cleanly once the bytes run out.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t left() const { return bytes_.size() - pos_; }

    std::optional<uint64_t> little(size_t n) {
        if (left() < n) return std::nullopt;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{bytes_[pos_ + i]} << (8 * i);
        pos_ += n;
        return v;
    }
    std::optional<std::span<const uint8_t>> take(uint64_t n) {
        if (left() < n) return std::nullopt;
        auto part = bytes_.subspan(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return part;
    }
    std::optional<std::string> text(uint64_t n) {
        auto part = take(n);
        if (!part) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(part->data()), part->size());
    }
    std::optional<std::string> sizedText() {
        auto n = little(4);
        if (!n) return std::nullopt;
        return text(*n);
    }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

std::optional<Float4x4> readTransform(Reader& r) {
    Float4x4 m;
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            auto bits = r.little(4);
            if (!bits) return std::nullopt;
            uint32_t b = static_cast<uint32_t>(*bits);
            std::memcpy(&m.columns[c][row], &b, 4);
        }
    return m;
}

std::optional<ARAnchor> readAnchor(Reader& r) {
    auto hasName = r.little(1);
    if (!hasName || *hasName > 1) return std::nullopt;
    std::optional<std::string> name;
    if (*hasName) {
        name = r.sizedText();
        if (!name) return std::nullopt;
    }
    auto identifier = r.sizedText();
    // An anchor's identity is its identifier: an empty one is not an anchor.
    if (!identifier || identifier->empty()) return std::nullopt;
    auto transform = readTransform(r);
    if (!transform) return std::nullopt;
    return ARAnchor(std::move(name), *transform, std::move(*identifier));
}

std::optional<ARWorldMap> decodePayload(std::span<const uint8_t> payload) {
    Reader r(payload);
    auto count = r.little(4);
    if (!count || *count > r.left() / kMinAnchorBytes) return std::nullopt;
    ARWorldMap map;
    map.anchors.reserve(static_cast<size_t>(*count));
    for (uint64_t i = 0; i < *count; ++i) {
        auto anchor = readAnchor(r);
        if (!anchor) return std::nullopt;
        map.anchors.push_back(std::move(*anchor));
    }
    auto engineLength = r.little(8);
    if (!engineLength || *engineLength != r.left()) return std::nullopt;
    auto engine = r.take(*engineLength);
    map.payload.assign(engine->begin(), engine->end());
    return map;
}

}  // namespace

std::optional<std::vector<uint8_t>> archiveWorldMap(const ARWorldMap& map) {
    auto payload = encodePayload(map);
    if (!payload) return std::nullopt;
    Writer w;
    w.text(kMagic);
    w.u16(kFormatVersion);
    w.u16(static_cast<uint16_t>(kWorldMapClass.size()));
    w.text(kWorldMapClass);
    w.u64(payload->size());
    w.u32(crc32(*payload));
    w.bytes(*payload);
    if (w.out().size() > kMaxWorldMapArchiveBytes) return std::nullopt;
    return std::move(w.out());
}

std::optional<ARWorldMap> unarchiveWorldMap(std::span<const uint8_t> bytes) {
    if (bytes.size() > kMaxWorldMapArchiveBytes) return std::nullopt;
    Reader r(bytes);
    auto magic = r.take(kMagic.size());
    if (!magic || std::memcmp(magic->data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    auto version = r.little(2);
    if (!version || *version != kFormatVersion) return std::nullopt;
    auto tagLength = r.little(2);
    if (!tagLength) return std::nullopt;
    auto tag = r.text(*tagLength);
    if (!tag || *tag != kWorldMapClass) return std::nullopt;
    auto payloadLength = r.little(8);
    auto checksum = r.little(4);
    // The payload is the rest of the file, exactly: no more, no less.
    if (!payloadLength || !checksum || *payloadLength != r.left()) return std::nullopt;
    auto payload = r.take(*payloadLength);
    if (crc32(*payload) != *checksum) return std::nullopt;
    return decodePayload(*payload);
}

}  // namespace kestrel
