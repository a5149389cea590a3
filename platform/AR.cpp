// ARAnchor: a named point in the world with a stable identity. Partner of
// platform/AR.h; the camera's projection lives in ARCamera.cpp.
// Value code: any thread (identifiers come from a per-thread generator).
#include "platform/AR.h"

#include <random>

namespace kestrel {

namespace {

// A random (version 4) UUID in its 36-character text form.
std::string randomUUID() {
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    uint64_t high = generator(), low = generator();
    high = (high & ~0xF000ull) | 0x4000ull;                // version 4
    low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
        uint64_t word = i < 16 ? high : low;
        text += digits[(word >> (60 - 4 * (i % 16))) & 0xF];
    }
    return text;
}

}  // namespace

ARAnchor::ARAnchor(std::optional<std::string> name, const Float4x4& transform, std::string identifier)
    : name_(std::move(name)),
      transform_(transform),
      identifier_(identifier.empty() ? randomUUID() : std::move(identifier)) {}

}  // namespace kestrel
