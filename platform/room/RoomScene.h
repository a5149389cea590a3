// The simulated room's content: the layout of each room (walls, floor,
// ceiling, furniture, posters, window) as textured boxes, the triangles that
// draw it and its procedural textures, and where a device may stand.
// RoomRenderer draws what this file describes; RoomWalk and DeviceRig keep
// the device clear of what it lists as solid. The layouts are made in
// RoomLayouts.cpp, the textures in RoomTextures.cpp, the triangles and
// clearances in RoomGeometry.cpp; RoomScene.cpp ties them to the rooms'
// names and caches.
//
// Model: room coordinates are metres, y up, the floor at y = 0. Every piece
// of furniture is an axis-aligned box; each of its six faces has a texture
// layer, either fitted once across the face (a poster, a book spine) or
// repeated every so many metres (plaster). Textures are made by the program
// from seeded noise, wood grain, shapes and text, so that corners are
// plentiful and no two places look alike (relocalisation must not confuse
// them). Bare plaster and the ceiling stay nearly flat on purpose: a view of
// them alone has too few corners to track.
// Left out: curved or rotated furniture, lights other than one directional
// light and an ambient term, shadows, reflections.
//
// Threads: layouts are immutable after first use; roomTextures() shares per
// room behind a mutex; everything else is pure. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kestrel::tracking::room {

inline constexpr int kTextureSize = 512;

// What a texture layer shows; the seed makes each one different.
enum class TextureKind {
    Plaster,
    Ceiling,
    Planks,
    Concrete,
    Wood,
    Poster,
    Books,
    Cardboard,
    Window,
    Rug,
    Metal,
    ToolBoard,
    Fabric,
    Door
};

struct TextureLayer {
    TextureKind kind;
    uint32_t seed = 0;
    cv::Vec3f tint{1, 1, 1};  // multiplies the texture (paint colour of plaster)
};

// Faces of a box, in order: -x, +x, -y, +y, -z, +z.
struct BoxFace {
    int layer = -1;             // -1: the face is not drawn
    float metresPerRepeat = 0;  // 0: the texture is fitted once across the face
    cv::Vec2f offset{0, 0};     // where a repeated texture starts (in repeats)
};

struct RoomBox {
    std::string name;
    cv::Vec3f low, high;
    std::array<BoxFace, 6> faces;
    bool solid = true;    // the device keeps clear of it
    bool inward = false;  // faces look into the box (the room's shell)
};

struct RoomLayout {
    std::string name;
    cv::Vec3f low, high;  // inside of the walls
    std::vector<TextureLayer> layers;
    std::vector<RoomBox> boxes;         // the shell first, then furniture
    cv::Vec3f light{0.3f, 0.9f, 0.4f};  // towards the light, normalised at use
    const RoomBox* find(const std::string& name) const;
};

// nullptr for a name that is not a room.
const RoomLayout* roomLayout(const std::string& name);
std::vector<std::string> roomLayoutNames();

struct RoomVertex {
    float position[3];
    float normal[3];
    float uv[2];
    float layer;
};
// Two triangles a drawn face; furniture first, the shell last (drawn in
// this order, nearer surfaces hide the walls early in the depth test).
std::vector<RoomVertex> roomMesh(const RoomLayout& layout);

// RGBA images, kTextureSize square, one a layer. Made once per room and
// shared while anyone holds them: once on the GPU they need not stay in
// memory.
std::shared_ptr<const std::vector<cv::Mat>> roomTextures(const RoomLayout& layout);

// The nearest point to `wanted` (moving from `from`, sliding along what it
// meets) at least `margin` inside the walls and away from solid furniture
// that reaches above its height minus the margin. Heights are kept between
// 0.3 m and the ceiling minus the margin.
cv::Vec3d keepClear(const RoomLayout& layout, const cv::Vec3d& from, const cv::Vec3d& wanted, double margin);
// Distance from a point to the nearest wall, floor, ceiling or solid
// furniture (0 inside).
double clearance(const RoomLayout& layout, const cv::Vec3d& p);

}  // namespace kestrel::tracking::room
