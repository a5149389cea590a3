// Seeds of the keyframe map fuzzer from real engine output: the tracking
// engine walks the simulated room until its map holds two keyframes (a
// second or two), and the map is written as the fuzzer reads it (the
// engine's bytes of a world map):
//   map-empty           no keyframes
//   map-one-keyframe    the first keyframe whole (features, 128x96 grid)
//   map-two-keyframes   the first two, each cut to its first 40 features
//                       and every second grid cell (small and quick, yet
//                       enough for a relocalisation attempt and a depth fit)
// Usage: keyframe_map_seeds DIR. Exit status 1 when the room cannot be drawn
// here (no OpenGL) or the engine made no map.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "platform/room/RoomSource.h"
#include "platform/tracking/TrackingRun.h"

namespace {

using namespace kestrel::tracking;

Keyframe cut(const Keyframe& k) {
    Keyframe small = k;
    int n = std::min(40, k.descriptors.rows);
    small.pixels.resize(size_t(n));
    small.points.resize(size_t(n));
    small.descriptors = k.descriptors.rowRange(0, n).clone();
    small.depthWidth = k.depthWidth / 2;
    small.depthHeight = k.depthHeight / 2;
    small.depthMillimetres.clear();
    for (int y = 0; y < small.depthHeight; ++y)
        for (int x = 0; x < small.depthWidth; ++x)
            small.depthMillimetres.push_back(k.depthMillimetres[size_t(2 * y) * size_t(k.depthWidth) + size_t(2 * x)]);
    return small;
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) std::fprintf(stderr, "keyframe_map_seeds: cannot write %s\n", path.c_str());
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: keyframe_map_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    KeyframeMap engineMap;
    try {
        RoomOptions options;
        options.width = 640;
        options.height = 480;
        auto room = openRoom(options);
        TrackingRun run;
        for (size_t i = 0; i < 300 && run.map().keyframes().size() < 2; ++i)
            run.analyse(*room->read(i), room->info().up);
        engineMap = run.map();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keyframe_map_seeds: no room here: %s\n", e.what());
        return 1;
    }
    const auto& keyframes = engineMap.keyframes();
    if (keyframes.size() < 2) {
        std::fprintf(stderr, "keyframe_map_seeds: the engine made %zu keyframes, not 2\n", keyframes.size());
        return 1;
    }
    KeyframeMap one, two;
    one.add(keyframes[0]);
    two.add(cut(keyframes[0]));
    two.add(cut(keyframes[1]));
    bool ok = write(dir + "/map-empty", KeyframeMap().encode()) && write(dir + "/map-one-keyframe", one.encode()) &&
              write(dir + "/map-two-keyframes", two.encode());
    return ok ? 0 : 1;
}
