// Rigid transforms in double precision for the tracking engine, and the
// camera conventions it converts between.
//
// Conventions:
//   - Vision camera (the capture files): x right, y down, z forward (the
//     camera looks along +z).
//   - Phone camera (what frames report): x right, y up, z toward the viewer
//     (the camera looks along -z).
//   The two differ by a half turn about x: p_phone = diag(1, -1, -1) p_vision.
//
// Value code: any thread.
#pragma once

#include <opencv2/core.hpp>

#include "platform/Simd.h"

namespace kestrel::tracking {

// x' = R x + t. As a camera pose: camera to world.
struct RigidTransform {
    cv::Matx33d R = cv::Matx33d::eye();
    cv::Vec3d t{0, 0, 0};

    cv::Vec3d operator*(const cv::Vec3d& x) const { return R * x + t; }
    RigidTransform operator*(const RigidTransform& o) const { return {R * o.R, R * o.t + t}; }
    RigidTransform inverse() const {
        cv::Matx33d Rt = R.t();
        return {Rt, -(Rt * t)};
    }
};

// The half turn about x that maps vision-camera axes to phone-camera axes
// (its own inverse).
inline const cv::Matx33d kVisionToPhoneCamera{1, 0, 0, 0, -1, 0, 0, 0, -1};

// A camera-to-world pose of a vision camera, as the same physical camera in
// the phone's convention: the world is unchanged, the camera's axes turn.
inline RigidTransform phoneCameraPose(const RigidTransform& visionCameraToWorld) {
    return {visionCameraToWorld.R * kVisionToPhoneCamera, visionCameraToWorld.t};
}

// Rotation from a unit quaternion (x, y, z, w); the quaternion is normalised
// first. Row-major 3x3.
cv::Matx33d rotationFromQuaternion(double x, double y, double z, double w);
// Unit quaternion (x, y, z, w) of a rotation, w >= 0.
cv::Vec4d quaternionFromRotation(const cv::Matx33d& R);

// Rotation by angle (radians) about a unit axis.
cv::Matx33d rotationAboutAxis(const cv::Vec3d& axis, double angle);
// Angle (radians) of the rotation A^T B, in [0, pi].
double rotationAngleBetween(const cv::Matx33d& A, const cv::Matx33d& B);

// True when R is a proper rotation within tolerance: R^T R = I, det R = +1,
// finite entries.
bool isRotation(const cv::Matx33d& R, double tolerance = 1e-3);
// The nearest proper rotation (polar decomposition through SVD).
cv::Matx33d nearestRotation(const cv::Matx33d& M);

// To and from the system's single-precision column-major matrices.
Float4x4 toFloat4x4(const RigidTransform& T);
RigidTransform fromFloat4x4(const Float4x4& m);

}  // namespace kestrel::tracking

namespace kestrel::tracking {

// The world of a tracking run, as the phone sets it up with gravity
// alignment: its origin is the camera's position at the run's first frame,
// +y points up (against gravity) and -z is the camera's viewing direction at
// that frame projected on the horizontal plane. Given that first camera pose
// (phone convention, camera to source world) and the up direction in the
// source world, returns the transform from the source world to the run's.
RigidTransform gravityAlignedWorld(const RigidTransform& firstPhonePose, const cv::Vec3d& up);

}  // namespace kestrel::tracking
