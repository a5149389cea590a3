// Test tool: converts a capture in the one-file-per-frame layout (colour
// JPEG/PNG, 16-bit millimetre depth PNG, 4x4 pose text, intrinsics, gravity
// direction) into the other two layouts the capture sources read, so the
// tests can check that all three give the same frames:
//   convert_capture <from-folder> <to-folder> tum|phone [frame-count]
// Every converted folder gets a README.txt saying it is converted. Reads the
// input with OpenCV directly (not through the sources under test); writes
// the phone layout's video with the ffmpeg program (H.264, near-lossless).
// Partners: tests/captures/capture_sources_test.cpp. Threads: one.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace fs = std::filesystem;

namespace {

struct Frame {
    cv::Mat colour;                   // BGR
    cv::Mat depthMm;                  // 16-bit, 0 or 65535 = none
    std::optional<cv::Matx44d> pose;  // vision camera to world
};

std::vector<double> numbers(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<double> v;
    std::string token;
    while (in >> token) v.push_back(std::stod(token));
    return v;
}

std::string frameName(size_t i, const char* suffix) {
    char name[64];
    std::snprintf(name, sizeof name, "frame-%06zu.%s", i, suffix);
    return name;
}

// Unit quaternion x y z w of a rotation (w >= 0).
cv::Vec4d quaternion(const cv::Matx33d& R) {
    const double tr = R(0, 0) + R(1, 1) + R(2, 2);
    cv::Vec4d q;
    if (tr > 0) {
        const double s = std::sqrt(tr + 1) * 2;
        q = {(R(2, 1) - R(1, 2)) / s, (R(0, 2) - R(2, 0)) / s, (R(1, 0) - R(0, 1)) / s, s / 4};
    } else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
        const double s = std::sqrt(1 + R(0, 0) - R(1, 1) - R(2, 2)) * 2;
        q = {s / 4, (R(0, 1) + R(1, 0)) / s, (R(0, 2) + R(2, 0)) / s, (R(2, 1) - R(1, 2)) / s};
    } else if (R(1, 1) > R(2, 2)) {
        const double s = std::sqrt(1 + R(1, 1) - R(0, 0) - R(2, 2)) * 2;
        q = {(R(0, 1) + R(1, 0)) / s, s / 4, (R(1, 2) + R(2, 1)) / s, (R(0, 2) - R(2, 0)) / s};
    } else {
        const double s = std::sqrt(1 + R(2, 2) - R(0, 0) - R(1, 1)) * 2;
        q = {(R(0, 2) + R(2, 0)) / s, (R(1, 2) + R(2, 1)) / s, s / 4, (R(1, 0) - R(0, 1)) / s};
    }
    if (q[3] < 0) q = -q;
    return q / cv::norm(q);
}

// The nearest rotation to the upper-left 3x3 block: recorded matrices drift from
// orthonormal in the fourth decimal, and a quaternion can only hold a
// rotation.
cv::Matx33d rotationPart(const cv::Matx44d& T) {
    const cv::Matx33d M(T(0, 0), T(0, 1), T(0, 2), T(1, 0), T(1, 1), T(1, 2), T(2, 0), T(2, 1), T(2, 2));
    cv::Mat w, u, vt;
    cv::SVD::compute(cv::Mat(M), w, u, vt);
    cv::Mat R = u * vt;
    if (cv::determinant(R) < 0) {
        u.col(2) *= -1;
        R = u * vt;
    }
    return cv::Matx33d(R);
}

// The smallest rotation taking unit vector a to unit vector b.
cv::Matx33d rotationBetween(cv::Vec3d a, cv::Vec3d b) {
    const cv::Vec3d v = a.cross(b);
    const double c = a.dot(b);
    const cv::Matx33d K(0, -v[2], v[1], v[2], 0, -v[0], -v[1], v[0], 0);
    return cv::Matx33d::eye() + K + K * K * (1.0 / (1.0 + c));
}

// The depth camera's sample on the ray of colour pixel centre (u, v) (the
// two cameras look the same way; their small offset is unknown), or 0.
struct Registration {
    cv::Matx33d colour, depth;
    uint16_t at(const cv::Mat& depthMm, double u, double v) const {
        const long sx = std::lround(depth(0, 2) + depth(0, 0) * (u - colour(0, 2)) / colour(0, 0));
        const long sy = std::lround(depth(1, 2) + depth(1, 1) * (v - colour(1, 2)) / colour(1, 1));
        if (sx < 0 || sy < 0 || sx >= depthMm.cols || sy >= depthMm.rows) return 0;
        const uint16_t mm = depthMm.at<uint16_t>(static_cast<int>(sy), static_cast<int>(sx));
        return mm == 65535 ? 0 : mm;
    }
};

void writeReadme(const fs::path& to, const fs::path& from, const std::string& layout) {
    std::ofstream readme(to / "README.txt");
    readme << "CONVERTED capture, not a recording in this layout.\n"
           << "Written by Kestrel's test tool convert_capture from the one-file-per-frame capture\n"
           << from.string() << "\ninto the " << layout << " layout, for tests only. Do not distribute.\n";
}

void writeTum(const fs::path& to, const fs::path& from, const std::vector<Frame>& frames, const cv::Matx33d& K,
              const cv::Vec3d& gravity, const Registration& reg) {
    fs::create_directories(to / "rgb");
    fs::create_directories(to / "depth");
    writeReadme(to, from, "TUM RGB-D benchmark");
    std::ofstream rgb(to / "rgb.txt"), depth(to / "depth.txt"), truth(to / "groundtruth.txt"),
        accel(to / "accelerometer.txt"), calib(to / "calibration.txt");
    rgb << "# color images (converted capture)\n# timestamp filename\n";
    depth << "# depth maps (converted capture)\n# timestamp filename\n";
    truth << "# ground-truth trajectory (converted capture)\n# timestamp tx ty tz qx qy qz qw\n";
    accel << "# accelerometer data (converted capture)\n# timestamp ax ay az\n";
    calib << K(0, 0) << " " << K(1, 1) << " " << K(0, 2) << " " << K(1, 2) << "\n";
    const double base = 1305031102.175304;
    char line[256];
    for (size_t i = 0; i < frames.size(); ++i) {
        const double t = base + static_cast<double>(i) / 30.0;
        // Depth a few ms after the colour, ground truth a few ms before: the
        // streams of a real recording are not synchronised.
        const double td = t + 0.007, tg = t - 0.004;
        std::snprintf(line, sizeof line, "%.6f", t);
        const std::string rgbName = std::string("rgb/") + line + ".png";
        rgb << line << " " << rgbName << "\n";
        cv::imwrite((to / rgbName).string(), frames[i].colour, {cv::IMWRITE_PNG_COMPRESSION, 1});
        std::snprintf(line, sizeof line, "%.6f", td);
        const std::string depthName = std::string("depth/") + line + ".png";
        depth << line << " " << depthName << "\n";
        // The benchmark's depth is registered to the colour image, pixel for
        // pixel.
        cv::Mat d(frames[i].colour.size(), CV_16UC1);
        for (int y = 0; y < d.rows; ++y)
            for (int x = 0; x < d.cols; ++x) {
                const unsigned mm = reg.at(frames[i].depthMm, x, y);
                d.at<uint16_t>(y, x) = mm * 5 > 65535 ? 0 : static_cast<uint16_t>(mm * 5);
            }
        cv::imwrite((to / depthName).string(), d, {cv::IMWRITE_PNG_COMPRESSION, 1});
        if (!frames[i].pose) continue;
        const cv::Matx44d& T = *frames[i].pose;
        const cv::Vec4d q = quaternion(rotationPart(T));
        std::snprintf(line, sizeof line, "%.6f %.7f %.7f %.7f %.8f %.8f %.8f %.8f", tg, T(0, 3), T(1, 3), T(2, 3), q[0],
                      q[1], q[2], q[3]);
        truth << line << "\n";
        // At rest the accelerometer reads the reaction to gravity (pointing
        // up) in the camera's axes.
        const cv::Vec3d a = rotationPart(T).t() * (-gravity) * 9.80665;
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f", tg, a[0], a[1], a[2]);
        accel << line << "\n";
    }
}

void writePhone(const fs::path& to, const fs::path& from, const std::vector<Frame>& frames, const cv::Matx33d& K,
                const cv::Vec3d& gravity, const Registration& reg) {
    fs::create_directories(to / "depth");
    fs::create_directories(to / "confidence");
    writeReadme(to, from, "phone LiDAR recorder");
    const int w = frames[0].colour.cols, h = frames[0].colour.rows;

    // Video: raw BGR frames piped to ffmpeg, H.264 at near-lossless quality,
    // BT.601 video range (swscale's default for RGB input), tagged as such.
    std::ostringstream command;
    command << "ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgr24 -s " << w << "x" << h
            << " -framerate 30 -i - -c:v libx264 -preset veryfast -crf 12 -g 30 -pix_fmt yuv420p"
            << " -colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m -color_range tv '"
            << (to / "rgb.mp4").string() << "'";
    FILE* pipe = popen(command.str().c_str(), "w");
    if (!pipe) throw std::runtime_error("cannot run ffmpeg");
    for (const auto& f : frames)
        for (int y = 0; y < h; ++y) fwrite(f.colour.ptr(y), 1, static_cast<size_t>(w) * 3, pipe);
    if (pclose(pipe) != 0) throw std::runtime_error("ffmpeg failed");

    std::ofstream matrix(to / "camera_matrix.csv");
    matrix << K(0, 0) << ", 0.0, " << K(0, 2) << "\n0.0, " << K(1, 1) << ", " << K(1, 2) << "\n0.0, 0.0, 1.0\n";

    // The phone's world is gravity-aligned with +y up and starts at the first
    // camera: rotate the recording's world so -gravity becomes +y.
    const cv::Matx33d A = rotationBetween(-gravity, cv::Vec3d(0, 1, 0));
    cv::Vec3d origin(0, 0, 0);
    for (const auto& f : frames)
        if (f.pose) {
            origin = cv::Vec3d((*f.pose)(0, 3), (*f.pose)(1, 3), (*f.pose)(2, 3));
            break;
        }
    std::ofstream odometry(to / "odometry.csv");
    odometry << "timestamp, frame, x, y, z, qx, qy, qz, qw\n";
    char line[256];
    for (size_t i = 0; i < frames.size(); ++i) {
        const double t = 3021.458333 + static_cast<double>(i) / 30.0;
        if (!frames[i].pose) {
            std::snprintf(line, sizeof line, "%.6f, %06zu, nan, nan, nan, nan, nan, nan, nan", t, i);
        } else {
            const cv::Matx44d& T = *frames[i].pose;
            // The file keeps vision camera axes, as the recorder writes them.
            const cv::Matx33d R = A * rotationPart(T);
            const cv::Vec3d p = A * (cv::Vec3d(T(0, 3), T(1, 3), T(2, 3)) - origin);
            const cv::Vec4d q = quaternion(R);
            std::snprintf(line, sizeof line, "%.6f, %06zu, %.7f, %.7f, %.7f, %.8f, %.8f, %.8f, %.8f", t, i, p[0], p[1],
                          p[2], q[0], q[1], q[2], q[3]);
        }
        odometry << line << "\n";

        // Depth at the phone's 256x192 over the video's field of view: the
        // depth sample on the ray of each pixel's centre.
        cv::Mat d(192, 256, CV_16UC1), c(192, 256, CV_8UC1);
        for (int y = 0; y < 192; ++y)
            for (int x = 0; x < 256; ++x) {
                const double u = (x + 0.5) * w / 256.0 - 0.5, v = (y + 0.5) * h / 192.0 - 0.5;
                const uint16_t mm = reg.at(frames[i].depthMm, u, v);
                d.at<uint16_t>(y, x) = mm;
                c.at<uint8_t>(y, x) = mm == 0 ? 0 : 2;
            }
        char name[32];
        std::snprintf(name, sizeof name, "%06zu.png", i);
        cv::imwrite((to / "depth" / name).string(), d);
        cv::imwrite((to / "confidence" / name).string(), c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: convert_capture <from-folder> <to-folder> tum|phone [frame-count]\n";
        return 2;
    }
    try {
        const fs::path from = argv[1], to = argv[2];
        const std::string layout = argv[3];
        size_t count = argc > 4 ? std::stoul(argv[4]) : SIZE_MAX;
        std::vector<Frame> frames;
        for (size_t i = 0; i < count; ++i) {
            fs::path colour = from / frameName(i, "color.jpg");
            if (!fs::exists(colour)) colour = from / frameName(i, "color.png");
            if (!fs::exists(colour)) break;
            Frame f;
            f.colour = cv::imread(colour.string(), cv::IMREAD_COLOR);
            f.depthMm = cv::imread((from / frameName(i, "depth.png")).string(), cv::IMREAD_UNCHANGED);
            if (f.colour.empty() || f.depthMm.type() != CV_16UC1)
                throw std::runtime_error("cannot read frame " + std::to_string(i));
            const auto p = numbers(from / frameName(i, "pose.txt"));
            if (p.size() != 16) throw std::runtime_error("bad pose file for frame " + std::to_string(i));
            bool finite = true;
            for (double v : p) finite = finite && std::isfinite(v);
            if (finite) f.pose = cv::Matx44d(p.data());
            frames.push_back(std::move(f));
        }
        if (frames.empty()) throw std::runtime_error("no frames in " + from.string());
        // camera-intrinsics.txt is the depth camera's; color-intrinsics.txt,
        // when present, the picture's.
        fs::path intrinsics = from / "color-intrinsics.txt";
        if (!fs::exists(intrinsics)) intrinsics = from / "camera-intrinsics.txt";
        const auto k = numbers(intrinsics);
        const auto kd = numbers(from / "camera-intrinsics.txt");
        const auto g = numbers(from / "gravity-direction.txt");
        if (k.size() != 9 || kd.size() != 9 || g.size() != 3)
            throw std::runtime_error("bad intrinsics or gravity file");
        const cv::Matx33d K(k.data());
        const Registration reg{K, cv::Matx33d(kd.data())};
        cv::Vec3d gravity(g[0], g[1], g[2]);
        gravity /= cv::norm(gravity);
        fs::create_directories(to);
        if (layout == "tum") writeTum(to, from, frames, K, gravity, reg);
        else if (layout == "phone") writePhone(to, from, frames, K, gravity, reg);
        else throw std::runtime_error("unknown layout " + layout);
    } catch (const std::exception& e) {
        std::cerr << "convert_capture: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
