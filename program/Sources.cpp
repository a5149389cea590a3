// The run's frame source and hand detector. See Sources.h.
#include "program/Sources.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/desktop/Report.h"
#include "platform/room/EglContext.h"
#include "platform/room/RoomHandDetector.h"
#include "platform/tracking/TrackingSession.h"
#ifdef KESTREL_HAVE_LEARNED_HANDS
#include "platform/hands/LearnedHandDetector.h"
#endif
#include "program/Paths.h"
#include "program/SetupError.h"

namespace kestrel::program {

namespace {

// Options become a SessionMaker in two stages. A source is opened at once, from the capture or the
// room; engineSession then checks the options against that source's info and returns a closure
// that makes a TrackingSession once it is given a main queue. A CaptureError met while opening
// leaves as a SetupError naming the option or the room, while warnings go through report. The
// malloc and room drawing settings act on the process or the calling thread, so they come before
// the threads that would be affected.
void warnOnStderr(const std::string& message) { report(Severity::Warning, message); }

// The recorded capture; loading progress on a terminal.
std::shared_ptr<tracking::FrameSource> openCaptureSource(const Options& options) {
    const bool terminal = isatty(STDERR_FILENO);
    tracking::ProgressHandler progress;
    if (terminal)
        progress = [](size_t done, size_t total) {
            std::fprintf(stderr, "\rloading capture: %zu/%zu", done, total);
            std::fflush(stderr);
        };
    std::shared_ptr<tracking::FrameSource> source;
    try {
        source = tracking::openCapture(*options.capture, options.captureLayout, warnOnStderr, progress);
    } catch (const tracking::CaptureError& error) {
        // The progress text has no newline of its own; without this one the error would be printed
        // on the end of it.
        if (terminal) std::fputc('\n', stderr);
        throw SetupError(std::string("--capture: ") + error.what());
    }
    // An empty string in a field of 20 prints 20 blanks, which wipe what is left of a longer count
    // such as "1200/1200".
    if (terminal) std::fprintf(stderr, "\rloading capture: done%*s\n", 20, "");
    return source;
}

// The simulated room, walked by rig when one is given.
std::shared_ptr<tracking::FrameSource> openRoomSource(const Options& options,
                                                      std::shared_ptr<tracking::DeviceRig> rig) {
    tracking::RoomOptions room;
    room.room = options.room;
    room.seed = options.seed;
    room.width = options.roomWidth;
    room.height = options.roomHeight;
    room.framesPerSecond = options.roomFps;
    room.hand = options.hand;
    // Read before rig is moved into openRoom below; after the move it would be null.
    room.manual = rig != nullptr;
    try {
        return tracking::openRoom(room, std::move(rig));
    } catch (const tracking::CaptureError& error) {
        throw SetupError(std::string("the room ") + options.room + ": " + error.what());
    }
}

// The engine over the source, as the session maker. The room loops always:
// it is a place to be in, not a recording that ends.
SessionMaker engineSession(std::shared_ptr<tracking::FrameSource> source, const Options& options,
                           std::function<void(std::stop_token)> beforeDelivery,
                           const std::shared_ptr<tracking::CaptureRecorder>& recorder) {
    const size_t frames = source->info().frameCount;
    // Guards the unsigned subtraction: an empty source gives 0 here instead of wrapping round to a
    // huge number.
    const std::string last = std::to_string(frames ? frames - 1 : 0);
    const std::string what = options.capture ? "the capture's" : "the room's";
    // Frames count from 0: with 120 frames, 119 is accepted and 120 refused. An empty source
    // refuses even frame 0.
    if (options.startFrame >= frames)
        throw SetupError("--start-frame: " + std::to_string(options.startFrame) + " is past " + what + " last frame " +
                         last);
    if (options.endFrame && *options.endFrame >= frames)
        throw SetupError("--end-frame: " + std::to_string(*options.endFrame) + " is past " + what + " last frame " +
                         last);

    tracking::EngineOptions engine;
    engine.startFrame = options.startFrame;
    engine.endFrame = options.endFrame;
    engine.loop = options.loop || !options.capture;
    engine.rate = options.rate;
    // A value other than "vision" or "recorded" leaves the engine's own default for poses.
    if (options.poses == "vision") engine.poses = tracking::PoseSource::Vision;
    if (options.poses == "recorded") {
        if (!source->info().hasPoses)
            throw SetupError("--poses recorded: " + std::string(options.capture ? "the capture" : "the source") +
                             " has no poses; leave --poses out or give vision");
        engine.poses = tracking::PoseSource::Recorded;
    }
    engine.warn = warnOnStderr;
    engine.beforeDelivery = std::move(beforeDelivery);
    // Opened here, before launch, so a refused folder ends the program as a SetupError. The engine
    // gets a frameTaken handler only when there is both a recorder and a folder.
    if (recorder && options.record) {
        try {
            recorder->open(*options.record, source->info().up);
        } catch (const tracking::CaptureError& error) {
            throw SetupError(std::string("--record: ") + error.what());
        }
        // The flag is shared because std::function needs a copyable closure and an atomic is not
        // copyable; the copies of engine then also agree on whether the failure was said. exchange
        // returns the old value, so only the first failure is reported.
        engine.frameTaken = [recorder,
                             said = std::make_shared<std::atomic<bool>>(false)](const tracking::SourceFrame& frame) {
            try {
                recorder->write(frame);
            } catch (const tracking::CaptureError& error) {
                if (!said->exchange(true))
                    report(Severity::Error, std::string("--record: ") + error.what() + "; the recording stops here");
            }
        };
    }
    // The closure shares ownership of the source, so calling it again makes another session over
    // the same source, with the same engine options.
    return [source = std::move(source),
            engine](const std::shared_ptr<MainQueue>& mainQueue) -> std::shared_ptr<ARSession> {
        return std::make_shared<tracking::TrackingSession>(mainQueue, source, engine);
    };
}

}  // namespace

SessionMaker openSource(const Options& options, std::shared_ptr<tracking::DeviceRig> rig,
                        std::function<void(std::stop_token)> beforeDelivery,
                        const std::shared_ptr<tracking::CaptureRecorder>& recorder) {
    // With a capture the rig is not used; it is handed on only when the room is opened.
    return engineSession(options.capture ? openCaptureSource(options) : openRoomSource(options, std::move(rig)),
                         options, std::move(beforeDelivery), recorder);
}

void keepFreedFrameMemory() {
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);  // NOLINT(concurrency-mt-unsafe): before any thread
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);  // NOLINT(concurrency-mt-unsafe)
}

void chooseRoomRasterising(const Options& options) {
    constexpr size_t kPhonePixels = 640 * 480;
    constexpr int kCores = 4;
    // The area is compared, not each side, so an upright 480x640 picture (307200 pixels) passes as
    // well.
    if (options.capture || options.roomWidth * options.roomHeight > kPhonePixels) return;
    cpu_set_t usable;
    CPU_ZERO(&usable);
    // Counts the cores this thread may run on, not those of the machine: bound to 2 cores of 16,
    // it counts 2 and the pool stays. A failed call keeps the pool too.
    if (::sched_getaffinity(0, sizeof usable, &usable) != 0 || CPU_COUNT(&usable) < kCores) return;
    tracking::room::EglContext::initialiseDrawingOnCallingThread();
}

std::shared_ptr<HandPoseDetector> handDetector(const Options& options) {
    using Hands = Options::Hands;
    if (options.hands == Hands::Room) return std::make_shared<RoomHandDetector>();
    // Null stands for no hands, here and when the learned detector cannot be made, so callers have
    // to accept it.
    if (options.hands == Hands::Off) return nullptr;
#ifdef KESTREL_HAVE_LEARNED_HANDS
    // Unlike a capture that does not open, a detector that cannot be made is no SetupError: the
    // run goes on after a warning.
    try {
        return makeLearnedHandDetector(handModelsDirectory());
    } catch (const std::exception& error) {
        report(Severity::Warning, std::string("no hands in this run: ") + error.what());
        return nullptr;
    }
#else
    report(Severity::Warning, "no hands in this run: this kestrel was built without the learned hand detector");
    return nullptr;
#endif
}

}  // namespace kestrel::program
