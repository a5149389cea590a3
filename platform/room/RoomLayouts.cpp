// The simulated rooms' layouts: the studio and the workshop as textured
// boxes, with the helpers that build tables, shelving, panels and floor
// pieces (RoomScene.h describes the model).
#include <algorithm>

#include "platform/room/RoomSceneParts.h"

namespace kestrel::tracking::room {

namespace {

// Builds two furnished rooms as lists of axis-aligned boxes. Each maker first registers its
// textures in the layout's layers, then adds boxes whose faces name those layers by index, so a
// texture has to be added before a box can use it. The small helpers set up one kind of box, and
// the table and shelf builders append several to the same list. The face order matters beyond this
// enum: roomMesh takes f / 2 as the axis and f % 2 as the high side, and panel flips the lowest
// bit to find the opposite face.
enum Face { NegX, PosX, NegY, PosY, NegZ, PosZ };

// A repeat size of 0 makes roomMesh stretch the texture once over the whole face, whatever the
// face's size.
BoxFace fitted(int layer) { return {layer, 0, {0, 0}}; }
// Here the texture is laid out by position in the room, one repeat per `metres`: at 0.5 a face 2 m
// wide shows four repeats. The offset, in repeats, shifts the pattern so that faces sharing a
// layer don't look alike.
BoxFace repeated(int layer, float metres, const cv::Vec2f& offset = {0, 0}) { return {layer, metres, offset}; }

// Solid boxes are what clearance and keepClear measure against, and they look at x and z only. A
// solid box therefore blocks its footprint at every height, and things standing on one need not be
// solid themselves.
RoomBox box(std::string name, const cv::Vec3f& low, const cv::Vec3f& high, const BoxFace& all, bool solid = false) {
    RoomBox b{std::move(name), low, high, {}, solid, false};
    b.faces.fill(all);
    return b;
}

// A flat picture on a wall: a thin box whose face towards the room is the
// picture and whose edges are `edge`.
RoomBox panel(std::string name, Face facing, const cv::Vec3f& low, const cv::Vec3f& high, int layer, int edge) {
    // A negative `edge` leaves the thin sides with the default face, for pictures that need no
    // frame.
    RoomBox b = box(std::move(name), low, high, edge >= 0 ? repeated(edge, 0.5f) : BoxFace{});
    b.faces[facing] = fitted(layer);
    // Flipping the lowest bit gives the other side of the same axis: PosZ (5) becomes NegZ (4).
    // That side lies against the wall, so its texture is removed.
    int back = facing ^ 1;
    b.faces[back] = {};
    return b;
}

// A floor piece: only its top is drawn.
RoomBox floorPiece(std::string name, const cv::Vec3f& low, const cv::Vec3f& high, int layer) {
    // Not solid, so the device may pass over it.
    RoomBox b = box(std::move(name), low, high, BoxFace{});
    b.faces[PosY] = fitted(layer);
    return b;
}

// Footprint the device keeps out of, not drawn.
RoomBox keepOut(std::string name, const cv::Vec3f& low, const cv::Vec3f& high) {
    return box(std::move(name), low, high, BoxFace{}, true);
}

// `top` is the thickness of the table top, measured down from high[1]. With a height of 0.76 and a
// top of 0.04 the slab spans 0.72 to 0.76 and the legs 0 to 0.72. The legs start at y = 0 whatever
// low[1] is.
void addTable(std::vector<RoomBox>& boxes, const std::string& name, cv::Vec3f low, cv::Vec3f high, float top,
              int wood) {
    // The slab alone is solid: its footprint covers the legs, which stand inside it.
    boxes.push_back(box(name, {low[0], high[1] - top, low[2]}, high, repeated(wood, 0.6f), true));
    // Must come before the legs are added, while the slab is still the last box.
    boxes.back().faces[PosY] = fitted(wood);
    const float leg = 0.05f;
    // Bit 0 of i picks the side in x and bit 1 the side in z, so 0 to 3 visit the four corners,
    // each leg set in 3 cm from the edges.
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
    // The one solid box of the unit. The sides, boards and contents drawn below all lie within its
    // footprint.
    boxes.push_back(keepOut(name, low, high));
    const float side = 0.03f, board = 0.025f;
    boxes.push_back(box(name + " side", low, {low[0] + side, high[1], high[2]}, repeated(frame, 0.5f)));
    boxes.push_back(box(name + " side", {high[0] - side, low[1], low[2]}, high, repeated(frame, 0.5f, {0.3f, 0})));
    // Spacing that puts the last board's upper face exactly at high[1]. `boards` must be at least
    // 2, or this divides by zero. For a unit 1.9 m high with 5 boards the step is 0.469 m, and the
    // last board spans 1.875 to 1.9.
    float step = (high[1] - low[1] - board) / float(boards - 1);
    for (int i = 0; i < boards; ++i) {
        float y = low[1] + step * float(i);
        boxes.push_back(box(name + " board", {low[0] + side, y, low[2]}, {high[0] - side, y + board, high[2]},
                            repeated(frame, 0.7f, {0.17f * float(i), 0.5f})));
        // The last board carries nothing, so nothing rises above high[1].
        if (i + 1 == boards) break;
        // What stands on the board: a long row and a short one with a gap.
        float x0 = low[0] + side + 0.02f, x1 = high[0] - side - 0.02f;
        // The long row takes 55, 65 or 75% of the usable width, in turn from board to board.
        float split = x0 + (x1 - x0) * (0.55f + 0.1f * float(i % 3));
        // Heights of 62, 70, 78 and 86% of the step, in turn. They must leave room for the
        // thickness of the board above: at a step of 0.469 m the tallest is 0.403 m, under a free
        // height of 0.444 m.
        float h = step * (0.62f + 0.08f * float((i * 5) % 4));
        // The layers in `rows` are reused in turn when there are more boards than entries; `rows`
        // must not be empty.
        int layer = rows[size_t(i) % rows.size()];
        RoomBox row =
            box(name + " row", {x0, y + board, low[2] + 0.04f}, {split, y + board + h, high[2] - 0.03f}, BoxFace{});
        row.faces[PosZ] = fitted(layer);
        row.faces[PosY] = repeated(frame, 0.3f);
        boxes.push_back(row);
        // What is left beside the row, less 8 cm: 6 cm of gap before the box and 2 cm after it. A
        // box that would be 10 cm wide or less is left out.
        float w = std::min(0.3f, x1 - split - 0.08f);
        if (w > 0.1f) {
            float bx = split + 0.06f;
            RoomBox item = box(name + " box", {bx, y + board, low[2] + 0.08f},
                               {bx + w, y + board + h * 0.8f, high[2] - 0.05f},
                               repeated(boxLayer, 0.35f, {0.2f * float(i), 0.1f}));
            // Set after the repeated texture, so the front shows one whole picture while the other
            // faces keep the repeat.
            item.faces[PosZ] = fitted(boxLayer);
            boxes.push_back(item);
        }
    }
}

}  // namespace

// A room 6 m by 5 m and 2.7 m high, centred on the origin in x and z with its floor at y = 0.
RoomLayout makeStudio() {
    RoomLayout r;
    r.name = "studio";
    // These bounds serve twice: the shell is built from them, and clearance and keepClear take
    // them as the walls. Wall pieces and floor pieces below repeat the numbers by hand and must
    // change with them.
    r.low = {-3, 0, -2.5f};
    r.high = {3, 2.7f, 2.5f};
    r.light = {0.45f, 0.8f, 0.35f};
    // Returns the new layer's index in r.layers, which is what a box face stores. Reordering or
    // removing entries afterwards would make faces show other textures.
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

    // The last flag marks the box as inward, so roomMesh turns its normals into the room. It isn't
    // solid, because its footprint is the whole room and keepClear would find every place blocked.
    // NegY gets no texture: the floor pieces draw the floor.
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
    // back() is the box just added, so this line has to stay directly after it.
    b.back().faces[PosZ] = fitted(posters[5]);
    addShelves(b, "shelves", {-2.6f, 0, -2.5f}, {-1.2f, 1.9f, -2.15f}, 5, pine, {books[0], books[1], books[2]},
               cardboard[1]);
    b.push_back(box("cabinet", {1.9f, 0, -1.2f}, {2.5f, 1.85f, -0.8f}, repeated(metal, 0.8f), true));
    b.back().faces[PosZ] = fitted(metal);
    b.push_back(box("crate", {-2.9f, 0, 1.6f}, {-2.4f, 0.45f, 2.1f}, fitted(cardboard[2]), true));
    // Stands on the crate and within its footprint, so the crate's solid flag already covers it.
    b.push_back(box("crate top", {-2.85f, 0.45f, 1.65f}, {-2.45f, 0.8f, 2.05f}, fitted(cardboard[0])));
    b.push_back(box("crate side", {-2.35f, 0, 1.9f}, {-1.95f, 0.35f, 2.4f}, fitted(cardboard[1]), true));
    b.push_back(box("low bookcase", {2.6f, 0, 0.9f}, {3.0f, 1.0f, 1.9f}, repeated(pine, 0.5f, {0.2f, 0.4f}), true));
    // The bookcase backs onto the +x wall, so its front is the -x face.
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
    // Its top lies 8 mm above the floor, since two surfaces at the same height would compete in
    // the depth test.
    b.push_back(floorPiece("rug", {-1.2f, 0, 0.2f}, {1.8f, 0.008f, 1.6f}, rug));
    // Skirting along the walls.
    b.push_back(box("skirting", {-3, 0, -2.5f}, {3, 0.08f, -2.485f}, repeated(pine, 0.9f)));
    b.push_back(box("skirting", {-3, 0, 2.485f}, {3, 0.08f, 2.5f}, repeated(pine, 0.9f, {0.5f, 0})));
    b.push_back(box("skirting", {-3, 0, -2.5f}, {-2.985f, 0.08f, 2.5f}, repeated(pine, 0.9f, {0.2f, 0})));
    b.push_back(box("skirting", {2.985f, 0, -2.5f}, {3, 0.08f, 2.5f}, repeated(pine, 0.9f, {0.7f, 0})));
    // Floor in four pieces, each a texture of its own (no repeats).
    for (int i = 0; i < 4; ++i) {
        // Bit 0 of i picks the half in x and bit 1 the half in z. For i = 1 the piece spans x 0 to
        // 3 and z -2.5 to 0; together the four cover the room.
        float x0 = (i & 1) ? 0.0f : -3.0f, z0 = (i & 2) ? 0.0f : -2.5f;
        b.push_back(floorPiece("floor", {x0, 0, z0}, {x0 + 3.0f, 0, z0 + 2.5f}, floors[i]));
    }
    // roomMesh puts inward boxes after the others in any case; among the others, list order is
    // draw order.
    b.push_back(shell);
    return r;
}

// Built in the same order as the studio, but 5 m by 6 m and 3 m high, with its own layer list:
// layer indices from one room mean nothing in the other.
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
    // Touches the -x wall at x = -2.5. Its top is at 0.92, the height from which the toolbox,
    // parcel and manuals below start, so they must move with it.
    addTable(b, "workbench", {-2.5f, 0, -1.5f}, {-1.8f, 0.92f, 1.0f}, 0.06f, bench);
    b.push_back(box("toolbox", {-2.4f, 0.92f, -1.3f}, {-2.0f, 1.12f, -0.95f}, fitted(steel)));
    b.push_back(box("parcel", {-2.35f, 0.92f, 0.2f}, {-1.95f, 1.2f, 0.65f}, fitted(cardboard[0])));
    b.push_back(box("manuals", {-2.45f, 0.92f, -0.6f}, {-2.2f, 1.05f, -0.2f}, fitted(manuals)));
    // Starts at 1.1, above the bench top, and faces +x into the room; the ply layer covers its 2
    // cm edges.
    b.push_back(panel("tool board", PosX, {-2.5f, 1.1f, -1.45f}, {-2.48f, 1.95f, -0.2f}, boards[0], ply));
    b.push_back(panel("tool board", PosX, {-2.5f, 1.1f, -0.1f}, {-2.48f, 1.95f, 0.95f}, boards[1], ply));
    addTable(b, "assembly table", {-0.6f, 0, -1.2f}, {0.8f, 0.9f, -0.3f}, 0.05f, ply);
    b.push_back(box("crate", {0.3f, 0.9f, -1.05f}, {0.7f, 1.15f, -0.7f}, fitted(cardboard[1])));
    b.push_back(box("case", {-0.45f, 0.9f, -1.0f}, {-0.05f, 1.02f, -0.65f}, fitted(steel)));
    // Four boards make three filled levels, so each of the three row layers appears once.
    addShelves(b, "racking", {-0.5f, 0, -3.0f}, {1.5f, 2.0f, -2.55f}, 4, steel, {cardboard[2], manuals, cardboard[3]},
               cardboard[0]);
    b.push_back(box("locker", {1.4f, 0, 0.2f}, {2.0f, 1.9f, 0.6f}, repeated(locker, 0.9f), true));
    b.back().faces[PosZ] = fitted(locker);
    b.push_back(box("crates", {-1.0f, 0, 1.8f}, {-0.4f, 0.5f, 2.4f}, fitted(cardboard[3]), true));
    b.push_back(box("crates top", {-0.95f, 0.5f, 1.9f}, {-0.5f, 0.85f, 2.3f}, fitted(cardboard[2])));
    b.push_back(box("drum", {1.7f, 0, 2.3f}, {2.3f, 0.9f, 2.9f}, repeated(steel, 0.7f, {0.4f, 0.1f}), true));
    // The side towards the middle of the room shows a poster in place of the repeated metal.
    b.back().faces[NegZ] = fitted(posters[4]);
    b.push_back(panel("window", NegX, {2.47f, 1.0f, -2.2f}, {2.5f, 2.2f, -0.6f}, window, ply));
    b.push_back(panel("poster", PosZ, {-2.2f, 1.1f, -3.0f}, {-1.0f, 1.9f, -2.99f}, posters[0], -1));
    b.push_back(panel("poster", NegZ, {0.2f, 1.2f, 2.99f}, {1.4f, 2.0f, 3.0f}, posters[1], -1));
    b.push_back(panel("poster", NegX, {2.49f, 1.1f, 1.0f}, {2.5f, 1.9f, 2.0f}, posters[2], -1));
    b.push_back(panel("poster", PosZ, {1.7f, 1.0f, -3.0f}, {2.4f, 1.8f, -2.99f}, posters[3], -1));
    b.push_back(panel("door", NegZ, {-1.8f, 0, 2.97f}, {-0.8f, 2.1f, 3.0f}, door, ply));
    b.push_back(floorPiece("mat", {-1.6f, 0, -1.5f}, {-0.9f, 0.01f, 1.0f}, mat));
    for (int i = 0; i < 4; ++i) {
        // The same quartering as in the studio, with pieces of 2.5 m by 3 m to match this room's
        // bounds.
        float x0 = (i & 1) ? 0.0f : -2.5f, z0 = (i & 2) ? 0.0f : -3.0f;
        b.push_back(floorPiece("floor", {x0, 0, z0}, {x0 + 2.5f, 0, z0 + 3.0f}, floors[i]));
    }
    b.push_back(shell);
    return r;
}

}  // namespace kestrel::tracking::room
