// The world-map archive's bytes as the tests and the fuzzer see them: header
// offsets of a "ARWorldMap" archive, a reference CRC-32 written apart from
// the decoder's own, and helpers that seal a payload in a valid header or
// reseal a changed one, so that damage inside the payload reaches the
// payload decoder instead of failing the checksum. Header-only, no test
// framework, so the fuzzer can use it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/AR.h"

namespace kestrel::test {

constexpr size_t kTagLength = 10;  // "ARWorldMap"
constexpr size_t kPayloadLengthAt = 4 + 2 + 2 + kTagLength;
constexpr size_t kChecksumAt = kPayloadLengthAt + 8;
constexpr size_t kPayloadAt = kChecksumAt + 4;

// IEEE CRC-32, bit by bit.
inline uint32_t referenceCrc32(const uint8_t* data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Writes value little-endian, width bytes, at bytes[at].
inline void putLittle(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Rewrites the checksum over the payload as it now stands.
inline void resealed(std::vector<uint8_t>& bytes) {
    putLittle(bytes, kChecksumAt, referenceCrc32(bytes.data() + kPayloadAt, bytes.size() - kPayloadAt), 4);
}

// A whole archive file around the given payload bytes.
inline std::vector<uint8_t> sealed(const uint8_t* payload, size_t size) {
    using namespace std::string_view_literals;
    constexpr std::string_view head = "KWMA\x01\x00\x0A\x00"
                                      "ARWorldMap"sv;  // NULs inside: not strlen
    std::vector<uint8_t> file(head.begin(), head.end());
    file.resize(kPayloadAt + size);
    putLittle(file, kPayloadLengthAt, size, 8);
    if (size) std::memcpy(file.data() + kPayloadAt, payload, size);
    resealed(file);
    return file;
}

// The same anchors (name, identifier, transform bits) and payload.
inline bool sameMap(const ARWorldMap& a, const ARWorldMap& b) {
    if (a.anchors.size() != b.anchors.size() || a.payload != b.payload) return false;
    for (size_t i = 0; i < a.anchors.size(); ++i) {
        const auto &x = a.anchors[i], &y = b.anchors[i];
        if (x.name() != y.name() || x.identifier() != y.identifier()) return false;
        if (std::memcmp(&x.transform(), &y.transform(), sizeof(Float4x4)) != 0) return false;
    }
    return true;
}

}  // namespace kestrel::test
