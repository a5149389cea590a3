// The kestrel program's command line: what it says, read with CLI11 and
// checked before anything starts, so every mistake ends the program with a
// one-line message naming the option before any window opens. Partner of
// main.cpp.
//
// Threads: main thread, at start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/captures/CaptureSources.h"
#include "platform/room/RoomSource.h"

namespace kestrel::program {

inline constexpr int kBadCommandLineStatus = 2;

struct Options {
    // page
    std::optional<std::string> host;  // --host, else $KESTREL_HOST (unless --url)
    std::optional<std::string> url;   // --url: the page's whole https address
    std::optional<std::string> trustCertificate;
    bool reportLoads = false;
    bool watch = false;                     // reload the page when a file of the served folder changes
    std::optional<uint16_t> inspectorPort;  // WebKit's remote inspector on 127.0.0.1:PORT
    // source: a recorded capture, else the simulated room
    std::optional<std::string> capture;
    tracking::CaptureLayout captureLayout = tracking::CaptureLayout::Auto;
    std::string room = "studio";  // one of tracking::roomNames()
    uint64_t seed = 1;
    // The room's pictures and frames a second: the room's own defaults.
    size_t roomWidth = tracking::RoomOptions{}.width, roomHeight = tracking::RoomOptions{}.height;
    int roomFps = tracking::RoomOptions{}.framesPerSecond;
    bool manual = false;  // the device is walked by hand (ManualControls.h)
    bool hand = true;     // --no-hand: the room shows no hand
    // Which hand detector runs: the room's own hand state, the learned
    // detector on the picture, or none. Default: room on the room, learned
    // on a capture.
    enum class Hands { Room, Learned, Off };
    Hands hands = Hands::Room;
    size_t startFrame = 0;
    std::optional<size_t> endFrame;
    bool loop = false;  // the room always loops
    double rate = 1.0;  // 0: as fast as the engine goes
    // Where camera poses come from: "recorded" or "vision"; empty: recorded
    // where the source has them, vision where it has none.
    std::string poses;
    // run
    bool fullscreen = false;
    std::optional<double> duration;  // seconds after the page's load ended, then quit
    double loadTimeout = 30;         // seconds the page may take to load
    bool headless = false;           // on a virtual display of its own, with a summary at the end
    // Driven by a WebDriver client (WebKitWebDriver starts the program with
    // it): the page's view is the client's one browsing context, and the run
    // ends when the client closes it (or the driver is gone).
    bool automation = false;
    bool failOnPageError = false;  // the page's first uncaught error ends the run, status 1
    // output
    std::optional<std::string> documents;  // else $XDG_DATA_HOME/kestrel
    std::optional<std::string> framesOut;
    std::optional<std::string> record;         // a capture of the frames the source delivered
    std::optional<std::string> screenshot;     // a PNG of the window when the run ends
    std::set<size_t> screenshotFrames;         // 1-based numbers of frames handed to the page
    std::optional<std::string> screenshotDir;  // their folder, else the documents folder
};

// A headless run without --duration lasts this long (seconds), unless it
// is driven (--automation): then the client ends it.
inline constexpr double kHeadlessDuration = 10;

// The options, or the exit status of a run that ends now: 0 after --help
// or --version (written to stdout), kBadCommandLineStatus after a bad command line (one
// line on stderr, "kestrel: " and what is wrong, naming the option).
struct CommandLine {
    Options options;
    std::optional<int> exitNow;
};

CommandLine readCommandLine(int argc, const char* const* argv);

}  // namespace kestrel::program
