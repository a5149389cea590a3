// Samples a rotated square of an NV12 image (BT.601 video range) straight
// into a model's input: size x size RGB floats in 0..1, interleaved, with
// bilinear interpolation of luma and chroma; outside the image is black.
// Only the crop is converted: no RGB copy of the whole frame is made.
// Used by LearnedHandDetector.cpp, with the crops of PalmDecoding.h.
//
// Threads: the caller's; with a pool, its threads share the rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hands/PalmDecoding.h"

struct pthreadpool;

namespace kestrel::hands {

struct Nv12View {
    const uint8_t* luma = nullptr;
    size_t lumaStride = 0;
    const uint8_t* chroma = nullptr;  // Cb, Cr interleaved, half resolution
    size_t chromaStride = 0;
    size_t width = 0, height = 0;
};

// `pool` (may be null) shares the rows among its threads.
void sampleCrop(const Nv12View& image, const RotatedRect& crop, int size, float* rgb, pthreadpool* pool);

}  // namespace kestrel::hands
