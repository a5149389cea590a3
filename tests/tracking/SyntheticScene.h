// A small synthetic source for engine tests: a textured box room drawn by
// ray casting on the CPU (exact depth, NV12 picture), seen by a camera on a
// scripted path. Deterministic; the texture seed makes different rooms.
// Test code only.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/tracking/FrameSource.h"

namespace kestrel::test {

using tracking::RigidTransform;

struct SyntheticRoom {
    cv::Vec3d low{-2.0, -1.2, -3.0}, high{2.0, 1.3, 3.0};  // walls, room coordinates (y up)
    uint32_t seed = 1;
    bool blank = false;  // a featureless grey room

    // Grey level (0..255) of the wall point p on face `face`.
    double texture(int face, const cv::Vec3d& p) const {
        if (blank) return 128;
        // Two coordinates along the face.
        double a = face / 2 == 0 ? p[1] : p[0], b = face / 2 == 2 ? p[1] : p[2];
        double v = cell(face, a, b, 0.21) * 0.6 + cell(face + 7, a + 0.05, b + 0.11, 0.07) * 0.4;
        return 30 + 200 * v;
    }

    double cell(int face, double a, double b, double size) const {
        auto i = int64_t(std::floor(a / size)), j = int64_t(std::floor(b / size));
        uint64_t h = (uint64_t(i) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(j) * 0xC2B2AE3D27D4EB4Full) ^
                     (uint64_t(face + 1) * 0x165667B19E3779F9ull) ^ (uint64_t(seed) * 0x27D4EB2F165667C5ull);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return double(h & 0xFFFF) / 65535.0;
    }

    // Distance along the ray to the wall it hits from inside, and the face.
    double hit(const cv::Vec3d& origin, const cv::Vec3d& direction, int& face) const {
        double best = 1e9;
        for (int axis = 0; axis < 3; ++axis) {
            if (std::abs(direction[axis]) < 1e-12) continue;
            double bound = direction[axis] > 0 ? high[axis] : low[axis];
            double t = (bound - origin[axis]) / direction[axis];
            if (t > 0 && t < best) best = t, face = axis * 2 + (direction[axis] > 0);
        }
        return best;
    }
};

// Frames of the room on a path. poseAt gives the camera to room pose in the
// phone convention, or nothing (not tracked). roomToSource moves the whole
// room in the source's world (the source's world frame is arbitrary).
class SyntheticSource final : public tracking::FrameSource {
public:
    SyntheticSource(SyntheticRoom room, size_t frames, std::function<std::optional<RigidTransform>(size_t)> poseAt,
                    RigidTransform roomToSource = {}, size_t width = 320, size_t height = 240)
        : room_(room), poseAt_(std::move(poseAt)), roomToSource_(roomToSource) {
        info_.description = "synthetic room";
        info_.frameCount = frames;
        info_.width = width;
        info_.height = height;
        info_.hasDepth = true;
        info_.up = roomToSource.R * cv::Vec3d(0, 1, 0);
        // Continuous image coordinates (platform/AR.h): a centred pinhole.
        intrinsics_ = {float(width * 0.8),
                       float(width * 0.8),
                       float(width / 2.0),
                       float(height / 2.0),
                       {double(width), double(height)}};
    }

    const tracking::SourceInfo& info() const override { return info_; }

    std::optional<tracking::SourceFrame> read(size_t position) override {
        tracking::SourceFrame frame;
        frame.index = position;
        frame.timestamp = position / 30.0;
        frame.intrinsics = intrinsics_;
        std::optional<RigidTransform> pose = poseAt_(position);
        // Drawn from the true pose; a frame without a pose still has a picture.
        RigidTransform drawn = pose ? *pose : lastPose_;
        lastPose_ = drawn;
        frame.image = drawImage(drawn);
        frame.depth = drawDepth(drawn);
        if (pose) frame.pose = roomToSource_ * *pose;
        return frame;
    }

    const CameraIntrinsics& intrinsics() const { return intrinsics_; }

private:
    // Ray through the centre of pixel (u, v) of an image with intrinsics k,
    // in the room.
    cv::Vec3d ray(const RigidTransform& pose, const CameraIntrinsics& k, double u, double v) const {
        // Vision camera ray, then to the phone camera (y and z flip), then room.
        cv::Vec3d vision((u + 0.5 - k.cx) / k.fx, (v + 0.5 - k.cy) / k.fy, 1.0);
        cv::Vec3d phone(vision[0], -vision[1], -vision[2]);
        return pose.R * phone;
    }

    std::shared_ptr<HostPixelBuffer> drawImage(const RigidTransform& pose) const {
        size_t w = info_.width, h = info_.height;
        auto image = HostPixelBuffer::makeNV12(w, h);
        uint8_t* luma = image->mutablePlane(0);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                cv::Vec3d d = ray(pose, intrinsics_, double(x), double(y));
                int face = 0;
                double t = room_.hit(pose.t, d, face);
                double grey = room_.texture(face, pose.t + d * t);
                luma[y * image->bytesPerRowOfPlane(0) + x] = uint8_t(std::lround(16 + grey * 219.0 / 255.0));
            }
        uint8_t* chroma = image->mutablePlane(1);
        for (size_t y = 0; y < h / 2; ++y)
            for (size_t x = 0; x < w; ++x) chroma[y * image->bytesPerRowOfPlane(1) + x] = 128;
        return image;
    }

    std::shared_ptr<HostPixelBuffer> drawDepth(const RigidTransform& pose) const {
        size_t w = tracking::kDepthWidth, h = tracking::kDepthHeight;
        double sx = double(w) / info_.width, sy = double(h) / info_.height;
        CameraIntrinsics k{float(intrinsics_.fx * sx),
                           float(intrinsics_.fy * sy),
                           float(intrinsics_.cx * sx),
                           float(intrinsics_.cy * sy),
                           {double(w), double(h)}};
        auto depth = HostPixelBuffer::makeDepth(w, h);
        auto* out = reinterpret_cast<float*>(depth->mutablePlane(0));
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                cv::Vec3d d = ray(pose, k, double(x), double(y));
                int face = 0;
                // The ray's vision z component is 1, so t is the depth.
                out[y * (depth->bytesPerRow() / 4) + x] = float(room_.hit(pose.t, d, face));
            }
        return depth;
    }

    SyntheticRoom room_;
    std::function<std::optional<RigidTransform>(size_t)> poseAt_;
    RigidTransform roomToSource_;
    RigidTransform lastPose_;
    tracking::SourceInfo info_;
    CameraIntrinsics intrinsics_;
};

// A camera in the room at a position, turned by yaw (about up, radians,
// positive to the left) and pitch (positive up), phone convention.
inline RigidTransform lookingAt(cv::Vec3d position, double yaw, double pitch = 0) {
    RigidTransform pose;
    pose.R = tracking::rotationAboutAxis({0, 1, 0}, yaw) * tracking::rotationAboutAxis({1, 0, 0}, pitch);
    pose.t = position;
    return pose;
}

}  // namespace kestrel::test
