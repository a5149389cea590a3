// Figures of the simulated room (platform/room/RoomSource.h): frames per
// second it sustains, each a whole frame (picture, depth, hand, read-back,
// NV12), at the phone's picture sizes; with --track, what the tracking
// engine reports along the walk; with --dump, pictures of chosen frames.
//
//   room_fps [--room NAME] [--seed N] [--frames N] [--size WxH]...
//   room_fps --track [--room NAME] [--size WxH]
//   room_fps --dump DIR --at FRAME,FRAME... [--room NAME] [--size WxH]
// Mesa's software rasteriser uses LP_NUM_THREADS threads (all cores unless
// set); run under `taskset -c 0,1` for two cores.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/room/HandAttachment.h"
#include "platform/room/RoomSource.h"
#include "platform/tracking/TrackingRun.h"

using namespace kestrel;
using namespace kestrel::tracking;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added reason; the return after it covers values outside the enumeration. The overload
// below works the same way, and track() joins the two texts into one status.
const char* name(TrackingStateReason r) {
    switch (r) {
    case TrackingStateReason::None: return "normal";
    case TrackingStateReason::Initializing: return "initializing";
    case TrackingStateReason::Relocalizing: return "relocalizing";
    case TrackingStateReason::ExcessiveMotion: return "excessive motion";
    case TrackingStateReason::InsufficientFeatures: return "insufficient features";
    }
    return "?";
}
const char* name(WorldMappingStatus s) {
    switch (s) {
    case WorldMappingStatus::NotAvailable: return "not available";
    case WorldMappingStatus::Limited: return "limited";
    case WorldMappingStatus::Extending: return "extending";
    case WorldMappingStatus::Mapped: return "mapped";
    }
    return "?";
}

// Times reads one after another on the wall clock, which also takes in the time spent waiting for
// work on other threads; a per-thread processor clock would miss that.
void measure(RoomOptions options, size_t frames) {
    auto source = openRoom(options);
    // Read before the clock starts, so that one-off set-up does not count towards the rate.
    source->read(0);  // the context and the textures
    auto start = std::chrono::steady_clock::now();
    // Steps of 7 spread the sample along the walk instead of timing neighbouring views: 150 reads
    // get to index 1050 before the remainder is taken, which keeps each index below frameCount.
    for (size_t i = 1; i <= frames; ++i) source->read(i * 7 % source->info().frameCount);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const char* threads = std::getenv("LP_NUM_THREADS");
    std::printf("room %s %zux%zu: %.1f frames/s (%.2f ms a frame, %zu frames, LP_NUM_THREADS=%s)\n",
                options.room.c_str(), options.width, options.height, double(frames) / seconds,
                1000 * seconds / double(frames), frames, threads ? threads : "unset");
}

// Feeds the whole walk, in order, to a single TrackingRun, since its state and keyframes build up
// from frame to frame.
void track(RoomOptions options) {
    auto source = openRoom(options);
    TrackingRun run;
    std::string last;
    size_t excessive = 0, insufficient = 0, hands = 0;
    double maxSpeed = 0;
    for (size_t i = 0; i < source->info().frameCount; ++i) {
        auto frame = source->read(i);
        auto a = run.analyse(*frame, source->info().up);
        maxSpeed = std::max(maxSpeed, a.imageSpeed);
        // The comparisons add 0 or 1, so these are counts of frames, not of separate episodes.
        excessive += a.reason == TrackingStateReason::ExcessiveMotion;
        insufficient += a.reason == TrackingStateReason::InsufficientFeatures;
        hands += frame->image->attachment(kHandAttachmentKey).has_value();
        // The first operand has to be a std::string, as two C strings cannot be joined with +.
        std::string now = std::string(name(a.reason)) + " / " + name(a.mapping);
        // Prints on a change of reason or mapping status, and every 150 frames regardless. The
        // first frame is printed too, as last starts empty; a change in features or speed alone
        // prints nothing.
        if (now != last || i % 150 == 0)
            std::printf("%7.2f s  %-22s features %3zu  speed %.2f  keyframes %zu\n", frame->timestamp, now.c_str(),
                        a.features, a.imageSpeed, run.map().keyframes().size());
        last = now;
    }
    std::printf("frames with excessive motion %zu, insufficient features %zu, with a hand %zu; peak image speed %.2f\n",
                excessive, insufficient, hands, maxSpeed);
}

// Writes one PNG per index in `at`, and none if the list is empty. imwrite creates no directories,
// so dir must already exist.
void dump(RoomOptions options, const std::string& dir, const std::vector<size_t>& at) {
    auto source = openRoom(options);
    for (size_t i : at) {
        auto frame = source->read(i);
        frame->image->lockReadOnly();
        // NV12 is a full-size luma plane followed by interleaved chroma at half resolution. At
        // 640x480 that makes 720 rows: 307200 bytes of luma, then 153600 of chroma. Each plane is
        // copied as one block, which relies on its rows being exactly width bytes long.
        cv::Mat nv12(int(options.height * 3 / 2), int(options.width), CV_8UC1);
        std::memcpy(nv12.data, frame->image->baseAddressOfPlane(0), options.width * options.height);
        std::memcpy(nv12.data + options.width * options.height, frame->image->baseAddressOfPlane(1),
                    options.width * options.height / 2);
        // The Mat holds its own copy by now, so the conversion can run outside the lock.
        frame->image->unlockReadOnly();
        cv::Mat bgr;
        cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
        std::string path = dir + "/" + options.room + "_" + std::to_string(i) + ".png";
        cv::imwrite(path, bgr);
        auto hand = frame->image->attachment(kHandAttachmentKey);
        std::printf("%s%s%s\n", path.c_str(), hand ? "  hand: " : "", hand ? hand->c_str() : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    RoomOptions options;
    std::vector<std::pair<size_t, size_t>> sizes;
    size_t frames = 150;
    bool tracking = false;
    std::string dumpDir;
    std::vector<size_t> at;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves the loop's own i forward, so the value is not parsed again as an option. When
        // nothing follows, it gives an empty string.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--room") options.room = next();
        else if (a == "--seed") options.seed = std::stoull(next());
        else if (a == "--frames") frames = std::stoul(next());
        else if (a == "--track") tracking = true;
        else if (a == "--dump") dumpDir = next();
        else if (a == "--at") {
            std::stringstream list(next());
            for (std::string item; std::getline(list, item, ',');) at.push_back(std::stoul(item));
        } else if (a == "--size") {
            // "1280x960" splits at index 4 into 1280 and 960. Without an x, npos + 1 wraps to 0
            // and both parts read the whole text, so "640" means 640x640.
            std::string s = next();
            auto x = s.find('x');
            sizes.emplace_back(std::stoul(s.substr(0, x)), std::stoul(s.substr(x + 1)));
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    try {
        // Tracking wins if --dump is given too. Both modes use just the first --size, whereas
        // measuring goes through the whole list.
        if (tracking || !dumpDir.empty()) {
            auto [w, h] = sizes.empty() ? std::pair<size_t, size_t>{640, 480} : sizes.front();
            options.width = w, options.height = h;
            if (tracking) track(options);
            else dump(options, dumpDir, at);
            return 0;
        }
        if (sizes.empty()) sizes = {{1280, 960}, {1920, 1440}};
        for (auto [w, h] : sizes) {
            options.width = w, options.height = h;
            measure(options, frames);
        }
    } catch (const std::exception& e) {
        // Exceptions from opening or reading a room end here with status 1, while an unknown
        // argument gives 2. Figures of sizes already measured have been printed by then.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
