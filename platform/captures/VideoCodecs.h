// The phone recorder layout's video (rgb.mp4), read and written by a module
// of its own (platform/captures/video, FFmpeg) that is loaded only when a
// run first needs video: a run over the room or an image capture then maps
// none of FFmpeg's libraries.
//
// The module is kestrel-video.so, looked for beside the executable (a build
// tree) and then in ../lib/kestrel beside its folder (the installed layout,
// bin/kestrel and lib/kestrel/kestrel-video.so). It exports one C symbol,
// kVideoCodecsSymbol, that gives its VideoCodecs. Nothing that crosses the
// seam throws: every failure is a reason in a string.
//
// Threads: videoCodecs() from any thread (it loads once); a reader or writer
// is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel::tracking::video {

// One decoded picture, valid until the reader's next call: 4:2:0 planes in
// BT.601 video range (v null: an interleaved uv plane, as NV12), or 8-bit
// BGR in plane 0 for every other kind of picture.
struct Picture {
    enum class Kind { Yuv420, Nv12, Bgr };
    Kind kind = Kind::Yuv420;
    int width = 0, height = 0;
    const uint8_t* plane[3] = {};
    size_t stride[3] = {};
};

class Reader {
public:
    virtual ~Reader() = default;
    virtual size_t frameCount() const = 0;
    // Each frame's presentation time in seconds after the first frame's.
    virtual std::vector<double> frameTimes() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Frame `position` (presentation order); false with the reason in *why.
    virtual bool frame(size_t position, Picture* out, std::string* why) = 0;
};

// Writes a fragmented MP4: the pictures go out to the file a fragment at a
// time, one fragment from each keyframe to the next (about a second), so
// that a process killed mid-recording leaves a file that plays up to its
// last whole fragment.
class Writer {
public:
    virtual ~Writer() = default;
    // An NV12 picture of the writer's size at `timestamp` seconds.
    virtual bool add(const uint8_t* y, size_t yStride, const uint8_t* uv, size_t uvStride, double timestamp,
                     std::string* why) = 0;
    // How many of the pictures added are in the file, handed to the system
    // (they survive the process); the rest are in the encoder or the
    // fragment being gathered.
    virtual size_t framesWritten() const = 0;
    // Encodes what the encoder holds back and completes the file.
    virtual bool finish(std::string* why) = 0;
};

class Codecs {
public:
    virtual ~Codecs() = default;
    // Reads the MP4 open on `fd` (taken over, closed with the reader; the
    // module opens no file of its own); `name` names it in reasons. Null
    // with the reason in *why. Sides above maxSide are refused. A
    // fragmented MP4 cut short (its writer killed) gives the frames whose
    // data are whole in it.
    virtual std::unique_ptr<Reader> openReader(int fd, const std::string& name, int maxSide, size_t maxFrames,
                                               std::string* why) const = 0;
    // Writes an MP4 of H.264 (lossless) or MPEG-4 pictures to the new, empty
    // file open on `fd` (taken over, closed with the writer); `name` names it
    // in reasons, and a write the system refuses is said with its cause (no
    // space left on device). Null with the reason in *why.
    virtual std::unique_ptr<Writer> openWriter(int fd, const std::string& name, int width, int height,
                                               std::string* why) const = 0;
};

// The module's entry: extern "C" const Codecs* kestrel_video_codecs_2();
// the number changes with this interface.
inline constexpr const char* kVideoCodecsSymbol = "kestrel_video_codecs_2";
inline constexpr const char* kVideoModuleName = "kestrel-video.so";
using CodecsEntry = const Codecs* (*)();

// The loaded module's codecs; throws CaptureError with the reason (where it
// was looked for, what the loader said) when it cannot be loaded.
const Codecs& videoCodecs();

}  // namespace kestrel::tracking::video
