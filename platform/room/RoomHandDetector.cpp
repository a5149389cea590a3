// The room's hand-pose detector over the renderer's hand data. See
// RoomHandDetector.h.
//
// Confidence rule. A joint inside the picture and in front of the camera
// gets kSeenConfidence * visibility (visibility: the share of the joint the
// renderer found unhidden and in the picture); a joint outside the picture
// or behind the camera gets min(that, kUnseenConfidence), whatever the
// attachment says. Why: the system hands a hand to the page only when every
// one of its 21 joints is strictly above 0.25 (app/HandDetection.cpp). A
// learned detector guesses joints it cannot see, with low confidence, and
// the page then gets null; the rule gives the same outcome here:
//   - a hand wholly in view and unhidden: every joint 0.9, the page gets it;
//   - a hand half out of view: its outside joints are at most 0.25, null;
//   - a joint mostly hidden (visibility 0.27 or less): at most 0.25, null;
//   - a hand with no joint visible: no observation at all, null.
//
// Threads: any; nothing is kept between calls.
#include "platform/room/RoomHandDetector.h"

#include <algorithm>
#include <cmath>

namespace kestrel {

namespace {

// Nearest distance in front of the camera that a joint projects from.
constexpr double kNearest = 1e-4;  // metres

// Holds a read-only lock on an image for one scope.
class ReadLock {
public:
    explicit ReadLock(const PixelBuffer& image) : image_(image) { image_.lockReadOnly(); }
    ~ReadLock() { image_.unlockReadOnly(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    const PixelBuffer& image_;
};

}  // namespace

std::optional<HandObservation> RoomHandDetector::observe(const HandTruth& hand) {
    const CameraIntrinsics& k = hand.intrinsics;
    const double width = k.imageResolution.width, height = k.imageResolution.height;
    HandObservation observation;
    observation.chirality = hand.chirality;
    bool anySeen = false;
    for (size_t i = 0; i < kHandJointCount; ++i) {
        const Float3& p = hand.joints[i];
        const double depth = -double(p.z);  // the camera looks along -z
        const bool inFront = depth > kNearest;
        // Behind the camera the projection means nothing; the joint is put
        // where it would be at the nearest distance, far outside the picture.
        const double d = inFront ? depth : kNearest;
        const double u = k.cx + k.fx * p.x / d;
        const double v = k.cy - k.fy * p.y / d;
        // Continuous image coordinates: pixel 0 spans 0 to 1.
        RecognizedPoint point;
        point.x = u / width;
        point.y = 1.0 - v / height;
        const bool inPicture = inFront && point.x >= 0 && point.x <= 1 && point.y >= 0 && point.y <= 1;
        point.confidence = kSeenConfidence * hand.visibility[i];
        if (!inPicture) point.confidence = std::min(point.confidence, kUnseenConfidence);
        if (inPicture && hand.visibility[i] > 0) anySeen = true;
        observation.points[static_cast<HandJoint>(i)] = point;
    }
    if (!anySeen) return std::nullopt;
    return observation;
}

HandPoseResult RoomHandDetector::detect(const PixelBuffer& image, int maximumHandCount) {
    HandPoseResult result;
    result.performed = true;
    if (maximumHandCount <= 0) return result;
    std::optional<std::string> text;
    {
        ReadLock lock(image);
        text = image.attachment(kHandAttachmentKey);
    }
    if (!text) return result;
    const std::optional<HandTruth> hand = decodeHandTruth(*text);
    if (!hand) return result;
    if (auto observation = observe(*hand)) result.observations.push_back(std::move(*observation));
    return result;
}

}  // namespace kestrel
