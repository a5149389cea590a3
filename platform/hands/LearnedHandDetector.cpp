// The learned hand detector (LearnedHandDetector.h): loads both models into
// Networks (Network.h, from TfliteModel.h), samples the palm and landmark
// crops (CropSampler.h), decodes palms (PalmDecoding.h) and turns the
// landmarks into the seam's hand answer (platform/Hands.h).
// Threads: detect() on the caller's thread (the program's hand-detection
// queue); a pool only when Options asks for more than one thread.
#include "platform/hands/LearnedHandDetector.h"

#include <pthreadpool.h>

#include <cmath>
#include <stdexcept>

#include "platform/hands/CropSampler.h"
#include "platform/hands/Network.h"
#include "platform/hands/PalmDecoding.h"
#include "platform/hands/TfliteModel.h"

namespace kestrel {

using namespace hands;

namespace {

constexpr float kSuppressionOverlap = 0.3f;

// The landmark model's side score, read on photos of a known left hand and
// their mirror images: below 0.5 for the left hand as a rear camera sees it
// (unmirrored), above 0.5 for a right one.
constexpr int kChiralityWhenSideScoreHigh = +1;

struct PoolDeleter {
    void operator()(pthreadpool* p) const { pthreadpool_destroy(p); }
};

// Unlocks a buffer locked for reading when it goes out of scope.
class ReadLock {
public:
    // The lock is held by reference, so the buffer must outlive this object. Unlocking in the
    // destructor also covers the early returns and exceptions in find().
    explicit ReadLock(const PixelBuffer& b) : b_(b) { b_.lockReadOnly(); }
    ~ReadLock() { b_.unlockReadOnly(); }
    // A copy would unlock the same buffer a second time.
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    const PixelBuffer& b_;
};

// Accepts only the layout sampleCrop writes: height, width, then three interleaved channels. A
// shape of 1x192x192x3 gives 192; unequal sides or a second input throw.
int squareInputSide(const Network& net, const std::string& file) {
    const auto& shape = net.inputShape(0);
    if (net.inputCount() != 1 || shape.size() != 4 || shape[1] != shape[2] || shape[3] != 3)
        throw ModelError(file + ": expected one square RGB input");
    return shape[1];
}

// Checking the exact size once at load lets find() index the raw output pointers without bounds
// checks. A missing name comes back negative and is caught before the cast to size_t.
int requireOutput(const Network& net, const std::string& name, size_t size, const std::string& file) {
    const int i = net.outputIndex(name);
    if (i < 0 || net.outputSize(size_t(i)) != size)
        throw ModelError(file + ": no output " + name + " of " + std::to_string(size) + " values");
    return i;
}

}  // namespace

struct LearnedHandDetector::Impl {
    // Declared before the networks, which are given its raw pointer: members are destroyed in
    // reverse order, so the pool goes last. It stays null for one thread.
    std::unique_ptr<pthreadpool, PoolDeleter> pool;
    std::unique_ptr<Network> palm, landmarks;
    std::string palmFile, landmarkFile;
    int palmSide = 0, landmarkSide = 0;
    std::vector<Point2> anchors;
    int palmBoxes = 0, palmScores = 0;
    int joints = 0, presence = 0, side = 0;

    // The square to look at next, kept while the hand holds.
    std::optional<RotatedRect> tracked;
    // Size of the picture whose pixels `tracked` is measured in; read only while `tracked` is set.
    size_t trackedWidth = 0, trackedHeight = 0;
};

LearnedHandDetector::LearnedHandDetector(const Options& options) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    if (options.threads > 1) {
        m.pool.reset(pthreadpool_create(size_t(options.threads)));
        if (!m.pool) throw std::runtime_error("hand detector: cannot start worker threads");
    }
    const std::string variant = options.full ? "full" : "lite";
    m.palmFile = options.modelsDir + "/palm_detection_" + variant + ".tflite";
    m.landmarkFile = options.modelsDir + "/hand_landmark_" + variant + ".tflite";
    m.palm = std::make_unique<Network>(m.palmFile, m.pool.get());
    m.landmarks = std::make_unique<Network>(m.landmarkFile, m.pool.get());
    m.palmSide = squareInputSide(*m.palm, m.palmFile);
    m.landmarkSide = squareInputSide(*m.landmarks, m.landmarkFile);
    // The anchors must exist before the palm outputs are checked, because their count fixes both
    // sizes: 2016 anchors would need 36288 box values and 2016 scores.
    m.anchors = ssdAnchors(m.palmSide, {8, 16, 16, 16}, 2);
    m.palmBoxes = requireOutput(*m.palm, "Identity", m.anchors.size() * 18, m.palmFile);
    m.palmScores = requireOutput(*m.palm, "Identity_1", m.anchors.size(), m.palmFile);
    // 63 is 21 joints of three values each; find() uses the first two as x and y.
    m.joints = requireOutput(*m.landmarks, "Identity", 63, m.landmarkFile);
    m.presence = requireOutput(*m.landmarks, "Identity_1", 1, m.landmarkFile);
    m.side = requireOutput(*m.landmarks, "Identity_2", 1, m.landmarkFile);
}

LearnedHandDetector::~LearnedHandDetector() = default;

void LearnedHandDetector::forget() { impl_->tracked.reset(); }

// Runs the landmark model on the followed square if there is one, otherwise on a square from the
// palm model. Each success stores the square for the next call.
std::optional<LearnedHandDetector::Hand> LearnedHandDetector::find(const PixelBuffer& image) {
    Impl& m = *impl_;
    if (image.format() != PixelFormat::NV12 || image.planeCount() != 2)
        throw std::invalid_argument("hand detector: the image is not NV12");
    // Taken before the plane addresses are read and held until return, since sampleCrop reads the
    // planes directly.
    ReadLock lock(image);
    Nv12View view{static_cast<const uint8_t*>(image.baseAddressOfPlane(0)),
                  image.bytesPerRowOfPlane(0),
                  static_cast<const uint8_t*>(image.baseAddressOfPlane(1)),
                  image.bytesPerRowOfPlane(1),
                  image.widthOfPlane(0),
                  image.heightOfPlane(0)};
    // sampleCrop clamps to width / 2 - 1 and height / 2 - 1, so a side below 2 would give a
    // negative index. The chroma plane must cover odd sizes too: a width of 641 needs at least 321
    // chroma samples.
    if (!view.luma || !view.chroma || view.width < 2 || view.height < 2 || image.widthOfPlane(1) * 2 < view.width ||
        image.heightOfPlane(1) * 2 < view.height || view.lumaStride < view.width ||
        view.chromaStride < 2 * image.widthOfPlane(1))
        throw std::invalid_argument("hand detector: the image's memory cannot be read as NV12");
    const float W = float(view.width), H = float(view.height);

    // The followed square is in pixels of the earlier picture and means nothing in one of another
    // size.
    if (m.tracked && (m.trackedWidth != view.width || m.trackedHeight != view.height)) m.tracked.reset();

    Hand hand;
    RotatedRect crop;
    if (m.tracked) {
        crop = *m.tracked;
    } else {
        // The longer side makes the square hold the whole picture. At 1280x720 it is 1280 wide
        // around (640, 360), spanning y from -280 to 1000, and the sampler fills the bands outside
        // with black.
        const float side = std::max(W, H);
        sampleCrop(view, RotatedRect{W / 2, H / 2, side, side, 0.f}, m.palmSide, m.palm->input(0), m.pool.get());
        m.palm->run();
        auto palms =
            weightedSuppression(decodePalms(m.palm->output(size_t(m.palmBoxes)), m.palm->output(size_t(m.palmScores)),
                                            m.anchors, m.palmSide, kMinPalmScore),
                                kSuppressionOverlap);
        if (palms.empty()) return std::nullopt;
        crop = palmCrop(palms.front(), W, H);
        hand.fromPalm = true;
    }

    sampleCrop(view, crop, m.landmarkSide, m.landmarks->input(0), m.pool.get());
    m.landmarks->run();
    hand.presence = m.landmarks->output(size_t(m.presence))[0];
    // Written as a negation so that a NaN score also counts as no hand. A lost hand is not
    // searched for again in this picture; the palm model runs on the next call.
    if (!(hand.presence >= kTrackingPresence)) {
        m.tracked.reset();
        return std::nullopt;
    }
    const float* raw = m.landmarks->output(size_t(m.joints));
    std::array<Point2, 21> points;
    for (size_t i = 0; i < 21; ++i) {
        // The model answers in pixels of its own input, so dividing by its side gives a fraction
        // of the crop: 112 of 224 is 0.5, the middle. toImage then takes that back to picture
        // pixels.
        points[i] = crop.toImage(raw[3 * i] / float(m.landmarkSide), raw[3 * i + 1] / float(m.landmarkSide));
        hand.joints[i] = {points[i].x, points[i].y};
    }
    const float sideScore = m.landmarks->output(size_t(m.side))[0];
    hand.chirality = sideScore > 0.5f ? kChiralityWhenSideScoreHigh : -kChiralityWhenSideScoreHigh;
    m.tracked = handCrop(points);
    m.trackedWidth = view.width;
    m.trackedHeight = view.height;
    return hand;
}

HandPoseResult LearnedHandDetector::detect(const PixelBuffer& image, int maximumHandCount) {
    HandPoseResult result;
    std::optional<Hand> hand;
    try {
        // Called even when maximumHandCount is below 1, so the hand is still followed.
        hand = find(image);
    } catch (const std::exception&) {
        // `performed` stays false here, which tells a failed detection from one that ran and found
        // no hand.
        return result;  // not performed
    }
    result.performed = true;
    if (!hand || maximumHandCount < 1) return result;
    const double W = double(image.width()), H = double(image.height());
    HandObservation obs;
    obs.chirality = hand->chirality;
    for (size_t i = 0; i < 21; ++i) {
        const auto [x, y] = hand->joints[i];
        const bool inside = x >= 0 && y >= 0 && double(x) <= W && double(y) <= H;
        RecognizedPoint p;
        p.x = double(x) / W;
        // Flips to a lower-left origin: y = 180 in a picture 720 high becomes 0.75.
        p.y = 1.0 - double(y) / H;
        // find() reports no hand below kTrackingPresence (0.5), so an outside joint always ends up
        // with 0.25.
        p.confidence = inside ? hand->presence : std::min(hand->presence, kOutsideConfidence);
        obs.points[static_cast<HandJoint>(i)] = p;
    }
    result.observations.push_back(std::move(obs));
    return result;
}

std::shared_ptr<HandPoseDetector> makeLearnedHandDetector(const std::string& modelsDir) {
    LearnedHandDetector::Options options;
    options.modelsDir = modelsDir;
    return std::make_shared<LearnedHandDetector>(options);
}

}  // namespace kestrel
