// Shared by the capture sources (CaptureSources.cpp, SevenScenesSource.cpp,
// TumSource.cpp, PhoneRecorderSource.cpp): finding, reading and checking the
// text and image files of a capture, with errors that name the file and line
// (one line each), and the per-layout constructors that openCapture
// dispatches to.
//
// A capture is a folder of files made elsewhere, so nothing in it is
// trusted: every file it names must lie inside the folder once symbolic
// links are resolved; every file is opened without blocking and must be a
// regular file no larger than its kind can sensibly be (the bounds below);
// an image's size is read from its header and refused when too large
// before it is decoded; numbers that would make no sense to the engine
// (focal lengths, positions, timestamps) are refused at load.
//
// Threads: called by openCapture and then by the source's reader threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/Printable.h"
#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking::capture {

namespace fs = std::filesystem;

// >>bounds: what a capture's files can sensibly be

// Frames of a capture: an hour at 60 frames a second. Per frame the sources
// keep a few hundred bytes (paths, pose, intrinsics): at most ~70 MB.
inline constexpr size_t kMaxFrames = 216000;
// Ground-truth pose samples (a motion-capture system records faster than
// the camera): an hour at 250 a second, ~70 MB as kept.
inline constexpr size_t kMaxPoseSamples = 900000;
// Text files of a few numbers (camera matrices, calibration, gravity, one
// pose): the real ones are a few hundred bytes.
inline constexpr size_t kMaxSmallTextBytes = 64 * 1024;
// Lists with a line per frame or sample (rgb.txt, groundtruth.txt,
// odometry.csv, ...): an hour of odometry with intrinsics at 60 rows a
// second is ~45 MB.
inline constexpr size_t kMaxListBytes = 64 * 1024 * 1024;
// Fields on one line: the widest layout's rows have 13.
inline constexpr size_t kMaxFieldsPerLine = 64;
// Colour pictures and the phone's video, each side: the simulated room's
// largest, above the phones' largest capture size (3840x2880) and 12 MP
// stills (4032x3024). A decoded frame is then at most 48 MB of BGR.
inline constexpr int kMaxImageSide = 4096;
// Depth maps, each side: depth sensors give 256x192 (phone LiDAR), 640x480
// (structured light) and at most 1280x720 (stereo depth cameras).
inline constexpr int kMaxDepthSide = 1280;
// Encoded picture files: a 4096x4096 PNG stored without compression is
// 50 MB; a depth map at its largest is 3.3 MB raw.
inline constexpr size_t kMaxColourFileBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxDepthFileBytes = 8 * 1024 * 1024;
// Camera positions: within 10 km of the recording's origin (a recording is
// of a room, a building, at most a street).
inline constexpr double kMaxPositionMetres = 10000;
// Timestamps in seconds: Unix time (TUM) or a device's uptime (phones), so
// from 0 to 1e10 (the year 2286); frames follow each other within a minute.
inline constexpr double kMaxTimestamp = 1e10;
inline constexpr double kMaxFrameGapSeconds = 60;
// Focal lengths from 1/20 to 50 times the image's side on their axis:
// fields of view from about 1 to 170 degrees.
inline constexpr double kMinFocalPerSide = 0.05;
inline constexpr double kMaxFocalPerSide = 50;

// >>files inside the capture

// The capture's folder. Every file a capture names is looked up here: its
// path with symbolic links resolved must lie inside the folder's, and it
// must be a regular file.
class CaptureFolder {
public:
    // Fails when the folder cannot be resolved.
    explicit CaptureFolder(const fs::path& folder);
    const fs::path& path() const { return given_; }
    // The resolved path of folder/name (name may be a relative path with
    // folders, or whatever a list names); nullopt when nothing is there (a
    // dangling link included). Fails naming folder/name when it resolves
    // outside the folder or is not a regular file.
    std::optional<fs::path> find(const fs::path& name) const;
    // The same, failing with "<folder/name>: missing<context>" when nothing
    // is there.
    fs::path require(const fs::path& name, const std::string& context = "") const;

private:
    fs::path given_, real_;
};

// >>text files

// One non-empty line of a text file, split into fields.
struct TextLine {
    size_t number = 0;  // 1-based line number in the file
    std::vector<std::string> fields;
    bool ended = true;  // false for a last line without its newline (a file cut short)
};

// Calls each for every line of a text file split into fields: at runs of
// spaces and tabs, or, with separators ",", at every comma (CSV: fields
// trimmed, empty fields kept so columns stay in place). Blank lines, and
// lines whose first non-blank character is '#', are left out. The file is
// read whole (at most maxBytes); fails naming the file when it cannot be,
// and naming the line when it has more than kMaxFieldsPerLine fields.
void forEachTextLine(const fs::path& file, size_t maxBytes, const std::string& separators,
                     const std::function<void(const TextLine&)>& each);
// The lines of a small text file (at most kMaxSmallTextBytes).
std::vector<TextLine> readTextLines(const fs::path& file, const std::string& separators = "");

// A field as a number; "nan" and "inf" are numbers here (captures write
// them for untracked frames). Fails naming file and line.
double parseNumber(const std::string& field, const fs::path& file, size_t line);
std::vector<double> parseNumbers(const TextLine& line, const fs::path& file);

// A path as messages show it: control characters and direction overrides
// escaped (Printable.h), so that a name a capture's lists give, or its
// folder's, can neither forge a line nor drive the terminal. Every message
// of the captures names its files through this.
inline std::string shown(const fs::path& path) { return printable(path.string()); }

// Fails with "<file>: line N: <what>".
[[noreturn]] void failAt(const fs::path& file, size_t line, const std::string& what);
[[noreturn]] void fail(const fs::path& file, const std::string& what);

// A number as messages show it: the shortest text that reads back the same.
std::string numberText(double value);

// >>values that must make sense

// A camera matrix's terms as a file gives them, before they are checked
// against the image they describe.
struct MatrixTerms {
    double fx = 0, fy = 0, cx = 0, cy = 0;
    size_t line = 0;  // where the terms are (the matrix's first line)
};
// A 3x3 camera matrix written as three lines of three numbers.
MatrixTerms readCameraMatrix(const fs::path& file, const std::string& separators = "");
// The terms checked against the image they describe and given as the
// engine's intrinsics: every term finite, the principal point inside the
// image, each focal length from kMinFocalPerSide to kMaxFocalPerSide times
// the image's side on its axis. Fails naming the file, line and value.
CameraIntrinsics checkedIntrinsics(const fs::path& file, const MatrixTerms& k, cv::Size image);

// Fails naming file, line and value unless the camera position lies within
// kMaxPositionMetres of the origin.
void checkPosition(const fs::path& file, size_t line, const cv::Vec3d& position);
// Fails naming file, line and value unless t is a time from 0 to
// kMaxTimestamp, after `previous` when there is one (and, for frames,
// within kMaxFrameGapSeconds of it).
void checkTimestamp(const fs::path& file, size_t line, double t, std::optional<double> previous, bool frames);

// A recorded pose that is not finite: its frame has no pose. A capture
// says the first one, once its other poses are known (first == nullopt:
// none), through warn: the file, the line and the value (`what`, "qx nan").
// A capture none of whose poses is finite is said to have none instead
// (firstCameraUp).
struct NotFinitePose {
    fs::path file;
    size_t line = 0;
    std::string what;
};
void sayNotFinitePose(const WarningHandler& warn, const std::optional<NotFinitePose>& first, bool anyPose);

// A gravity file: one direction, three numbers on one or more lines, the
// way gravity pulls in the capture's world. Returned as a unit vector;
// fails naming the file for anything but three numbers of some length.
cv::Vec3d readGravityDirection(const fs::path& file);

// Up for a recording without poses, which is tracked by vision in its first
// camera's world: that camera's own up (vision axes), said once through the
// warning handler, `why` telling what the recording lacks to know better.
cv::Vec3d firstCameraUp(const CaptureFolder& folder, const WarningHandler& warn, const std::string& why);

// Up as a recording with one camera track and an optional gravity file
// states it: without poses the first camera's (firstCameraUp; a gravity
// file speaks of the recording's own world, not that camera's), else
// against the gravity file's direction; nullopt when neither says, for the
// layout's own rule.
std::optional<cv::Vec3d> statedUp(const CaptureFolder& folder, bool hasPoses, const WarningHandler& warn);

// >>images

// An image file's bytes, checked: a complete JPEG or PNG stream whose
// header declares a size within the bound of its kind. (A truncated file
// decodes without error into a partly grey picture, so its end is checked
// first.)
enum class ImageKind { Colour, Depth };
struct EncodedImage {
    std::vector<uint8_t> bytes;
    cv::Size size;  // as the header declares it
};
std::optional<EncodedImage> readImageFile(const fs::path& file, ImageKind kind, std::string* why);

// Decodes a colour image (8-bit BGR) or a 16-bit depth map; an empty Mat
// with the reason in *why when the file is missing, not a regular file,
// too large, truncated, of another kind, or its decoder gives up (an
// exception of the decoder's included).
cv::Mat loadColourImage(const fs::path& file, std::string* why);
cv::Mat loadDepth16(const fs::path& file, std::string* why);
// A later frame's depth map, which must have the size of the first one
// (checked from its header, before decoding).
cv::Mat loadDepth16OfSize(const fs::path& file, cv::Size expected, std::string* why);
// A colour image file as NV12 (a 4:2:0 JPEG without going through RGB);
// null with the reason when it cannot be read.
std::shared_ptr<HostPixelBuffer> loadColourNV12(const fs::path& file, std::string* why);
// A later frame's colour image, which must have the size of the first one
// (`first` names that frame in the reason).
std::shared_ptr<HostPixelBuffer> loadColourNV12OfSize(const fs::path& file, uint32_t width, uint32_t height,
                                                      const std::string& first, std::string* why);

// Says through the warning handler (when there is one) why frame `position`
// is skipped, and answers "no frame".
std::nullopt_t skipFrame(const WarningHandler& warn, size_t position, const fs::path& file, const std::string& why);

// Checks that a depth map covers the image's field of view (same aspect
// ratio, within a pixel of rounding).
void checkDepthAspect(const fs::path& depthFile, cv::Size depth, cv::Size image);

// An exception's text on one line (a decoder's may span several), made
// printable.
std::string oneLine(const std::string& text);

// Calls progress if set.
inline void report(const ProgressHandler& progress, size_t done, size_t total) {
    if (progress) progress(done, total);
}

std::unique_ptr<FrameSource> openSevenScenes(const CaptureFolder& folder, WarningHandler warn,
                                             const ProgressHandler& progress);
std::unique_ptr<FrameSource> openTum(const CaptureFolder& folder, WarningHandler warn, const ProgressHandler& progress);
std::unique_ptr<FrameSource> openPhoneRecorder(const CaptureFolder& folder, WarningHandler warn,
                                               const ProgressHandler& progress);

}  // namespace kestrel::tracking::capture
