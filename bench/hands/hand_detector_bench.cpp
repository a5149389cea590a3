// Time of one detection by the room's hand detector on a 1280x960 camera
// image that carries the hand's true state (Google Benchmark).
//   build/default/bench/hand_detector_bench
#include <benchmark/benchmark.h>

#include "platform/room/HandAttachment.h"
#include "platform/room/RoomHandDetector.h"

namespace {

using namespace kestrel;

void RoomHandDetection(benchmark::State& state) {
    HandTruth hand;
    hand.intrinsics = {1000, 1000, 640, 480, {1280, 960}};
    for (size_t i = 0; i < kHandJointCount; ++i) {
        hand.joints[i] = {0.01f * float(i % 5), 0.01f * float(i / 5), -0.4f};
        hand.visibility[i] = 1;
    }
    auto image = HostPixelBuffer::makeNV12(1280, 960);
    image->setAttachment(kHandAttachmentKey, encodeHandTruth(hand));
    RoomHandDetector detector;
    for (auto _ : state) benchmark::DoNotOptimize(detector.detect(*image, 1));
}
BENCHMARK(RoomHandDetection);

}  // namespace

BENCHMARK_MAIN();
