// An image in memory: one or more planes, each with its width, height and
// bytes per row, reached through a base address that is valid only while the
// buffer is locked. Attachments are key-value metadata that travel with the
// image (an engine may describe what it drew; a detector may read it).
//
// Camera images are NV12: plane 0 luma (1 byte a pixel), plane 1 interleaved
// chroma Cb, Cr (2 bytes a pixel, half width and half height). Depth maps are
// one plane of 32-bit floats, metres.
//
// Threads: a buffer may be read from several threads at once (the renderer on
// the main thread, the hand detector on its queue); lock counting is
// thread-safe. Attachments are set by the producer before the buffer is
// shared and only read afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

enum class PixelFormat { NV12, DepthFloat32, BGRA8 };

class PixelBuffer {
public:
    virtual ~PixelBuffer() = default;

    virtual PixelFormat format() const = 0;

    // Read-only lock around any access to the memory. Locking for reading
    // does not change the image, so a const buffer can be locked.
    virtual void lockReadOnly() const = 0;
    virtual void unlockReadOnly() const = 0;

    // The whole image (plane 0 for a planar image).
    virtual size_t width() const = 0;
    virtual size_t height() const = 0;
    virtual size_t bytesPerRow() const = 0;
    // nullptr when the memory cannot be reached, or while not locked.
    virtual const void* baseAddress() const = 0;

    virtual size_t planeCount() const = 0;  // 0 for a non-planar image
    virtual size_t widthOfPlane(size_t plane) const = 0;
    virtual size_t heightOfPlane(size_t plane) const = 0;
    virtual size_t bytesPerRowOfPlane(size_t plane) const = 0;
    virtual const void* baseAddressOfPlane(size_t plane) const = 0;

    virtual std::optional<std::string> attachment(const std::string& key) const = 0;
};

// A pixel buffer in ordinary process memory. Planes are laid out one after
// another in one allocation; rows may be padded (bytesPerRow > width * bpp).
class HostPixelBuffer final : public PixelBuffer {
public:
    struct PlaneLayout {
        size_t width = 0, height = 0, bytesPerRow = 0;
    };

    HostPixelBuffer(PixelFormat format, std::vector<PlaneLayout> planes);

    // Typical constructors. rowPadding adds bytes at the end of each row.
    static std::shared_ptr<HostPixelBuffer> makeNV12(size_t width, size_t height, size_t rowPadding = 0);
    static std::shared_ptr<HostPixelBuffer> makeDepth(size_t width, size_t height, size_t rowPadding = 0);

    PixelFormat format() const override { return format_; }
    void lockReadOnly() const override { locks_.fetch_add(1, std::memory_order_acq_rel); }
    void unlockReadOnly() const override { locks_.fetch_sub(1, std::memory_order_acq_rel); }
    int lockCount() const { return locks_.load(std::memory_order_acquire); }

    size_t width() const override { return planes_[0].width; }
    size_t height() const override { return planes_[0].height; }
    size_t bytesPerRow() const override { return planes_[0].bytesPerRow; }
    const void* baseAddress() const override { return baseAddressOfPlane(0); }

    size_t planeCount() const override;
    size_t widthOfPlane(size_t p) const override { return p < planes_.size() ? planes_[p].width : 0; }
    size_t heightOfPlane(size_t p) const override { return p < planes_.size() ? planes_[p].height : 0; }
    size_t bytesPerRowOfPlane(size_t p) const override { return p < planes_.size() ? planes_[p].bytesPerRow : 0; }
    const void* baseAddressOfPlane(size_t p) const override;

    // Writable access for the producer (engine, tests), before sharing.
    uint8_t* mutablePlane(size_t p);

    // A buffer whose memory cannot be reached answers nullptr for every base
    // address (as a buffer backed by unmapped device memory would).
    void setReachable(bool reachable) { reachable_ = reachable; }

    void setAttachment(std::string key, std::string value) { attachments_[std::move(key)] = std::move(value); }
    std::optional<std::string> attachment(const std::string& key) const override;

private:
    PixelFormat format_;
    std::vector<PlaneLayout> planes_;
    std::vector<size_t> offsets_;
    std::vector<uint8_t> bytes_;
    mutable std::atomic<int> locks_{0};
    bool reachable_ = true;
    std::map<std::string, std::string> attachments_;
};

}  // namespace kestrel
