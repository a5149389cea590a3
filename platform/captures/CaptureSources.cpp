// Layout names, layout detection and openCapture of CaptureSources.h, and
// the file helpers of CaptureFiles.h that every layout's source uses
// (SevenScenesSource.cpp, TumSource.cpp, PhoneRecorderSource.cpp). Files
// are opened through the non-blocking, bounded reads of RegularFile.h.
//
// Threads: any thread; no shared state.
#include "platform/captures/CaptureSources.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/posix/RegularFile.h"
#include "platform/captures/CaptureFiles.h"
#include "platform/captures/ImageCodecs.h"
#include "platform/captures/ImageConversion.h"

namespace kestrel::tracking {

namespace capture {

// Ends by throwing, so callers use the value they have just tested without another branch, as
// forEachTextLine reads through bytes right after its check. The path goes in front of the reason,
// which is why the texts passed in don't name the file themselves.
void fail(const fs::path& file, const std::string& what) { throw CaptureError(shown(file) + ": " + what); }

// The line is counted from 1 and includes blank and comment lines, as forEachTextLine numbers
// them, so it matches what an editor shows.
void failAt(const fs::path& file, size_t line, const std::string& what) {
    throw CaptureError(shown(file) + ": line " + std::to_string(line) + ": " + what);
}

std::string numberText(double value) {
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // the conversion fits and its error code needs no look.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);  // the shortest that reads back the same
    // to_chars writes no terminating zero; the end pointer is what bounds the text.
    return std::string(text, result.ptr);
}

// Folds a library's multi-line message into one line for a warning or an error. Line breaks and
// tabs become spaces, a space at the start or after another space is dropped, and trailing ones
// are cut: "a\n\n  b " becomes "a b". Folding comes before printable(), so that function sees
// spaces in place of those control characters.
std::string oneLine(const std::string& text) {
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (c == ' ' && (line.empty() || line.back() == ' ')) continue;
        line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return printable(line);
}

cv::Vec3d readGravityDirection(const fs::path& file) {
    std::vector<double> values;
    size_t lastLine = 1;
    for (const auto& line : readTextLines(file)) {
        for (double v : parseNumbers(line, file)) values.push_back(v);
        lastLine = line.number;
    }
    if (values.size() != 3) fail(file, "expected 3 numbers, found " + std::to_string(values.size()));
    cv::Vec3d g(values[0], values[1], values[2]);
    const double n = cv::norm(g);
    // A NaN or infinite component makes the norm not finite, so this one test covers bad
    // components as well as a vector too short to divide by.
    if (!std::isfinite(n) || n < 1e-6) failAt(file, lastLine, "gravity direction has no length");
    return g / n;
}

// Reports only the first pose that is not finite and speaks for the rest, so a long track gives
// one warning. With no usable pose at all it stays silent, because the text speaks of single
// frames losing their pose while others keep theirs.
void sayNotFinitePose(const WarningHandler& warn, const std::optional<NotFinitePose>& first, bool anyPose) {
    if (warn && first && anyPose)
        warn(shown(first->file) + ": line " + std::to_string(first->line) + ": pose is not finite (" + first->what +
             "); its frame has no pose, nor has any other whose recorded pose is not finite");
}

// The fallback for a capture without poses: the world is that of the first camera, and why says
// what was lacking to do better. The text is joined between "; " and ", so its up is taken as up",
// so why must read as a clause without a full stop.
cv::Vec3d firstCameraUp(const CaptureFolder& folder, const WarningHandler& warn, const std::string& why) {
    if (warn)
        warn(shown(folder.path()) + ": no poses, so it is tracked by vision; " + why + ", so its up is taken as up");
    // The y axis of the vision camera axes points down the picture, so up is its negative.
    return {0, -1, 0};
}

// Chooses the up direction in three steps: without poses the first camera's, with poses the
// opposite of the recorded gravity, and nullopt when poses exist but no gravity file does, which
// leaves the choice to the caller. A gravity file of "0 -1 0" gives an up of (0, 1, 0). Without
// poses the file is not even looked for.
std::optional<cv::Vec3d> statedUp(const CaptureFolder& folder, bool hasPoses, const WarningHandler& warn) {
    if (!hasPoses) return firstCameraUp(folder, warn, "no gravity for the first camera");
    if (const auto gravityFile = folder.find("gravity-direction.txt")) return -readGravityDirection(*gravityFile);
    return std::nullopt;
}

// >>files inside the capture

namespace {

// True when `path` is `folder` or lies below it (both resolved: no "..",
// no links, no trailing separator).
bool isInside(const fs::path& path, const fs::path& folder) {
    // Compares whole path components, not characters: /data/cap2/x is not inside /data/cap,
    // because cap2 and cap differ as components. The form with both end iterators also stops when
    // path is the shorter one, which then counts as outside.
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

}  // namespace

// Keeps the folder twice: given_ as the user wrote it, for joining names and for messages, and
// real_ with links resolved, for the containment test in find(). Throws when the folder cannot be
// resolved, so an existing object has a usable real_.
CaptureFolder::CaptureFolder(const fs::path& folder) : given_(folder) {
    std::error_code ec;
    real_ = fs::canonical(folder, ec);
    if (ec) fail(folder, "cannot be resolved: " + ec.message());
}

// Has three outcomes: the resolved path of a regular file inside the capture, nullopt when nothing
// is there, and a CaptureError for whatever is there but may not be used. Callers can therefore
// treat nullopt as "optional file absent" without hiding a real problem.
std::optional<fs::path> CaptureFolder::find(const fs::path& name) const {
    const fs::path named = given_ / name;  // an absolute name stays itself
    std::error_code ec;
    // Links and ".." are resolved before the containment test; on the unresolved name, a link in
    // the capture that leads elsewhere would pass as inside.
    fs::path real = fs::canonical(named, ec);
    if (ec) {
        // A link whose target is gone also ends up here and counts as absent. Other failures, such
        // as a refused permission or a loop of links, are errors.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return std::nullopt;
        fail(named, "cannot be resolved: " + ec.message());
    }
    if (!isInside(real, real_))
        fail(named, "lies outside the capture folder " + shown(given_) + " (it is " + shown(real) + ")");
    if (!fs::is_regular_file(real, ec)) fail(named, "not a regular file");
    // The resolved path is returned, not the given one, so the caller opens the path that was
    // tested.
    return real;
}

// The context is appended straight after "missing", so it has to bring its own leading space or
// punctuation.
fs::path CaptureFolder::require(const fs::path& name, const std::string& context) const {
    auto found = find(name);
    if (!found) fail(given_ / name, "missing" + context);
    return *found;
}

// >>text files

void forEachTextLine(const fs::path& file, size_t maxBytes, const std::string& separators,
                     const std::function<void(const TextLine&)>& each) {
    std::string why;
    const auto bytes = readRegularFile(file.string(), maxBytes, &why);
    if (!bytes) fail(file, why);
    // The fields below are cut as views into bytes, which has to outlive the loop; only add()
    // copies them into strings.
    const std::string_view all(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Carriage return counts as blank, so files with CRLF line ends parse the same as those with
    // LF.
    const std::string_view blank = " \t\r";
    const std::string seps = " \t\r" + separators;
    const bool csv = separators.find(',') != std::string::npos;
    // One TextLine is reused for the whole file, so the reference given to each() holds its
    // contents only during that call. A callback that wants to keep a line must copy it, as
    // readTextLines does.
    TextLine line;
    size_t number = 0;
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view text = all.substr(start, end - start);
        // After a last line without a newline this goes one past the size, which the loop's
        // condition takes as the end.
        start = end + 1;
        // Counted before blank and comment lines are skipped, so that reported numbers stay those
        // of the file.
        ++number;
        const size_t first = text.find_first_not_of(blank);
        if (first == std::string_view::npos || text[first] == '#') continue;
        line.number = number;
        // False only for a last line with no newline after it, which lets a caller recognise a row
        // that may have been cut off in the middle of writing.
        line.ended = end < all.size();
        line.fields.clear();
        auto add = [&](std::string_view field) {
            // Tested before the field is stored, so a file made of one huge line cannot grow the
            // vector past the limit.
            if (line.fields.size() == kMaxFieldsPerLine)
                failAt(file, number, "more than " + std::to_string(kMaxFieldsPerLine) + " fields");
            line.fields.emplace_back(field);
        };
        if (csv) {
            // CSV: every comma separates, so empty fields keep their column.
            for (size_t pos = 0;;) {
                size_t comma = text.find(',', pos);
                std::string_view field = text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
                const size_t a = field.find_first_not_of(blank), b = field.find_last_not_of(blank);
                // A field is trimmed of blanks at both ends, and one of blanks alone becomes
                // empty. "1, ,3" gives "1", "" and "3", and a trailing comma gives one more empty
                // field.
                add(a == std::string_view::npos ? std::string_view() : field.substr(a, b - a + 1));
                if (comma == std::string_view::npos) break;
                pos = comma + 1;
            }
        } else {
            // Here a run of separators counts as one, since a field is added only when it has
            // length: "a  b" gives two fields. When no separator is left, stop is the text's size,
            // pos becomes size + 1 and the loop ends.
            for (size_t pos = 0; pos <= text.size();) {
                size_t stop = text.find_first_of(seps, pos);
                if (stop == std::string_view::npos) stop = text.size();
                if (stop > pos) add(text.substr(pos, stop - pos));
                pos = stop + 1;
            }
        }
        each(line);
    }
}

std::vector<TextLine> readTextLines(const fs::path& file, const std::string& separators) {
    std::vector<TextLine> lines;
    forEachTextLine(file, kMaxSmallTextBytes, separators, [&](const TextLine& line) { lines.push_back(line); });
    return lines;
}

// Takes the field only when strtod used all of it: "12abc" stops after two characters and is
// refused, as is an empty field. "nan" and "inf" do pass, so callers have to test for finite
// values where these make no sense.
double parseNumber(const std::string& field, const fs::path& file, size_t line) {
    const char* begin = field.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
    // would otherwise refuse a good number.
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || end != begin + field.size() || errno == ERANGE)
        failAt(file, line, "'" + printable(field.substr(0, 40)) + "' is not a number");
    return value;
}

std::vector<double> parseNumbers(const TextLine& line, const fs::path& file) {
    std::vector<double> values;
    values.reserve(line.fields.size());
    for (const auto& f : line.fields) values.push_back(parseNumber(f, file, line.number));
    return values;
}

// >>values that must make sense

MatrixTerms readCameraMatrix(const fs::path& file, const std::string& separators) {
    const auto lines = readTextLines(file, separators);
    if (lines.size() != 3) fail(file, "expected a 3x3 camera matrix, found " + std::to_string(lines.size()) + " lines");
    double m[3][3];
    for (size_t r = 0; r < 3; ++r) {
        const auto values = parseNumbers(lines[r], file);
        if (values.size() != 3)
            failAt(file, lines[r].number, "expected 3 numbers, found " + std::to_string(values.size()));
        for (size_t c = 0; c < 3; ++c) m[r][c] = values[c];
    }
    // Takes fx, fy, cx and cy from a row-major matrix; the other five entries must be numbers but
    // are not used. Rows "500 0 320", "0 510 240" and "0 0 1" give 500, 510, 320 and 240. The
    // first row's line number goes along so that checkedIntrinsics can point into the file.
    return {m[0][0], m[1][1], m[0][2], m[1][2], lines[0].number};
}

CameraIntrinsics checkedIntrinsics(const fs::path& file, const MatrixTerms& k, cv::Size image) {
    // The bounds are multiples of the picture's side, so they hold at any resolution: fx is
    // measured against the width and fy against the height.
    auto focal = [&](const char* name, double f, int side, const char* axis) {
        if (std::isfinite(f) && f >= kMinFocalPerSide * side && f <= kMaxFocalPerSide * side) return;
        failAt(file, k.line,
               std::string("focal length ") + name + " " + numberText(f) + " is not from " +
                   numberText(kMinFocalPerSide) + " to " + numberText(kMaxFocalPerSide) + " times the " + axis +
                   " of the " + std::to_string(image.width) + "x" + std::to_string(image.height) + " image");
    };
    focal("fx", k.fx, image.width, "width");
    focal("fy", k.fy, image.height, "height");
    // Written as the negation of what is wanted, so that a NaN, for which every comparison is
    // false, is refused too.
    if (!(k.cx > 0 && k.cx < image.width && k.cy > 0 && k.cy < image.height))
        failAt(file, k.line,
               "principal point (" + numberText(k.cx) + ", " + numberText(k.cy) + ") lies outside the " +
                   std::to_string(image.width) + "x" + std::to_string(image.height) + " image");
    CameraIntrinsics out;
    out.fx = static_cast<float>(k.fx);
    out.fy = static_cast<float>(k.fy);
    out.cx = static_cast<float>(k.cx);
    out.cy = static_cast<float>(k.cy);
    out.imageResolution = {static_cast<double>(image.width), static_cast<double>(image.height)};
    return out;
}

void checkPosition(const fs::path& file, size_t line, const cv::Vec3d& p) {
    // A NaN coordinate makes the norm NaN and this comparison false, so such a position is refused
    // along with those too far out.
    if (cv::norm(p) <= kMaxPositionMetres) return;
    failAt(file, line,
           "position (" + numberText(p[0]) + ", " + numberText(p[1]) + ", " + numberText(p[2]) + ") lies more than " +
               numberText(kMaxPositionMetres / 1000) + " km from the origin");
}

// Checks a timestamp against the allowed range and then against the line before; previous is empty
// for the first line, which has only the range to meet. The limit on the gap applies only when
// frames is set, so other tracks may have longer pauses.
void checkTimestamp(const fs::path& file, size_t line, double t, std::optional<double> previous, bool frames) {
    if (!(t >= 0 && t <= kMaxTimestamp))
        failAt(file, line, "timestamp " + numberText(t) + " is not from 0 to " + numberText(kMaxTimestamp) + " s");
    if (!previous) return;
    if (t == *previous) failAt(file, line, "timestamp " + numberText(t) + " repeats the previous line's");
    if (t < *previous)
        failAt(file, line, "timestamp " + numberText(t) + " is before the previous line's " + numberText(*previous));
    if (frames && t - *previous > kMaxFrameGapSeconds)
        failAt(file, line,
               "timestamp " + numberText(t) + " is " + numberText(t - *previous) +
                   " s after the previous frame's (frames follow within " + numberText(kMaxFrameGapSeconds) + " s)");
}

// >>images

std::optional<EncodedImage> readImageFile(const fs::path& file, ImageKind kind, std::string* why) {
    // The kind selects both limits, bytes in the file and pixels per side. Failures come back as
    // nullopt with the reason in why, not as an exception, so that a caller can skip one frame and
    // go on.
    const bool colour = kind == ImageKind::Colour;
    auto bytes = readRegularFile(file.string(), colour ? kMaxColourFileBytes : kMaxDepthFileBytes, why);
    if (!bytes) return std::nullopt;
    // The signature tests below read up to eight bytes without looking at the size again.
    if (bytes->size() < 8) {
        *why = "truncated (" + std::to_string(bytes->size()) + " bytes)";
        return std::nullopt;
    }
    const auto& b = *bytes;
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (b[0] == 0xFF && b[1] == 0xD8) {
        // A JPEG ends with the end-of-image marker FF D9; some writers pad
        // after it, so look near the end. Inside entropy-coded data FF is
        // always followed by 00 or a restart marker, never by D9.
        const size_t from = b.size() > 256 ? b.size() - 256 : 2;
        bool complete = false;
        for (size_t i = b.size() - 1; i > from && !complete; --i) complete = b[i - 1] == 0xFF && b[i] == 0xD9;
        if (!complete) {
            *why = "truncated JPEG (no end-of-image marker)";
            return std::nullopt;
        }
    } else if (std::equal(kPng, kPng + 8, b.begin())) {
        // The last chunk of a PNG is IEND: length 0, type, CRC.
        static const uint8_t kIend[8] = {0, 0, 0, 0, 'I', 'E', 'N', 'D'};
        // The final chunk is 12 bytes, 4 each for length, type and CRC, and follows the 8-byte
        // signature at the earliest, hence the 20. The CRC itself is not compared.
        if (b.size() < 20 || !std::equal(kIend, kIend + 8, b.end() - 12)) {
            *why = "truncated PNG (no IEND chunk)";
            return std::nullopt;
        }
    } else {
        *why = "not a JPEG or PNG image";
        return std::nullopt;
    }
    // The size is read from the header and bounded before a decoder runs, so a small file
    // declaring enormous dimensions is turned away before its pixels are allocated.
    const auto size = encodedImageSize(b);
    if (!size) {
        *why = "has no readable image header";
        return std::nullopt;
    }
    const int side = colour ? kMaxImageSide : kMaxDepthSide;
    if (size->width < 1 || size->height < 1 || size->width > side || size->height > side) {
        *why = "declares " + std::to_string(size->width) + "x" + std::to_string(size->height) + " pixels; a " +
               (colour ? "colour picture" : "depth map") + " has at most " + std::to_string(side) + " a side";
        return std::nullopt;
    }
    return EncodedImage{std::move(*bytes), *size};
}

namespace {

// A decoder's exceptions (an assertion, no memory) as a reason.
template <typename Decode>
cv::Mat decode(const EncodedImage& image, Decode&& decoder, std::string* why) {
    // Failure is reported as an empty Mat with why set, whether the decoder threw, gave a reason
    // or returned nothing without one. On success why is left as it was, because the decoder
    // writes to the local reason.
    cv::Mat decoded;
    std::string reason;
    try {
        decoded = decoder(image.bytes, &reason);
    } catch (const std::exception& error) {
        *why = "cannot be decoded: " + oneLine(error.what());
        return {};
    }
    if (decoded.empty()) *why = reason.empty() ? "cannot be decoded as an image" : reason;
    return decoded;
}

}  // namespace

cv::Mat loadColourImage(const fs::path& file, std::string* why) {
    auto image = readImageFile(file, ImageKind::Colour, why);
    if (!image) return {};
    return decode(*image, decodeColourImage, why);
}

// Returns nullopt so that a frame loader can warn and give up in one statement, return
// skipFrame(...).
std::nullopt_t skipFrame(const WarningHandler& warn, size_t position, const fs::path& file, const std::string& why) {
    if (warn) warn("skipped frame " + std::to_string(position) + ": " + shown(file) + ": " + why);
    return std::nullopt;
}

namespace {

cv::Mat decodeDepth16(const EncodedImage& image, std::string* why) { return decode(image, decodeDepthImage, why); }

}  // namespace

cv::Mat loadDepth16(const fs::path& file, std::string* why) {
    auto image = readImageFile(file, ImageKind::Depth, why);
    if (!image) return {};
    return decodeDepth16(*image, why);
}

cv::Mat loadDepth16OfSize(const fs::path& file, cv::Size expected, std::string* why) {
    auto image = readImageFile(file, ImageKind::Depth, why);
    if (!image) return {};
    // Compared using the header's size, so a map of the wrong size costs no decoding.
    if (image->size != expected) {
        *why = "size " + std::to_string(image->size.width) + "x" + std::to_string(image->size.height) +
               " differs from the " + std::to_string(expected.width) + "x" + std::to_string(expected.height) +
               " of the first depth map";
        return {};
    }
    return decodeDepth16(*image, why);
}

std::shared_ptr<HostPixelBuffer> loadColourNV12(const fs::path& file, std::string* why) {
    auto image = readImageFile(file, ImageKind::Colour, why);
    if (!image) return nullptr;
    try {
        // A null result is not a failure here: the picture then goes the general way, decoded to
        // BGR and converted. PNG pictures, which readImageFile also lets through, rely on that
        // second way.
        if (auto nv12 = jpegToNV12(image->bytes)) return nv12;
        cv::Mat bgr = decode(*image, decodeColourImage, why);
        if (bgr.empty()) return nullptr;
        return bgrToNV12(bgr);
    } catch (const std::exception& error) {
        *why = "cannot be decoded: " + oneLine(error.what());
        return nullptr;
    }
}

std::shared_ptr<HostPixelBuffer> loadColourNV12OfSize(const fs::path& file, uint32_t width, uint32_t height,
                                                      const std::string& first, std::string* why) {
    auto colour = loadColourNV12(file, why);
    // A null colour passes straight through, keeping the reason loadColourNV12 gave. The text in
    // first completes "differs from", so it should name the size or picture being compared with.
    if (colour && (colour->width() != width || colour->height() != height)) {
        *why = "size " + std::to_string(colour->width()) + "x" + std::to_string(colour->height()) + " differs from " +
               first;
        return nullptr;
    }
    return colour;
}

void checkDepthAspect(const fs::path& depthFile, cv::Size depth, cv::Size image) {
    // Same field of view means same aspect: dw/dh = iw/ih, allowing one
    // depth pixel of rounding.
    const double a = static_cast<double>(depth.width) * image.height;
    // Cross-multiplied to avoid dividing, and in double so that the products cannot overflow an
    // int. For a 1920x1080 picture, a 256x144 map gives 276480 on both sides; 256x145 is off by
    // 1920, just within the slack, and 256x146 by 3840, which is refused. The recorder's
    // depthRepeat picks its blocks by the same rule, so the two must change together.
    const double b = static_cast<double>(depth.height) * image.width;
    const double slack = static_cast<double>(std::max(image.width, image.height));
    if (std::abs(a - b) > slack)
        fail(depthFile, "depth is " + std::to_string(depth.width) + "x" + std::to_string(depth.height) +
                            ", which does not have the aspect of the " + std::to_string(image.width) + "x" +
                            std::to_string(image.height) + " image");
}

}  // namespace capture

// The names are matched exactly, case included, and are the same ones captureLayoutName returns; a
// new layout needs an entry in both.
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
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new layout is not handled.
    return "auto";
}

// Goes by file names alone and opens nothing. The order decides for a folder that fits several
// layouts: with both rgb.txt and frame-000000.color.png it is taken as Tum. A lone rgb.mp4 is not
// enough.
std::optional<CaptureLayout> detectCaptureLayout(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder(path);
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    // An error while looking, such as a refused permission, counts as the file not being there.
    auto has = [&](const char* name) { return fs::is_regular_file(folder / name, ec); };
    // The pose track is optional: the camera matrix marks the layout too.
    if (has("rgb.mp4") && (has("odometry.csv") || has("camera_matrix.csv"))) return CaptureLayout::PhoneRecorder;
    if (has("rgb.txt")) return CaptureLayout::Tum;
    if (has("frame-000000.color.jpg") || has("frame-000000.color.png")) return CaptureLayout::SevenScenes;
    return std::nullopt;
}

std::unique_ptr<FrameSource> openCapture(const std::string& path, CaptureLayout layout, WarningHandler warn,
                                         const ProgressHandler& progress) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path folder(path);
    if (!fs::is_directory(folder, ec)) throw CaptureError(printable(path) + ": not a folder");
    // A layout named by the caller is taken at its word and skips detection, so a folder that
    // doesn't fit it fails in that layout's own opener.
    if (layout == CaptureLayout::Auto) {
        auto detected = detectCaptureLayout(path);
        if (!detected)
            throw CaptureError(printable(path) +
                               ": no capture found (expected frame-000000.color.jpg, rgb.txt, or rgb.mp4 with "
                               "camera_matrix.csv)");
        layout = *detected;
    }
    // An empty std::function throws when called, so a handler that does nothing takes its place
    // before the layouts receive it.
    if (!warn) warn = [](const std::string&) {};
    try {
        const capture::CaptureFolder captureFolder(folder);
        switch (layout) {
        case CaptureLayout::SevenScenes: return capture::openSevenScenes(captureFolder, std::move(warn), progress);
        case CaptureLayout::Tum: return capture::openTum(captureFolder, std::move(warn), progress);
        case CaptureLayout::PhoneRecorder: return capture::openPhoneRecorder(captureFolder, std::move(warn), progress);
        case CaptureLayout::Auto: break;
        }
    } catch (const CaptureError&) {
        // These messages already say what is wrong and where, so they pass unchanged instead of
        // getting the prefix added below.
        throw;
    } catch (const std::exception& error) {
        // Whatever else gave up (no memory, a library's assertion): still
        // one line naming the capture.
        throw CaptureError(printable(path) + ": cannot be loaded: " + capture::oneLine(error.what()));
    }
    throw CaptureError(printable(path) + ": unknown capture layout");
}

}  // namespace kestrel::tracking
