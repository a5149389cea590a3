// Palm detection's geometry (PalmDecoding.h): anchors, box and keypoint
// decoding, weighted suppression and crops. Used by LearnedHandDetector.cpp.
// Threads: plain functions of values; any thread.
#include "platform/hands/PalmDecoding.h"

#include <algorithm>
#include <cmath>

namespace kestrel::hands {

namespace {

// Palm detections and hand joints become rotated square crops here. Anchors from ssdAnchors give
// decodePalms the grid positions its raw offsets are relative to; the decoded boxes go through
// weightedSuppression, and palmCrop turns a surviving one into a square in image pixels. handCrop
// makes the same kind of square from 21 joints, with no detection. Both crops take their rotation
// from uprightAngle and their final size and position from expandSquare, so these two and toImage
// must agree on the sign of the angle.
constexpr float kPi = 3.14159265358979f;

float sigmoid(float x) { return 1.f / (1.f + std::exp(-std::clamp(x, -100.f, 100.f))); }

// Wraps into -pi up to but not including pi: 3pi/2 gives floor(1.25) = 1 turn taken off, so -pi/2.
float normaliseAngle(float a) { return a - 2 * kPi * std::floor((a + kPi) / (2 * kPi)); }

float overlap(const PalmDetection& a, const PalmDetection& b) {
    const float ix = std::min(a.cx + a.w / 2, b.cx + b.w / 2) - std::max(a.cx - a.w / 2, b.cx - b.w / 2);
    const float iy = std::min(a.cy + a.h / 2, b.cy + b.h / 2) - std::max(a.cy - a.h / 2, b.cy - b.h / 2);
    // Two negative extents would multiply to a positive area, so separate boxes must leave here.
    if (ix <= 0 || iy <= 0) return 0;
    const float inter = ix * iy;
    const float uni = a.w * a.h + b.w * b.h - inter;
    return uni > 0 ? inter / uni : 0;
}

}  // namespace

std::vector<Point2> ssdAnchors(int inputSize, const std::vector<int>& strides, int anchorsPerLayer) {
    std::vector<Point2> anchors;
    for (size_t layer = 0; layer < strides.size();) {
        size_t last = layer;
        while (last < strides.size() && strides[last] == strides[layer]) ++last;
        // Strides {8, 16, 16, 16} at input 192 with two anchors a layer give 24 x 24 x 2 = 1152,
        // then 12 x 12 x 6 = 864, together 2016. The order (row, column, anchor) matters, because
        // decodePalms pairs anchors with model outputs by index.
        const int perCell = anchorsPerLayer * int(last - layer);
        const int cells = (inputSize + strides[layer] - 1) / strides[layer];
        for (int y = 0; y < cells; ++y)
            for (int x = 0; x < cells; ++x)
                for (int a = 0; a < perCell; ++a) anchors.push_back({(x + 0.5f) / cells, (y + 0.5f) / cells});
        layer = last;
    }
    return anchors;
}

std::vector<PalmDetection> decodePalms(const float* boxes, const float* scores, const std::vector<Point2>& anchors,
                                       int inputSize, float minScore) {
    std::vector<PalmDetection> out;
    const float s = float(inputSize);
    for (size_t i = 0; i < anchors.size(); ++i) {
        const float score = sigmoid(scores[i]);
        // Written as a negated comparison so that a NaN score is dropped too.
        if (!(score > minScore)) continue;
        // Nothing checks the lengths: boxes must hold 18 floats and scores one for every anchor.
        const float* r = boxes + 18 * i;
        PalmDetection d;
        d.score = score;
        d.cx = r[0] / s + anchors[i].x;
        d.cy = r[1] / s + anchors[i].y;
        d.w = r[2] / s;
        d.h = r[3] / s;
        for (int k = 0; k < 7; ++k)
            d.keypoints[size_t(k)] = {r[4 + 2 * k] / s + anchors[i].x, r[5 + 2 * k] / s + anchors[i].y};
        if (d.w > 0 && d.h > 0) out.push_back(d);
    }
    return out;
}

std::vector<PalmDetection> weightedSuppression(std::vector<PalmDetection> detections, float iou) {
    // Best first; ties keep the anchor order, so the result is deterministic.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const PalmDetection& a, const PalmDetection& b) { return a.score > b.score; });
    std::vector<PalmDetection> kept;
    std::vector<bool> used(detections.size(), false);
    for (size_t i = 0; i < detections.size(); ++i) {
        if (used[i]) continue;
        PalmDetection merged{};
        float total = 0;
        for (size_t j = i; j < detections.size(); ++j) {
            // Compared with the best box itself, not the running average, so merging cannot creep
            // along a chain of boxes. At j == i the box overlaps itself fully, which keeps total
            // above zero as long as iou is below 1 and scores are positive.
            if (used[j] || overlap(detections[i], detections[j]) <= iou) continue;
            used[j] = true;
            const PalmDetection& d = detections[j];
            const float wgt = d.score;
            total += wgt;
            merged.cx += wgt * d.cx;
            merged.cy += wgt * d.cy;
            merged.w += wgt * d.w;
            merged.h += wgt * d.h;
            for (size_t k = 0; k < 7; ++k) {
                merged.keypoints[k].x += wgt * d.keypoints[k].x;
                merged.keypoints[k].y += wgt * d.keypoints[k].y;
            }
        }
        // Scores 0.9 and 0.6 with cx 0.50 and 0.55 give 0.78 / 1.5 = 0.52; the merged score stays
        // 0.9.
        merged.cx /= total;
        merged.cy /= total;
        merged.w /= total;
        merged.h /= total;
        for (auto& k : merged.keypoints) {
            k.x /= total;
            k.y /= total;
        }
        merged.score = detections[i].score;
        kept.push_back(merged);
    }
    return kept;
}

Point2 RotatedRect::toImage(float u, float v) const {
    const float lx = (u - 0.5f) * w, ly = (v - 0.5f) * h;
    const float c = std::cos(angle), s = std::sin(angle);
    return {cx + c * lx - s * ly, cy + s * lx + c * ly};
}

float uprightAngle(Point2 from, Point2 to) {
    // Image y runs down, hence the negated difference. A direction straight up gives 0, one to the
    // right pi/2.
    return normaliseAngle(kPi / 2 - std::atan2(-(to.y - from.y), to.x - from.x));
}

RotatedRect expandSquare(RotatedRect r, float scale, float shiftX, float shiftY) {
    const float c = std::cos(r.angle), s = std::sin(r.angle);
    // The shift uses the sides as they were before squaring and scaling, and is turned into image
    // axes before it is added.
    const float dx = shiftX * r.w, dy = shiftY * r.h;
    r.cx += c * dx - s * dy;
    r.cy += s * dx + c * dy;
    const float side = std::max(r.w, r.h) * scale;
    r.w = r.h = side;
    return r;
}

RotatedRect palmCrop(const PalmDetection& palm, float width, float height) {
    // The palm model saw the image centred in a square of its longer side.
    const float side = std::max(width, height);
    // For a 640 x 480 image the side is 640, so normalised y 0.125 lands on pixel row 0.
    const auto px = [&](Point2 p) { return Point2{(p.x - 0.5f) * side + width / 2, (p.y - 0.5f) * side + height / 2}; };
    const Point2 centre = px({palm.cx, palm.cy});
    RotatedRect r{centre.x, centre.y, palm.w * side, palm.h * side,
                  uprightAngle(px(palm.keypoints[0]), px(palm.keypoints[2]))};
    // The palm box holds the palm only: move towards the fingers and grow
    // so that the whole hand fits.
    return expandSquare(r, 2.6f, 0.f, -0.5f);
}

RotatedRect handCrop(const std::array<Point2, 21>& joints) {
    // Wrist to middle finger base sets the rotation; the palm joints and the
    // first finger joints (not the tips, which move fastest) set the box.
    const float angle = uprightAngle(joints[0], joints[9]);
    const float c = std::cos(angle), s = std::sin(angle);
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (int i : {0, 1, 2, 3, 5, 6, 9, 10, 13, 14, 17, 18}) {
        const Point2 p = joints[size_t(i)];
        const float u = c * p.x + s * p.y, v = -s * p.x + c * p.y;  // into the hand's frame
        lo[0] = std::min(lo[0], u);
        hi[0] = std::max(hi[0], u);
        lo[1] = std::min(lo[1], v);
        hi[1] = std::max(hi[1], v);
    }
    // The middle of the box is found in the hand's frame, so it is rotated back to image axes
    // below. An 80 x 100 box then moves 10 pixels towards the fingers and becomes a square of side
    // 200.
    const float u = (lo[0] + hi[0]) / 2, v = (lo[1] + hi[1]) / 2;
    RotatedRect r{c * u - s * v, s * u + c * v, hi[0] - lo[0], hi[1] - lo[1], angle};
    return expandSquare(r, 2.0f, 0.f, -0.1f);
}

}  // namespace kestrel::hands
