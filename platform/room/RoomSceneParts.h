// Pieces of the simulated rooms that RoomScene.cpp ties together: the
// layouts (RoomLayouts.cpp) and the procedural textures (RoomTextures.cpp).
// Inside platform/room only; everything else reaches them through
// RoomScene.h.
#pragma once

#include <opencv2/core.hpp>

#include "platform/room/RoomScene.h"

namespace kestrel::tracking::room {

// Each room's layout, built afresh (roomLayout keeps one of each).
RoomLayout makeStudio();
RoomLayout makeWorkshop();

// One texture layer's RGBA image, kTextureSize square, the same for the same
// layer every time (roomTextures keeps them per room).
cv::Mat makeTexture(const TextureLayer& layer);

}  // namespace kestrel::tracking::room
