/*
 * Keeps all planes of an image in one zero-filled allocation and finds each through a stored
 * offset. Readers get an address only while the lock count is above zero and the memory is
 * reachable; mutablePlane checks neither, only the index.
 */
#include "platform/PixelBuffer.h"

namespace kestrel {

HostPixelBuffer::HostPixelBuffer(PixelFormat format, std::vector<PlaneLayout> planes)
    : format_(format), planes_(std::move(planes)) {
    size_t total = 0;
    // The offset is stored before the plane's size is added: an unpadded 5x3 NV12 image gives
    // offsets 0 and 15, total 27.
    for (const auto& p : planes_) {
        offsets_.push_back(total);
        total += p.bytesPerRow * p.height;
    }
    bytes_.assign(total, 0);
}

std::shared_ptr<HostPixelBuffer> HostPixelBuffer::makeNV12(size_t width, size_t height, size_t rowPadding) {
    // Rounded up so an odd last column or row keeps its chroma: 5x3 gives 3x2.
    const size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    return std::make_shared<HostPixelBuffer>(
        PixelFormat::NV12,
        std::vector<PlaneLayout>{{width, height, width + rowPadding}, {cw, ch, cw * 2 + rowPadding}});
}

std::shared_ptr<HostPixelBuffer> HostPixelBuffer::makeDepth(size_t width, size_t height, size_t rowPadding) {
    return std::make_shared<HostPixelBuffer>(PixelFormat::DepthFloat32,
                                             std::vector<PlaneLayout>{{width, height, width * 4 + rowPadding}});
}

// A depth map answers 0 although it holds one layout, which index 0 still reaches.
size_t HostPixelBuffer::planeCount() const { return format_ == PixelFormat::NV12 ? planes_.size() : 0; }

const void* HostPixelBuffer::baseAddressOfPlane(size_t p) const {
    if (!reachable_ || p >= planes_.size() || locks_.load(std::memory_order_acquire) <= 0) return nullptr;
    return bytes_.data() + offsets_[p];
}

uint8_t* HostPixelBuffer::mutablePlane(size_t p) { return p < planes_.size() ? bytes_.data() + offsets_[p] : nullptr; }

std::optional<std::string> HostPixelBuffer::attachment(const std::string& key) const {
    auto it = attachments_.find(key);
    if (it == attachments_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kestrel
