// Layout names, layout detection and openCapture of CaptureSources.h, and
// the file helpers of CaptureFiles.h that every layout's source uses
// (SevenScenesSource.cpp, TumSource.cpp, PhoneRecorderSource.cpp).
//
// Threads: any thread; no shared state.
#include "platform/tracking/CaptureSources.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "platform/tracking/CaptureFiles.h"
#include "platform/tracking/ImageConversion.h"

namespace kestrel::tracking {

namespace capture {

void fail(const fs::path& file, const std::string& what) { throw CaptureError(file.string() + ": " + what); }

void failAt(const fs::path& file, size_t line, const std::string& what) {
    throw CaptureError(file.string() + ": line " + std::to_string(line) + ": " + what);
}

std::vector<TextLine> readTextLines(const fs::path& file, const std::string& separators) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) fail(file, "missing");
    std::ifstream in(file, std::ios::binary);
    if (!in) fail(file, "cannot be read");
    const std::string seps = " \t\r" + separators;
    std::vector<TextLine> lines;
    std::string text;
    for (size_t number = 1; std::getline(in, text); ++number) {
        const size_t first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos || text[first] == '#') continue;
        TextLine line{number, {}};
        if (separators.find(',') != std::string::npos) {
            // CSV: every comma separates, so empty fields keep their column.
            std::stringstream fields(text);
            std::string field;
            while (std::getline(fields, field, ',')) {
                const size_t a = field.find_first_not_of(" \t\r");
                const size_t b = field.find_last_not_of(" \t\r");
                line.fields.push_back(a == std::string::npos ? std::string() : field.substr(a, b - a + 1));
            }
            lines.push_back(std::move(line));
            continue;
        }
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find_first_of(seps, pos);
            if (end == std::string::npos) end = text.size();
            if (end > pos) line.fields.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        lines.push_back(std::move(line));
    }
    if (in.bad()) fail(file, "cannot be read");
    return lines;
}

double parseNumber(const std::string& field, const fs::path& file, size_t line) {
    const char* begin = field.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || errno == ERANGE) failAt(file, line, "'" + field + "' is not a number");
    return value;
}

std::vector<double> parseNumbers(const TextLine& line, const fs::path& file) {
    std::vector<double> values;
    values.reserve(line.fields.size());
    for (const auto& f : line.fields) values.push_back(parseNumber(f, file, line.number));
    return values;
}

CameraIntrinsics readCameraMatrix(const fs::path& file, const std::string& separators) {
    const auto lines = readTextLines(file, separators);
    if (lines.size() != 3) fail(file, "expected a 3x3 camera matrix, found " + std::to_string(lines.size()) + " lines");
    double m[3][3];
    for (size_t r = 0; r < 3; ++r) {
        const auto values = parseNumbers(lines[r], file);
        if (values.size() != 3) failAt(file, lines[r].number, "expected 3 numbers, found " + std::to_string(values.size()));
        for (size_t c = 0; c < 3; ++c) m[r][c] = values[c];
    }
    if (!(m[0][0] > 0) || !(m[1][1] > 0) || !std::isfinite(m[0][0]) || !std::isfinite(m[1][1]))
        failAt(file, lines[0].number, "focal lengths must be positive");
    if (!std::isfinite(m[0][2]) || !std::isfinite(m[1][2])) failAt(file, lines[0].number, "principal point not finite");
    CameraIntrinsics k;
    k.fx = static_cast<float>(m[0][0]);
    k.fy = static_cast<float>(m[1][1]);
    k.cx = static_cast<float>(m[0][2]);
    k.cy = static_cast<float>(m[1][2]);
    return k;
}

std::optional<std::vector<uint8_t>> readCompleteImageFile(const fs::path& file, std::string* why) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) {
        *why = "missing or unreadable";
        return std::nullopt;
    }
    // One read of the whole file (its size first).
    const std::streamoff size = in.tellg();
    std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        *why = "missing or unreadable";
        return std::nullopt;
    }
    if (bytes.size() < 8) {
        *why = "truncated (" + std::to_string(bytes.size()) + " bytes)";
        return std::nullopt;
    }
    if (bytes[0] == 0xFF && bytes[1] == 0xD8) {
        // A JPEG ends with the end-of-image marker FF D9; some writers pad
        // after it, so look near the end. Inside entropy-coded data FF is
        // always followed by 00 or a restart marker, never by D9.
        const size_t from = bytes.size() > 256 ? bytes.size() - 256 : 2;
        for (size_t i = bytes.size() - 1; i > from; --i)
            if (bytes[i - 1] == 0xFF && bytes[i] == 0xD9) return bytes;
        *why = "truncated JPEG (no end-of-image marker)";
        return std::nullopt;
    }
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::equal(kPng, kPng + 8, bytes.begin())) {
        // The last chunk of a PNG is IEND: length 0, type, CRC.
        static const uint8_t kIend[8] = {0, 0, 0, 0, 'I', 'E', 'N', 'D'};
        if (bytes.size() >= 20 && std::equal(kIend, kIend + 8, bytes.end() - 12)) return bytes;
        *why = "truncated PNG (no IEND chunk)";
        return std::nullopt;
    }
    return bytes;  // another format: the decoder decides
}

cv::Mat loadColourImage(const fs::path& file, std::string* why) {
    auto bytes = readCompleteImageFile(file, why);
    if (!bytes) return {};
    cv::Mat image = cv::imdecode(*bytes, cv::IMREAD_COLOR);
    if (image.empty()) *why = "cannot be decoded as an image";
    return image;
}

std::nullopt_t skipFrame(const WarningHandler& warn, size_t position, const fs::path& file, const std::string& why) {
    if (warn) warn("skipped frame " + std::to_string(position) + ": " + file.string() + ": " + why);
    return std::nullopt;
}

cv::Mat loadDepth16OfSize(const fs::path& file, cv::Size expected, std::string* why) {
    cv::Mat depth = loadDepth16(file, why);
    if (!depth.empty() && depth.size() != expected) {
        *why = "size " + std::to_string(depth.cols) + "x" + std::to_string(depth.rows) + " differs from the " +
               std::to_string(expected.width) + "x" + std::to_string(expected.height) + " of the first depth map";
        return {};
    }
    return depth;
}

std::shared_ptr<HostPixelBuffer> loadColourNV12(const fs::path& file, std::string* why) {
    auto bytes = readCompleteImageFile(file, why);
    if (!bytes) return nullptr;
    if (auto image = jpegToNV12(*bytes)) return image;
    cv::Mat image = cv::imdecode(*bytes, cv::IMREAD_COLOR);
    if (image.empty()) {
        *why = "cannot be decoded as an image";
        return nullptr;
    }
    return bgrToNV12(image);
}

cv::Mat loadDepth16(const fs::path& file, std::string* why) {
    auto bytes = readCompleteImageFile(file, why);
    if (!bytes) return {};
    cv::Mat depth = cv::imdecode(*bytes, cv::IMREAD_UNCHANGED);
    if (depth.empty()) {
        *why = "cannot be decoded as an image";
        return {};
    }
    if (depth.type() != CV_16UC1) {
        *why = "not a 16-bit single-channel depth image";
        return {};
    }
    return depth;
}

void checkDepthAspect(const fs::path& depthFile, cv::Size depth, cv::Size image) {
    // Same field of view means same aspect: dw/dh = iw/ih, allowing one
    // depth pixel of rounding.
    const double a = static_cast<double>(depth.width) * image.height;
    const double b = static_cast<double>(depth.height) * image.width;
    const double slack = static_cast<double>(std::max(image.width, image.height));
    if (std::abs(a - b) > slack)
        fail(depthFile, "depth is " + std::to_string(depth.width) + "x" + std::to_string(depth.height) +
                            ", which does not have the aspect of the " + std::to_string(image.width) + "x" +
                            std::to_string(image.height) + " image");
}

void checkIntrinsicsFit(const fs::path& file, const CameraIntrinsics& k, cv::Size image) {
    if (!(k.cx > 0 && k.cx < image.width && k.cy > 0 && k.cy < image.height)) {
        std::ostringstream s;
        s << "principal point (" << k.cx << ", " << k.cy << ") lies outside the " << image.width << "x"
          << image.height << " image";
        fail(file, s.str());
    }
}

}  // namespace capture

std::optional<CaptureLayout> captureLayoutFromName(const std::string& name) {
    if (name == "auto") return CaptureLayout::Auto;
    if (name == "7scenes") return CaptureLayout::SevenScenes;
    if (name == "tum") return CaptureLayout::Tum;
    if (name == "phone") return CaptureLayout::PhoneRecorder;
    return std::nullopt;
}

const char* captureLayoutName(CaptureLayout layout) {
    switch (layout) {
        case CaptureLayout::Auto: return "auto";
        case CaptureLayout::SevenScenes: return "7scenes";
        case CaptureLayout::Tum: return "tum";
        case CaptureLayout::PhoneRecorder: return "phone";
    }
    return "auto";
}

std::optional<CaptureLayout> detectCaptureLayout(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder(path);
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    auto has = [&](const char* name) { return fs::is_regular_file(folder / name, ec); };
    if (has("odometry.csv") && has("rgb.mp4")) return CaptureLayout::PhoneRecorder;
    if (has("rgb.txt")) return CaptureLayout::Tum;
    if (has("frame-000000.color.jpg") || has("frame-000000.color.png")) return CaptureLayout::SevenScenes;
    return std::nullopt;
}

std::unique_ptr<FrameSource> openCapture(const std::string& path, CaptureLayout layout, WarningHandler warn,
                                         ProgressHandler progress) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder(path);
    if (!fs::is_directory(folder, ec)) throw CaptureError(path + ": not a folder");
    if (layout == CaptureLayout::Auto) {
        auto detected = detectCaptureLayout(path);
        if (!detected)
            throw CaptureError(path +
                               ": no capture found (expected frame-000000.color.jpg, rgb.txt, or rgb.mp4 with "
                               "odometry.csv)");
        layout = *detected;
    }
    if (!warn) warn = [](const std::string&) {};
    switch (layout) {
        case CaptureLayout::SevenScenes: return capture::openSevenScenes(folder, std::move(warn), std::move(progress));
        case CaptureLayout::Tum: return capture::openTum(folder, std::move(warn), std::move(progress));
        case CaptureLayout::PhoneRecorder:
            return capture::openPhoneRecorder(folder, std::move(warn), std::move(progress));
        case CaptureLayout::Auto: break;
    }
    throw CaptureError(path + ": unknown capture layout");
}

}  // namespace kestrel::tracking
