// Hand detection: detectHand queues one detection on visionQueue, the work
// item reduces the detector's answer to the hand text, and the main queue
// hands the text to pendingHand, where the next frame text picks it up
// (FrameUpdate.cpp). Without a detector nothing is queued and frame texts
// carry no hand member.
//
// Threads: detectHand and the delivery on the main thread; the work item on
// visionQueue, where it touches only what it was given (image, scale, the
// detector, the main queue and a weak reference it never dereferences).
#include <cmath>

#include "app/ARViewController.h"
#include "app/FrameText.h"

namespace kestrel {

namespace {

constexpr float kMinConfidence = 0.25f;  // a joint must be strictly above
constexpr float kMinScale = 0.01f;

// Page y: flipped to grow downward, then the band the picture shows at this
// vertical scale stretched over 0..1. Not clamped.
float pageY(double locationY, float scale) {
    const auto flipped = static_cast<float>(1.0 - locationY);
    return (flipped - 0.5f) / scale + 0.5f;
}

// The platform's left hand (-1) is the page's "Right", and the other way.
const char* handednessLabel(int chirality) {
    if (chirality == -1) return R"("Right")";
    if (chirality == 1) return R"("Left")";
    return "null";
}

}  // namespace

std::string handText(const HandPoseResult& result, float scaleY) {
    if (!result.performed || result.observations.empty()) return "null";
    const HandObservation& hand = result.observations.front();
    if (!hand.pointsAvailable) return "null";
    // A scale that is not a number fails the comparison and takes the floor.
    const float scale = scaleY > kMinScale ? scaleY : kMinScale;

    std::string text;
    text.reserve(400);
    text.push_back('[');
    for (HandJoint joint : joints) {
        const auto found = hand.points.find(joint);
        if (found == hand.points.end() || !(found->second.confidence > kMinConfidence)) return "null";
        if (joint != joints.front()) text.push_back(',');
        const RecognizedPoint& point = found->second;
        // A joint with no place is no usable hand: the page gets numbers only.
        const float x = static_cast<float>(point.x), y = pageY(point.y, scale);
        if (!std::isfinite(x) || !std::isfinite(y)) return "null";
        appendJoint(text, x, y);
    }
    text.append(R"(],"hd":)");
    text.append(handednessLabel(hand.chirality));
    return text;
}

void ARViewController::detectHand(std::shared_ptr<PixelBuffer> image, float scaleY) {
    if (!platform_.handDetector) return;
    visionBusy = true;
    std::weak_ptr<ARViewController> weak = weak_from_this();
    auto work = [image = std::move(image), scaleY, weak, detector = platform_.handDetector,
                 mainQueue = platform_.mainQueue] {
        std::string text = "null";
        if (image) text = handText(detector->detect(*image, 1), scaleY);
        mainQueue->async([weak, text = std::move(text)]() mutable {
            if (auto self = weak.lock()) self->pendingHand = std::move(text);
            if (auto self = weak.lock()) self->visionBusy = false;
        });
    };
    visionQueue->async(std::move(work));
}

}  // namespace kestrel
