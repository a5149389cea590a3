// Hand-pose detection: given a camera image, at most one hand, with a
// location (normalised to the image, origin lower-left) and a confidence for
// each named joint, and its chirality.
//
// Threads: detect() is called on a background queue, one call at a time per
// detector; it must not touch anything of the caller's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/PixelBuffer.h"

namespace kestrel {

enum class HandJoint {
    Wrist,
    ThumbCMC,
    ThumbMP,
    ThumbIP,
    ThumbTip,
    IndexMCP,
    IndexPIP,
    IndexDIP,
    IndexTip,
    MiddleMCP,
    MiddlePIP,
    MiddleDIP,
    MiddleTip,
    RingMCP,
    RingPIP,
    RingDIP,
    RingTip,
    LittleMCP,
    LittlePIP,
    LittleDIP,
    LittleTip,
};

struct RecognizedPoint {
    double x = 0, y = 0;   // normalised, origin lower-left
    float confidence = 0;  // 0 to 1
};

enum class Chirality : int { Left = -1, Unknown = 0, Right = 1 };

struct HandObservation {
    std::map<HandJoint, RecognizedPoint> points;  // may lack joints
    bool pointsAvailable = true;                  // false: points cannot be obtained
    int chirality = 0;                            // -1, +1 or 0
};

struct HandPoseResult {
    bool performed = false;                     // false: the request failed
    std::vector<HandObservation> observations;  // at most maximumHandCount
};

class HandPoseDetector {
public:
    virtual ~HandPoseDetector() = default;
    virtual HandPoseResult detect(const PixelBuffer& image, int maximumHandCount) = 0;
};

}  // namespace kestrel
