// The simulated room's hand-pose detector: a stand-in for a learned
// detector (platform/hands has one for real pictures). It does not look at the pixels; it reads what the renderer drew,
// the hand's true state attached to the camera image under
// kHandAttachmentKey (HandAttachment.h), and answers as the phone's
// detector would: at most one hand, each joint's location normalised to the
// image (origin lower left), a confidence per joint, and the chirality. On a
// recorded capture, whose images carry no hand data, it finds no hand.
//
// Partners: platform/room/HandAttachment.{h,cpp} (the attachment's text),
// platform/room/RoomSource (writes it), app/HandDetection.cpp (turns
// the answer into the page's hand text).
//
// Threads: detect() on the hand-detection queue; it keeps no state, so any
// number of calls may run at once.
#pragma once

#include <optional>

#include "platform/Hands.h"
#include "platform/room/HandAttachment.h"

namespace kestrel {

class RoomHandDetector final : public HandPoseDetector {
public:
    // Confidence of a joint inside the picture and in front of the camera:
    // kSeenConfidence times its visibility. A joint outside the picture or
    // behind the camera gets at most kUnseenConfidence.
    static constexpr float kSeenConfidence = 0.9f;
    static constexpr float kUnseenConfidence = 0.25f;

    HandPoseResult detect(const PixelBuffer& image, int maximumHandCount) override;

    // The observation of one decoded hand, or nullopt when no joint of it is
    // visible in the picture.
    static std::optional<HandObservation> observe(const HandTruth& hand);
};

}  // namespace kestrel
