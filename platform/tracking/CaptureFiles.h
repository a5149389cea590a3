// Shared by the capture sources (CaptureSources.cpp, SevenScenesSource.cpp,
// TumSource.cpp, PhoneRecorderSource.cpp): reading and checking the text and
// image files of a capture, with errors that name the file and line, and the
// per-layout constructors that openCapture dispatches to.
//
// Threads: called by openCapture and then by the source's one reader thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking::capture {

namespace fs = std::filesystem;

// One non-empty line of a text file, split into fields.
struct TextLine {
    size_t number = 0;  // 1-based line number in the file
    std::vector<std::string> fields;
};

// The lines of a text file split into fields: at runs of spaces and tabs,
// or, with separators ",", at every comma (CSV: fields trimmed, empty
// fields kept so columns stay in place). Blank lines, and lines whose
// first non-blank character is '#', are left out. Throws CaptureError when
// the file is missing or unreadable.
std::vector<TextLine> readTextLines(const fs::path& file, const std::string& separators = "");

// A field as a number; "nan" and "inf" are numbers here (captures write
// them for untracked frames). Throws CaptureError naming file and line.
double parseNumber(const std::string& field, const fs::path& file, size_t line);
std::vector<double> parseNumbers(const TextLine& line, const fs::path& file);

// A 3x3 camera matrix written as three lines of three numbers; checks the
// layout and fx, fy > 0.
CameraIntrinsics readCameraMatrix(const fs::path& file, const std::string& separators = "");

// Fails with "<file>: line N: <what>".
[[noreturn]] void failAt(const fs::path& file, size_t line, const std::string& what);
[[noreturn]] void fail(const fs::path& file, const std::string& what);

// The bytes of an image file, checked for a complete JPEG or PNG stream
// (a truncated file decodes without error into a partly grey picture, so
// its end is checked first). nullopt with the reason in *why otherwise.
std::optional<std::vector<uint8_t>> readCompleteImageFile(const fs::path& file, std::string* why);
// Decodes a colour image (8-bit BGR) or a 16-bit depth map; an empty Mat
// with the reason in *why when the file is missing, truncated or of another
// kind.
cv::Mat loadColourImage(const fs::path& file, std::string* why);
// Says through the warning handler (when there is one) why frame `position`
// is skipped, and answers "no frame".
std::nullopt_t skipFrame(const WarningHandler& warn, size_t position, const fs::path& file, const std::string& why);
// A later frame's depth map, which must have the size of the first one:
// empty, with the reason, when it cannot be read or has another size.
cv::Mat loadDepth16OfSize(const fs::path& file, cv::Size expected, std::string* why);
// A colour image file as NV12 (a 4:2:0 JPEG without going through RGB);
// null with the reason when it cannot be read.
std::shared_ptr<HostPixelBuffer> loadColourNV12(const fs::path& file, std::string* why);
cv::Mat loadDepth16(const fs::path& file, std::string* why);

// Checks that a depth map covers the image's field of view (same aspect
// ratio, within a pixel of rounding).
void checkDepthAspect(const fs::path& depthFile, cv::Size depth, cv::Size image);
// Checks intrinsics against the image: principal point inside the image.
void checkIntrinsicsFit(const fs::path& file, const CameraIntrinsics& k, cv::Size image);

// Calls progress if set.
inline void report(const ProgressHandler& progress, size_t done, size_t total) {
    if (progress) progress(done, total);
}

std::unique_ptr<FrameSource> openSevenScenes(const fs::path& folder, WarningHandler warn, ProgressHandler progress);
std::unique_ptr<FrameSource> openTum(const fs::path& folder, WarningHandler warn, ProgressHandler progress);
std::unique_ptr<FrameSource> openPhoneRecorder(const fs::path& folder, WarningHandler warn,
                                               ProgressHandler progress);

}  // namespace kestrel::tracking::capture
