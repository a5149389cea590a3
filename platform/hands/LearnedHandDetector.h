// The learned hand detector: finds one hand in a real camera picture with two
// public models run on the CPU (XNNPACK). A palm model looks at the whole
// image (letterboxed to its square input) and finds palms; a landmark model
// looks at a rotated square around the best palm and gives the 21 joints, a
// hand-presence score and the hand's side. While the presence score stays at
// or above kTrackingPresence, the next detection starts from a square around
// the last joints and skips the palm model; below it, the palm model runs
// again.
//
// What it answers (HandPoseDetector): at most one hand with all 21 joints,
// normalised to the image with origin lower left. The models give no
// per-joint confidence, so each joint gets the hand-presence score when it
// lies inside the picture and at most kOutsideConfidence when it lies
// outside (a hand half out of view then gives no hand text, as on a phone).
// The chirality is the hand's true side for an unmirrored rear-camera image:
// -1 left, +1 right.
//
// Models: hand_landmark_{full,lite}.tflite and palm_detection_{full,lite}.tflite
// in one folder (.ci/fetch-hand-models.sh puts them in a cache). Nothing is
// downloaded by the program.
//
// Threads: detect() from one thread at a time (it keeps the last hand). By
// default a detection runs on the calling thread alone: the networks wait for
// every worker at each operation, so one descheduled worker on a busy machine
// stalls the call for as long as the scheduler keeps it off (seconds), while
// one thread takes tens of milliseconds however busy the other processors are.
// Worker threads asked for in Options run inside each call.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "platform/Hands.h"

namespace kestrel {

class LearnedHandDetector final : public HandPoseDetector {
public:
    static constexpr float kMinPalmScore = 0.5f;      // palm model, after the sigmoid
    static constexpr float kTrackingPresence = 0.5f;  // a hand below it is not reported nor followed
    static constexpr float kOutsideConfidence = 0.25f;

    struct Options {
        std::string modelsDir;
        bool full = false;  // the larger models: a little more exact, slower (see the benchmark)
        int threads = 1;    // threads per detection (1: the calling thread alone); results do not depend on it
    };

    // Loads both models; throws std::runtime_error (hands::ModelError) that
    // names the file and, for one the detector cannot run, the operator.
    explicit LearnedHandDetector(const Options& options);
    ~LearnedHandDetector() override;

    HandPoseResult detect(const PixelBuffer& image, int maximumHandCount) override;

    // One hand in image pixels (origin top left, y down).
    struct Hand {
        std::array<std::array<float, 2>, 21> joints{};  // HandJoint order
        float presence = 0;
        int chirality = 0;
        bool fromPalm = false;  // the palm model ran for this detection
    };
    // The hand in an NV12 image, or nullopt; the state kept between calls as
    // in detect(). Throws std::invalid_argument for an image that is not a
    // reachable NV12 buffer.
    std::optional<Hand> find(const PixelBuffer& image);
    // Forgets the last hand: the next call runs the palm model.
    void forget();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The learned detector on the models in `modelsDir` (the smaller models, on
// the calling thread alone).
// Throws std::runtime_error naming what is missing or damaged.
std::shared_ptr<HandPoseDetector> makeLearnedHandDetector(const std::string& modelsDir);

}  // namespace kestrel
