// The simulated rooms' geometry (RoomScene.h): the triangles that draw a
// layout, and how far a point is from what the device must keep clear of.
#include <algorithm>
#include <cmath>

#include "platform/room/RoomScene.h"

namespace kestrel::tracking::room {

namespace {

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

std::vector<RoomVertex> roomMesh(const RoomLayout& layout) {
    std::vector<RoomVertex> out;
    // The shell last: from inside the room it is behind everything else.
    std::vector<const RoomBox*> order;
    for (const auto& b : layout.boxes)
        if (!b.inward) order.push_back(&b);
    for (const auto& b : layout.boxes)
        if (b.inward) order.push_back(&b);
    for (const RoomBox* box : order) {
        const RoomBox& b = *box;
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
                    if (k == axis) {
                        p[k] = plane;
                        continue;
                    }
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
