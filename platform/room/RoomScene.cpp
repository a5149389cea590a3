// Layouts, triangles and procedural textures of the simulated rooms
// (RoomScene.h). Works with: RoomRenderer.cpp draws what this makes;
// RoomWalk.cpp and RoomSource.cpp keep the device clear of the furniture.
//
// Threads: the texture cache has a mutex; the rest is pure.
#include "platform/room/RoomScene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <opencv2/imgproc.hpp>

namespace kestrel::tracking::room {

namespace {

// ---- Layouts -------------------------------------------------------------

enum Face { NegX, PosX, NegY, PosY, NegZ, PosZ };

BoxFace fitted(int layer) { return {layer, 0, {0, 0}}; }
BoxFace repeated(int layer, float metres, const cv::Vec2f& offset = {0, 0}) { return {layer, metres, offset}; }

RoomBox box(std::string name, const cv::Vec3f& low, const cv::Vec3f& high, const BoxFace& all, bool solid = false) {
    RoomBox b{std::move(name), low, high, {}, solid, false};
    b.faces.fill(all);
    return b;
}

// A flat picture on a wall: a thin box whose face towards the room is the
// picture and whose edges are `edge`.
RoomBox panel(std::string name, Face facing, const cv::Vec3f& low, const cv::Vec3f& high, int layer, int edge) {
    RoomBox b = box(std::move(name), low, high, edge >= 0 ? repeated(edge, 0.5f) : BoxFace{});
    b.faces[facing] = fitted(layer);
    int back = facing ^ 1;
    b.faces[back] = {};
    return b;
}

// A floor piece: only its top is drawn.
RoomBox floorPiece(std::string name, const cv::Vec3f& low, const cv::Vec3f& high, int layer) {
    RoomBox b = box(std::move(name), low, high, BoxFace{});
    b.faces[PosY] = fitted(layer);
    return b;
}

// Footprint the device keeps out of, not drawn.
RoomBox keepOut(std::string name, const cv::Vec3f& low, const cv::Vec3f& high) {
    return box(std::move(name), low, high, BoxFace{}, true);
}

void addTable(std::vector<RoomBox>& boxes, const std::string& name, cv::Vec3f low, cv::Vec3f high, float top,
              int wood) {
    boxes.push_back(box(name, {low[0], high[1] - top, low[2]}, high, repeated(wood, 0.6f), true));
    boxes.back().faces[PosY] = fitted(wood);
    const float leg = 0.05f;
    for (int i = 0; i < 4; ++i) {
        float x = (i & 1) ? high[0] - leg - 0.03f : low[0] + 0.03f;
        float z = (i & 2) ? high[2] - leg - 0.03f : low[2] + 0.03f;
        boxes.push_back(box(name + " leg", {x, 0, z}, {x + leg, high[1] - top, z + leg},
                            repeated(wood, 0.4f, {0.1f * float(i), 0.3f})));
    }
}

// Open shelving against a wall at -z (its front at +z): sides, boards, and
// rows of books or boxes on each board.
void addShelves(std::vector<RoomBox>& boxes, const std::string& name, cv::Vec3f low, cv::Vec3f high, int boards,
                int frame, const std::vector<int>& rows, int boxLayer) {
    boxes.push_back(keepOut(name, low, high));
    const float side = 0.03f, board = 0.025f;
    boxes.push_back(box(name + " side", low, {low[0] + side, high[1], high[2]}, repeated(frame, 0.5f)));
    boxes.push_back(box(name + " side", {high[0] - side, low[1], low[2]}, high, repeated(frame, 0.5f, {0.3f, 0})));
    float step = (high[1] - low[1] - board) / float(boards - 1);
    for (int i = 0; i < boards; ++i) {
        float y = low[1] + step * float(i);
        boxes.push_back(box(name + " board", {low[0] + side, y, low[2]}, {high[0] - side, y + board, high[2]},
                            repeated(frame, 0.7f, {0.17f * float(i), 0.5f})));
        if (i + 1 == boards) break;
        // What stands on the board: a long row and a short one with a gap.
        float x0 = low[0] + side + 0.02f, x1 = high[0] - side - 0.02f;
        float split = x0 + (x1 - x0) * (0.55f + 0.1f * float(i % 3));
        float h = step * (0.62f + 0.08f * float((i * 5) % 4));
        int layer = rows[size_t(i) % rows.size()];
        RoomBox row = box(name + " row", {x0, y + board, low[2] + 0.04f}, {split, y + board + h, high[2] - 0.03f},
                          BoxFace{});
        row.faces[PosZ] = fitted(layer);
        row.faces[PosY] = repeated(frame, 0.3f);
        boxes.push_back(row);
        float w = std::min(0.3f, x1 - split - 0.08f);
        if (w > 0.1f) {
            float bx = split + 0.06f;
            RoomBox item = box(name + " box", {bx, y + board, low[2] + 0.08f}, {bx + w, y + board + h * 0.8f, high[2] - 0.05f},
                               repeated(boxLayer, 0.35f, {0.2f * float(i), 0.1f}));
            item.faces[PosZ] = fitted(boxLayer);
            boxes.push_back(item);
        }
    }
}

RoomLayout makeStudio() {
    RoomLayout r;
    r.name = "studio";
    r.low = {-3, 0, -2.5f};
    r.high = {3, 2.7f, 2.5f};
    r.light = {0.45f, 0.8f, 0.35f};
    auto add = [&](TextureKind kind, uint32_t seed, const cv::Vec3f& tint = {1, 1, 1}) {
        r.layers.push_back({kind, seed, tint});
        return int(r.layers.size() - 1);
    };
    int plaster = add(TextureKind::Plaster, 11, {0.93f, 0.9f, 0.84f});
    int accent = add(TextureKind::Plaster, 12, {0.72f, 0.8f, 0.9f});
    int ceiling = add(TextureKind::Ceiling, 13);
    int floors[4];
    for (int i = 0; i < 4; ++i) floors[i] = add(TextureKind::Planks, 100 + uint32_t(i));
    int oak = add(TextureKind::Wood, 21, {1.0f, 0.92f, 0.8f});
    int pine = add(TextureKind::Wood, 22, {1.05f, 1.0f, 0.85f});
    int posters[6];
    for (int i = 0; i < 6; ++i) posters[i] = add(TextureKind::Poster, 200 + uint32_t(i));
    int books[4];
    for (int i = 0; i < 4; ++i) books[i] = add(TextureKind::Books, 300 + uint32_t(i));
    int cardboard[3];
    for (int i = 0; i < 3; ++i) cardboard[i] = add(TextureKind::Cardboard, 400 + uint32_t(i));
    int window = add(TextureKind::Window, 501);
    int rug = add(TextureKind::Rug, 601);
    int fabric = add(TextureKind::Fabric, 701, {0.55f, 0.62f, 0.75f});
    int door = add(TextureKind::Door, 801);
    int metal = add(TextureKind::Metal, 901, {0.55f, 0.7f, 0.62f});

    RoomBox shell{"shell", r.low, r.high, {}, false, true};
    shell.faces[NegX] = repeated(plaster, 1.0f);
    shell.faces[PosX] = repeated(plaster, 1.0f, {0.4f, 0.2f});
    shell.faces[NegZ] = repeated(accent, 1.0f);
    shell.faces[PosZ] = repeated(plaster, 1.0f, {0.7f, 0.6f});
    shell.faces[PosY] = repeated(ceiling, 1.0f);
    auto& b = r.boxes;
    // Furniture first: drawn before the walls it hides.
    addTable(b, "table", {-0.4f, 0, -1.0f}, {1.0f, 0.76f, -0.2f}, 0.04f, oak);
    b.push_back(box("parcel", {0.55f, 0.76f, -0.9f}, {0.9f, 1.0f, -0.55f}, fitted(cardboard[0])));
    b.push_back(box("book stack", {-0.3f, 0.76f, -0.8f}, {0.0f, 0.86f, -0.55f}, fitted(books[3])));
    b.push_back(box("picture stand", {0.05f, 0.76f, -0.97f}, {0.45f, 1.04f, -0.94f}, repeated(pine, 0.3f)));
    b.back().faces[PosZ] = fitted(posters[5]);
    addShelves(b, "shelves", {-2.6f, 0, -2.5f}, {-1.2f, 1.9f, -2.15f}, 5, pine, {books[0], books[1], books[2]},
               cardboard[1]);
    b.push_back(box("cabinet", {1.9f, 0, -1.2f}, {2.5f, 1.85f, -0.8f}, repeated(metal, 0.8f), true));
    b.back().faces[PosZ] = fitted(metal);
    b.push_back(box("crate", {-2.9f, 0, 1.6f}, {-2.4f, 0.45f, 2.1f}, fitted(cardboard[2]), true));
    b.push_back(box("crate top", {-2.85f, 0.45f, 1.65f}, {-2.45f, 0.8f, 2.05f}, fitted(cardboard[0])));
    b.push_back(box("crate side", {-2.35f, 0, 1.9f}, {-1.95f, 0.35f, 2.4f}, fitted(cardboard[1]), true));
    b.push_back(box("low bookcase", {2.6f, 0, 0.9f}, {3.0f, 1.0f, 1.9f}, repeated(pine, 0.5f, {0.2f, 0.4f}), true));
    b.back().faces[NegX] = fitted(books[2]);
    b.push_back(box("lamp", {2.7f, 1.0f, 1.1f}, {2.85f, 1.35f, 1.25f}, fitted(posters[2])));
    b.push_back(box("sofa seat", {-0.8f, 0, 2.0f}, {1.2f, 0.45f, 2.5f}, repeated(fabric, 0.6f), true));
    b.push_back(box("sofa back", {-0.8f, 0.45f, 2.3f}, {1.2f, 0.85f, 2.5f}, repeated(fabric, 0.6f, {0.3f, 0.1f})));
    b.push_back(box("sofa arm", {-0.95f, 0, 2.0f}, {-0.8f, 0.62f, 2.5f}, repeated(fabric, 0.6f, {0.5f, 0.2f})));
    b.push_back(box("sofa arm", {1.2f, 0, 2.0f}, {1.35f, 0.62f, 2.5f}, repeated(fabric, 0.6f, {0.1f, 0.7f})));
    // On the walls.
    b.push_back(panel("window", PosX, {-3.0f, 0.9f, -0.9f}, {-2.97f, 2.1f, 0.6f}, window, pine));
    b.push_back(panel("poster", PosZ, {-0.6f, 1.2f, -2.5f}, {0.3f, 1.9f, -2.49f}, posters[0], -1));
    b.push_back(panel("poster", PosZ, {0.8f, 1.0f, -2.5f}, {1.5f, 1.9f, -2.49f}, posters[1], -1));
    b.push_back(panel("poster", NegX, {2.99f, 1.1f, -0.3f}, {3.0f, 1.8f, 0.6f}, posters[2], -1));
    b.push_back(panel("poster", NegX, {2.99f, 1.2f, 1.0f}, {3.0f, 1.9f, 1.8f}, posters[3], -1));
    b.push_back(panel("poster", NegZ, {-0.5f, 1.1f, 2.49f}, {0.9f, 1.7f, 2.5f}, posters[4], -1));
    b.push_back(panel("poster", PosX, {-3.0f, 1.2f, 1.0f}, {-2.99f, 1.8f, 1.7f}, posters[5], -1));
    b.push_back(panel("door", NegZ, {1.8f, 0, 2.47f}, {2.7f, 2.05f, 2.5f}, door, pine));
    b.push_back(floorPiece("rug", {-1.2f, 0, 0.2f}, {1.8f, 0.008f, 1.6f}, rug));
    // Skirting along the walls.
    b.push_back(box("skirting", {-3, 0, -2.5f}, {3, 0.08f, -2.485f}, repeated(pine, 0.9f)));
    b.push_back(box("skirting", {-3, 0, 2.485f}, {3, 0.08f, 2.5f}, repeated(pine, 0.9f, {0.5f, 0})));
    b.push_back(box("skirting", {-3, 0, -2.5f}, {-2.985f, 0.08f, 2.5f}, repeated(pine, 0.9f, {0.2f, 0})));
    b.push_back(box("skirting", {2.985f, 0, -2.5f}, {3, 0.08f, 2.5f}, repeated(pine, 0.9f, {0.7f, 0})));
    // Floor in four pieces, each a texture of its own (no repeats).
    for (int i = 0; i < 4; ++i) {
        float x0 = (i & 1) ? 0.0f : -3.0f, z0 = (i & 2) ? 0.0f : -2.5f;
        b.push_back(floorPiece("floor", {x0, 0, z0}, {x0 + 3.0f, 0, z0 + 2.5f}, floors[i]));
    }
    b.push_back(shell);
    return r;
}

RoomLayout makeWorkshop() {
    RoomLayout r;
    r.name = "workshop";
    r.low = {-2.5f, 0, -3.0f};
    r.high = {2.5f, 3.0f, 3.0f};
    r.light = {-0.4f, 0.85f, 0.3f};
    auto add = [&](TextureKind kind, uint32_t seed, const cv::Vec3f& tint = {1, 1, 1}) {
        r.layers.push_back({kind, seed, tint});
        return int(r.layers.size() - 1);
    };
    int plaster = add(TextureKind::Plaster, 31, {0.78f, 0.8f, 0.76f});
    int accent = add(TextureKind::Plaster, 32, {0.88f, 0.82f, 0.7f});
    int ceiling = add(TextureKind::Ceiling, 33);
    int floors[4];
    for (int i = 0; i < 4; ++i) floors[i] = add(TextureKind::Concrete, 1100 + uint32_t(i));
    int bench = add(TextureKind::Wood, 41, {0.95f, 0.85f, 0.7f});
    int ply = add(TextureKind::Wood, 42, {1.1f, 1.05f, 0.9f});
    int posters[5];
    for (int i = 0; i < 5; ++i) posters[i] = add(TextureKind::Poster, 1200 + uint32_t(i));
    int boards[2];
    for (int i = 0; i < 2; ++i) boards[i] = add(TextureKind::ToolBoard, 1300 + uint32_t(i));
    int cardboard[4];
    for (int i = 0; i < 4; ++i) cardboard[i] = add(TextureKind::Cardboard, 1400 + uint32_t(i));
    int manuals = add(TextureKind::Books, 1501);
    int window = add(TextureKind::Window, 1601);
    int door = add(TextureKind::Door, 1701, {0.8f, 0.85f, 1.0f});
    int steel = add(TextureKind::Metal, 1801, {0.75f, 0.75f, 0.8f});
    int locker = add(TextureKind::Metal, 1802, {0.9f, 0.55f, 0.35f});
    int mat = add(TextureKind::Rug, 1901);

    RoomBox shell{"shell", r.low, r.high, {}, false, true};
    shell.faces[NegX] = repeated(plaster, 1.2f);
    shell.faces[PosX] = repeated(plaster, 1.2f, {0.3f, 0.5f});
    shell.faces[NegZ] = repeated(plaster, 1.2f, {0.6f, 0.1f});
    shell.faces[PosZ] = repeated(accent, 1.2f);
    shell.faces[PosY] = repeated(ceiling, 1.0f);
    auto& b = r.boxes;
    addTable(b, "workbench", {-2.5f, 0, -1.5f}, {-1.8f, 0.92f, 1.0f}, 0.06f, bench);
    b.push_back(box("toolbox", {-2.4f, 0.92f, -1.3f}, {-2.0f, 1.12f, -0.95f}, fitted(steel)));
    b.push_back(box("parcel", {-2.35f, 0.92f, 0.2f}, {-1.95f, 1.2f, 0.65f}, fitted(cardboard[0])));
    b.push_back(box("manuals", {-2.45f, 0.92f, -0.6f}, {-2.2f, 1.05f, -0.2f}, fitted(manuals)));
    b.push_back(panel("tool board", PosX, {-2.5f, 1.1f, -1.45f}, {-2.48f, 1.95f, -0.2f}, boards[0], ply));
    b.push_back(panel("tool board", PosX, {-2.5f, 1.1f, -0.1f}, {-2.48f, 1.95f, 0.95f}, boards[1], ply));
    addTable(b, "assembly table", {-0.6f, 0, -1.2f}, {0.8f, 0.9f, -0.3f}, 0.05f, ply);
    b.push_back(box("crate", {0.3f, 0.9f, -1.05f}, {0.7f, 1.15f, -0.7f}, fitted(cardboard[1])));
    b.push_back(box("case", {-0.45f, 0.9f, -1.0f}, {-0.05f, 1.02f, -0.65f}, fitted(steel)));
    addShelves(b, "racking", {-0.5f, 0, -3.0f}, {1.5f, 2.0f, -2.55f}, 4, steel, {cardboard[2], manuals, cardboard[3]},
               cardboard[0]);
    b.push_back(box("locker", {1.4f, 0, 0.2f}, {2.0f, 1.9f, 0.6f}, repeated(locker, 0.9f), true));
    b.back().faces[PosZ] = fitted(locker);
    b.push_back(box("crates", {-1.0f, 0, 1.8f}, {-0.4f, 0.5f, 2.4f}, fitted(cardboard[3]), true));
    b.push_back(box("crates top", {-0.95f, 0.5f, 1.9f}, {-0.5f, 0.85f, 2.3f}, fitted(cardboard[2])));
    b.push_back(box("drum", {1.7f, 0, 2.3f}, {2.3f, 0.9f, 2.9f}, repeated(steel, 0.7f, {0.4f, 0.1f}), true));
    b.back().faces[NegZ] = fitted(posters[4]);
    b.push_back(panel("window", NegX, {2.47f, 1.0f, -2.2f}, {2.5f, 2.2f, -0.6f}, window, ply));
    b.push_back(panel("poster", PosZ, {-2.2f, 1.1f, -3.0f}, {-1.0f, 1.9f, -2.99f}, posters[0], -1));
    b.push_back(panel("poster", NegZ, {0.2f, 1.2f, 2.99f}, {1.4f, 2.0f, 3.0f}, posters[1], -1));
    b.push_back(panel("poster", NegX, {2.49f, 1.1f, 1.0f}, {2.5f, 1.9f, 2.0f}, posters[2], -1));
    b.push_back(panel("poster", PosZ, {1.7f, 1.0f, -3.0f}, {2.4f, 1.8f, -2.99f}, posters[3], -1));
    b.push_back(panel("door", NegZ, {-1.8f, 0, 2.97f}, {-0.8f, 2.1f, 3.0f}, door, ply));
    b.push_back(floorPiece("mat", {-1.6f, 0, -1.5f}, {-0.9f, 0.01f, 1.0f}, mat));
    for (int i = 0; i < 4; ++i) {
        float x0 = (i & 1) ? 0.0f : -2.5f, z0 = (i & 2) ? 0.0f : -3.0f;
        b.push_back(floorPiece("floor", {x0, 0, z0}, {x0 + 2.5f, 0, z0 + 3.0f}, floors[i]));
    }
    b.push_back(shell);
    return r;
}

// ---- Textures ------------------------------------------------------------

constexpr int N = kTextureSize;

// Smooth value noise in [0, 1]: random values on a coarse grid, cubic
// interpolation to full size.
cv::Mat noise(cv::RNG& rng, int cellsX, int cellsY) {
    cv::Mat small(std::max(2, cellsY), std::max(2, cellsX), CV_32F), out;
    rng.fill(small, cv::RNG::UNIFORM, 0.0f, 1.0f);
    cv::resize(small, out, {N, N}, 0, 0, cv::INTER_CUBIC);
    return out;
}

cv::Mat octaves(cv::RNG& rng, std::initializer_list<std::pair<int, float>> levels) {
    cv::Mat sum(N, N, CV_32F, cv::Scalar(0));
    float total = 0;
    for (auto [cells, weight] : levels) sum += noise(rng, cells, cells) * weight, total += weight;
    return sum / total;
}

// BGR image (CV_32FC3, 0..1) of one colour modulated by a grey field.
cv::Mat shade(const cv::Mat& field, const cv::Vec3f& bgr, float low, float high) {
    cv::Mat out(N, N, CV_32FC3);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) out.at<cv::Vec3f>(y, x) = bgr * (low + (high - low) * field.at<float>(y, x));
    return out;
}

cv::Scalar colour(cv::RNG& rng, double low = 0.1, double high = 0.95) {
    return {rng.uniform(low, high), rng.uniform(low, high), rng.uniform(low, high)};
}

std::string randomWord(cv::RNG& rng, int letters) {
    std::string w;
    for (int i = 0; i < letters; ++i) w.push_back(char(rng.uniform(0, 2) ? 'A' + rng.uniform(0, 26) : 'a' + rng.uniform(0, 26)));
    return w;
}

// Lines of words filling a block: what text looks like to a feature detector.
void textBlock(cv::Mat& img, cv::RNG& rng, cv::Rect area, double scale, const cv::Scalar& ink) {
    int lineHeight = int(24 * scale) + 4;
    for (int y = area.y + lineHeight; y < area.y + area.height; y += lineHeight) {
        int x = area.x;
        while (true) {
            std::string w = randomWord(rng, rng.uniform(2, 8));
            int baseline = 0;
            cv::Size s = cv::getTextSize(w, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
            if (x + s.width > area.x + area.width) break;
            cv::putText(img, w, {x, y}, cv::FONT_HERSHEY_SIMPLEX, scale, ink, scale > 0.6 ? 2 : 1, cv::LINE_AA);
            x += s.width + int(10 * scale) + 2;
        }
    }
}

void randomShapes(cv::Mat& img, cv::RNG& rng, int count, cv::Rect area) {
    for (int i = 0; i < count; ++i) {
        cv::Point c(area.x + rng.uniform(0, area.width), area.y + rng.uniform(0, area.height));
        int s = rng.uniform(10, std::max(11, area.width / 4));
        cv::Scalar col = colour(rng);
        switch (rng.uniform(0, 4)) {
        case 0: cv::circle(img, c, s / 2, col, cv::FILLED, cv::LINE_AA); break;
        case 1: cv::rectangle(img, {c.x - s / 2, c.y - s / 3, s, s * 2 / 3}, col, cv::FILLED); break;
        case 2: {
            std::vector<cv::Point> tri{{c.x, c.y - s / 2}, {c.x - s / 2, c.y + s / 2}, {c.x + s / 2 + rng.uniform(-5, 5), c.y + s / 3}};
            cv::fillConvexPoly(img, tri, col, cv::LINE_AA);
            break;
        }
        default: cv::line(img, c, {c.x + rng.uniform(-s, s), c.y + rng.uniform(-s, s)}, col, rng.uniform(2, 7), cv::LINE_AA);
        }
    }
}

cv::Mat plaster(cv::RNG& rng, cv::Vec3f tint, float amplitude) {
    cv::Mat f = octaves(rng, {{6, 1.0f}, {24, 0.5f}});
    return shade(f, {tint[2], tint[1], tint[0]}, 1 - amplitude, 1 + amplitude);  // tint given as RGB
}

cv::Mat planks(cv::RNG& rng) {
    cv::Mat out(N, N, CV_32FC3);
    cv::Mat grain = noise(rng, 6, 160), fine = noise(rng, 20, 400), blotch = noise(rng, 8, 8);
    const int rowHeight = 26;
    for (int row = 0; row * rowHeight < N; ++row) {
        int x = -rng.uniform(0, 300);
        while (x < N) {
            int length = rng.uniform(140, 380);
            cv::Vec3f base(0.28f + float(rng.uniform(-0.05, 0.05)), 0.45f + float(rng.uniform(-0.07, 0.07)),
                           0.66f + float(rng.uniform(-0.08, 0.08)));
            for (int y = row * rowHeight; y < std::min(N, (row + 1) * rowHeight); ++y)
                for (int xx = std::max(0, x); xx < std::min(N, x + length); ++xx) {
                    float g = 0.72f + 0.3f * grain.at<float>(y, (xx + row * 37) % N) + 0.1f * fine.at<float>(y, xx) +
                              0.15f * blotch.at<float>(y, xx);
                    bool seam = y == row * rowHeight || xx == x || xx == x + 1;
                    out.at<cv::Vec3f>(y, xx) = base * (seam ? 0.35f : g);
                }
            // A knot or two.
            for (int k = rng.uniform(0, 3); k > 0; --k) {
                cv::Point c(x + rng.uniform(10, std::max(11, length - 10)), row * rowHeight + rng.uniform(6, rowHeight - 6));
                cv::ellipse(out, c, {rng.uniform(4, 10), rng.uniform(2, 5)}, 0, 0, 360, cv::Scalar(base * 0.45f),
                            cv::FILLED, cv::LINE_AA);
            }
            x += length;
        }
    }
    return out;
}

cv::Mat wood(cv::RNG& rng, cv::Vec3f tint) {
    cv::Mat grain = noise(rng, 5, 120), rings = noise(rng, 3, 40);
    cv::Mat out(N, N, CV_32FC3);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            float r = 0.5f + 0.5f * std::sin(30.0f * rings.at<float>(y, x) + 0.03f * float(x));
            float g = 0.7f + 0.2f * grain.at<float>(y, x) + 0.15f * r;
            out.at<cv::Vec3f>(y, x) = cv::Vec3f(0.3f * tint[2], 0.5f * tint[1], 0.72f * tint[0]) * g;
        }
    for (int k = rng.uniform(3, 8); k > 0; --k)
        cv::ellipse(out, {rng.uniform(0, N), rng.uniform(0, N)}, {rng.uniform(5, 14), rng.uniform(3, 7)}, 0, 0, 360,
                    cv::Scalar(0.12, 0.22, 0.33), cv::FILLED, cv::LINE_AA);
    return out;
}

cv::Mat poster(cv::RNG& rng) {
    cv::Mat img(N, N, CV_32FC3, colour(rng, 0.5, 1.0));
    randomShapes(img, rng, rng.uniform(8, 16), {0, 0, N, N * 2 / 3});
    cv::putText(img, randomWord(rng, rng.uniform(4, 7)), {20, N * 2 / 3 + 60}, cv::FONT_HERSHEY_DUPLEX, 2.0,
                colour(rng, 0.0, 0.4), 4, cv::LINE_AA);
    textBlock(img, rng, {20, N * 2 / 3 + 70, N - 40, N / 3 - 80}, 0.55, cv::Scalar(0.1, 0.1, 0.1));
    cv::rectangle(img, {0, 0, N, N}, colour(rng, 0.0, 0.3), 8);
    return img;
}

cv::Mat books(cv::RNG& rng) {
    cv::Mat img(N, N, CV_32FC3, cv::Scalar(0.08, 0.08, 0.1));
    int x = 0;
    while (x < N) {
        int w = rng.uniform(18, 60), top = rng.uniform(0, N / 4);
        cv::Scalar col = colour(rng, 0.1, 0.9);
        cv::rectangle(img, {x, top, w - 2, N - top}, col, cv::FILLED);
        for (int band = rng.uniform(0, 4); band > 0; --band) {
            int y = rng.uniform(top, N - 20);
            cv::rectangle(img, {x + 2, y, w - 6, rng.uniform(4, 18)}, colour(rng), cv::FILLED);
        }
        // A title: short dark strokes down the spine.
        for (int y = top + rng.uniform(20, 60); y < N - 80; y += rng.uniform(14, 26))
            cv::rectangle(img, {x + w / 3, y, std::max(3, w / 3), rng.uniform(5, 12)}, cv::Scalar(0.95, 0.95, 0.95) - col,
                          cv::FILLED);
        x += w;
    }
    return img;
}

cv::Mat cardboard(cv::RNG& rng) {
    cv::Mat f = octaves(rng, {{8, 1.0f}, {64, 0.4f}});
    cv::Mat img = shade(f, {0.38f, 0.58f, 0.74f}, 0.85f, 1.1f);
    int tape = rng.uniform(N / 3, N * 2 / 3);
    cv::rectangle(img, {tape - 30, 0, 60, N}, cv::Scalar(0.55, 0.7, 0.8), cv::FILLED);
    cv::Rect label(rng.uniform(20, 120), rng.uniform(20, 200), rng.uniform(180, 300), rng.uniform(120, 220));
    cv::rectangle(img, label, cv::Scalar(0.95, 0.95, 0.95), cv::FILLED);
    textBlock(img, rng, {label.x + 8, label.y, label.width - 16, label.height - 8}, 0.5, cv::Scalar(0.05, 0.05, 0.05));
    for (int i = 0; i < 3; ++i) {
        cv::Point p(rng.uniform(30, N - 60), rng.uniform(N / 2, N - 60));
        cv::arrowedLine(img, p, {p.x, p.y - 50}, cv::Scalar(0.1, 0.1, 0.1), 6, cv::LINE_AA, 0, 0.4);
    }
    randomShapes(img, rng, 4, {0, N * 2 / 3, N, N / 3});
    return img;
}

cv::Mat window(cv::RNG& rng) {
    cv::Mat clouds = octaves(rng, {{5, 1.0f}, {17, 0.5f}});
    cv::Mat img(N, N, CV_32FC3);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            float s = float(y) / N, c = std::clamp(clouds.at<float>(y, x) * 1.6f - 0.55f, 0.0f, 1.0f);
            cv::Vec3f sky(0.95f - 0.15f * s, 0.75f + 0.1f * s, 0.5f + 0.3f * s);
            img.at<cv::Vec3f>(y, x) = sky * (1 - c) + cv::Vec3f(0.97f, 0.97f, 0.97f) * c;
        }
    int x = 0;
    while (x < N) {
        int w = rng.uniform(40, 110), top = rng.uniform(N / 4, N * 2 / 3);
        cv::Scalar wall = colour(rng, 0.3, 0.7);
        cv::rectangle(img, {x, top, w, N - top}, wall, cv::FILLED);
        for (int wy = top + 10; wy < N - 12; wy += rng.uniform(18, 26))
            for (int wx = x + 6; wx < x + w - 10; wx += rng.uniform(12, 20))
                cv::rectangle(img, {wx, wy, 6, 9},
                              rng.uniform(0, 3) ? cv::Scalar(0.25, 0.2, 0.2) : cv::Scalar(0.5, 0.85, 0.95), cv::FILLED);
        x += w + rng.uniform(0, 20);
    }
    // The frame: a border and glazing bars.
    cv::Scalar frame(0.92, 0.93, 0.94);
    cv::rectangle(img, {0, 0, N, N}, frame, 24);
    cv::rectangle(img, {N / 2 - 8, 0, 16, N}, frame, cv::FILLED);
    cv::rectangle(img, {0, N / 2 - 8, N, 16}, frame, cv::FILLED);
    return img;
}

cv::Mat rug(cv::RNG& rng) {
    cv::Mat f = octaves(rng, {{40, 1.0f}});
    cv::Scalar base = colour(rng, 0.2, 0.6);
    cv::Mat img = shade(f, {float(base[0]), float(base[1]), float(base[2])}, 0.85f, 1.1f);
    for (int b = 0; b < 3; ++b) cv::rectangle(img, {12 + 16 * b, 12 + 16 * b, N - 24 - 32 * b, N - 24 - 32 * b}, colour(rng), 6);
    for (int i = 0; i < 40; ++i) {
        cv::Point c(rng.uniform(70, N - 70), rng.uniform(70, N - 70));
        int s = rng.uniform(8, 26);
        std::vector<cv::Point> d{{c.x, c.y - s}, {c.x + s, c.y}, {c.x, c.y + s}, {c.x - s, c.y}};
        cv::fillConvexPoly(img, d, colour(rng), cv::LINE_AA);
    }
    return img;
}

cv::Mat metal(cv::RNG& rng, cv::Vec3f tint) {
    cv::Mat f = octaves(rng, {{4, 1.0f}, {60, 0.3f}});
    cv::Mat img = shade(f, {tint[2], tint[1], tint[0]}, 0.85f, 1.05f);
    for (int i = 0; i < 30; ++i) {
        cv::Point p(rng.uniform(0, N), rng.uniform(0, N));
        cv::line(img, p, {p.x + rng.uniform(-40, 40), p.y + rng.uniform(-8, 8)}, cv::Scalar(0.8, 0.8, 0.8), 1, cv::LINE_AA);
    }
    // Doors and vents and labels.
    cv::rectangle(img, {16, 16, N / 2 - 24, N - 32}, cv::Scalar(0.15, 0.15, 0.15), 3);
    cv::rectangle(img, {N / 2 + 8, 16, N / 2 - 24, N - 32}, cv::Scalar(0.15, 0.15, 0.15), 3);
    for (int v = 0; v < 6; ++v) cv::rectangle(img, {60, 60 + 14 * v, 120, 5}, cv::Scalar(0.1, 0.1, 0.1), cv::FILLED);
    for (int l = 0; l < 3; ++l) {
        cv::Rect label(rng.uniform(30, N - 200), rng.uniform(180, N - 120), rng.uniform(110, 170), rng.uniform(50, 90));
        cv::rectangle(img, label, cv::Scalar(0.92, 0.95, 0.95), cv::FILLED);
        textBlock(img, rng, label, 0.45, cv::Scalar(0.05, 0.05, 0.3));
    }
    cv::circle(img, {N / 2 - 30, N / 2}, 9, cv::Scalar(0.2, 0.2, 0.2), cv::FILLED, cv::LINE_AA);
    cv::circle(img, {N / 2 + 30, N / 2}, 9, cv::Scalar(0.2, 0.2, 0.2), cv::FILLED, cv::LINE_AA);
    return img;
}

cv::Mat toolBoard(cv::RNG& rng) {
    cv::Mat f = octaves(rng, {{10, 1.0f}});
    cv::Mat img = shade(f, {0.45f, 0.62f, 0.72f}, 0.9f, 1.05f);
    for (int i = 0; i < 26; ++i) {
        cv::Point c(rng.uniform(30, N - 30), rng.uniform(30, N - 30));
        cv::Scalar ink = colour(rng, 0.05, 0.6);
        int len = rng.uniform(40, 130);
        double a = rng.uniform(0.0, CV_PI);
        cv::Point d(int(len * std::cos(a) / 2), int(len * std::sin(a) / 2));
        cv::line(img, c - d, c + d, ink, rng.uniform(5, 12), cv::LINE_AA);
        if (rng.uniform(0, 2)) cv::circle(img, c + d, rng.uniform(8, 16), ink, 5, cv::LINE_AA);
        else cv::rectangle(img, {c.x - d.x - 10, c.y - d.y - 10, 22, 18}, ink, cv::FILLED);
    }
    textBlock(img, rng, {10, N - 60, N - 20, 50}, 0.6, cv::Scalar(0.1, 0.1, 0.1));
    return img;
}

cv::Mat fabric(cv::RNG& rng, cv::Vec3f tint) {
    cv::Mat f = octaves(rng, {{12, 1.0f}, {120, 0.6f}});
    cv::Mat img = shade(f, {tint[2], tint[1], tint[0]}, 0.7f, 1.1f);
    for (int i = 0; i < 14; ++i)  // seams and buttons
        cv::circle(img, {rng.uniform(0, N), rng.uniform(0, N)}, rng.uniform(4, 8), cv::Scalar(0.1, 0.1, 0.15), cv::FILLED,
                   cv::LINE_AA);
    cv::line(img, {0, N / 2}, {N, N / 2}, cv::Scalar(0.2, 0.2, 0.25), 3, cv::LINE_AA);
    return img;
}

cv::Mat door(cv::RNG& rng, const cv::Vec3f& tint) {
    cv::Mat img = wood(rng, tint);
    cv::Scalar edge(0.15, 0.25, 0.35);
    for (int i = 0; i < 2; ++i) {
        cv::rectangle(img, {60, 40 + i * 240, 170, 200}, edge, 4);
        cv::rectangle(img, {N - 230, 40 + i * 240, 170, 200}, edge, 4);
    }
    cv::circle(img, {N - 40, N / 2 + 20}, 14, cv::Scalar(0.6, 0.7, 0.75), cv::FILLED, cv::LINE_AA);
    cv::rectangle(img, {N / 2 - 60, 20, 120, 40}, cv::Scalar(0.9, 0.9, 0.9), cv::FILLED);
    textBlock(img, rng, {N / 2 - 56, 14, 112, 44}, 0.5, cv::Scalar(0.1, 0.1, 0.1));
    return img;
}

cv::Mat concrete(cv::RNG& rng) {
    cv::Mat f = octaves(rng, {{5, 1.0f}, {30, 0.6f}, {150, 0.4f}});
    cv::Mat img = shade(f, {0.55f, 0.56f, 0.57f}, 0.75f, 1.15f);
    for (int i = 0; i < 12; ++i)
        cv::ellipse(img, {rng.uniform(0, N), rng.uniform(0, N)}, {rng.uniform(8, 40), rng.uniform(6, 30)},
                    rng.uniform(0, 180), 0, 360, cv::Scalar(0.32, 0.34, 0.36), cv::FILLED, cv::LINE_AA);
    for (int c = 0; c < 5; ++c) {  // cracks: random walks
        cv::Point p(rng.uniform(0, N), rng.uniform(0, N));
        for (int s = 0; s < 25; ++s) {
            cv::Point q = p + cv::Point(rng.uniform(-14, 15), rng.uniform(-14, 15));
            cv::line(img, p, q, cv::Scalar(0.2, 0.2, 0.22), 2, cv::LINE_AA);
            p = q;
        }
    }
    // A painted floor marking and a few bolts.
    int y = rng.uniform(60, N - 60);
    cv::rectangle(img, {rng.uniform(0, 150), y, rng.uniform(200, 350), 14}, cv::Scalar(0.1, 0.75, 0.85), cv::FILLED);
    for (int i = 0; i < 6; ++i)
        cv::circle(img, {rng.uniform(0, N), rng.uniform(0, N)}, 5, cv::Scalar(0.25, 0.25, 0.25), cv::FILLED, cv::LINE_AA);
    return img;
}

cv::Mat makeTexture(const TextureLayer& layer) {
    cv::RNG rng(0x9E3779B97F4A7C15ull ^ (uint64_t(layer.seed) * 0x100000001B3ull));
    cv::Mat img;
    switch (layer.kind) {
    case TextureKind::Plaster: img = plaster(rng, layer.tint, 0.012f); break;
    case TextureKind::Ceiling: img = plaster(rng, {0.95f, 0.95f, 0.94f}, 0.008f); break;
    case TextureKind::Planks: img = planks(rng); break;
    case TextureKind::Concrete: img = concrete(rng); break;
    case TextureKind::Wood: img = wood(rng, layer.tint); break;
    case TextureKind::Poster: img = poster(rng); break;
    case TextureKind::Books: img = books(rng); break;
    case TextureKind::Cardboard: img = cardboard(rng); break;
    case TextureKind::Window: img = window(rng); break;
    case TextureKind::Rug: img = rug(rng); break;
    case TextureKind::Metal: img = metal(rng, layer.tint); break;
    case TextureKind::ToolBoard: img = toolBoard(rng); break;
    case TextureKind::Fabric: img = fabric(rng, layer.tint); break;
    case TextureKind::Door: img = door(rng, layer.tint); break;
    }
    cv::Mat bytes, rgba;
    img.convertTo(bytes, CV_8UC3, 255.0);
    cv::cvtColor(bytes, rgba, cv::COLOR_BGR2RGBA);
    return rgba;
}

// ---- Geometry --------------------------------------------------------------

// The picture's right and up directions on a face seen from the side its
// normal points to (text reads left to right, not mirrored).
void faceAxes(const cv::Vec3f& n, cv::Vec3f& right, cv::Vec3f& up) {
    if (std::abs(n[1]) > 0.5f) {
        right = {1, 0, 0};
        up = n[1] > 0 ? cv::Vec3f(0, 0, -1) : cv::Vec3f(0, 0, 1);
    } else {
        up = {0, 1, 0};
        right = up.cross(n);
    }
}

double distanceOutside(double v, double low, double high) { return std::max({low - v, v - high, 0.0}); }

}  // namespace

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

std::vector<RoomVertex> roomMesh(const RoomLayout& layout) {
    std::vector<RoomVertex> out;
    for (const auto& b : layout.boxes) {
        for (int f = 0; f < 6; ++f) {
            const BoxFace& face = b.faces[size_t(f)];
            if (face.layer < 0) continue;
            int axis = f / 2;
            bool high = f % 2 == 1;
            cv::Vec3f n(0, 0, 0);
            n[axis] = (high != b.inward) ? 1.0f : -1.0f;
            cv::Vec3f right, up;
            faceAxes(n, right, up);
            // The face's corners from its plane and the box's extent on the other two axes.
            float plane = high ? b.high[axis] : b.low[axis];
            auto corner = [&](float r, float u) {  // r, u in {0, 1}: along right and up
                cv::Vec3f p;
                for (int k = 0; k < 3; ++k) {
                    if (k == axis) { p[k] = plane; continue; }
                    float along = right[k] != 0 ? (right[k] > 0 ? r : 1 - r) : (up[k] > 0 ? u : 1 - u);
                    p[k] = b.low[k] + (b.high[k] - b.low[k]) * along;
                }
                return p;
            };
            auto vertex = [&](float r, float u) {
                cv::Vec3f p = corner(r, u);
                RoomVertex v{};
                for (int k = 0; k < 3; ++k) v.position[k] = p[k], v.normal[k] = n[k];
                if (face.metresPerRepeat <= 0) {
                    v.uv[0] = r;
                    v.uv[1] = 1 - u;
                } else {
                    v.uv[0] = p.dot(right) / face.metresPerRepeat + face.offset[0];
                    v.uv[1] = -p.dot(up) / face.metresPerRepeat + face.offset[1];
                }
                v.layer = float(face.layer);
                return v;
            };
            RoomVertex a = vertex(0, 0), c = vertex(1, 0), d = vertex(1, 1), e = vertex(0, 1);
            out.insert(out.end(), {a, c, d, a, d, e});
        }
    }
    return out;
}

std::shared_ptr<const std::vector<cv::Mat>> roomTextures(const RoomLayout& layout) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::vector<cv::Mat>>> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[layout.name];
    if (!slot) {
        auto textures = std::make_shared<std::vector<cv::Mat>>(layout.layers.size());
        cv::parallel_for_(cv::Range(0, int(layout.layers.size())), [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) (*textures)[size_t(i)] = makeTexture(layout.layers[size_t(i)]);
        });
        slot = textures;
    }
    return slot;
}

double clearance(const RoomLayout& layout, const cv::Vec3d& p) {
    double d = std::min({p[0] - layout.low[0], layout.high[0] - p[0], p[1] - layout.low[1], layout.high[1] - p[1],
                         p[2] - layout.low[2], layout.high[2] - p[2]});
    d = std::max(d, 0.0);
    for (const auto& b : layout.boxes) {
        if (!b.solid) continue;
        double dx = distanceOutside(p[0], b.low[0], b.high[0]), dz = distanceOutside(p[2], b.low[2], b.high[2]);
        d = std::min(d, std::hypot(dx, dz));
    }
    return d;
}

cv::Vec3d keepClear(const RoomLayout& layout, const cv::Vec3d& from, const cv::Vec3d& wanted, double margin) {
    auto inside = [&](cv::Vec3d p) {
        p[0] = std::clamp(p[0], double(layout.low[0]) + margin, double(layout.high[0]) - margin);
        p[1] = std::clamp(p[1], 0.3, double(layout.high[1]) - margin);
        p[2] = std::clamp(p[2], double(layout.low[2]) + margin, double(layout.high[2]) - margin);
        return p;
    };
    auto blockedBy = [&](const cv::Vec3d& p) -> const RoomBox* {
        for (const auto& b : layout.boxes)
            if (b.solid && p[0] > b.low[0] - margin && p[0] < b.high[0] + margin && p[2] > b.low[2] - margin &&
                p[2] < b.high[2] + margin)
                return &b;
        return nullptr;
    };
    cv::Vec3d start = inside(from);
    // A start inside furniture leaves by the nearest side.
    for (int guard = 0; guard < 8; ++guard) {
        const RoomBox* b = blockedBy(start);
        if (!b) break;
        double options[4] = {start[0] - (b->low[0] - margin), (b->high[0] + margin) - start[0],
                             start[2] - (b->low[2] - margin), (b->high[2] + margin) - start[2]};
        int best = int(std::min_element(options, options + 4) - options);
        if (best == 0) start[0] = b->low[0] - margin - 1e-6;
        if (best == 1) start[0] = b->high[0] + margin + 1e-6;
        if (best == 2) start[2] = b->low[2] - margin - 1e-6;
        if (best == 3) start[2] = b->high[2] + margin + 1e-6;
        start = inside(start);
    }
    cv::Vec3d p = inside(wanted);
    if (!blockedBy(p)) return p;
    // As far along the move as it is clear, then sliding along what
    // stopped it (the rest of the move along x, or along z).
    auto furthest = [&](const cv::Vec3d& a, const cv::Vec3d& b) {
        double clear = 0, blocked = 1;
        for (int i = 0; i < 40; ++i) {
            double mid = 0.5 * (clear + blocked);
            (blockedBy(a + (b - a) * mid) ? blocked : clear) = mid;
        }
        return a + (b - a) * clear;
    };
    cv::Vec3d reached = furthest(start, p);
    cv::Vec3d alongX = furthest(reached, {p[0], p[1], reached[2]});
    cv::Vec3d alongZ = furthest(reached, {reached[0], p[1], p[2]});
    return cv::norm(alongX - reached) >= cv::norm(alongZ - reached) ? alongX : alongZ;
}

}  // namespace kestrel::tracking::room
