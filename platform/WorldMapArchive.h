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
// Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/AR.h"

namespace kestrel {

std::optional<std::vector<uint8_t>> archiveWorldMap(const ARWorldMap& map);
std::optional<ARWorldMap> unarchiveWorldMap(std::span<const uint8_t> bytes);

}  // namespace kestrel
