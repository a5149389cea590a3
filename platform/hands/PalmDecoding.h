// Palm detection's geometry: the model's anchors, decoding its raw boxes and
// keypoints, weighted non-maximum suppression, and the rotated square crops
// that the landmark model looks at.
//
// Coordinates: "normalised" means relative to the palm model's square input
// (0..1, y down); rotated rectangles are in image pixels (y down).
//
// Used by LearnedHandDetector.cpp; CropSampler.h samples its crops.
// Threads: functions of values alone; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace kestrel::hands {

struct Point2 {
    float x = 0, y = 0;
};

// Anchor centres of a single-shot detector: for each stride, a grid of
// input/stride cells, anchorsPerCell anchors at each cell's centre. Layers
// that share a stride are merged (their anchors follow each other per cell).
// The palm model: input 192, strides {8, 16, 16, 16}, two anchors a layer.
std::vector<Point2> ssdAnchors(int inputSize, const std::vector<int>& strides, int anchorsPerLayer);

struct PalmDetection {
    float score = 0;
    float cx = 0, cy = 0, w = 0, h = 0;  // normalised box
    std::array<Point2, 7> keypoints{};   // normalised; 0 wrist, 2 middle finger base
};

// Decodes the raw outputs: `boxes` holds 18 numbers per anchor (box centre
// offset, size, 7 keypoint offsets, in input pixels), `scores` one logit
// each. Keeps detections scoring above minScore (after the sigmoid).
std::vector<PalmDetection> decodePalms(const float* boxes, const float* scores, const std::vector<Point2>& anchors,
                                       int inputSize, float minScore);

// Weighted non-maximum suppression: detections overlapping the best one by
// more than `iou` are merged into it, averaged by score; best first.
std::vector<PalmDetection> weightedSuppression(std::vector<PalmDetection> detections, float iou);

// A rotated rectangle in image pixels; `angle` turns the rectangle's up
// (towards -y) clockwise in the picture, radians.
struct RotatedRect {
    float cx = 0, cy = 0, w = 0, h = 0, angle = 0;
    // A point given relative to the rectangle (0..1 across, 0..1 down) in the image.
    Point2 toImage(float u, float v) const;
};

// Angle that turns the direction from `from` to `to` (pixels) to point up.
float uprightAngle(Point2 from, Point2 to);

// Shifts a rectangle by (shiftX * w, shiftY * h) along its own axes, makes it
// square on its longer side and scales it.
RotatedRect expandSquare(RotatedRect r, float scale, float shiftX, float shiftY);

// The square around a palm, in pixels of an image of width x height whose
// letterboxed square is what the palm model saw.
RotatedRect palmCrop(const PalmDetection& palm, float width, float height);

// The square around a hand's 21 joints (pixels) for the next landmark run.
RotatedRect handCrop(const std::array<Point2, 21>& joints);

}  // namespace kestrel::hands
