// The simulated rooms by name (RoomScene.h): each layout built once, and
// each room's textures made once per process, in parallel, behind a mutex.
// The layouts are in RoomLayouts.cpp, the textures in RoomTextures.cpp, the
// triangles and clearances in RoomGeometry.cpp. Works with: RoomRenderer.cpp
// draws what these make; RoomWalk.cpp and RoomSource.cpp keep the device
// clear of the furniture.
//
// Threads: the texture cache has a mutex; the rest is pure.
#include "platform/room/RoomScene.h"

#include <map>
#include <mutex>

#include "platform/room/RoomSceneParts.h"

namespace kestrel::tracking::room {

const RoomBox* RoomLayout::find(const std::string& name) const {
    for (const auto& b : boxes)
        if (b.name == name) return &b;
    return nullptr;
}

const RoomLayout* roomLayout(const std::string& name) {
    static const RoomLayout studio = makeStudio(), workshop = makeWorkshop();
    if (name == "studio") return &studio;
    if (name == "workshop") return &workshop;
    return nullptr;
}

std::vector<std::string> roomLayoutNames() { return {"studio", "workshop"}; }

std::shared_ptr<const std::vector<cv::Mat>> roomTextures(const RoomLayout& layout) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<const std::vector<cv::Mat>>> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[layout.name];
    if (auto held = slot.lock()) return held;
    auto textures = std::make_shared<std::vector<cv::Mat>>(layout.layers.size());
    cv::parallel_for_(cv::Range(0, int(layout.layers.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) (*textures)[size_t(i)] = makeTexture(layout.layers[size_t(i)]);
    });
    slot = textures;
    return textures;
}

}  // namespace kestrel::tracking::room
