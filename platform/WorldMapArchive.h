// The world-map archive: a self-describing, checked file format for one
// world map, decoded only as that class.
//
// Layout (little-endian):
//   magic "KWMA" | u16 format version | u16 class-tag length | class tag
//   | u64 payload length | u32 CRC-32 of the payload | payload
// The class tag of a world map is "ARWorldMap". The payload holds the
// anchors (name, identifier, transform) and the engine's opaque bytes.
// Any other class tag, a short or long file, a bad checksum or a malformed
// payload is a decode failure: nullopt, never a crash or an over-read.
//
// An archive is at most kMaxWorldMapArchiveBytes long: far above any map
// the engine makes (about 10 MB at most), and the bound a reader of the
// file holds it to before reading it. A larger map is not archived, and a
// larger input does not decode.
//
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/AR.h"

namespace kestrel {

constexpr size_t kMaxWorldMapArchiveBytes = size_t{256} << 20;

// The world map's file, in the documents directory.
constexpr const char* kWorldMapFileName = "vault.worldmap";

std::optional<std::vector<uint8_t>> archiveWorldMap(const ARWorldMap& map);
std::optional<ARWorldMap> unarchiveWorldMap(std::span<const uint8_t> bytes);

}  // namespace kestrel
