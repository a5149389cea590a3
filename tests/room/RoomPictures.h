// The room's tests compare pictures by their NV12 bytes, row padding left
// out.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking {

inline std::vector<uint8_t> nv12Bytes(const SourceFrame& f) {
    const auto& im = *f.image;
    im.lockReadOnly();
    std::vector<uint8_t> out;
    for (size_t p = 0; p < 2; ++p) {
        auto base = static_cast<const uint8_t*>(im.baseAddressOfPlane(p));
        for (size_t y = 0; y < im.heightOfPlane(p); ++y)
            out.insert(out.end(), base + y * im.bytesPerRowOfPlane(p),
                       base + y * im.bytesPerRowOfPlane(p) + im.widthOfPlane(p) * (p ? 2 : 1));
    }
    im.unlockReadOnly();
    return out;
}

}  // namespace kestrel::tracking
