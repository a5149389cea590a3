// Rigid transforms and rotation helpers of Geometry.h.
#include "platform/tracking/Geometry.h"

#include <algorithm>
#include <cmath>

namespace kestrel::tracking {

cv::Matx33d rotationFromQuaternion(double x, double y, double z, double w) {
    double n = std::sqrt(x * x + y * y + z * z + w * w);
    if (!(n > 0) || !std::isfinite(n)) return cv::Matx33d::eye();
    x /= n, y /= n, z /= n, w /= n;
    return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
            2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
            2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

cv::Vec4d quaternionFromRotation(const cv::Matx33d& R) {
    double trace = R(0, 0) + R(1, 1) + R(2, 2);
    double x, y, z, w;
    if (trace > 0) {
        double s = std::sqrt(trace + 1.0) * 2;
        w = 0.25 * s;
        x = (R(2, 1) - R(1, 2)) / s;
        y = (R(0, 2) - R(2, 0)) / s;
        z = (R(1, 0) - R(0, 1)) / s;
    } else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
        double s = std::sqrt(1.0 + R(0, 0) - R(1, 1) - R(2, 2)) * 2;
        w = (R(2, 1) - R(1, 2)) / s;
        x = 0.25 * s;
        y = (R(0, 1) + R(1, 0)) / s;
        z = (R(0, 2) + R(2, 0)) / s;
    } else if (R(1, 1) > R(2, 2)) {
        double s = std::sqrt(1.0 + R(1, 1) - R(0, 0) - R(2, 2)) * 2;
        w = (R(0, 2) - R(2, 0)) / s;
        x = (R(0, 1) + R(1, 0)) / s;
        y = 0.25 * s;
        z = (R(1, 2) + R(2, 1)) / s;
    } else {
        double s = std::sqrt(1.0 + R(2, 2) - R(0, 0) - R(1, 1)) * 2;
        w = (R(1, 0) - R(0, 1)) / s;
        x = (R(0, 2) + R(2, 0)) / s;
        y = (R(1, 2) + R(2, 1)) / s;
        z = 0.25 * s;
    }
    if (w < 0) x = -x, y = -y, z = -z, w = -w;
    double n = std::sqrt(x * x + y * y + z * z + w * w);
    return {x / n, y / n, z / n, w / n};
}

cv::Matx33d rotationAboutAxis(const cv::Vec3d& axis, double angle) {
    cv::Vec3d a = axis * (1.0 / cv::norm(axis));
    double h = angle / 2, s = std::sin(h);
    return rotationFromQuaternion(a[0] * s, a[1] * s, a[2] * s, std::cos(h));
}

double rotationAngleBetween(const cv::Matx33d& A, const cv::Matx33d& B) {
    cv::Matx33d D = A.t() * B;
    double c = (D(0, 0) + D(1, 1) + D(2, 2) - 1) / 2;
    return std::acos(std::clamp(c, -1.0, 1.0));
}

bool isRotation(const cv::Matx33d& R, double tolerance) {
    for (int i = 0; i < 9; ++i)
        if (!std::isfinite(R.val[i])) return false;
    cv::Matx33d E = R.t() * R - cv::Matx33d::eye();
    for (int i = 0; i < 9; ++i)
        if (std::abs(E.val[i]) > tolerance) return false;
    return std::abs(cv::determinant(R) - 1.0) <= tolerance;
}

cv::Matx33d nearestRotation(const cv::Matx33d& M) {
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(M), w, u, vt);
    cv::Mat R = u * vt;
    if (cv::determinant(R) < 0) {
        u.col(2) *= -1;
        R = u * vt;
    }
    return cv::Matx33d(R);
}

Float4x4 toFloat4x4(const RigidTransform& T) {
    Float4x4 m = Float4x4::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) m.columns[c][r] = static_cast<float>(T.R(r, c));
    for (int r = 0; r < 3; ++r) m.columns[3][r] = static_cast<float>(T.t[r]);
    return m;
}

RigidTransform fromFloat4x4(const Float4x4& m) {
    RigidTransform T;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) T.R(r, c) = m.columns[c][r];
    for (int r = 0; r < 3; ++r) T.t[r] = m.columns[3][r];
    return T;
}

}  // namespace kestrel::tracking

namespace kestrel::tracking {

RigidTransform gravityAlignedWorld(const RigidTransform& firstPhonePose, const cv::Vec3d& upDirection) {
    cv::Vec3d up = upDirection * (1.0 / cv::norm(upDirection));
    // The phone camera looks along its -z axis.
    cv::Vec3d view = firstPhonePose.R * cv::Vec3d(0, 0, -1);
    cv::Vec3d level = view - up * view.dot(up);
    if (cv::norm(level) < 1e-6) {
        // Looking straight up or down: the top of the picture gives the
        // heading instead.
        cv::Vec3d top = firstPhonePose.R * cv::Vec3d(0, 1, 0);
        level = top - up * top.dot(up);
    }
    cv::Vec3d z = -level * (1.0 / cv::norm(level));
    cv::Vec3d x = up.cross(z);
    // Rows are the run's axes in source coordinates: source to run rotation.
    cv::Matx33d R(x[0], x[1], x[2], up[0], up[1], up[2], z[0], z[1], z[2]);
    return {R, -(R * firstPhonePose.t)};
}

}  // namespace kestrel::tracking
