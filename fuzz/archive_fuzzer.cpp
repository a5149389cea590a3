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
#include "tests/support/ArchiveBytes.h"

namespace {

using kestrel::ARWorldMap;

using kestrel::test::sameMap;
using kestrel::test::sealed;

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
