// The crop sampler of CropSampler.h: rows of the model's input, each pixel
// mapped back through the rotated square into the NV12 planes.
// Threads: the caller's, or the rows split among the pool's threads.
#include "platform/hands/CropSampler.h"

#include <algorithm>
#include <cmath>

#include <pthreadpool.h>

namespace kestrel::hands {

namespace {

struct Job {
    const Nv12View* img;
    const RotatedRect* crop;
    int size;
    float* rgb;
};

// One output row: the crop's axes stepped across the image.
void sampleRow(const Job& job, size_t v) {
    const Nv12View& img = *job.img;
    const RotatedRect& crop = *job.crop;
    const float c = std::cos(crop.angle), s = std::sin(crop.angle);
    const float step = 1.f / float(job.size);
    const float W = float(img.width), H = float(img.height);
    const int maxX = int(img.width) - 1, maxY = int(img.height) - 1;
    const int maxCx = int(img.width / 2) - 1, maxCy = int(img.height / 2) - 1;
    const float ly = ((float(v) + 0.5f) * step - 0.5f) * crop.h;
    float* rgb = job.rgb + size_t(v) * size_t(job.size) * 3;
    for (int u = 0; u < job.size; ++u, rgb += 3) {
        // The output pixel's centre in the crop, then in the image.
        const float lx = ((float(u) + 0.5f) * step - 0.5f) * crop.w;
        const float x = crop.cx + c * lx - s * ly;
        const float y = crop.cy + s * lx + c * ly;
        if (!(x >= 0 && y >= 0 && x < W && y < H)) {
            rgb[0] = rgb[1] = rgb[2] = 0.f;
            continue;
        }
        // Luma: samples sit at pixel centres. Coordinates are at least
        // -0.5 here, so truncation and the clamps give the edge pixel.
        const float fx = std::max(x - 0.5f, 0.f), fy = std::max(y - 0.5f, 0.f);
        const int x0 = std::min(int(fx), maxX), y0 = std::min(int(fy), maxY);
        const int x1 = std::min(x0 + 1, maxX), y1 = std::min(y0 + 1, maxY);
        const float ax = std::min(fx - float(x0), 1.f), ay = std::min(fy - float(y0), 1.f);
        const uint8_t* r0 = img.luma + size_t(y0) * img.lumaStride;
        const uint8_t* r1 = img.luma + size_t(y1) * img.lumaStride;
        const float top = float(r0[x0]) + ax * (float(r0[x1]) - float(r0[x0]));
        const float bottom = float(r1[x0]) + ax * (float(r1[x1]) - float(r1[x0]));
        const float Y = top + ay * (bottom - top);
        // Chroma: one sample per 2x2 block, at the block's centre.
        const float gx = std::max(x * 0.5f - 0.5f, 0.f), gy = std::max(y * 0.5f - 0.5f, 0.f);
        const int cx0 = std::min(int(gx), maxCx), cy0 = std::min(int(gy), maxCy);
        const int cx1 = std::min(cx0 + 1, maxCx), cy1 = std::min(cy0 + 1, maxCy);
        const float bx = std::min(gx - float(cx0), 1.f), by = std::min(gy - float(cy0), 1.f);
        const uint8_t* q0 = img.chroma + size_t(cy0) * img.chromaStride;
        const uint8_t* q1 = img.chroma + size_t(cy1) * img.chromaStride;
        const float t0 = float(q0[2 * cx0]) + bx * (float(q0[2 * cx1]) - float(q0[2 * cx0]));
        const float t1 = float(q1[2 * cx0]) + bx * (float(q1[2 * cx1]) - float(q1[2 * cx0]));
        const float cb = t0 + by * (t1 - t0);
        const float u0 = float(q0[2 * cx0 + 1]) + bx * (float(q0[2 * cx1 + 1]) - float(q0[2 * cx0 + 1]));
        const float u1 = float(q1[2 * cx0 + 1]) + bx * (float(q1[2 * cx1 + 1]) - float(q1[2 * cx0 + 1]));
        const float cr = u0 + by * (u1 - u0);
        // BT.601 video range to RGB in 0..1.
        const float yy = 1.164384f * (Y - 16.f);
        const float db = cb - 128.f, dr = cr - 128.f;
        rgb[0] = std::clamp((yy + 1.596027f * dr) * (1.f / 255.f), 0.f, 1.f);
        rgb[1] = std::clamp((yy - 0.391762f * db - 0.812968f * dr) * (1.f / 255.f), 0.f, 1.f);
        rgb[2] = std::clamp((yy + 2.017232f * db) * (1.f / 255.f), 0.f, 1.f);
    }
}

}  // namespace

void sampleCrop(const Nv12View& image, const RotatedRect& crop, int size, float* rgb, pthreadpool* pool) {
    Job job{&image, &crop, size, rgb};
    // Rows are independent: the result does not depend on the threads.
    pthreadpool_parallelize_1d(
        pool, [](void* context, size_t v) { sampleRow(*static_cast<const Job*>(context), v); }, &job, size_t(size), 0);
}

}  // namespace kestrel::hands
