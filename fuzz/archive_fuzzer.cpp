// Fuzzer of the world-map archive decoder. Each input is tried twice: as a
// whole file, and as a payload sealed in a valid header with its checksum
// (random bytes almost never pass the checksum, so the second way is what
// reaches the payload decoder). Whatever decodes must re-archive to the
// very same bytes (the format is canonical) and decode again to the same
// map. Single-threaded, as libFuzzer runs it.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/WorldMapArchive.h"

namespace {

using kestrel::ARWorldMap;

uint32_t crc32(const uint8_t* data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

void putLittle(std::vector<uint8_t>& out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> sealed(const uint8_t* payload, size_t size) {
    using namespace std::string_view_literals;
    constexpr std::string_view head = "KWMA\x01\x00\x0A\x00" "ARWorldMap"sv;  // NULs inside: not strlen
    std::vector<uint8_t> file(head.begin(), head.end());
    putLittle(file, size, 8);
    putLittle(file, crc32(payload, size), 4);
    file.insert(file.end(), payload, payload + size);
    return file;
}

bool sameMap(const ARWorldMap& a, const ARWorldMap& b) {
    if (a.anchors.size() != b.anchors.size() || a.payload != b.payload) return false;
    for (size_t i = 0; i < a.anchors.size(); ++i) {
        const auto &x = a.anchors[i], &y = b.anchors[i];
        if (x.name() != y.name() || x.identifier() != y.identifier()) return false;
        if (std::memcmp(&x.transform(), &y.transform(), sizeof(kestrel::Float4x4)) != 0) return false;
    }
    return true;
}

void check(std::span<const uint8_t> file) {
    auto map = kestrel::unarchiveWorldMap(file);
    if (!map) return;
    auto again = kestrel::archiveWorldMap(*map);
    if (!again || !std::equal(again->begin(), again->end(), file.begin(), file.end())) std::abort();
    auto twice = kestrel::unarchiveWorldMap(*again);
    if (!twice || !sameMap(*map, *twice)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check({data, size});
    auto file = sealed(data, size);
    check(file);
    return 0;
}
