// Reading the command line. See Options.h.
#include "program/Options.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <tuple>
#include <utility>

#include "platform/URL.h"
#include "platform/room/RoomSource.h"
#include "program/ManualControls.h"

namespace kestrel::program {

namespace {

// A whole decimal number. CLI11 alone would take "-1" (wrapped round) and
// "0x10" for an unsigned option.
const CLI::Validator kCount(
    [](std::string& text) -> std::string {
        // An empty return accepts the text, any other return is the error shown. The digit test
        // also refuses signs, blanks, points and hex.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return "expects a whole number of 0 or more, not \"" + text + "\"";
        // strtoull reports overflow through errno, which a successful call leaves alone, so an old
        // value must be cleared first. The converted number is dropped: 18446744073709551615
        // passes where size is 64 bits, one more is refused.
        errno = 0;
        std::strtoull(text.c_str(), nullptr, 10);
        if (errno == ERANGE) return "the number " + text + " is too large";
        return {};
    },
    "");

// Reads the whole text as one number, or gives nothing.
std::optional<double> finiteNumber(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The end pointer must reach the end of the text: "1.5s" stops at the s and is refused. strtod
    // also accepts "inf" and "nan" and turns "1e999" into infinity; isfinite refuses these.
    if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Builds the check for a lower bound. With inclusive the bound itself passes, as --rate needs for
// 0; without it 0 is refused, as for --duration. Both arguments are captured by value because the
// validator outlives this call.
CLI::Validator numberAtLeast(double least, bool inclusive) {
    return CLI::Validator(
        [least, inclusive](std::string& text) -> std::string {
            auto value = finiteNumber(text);
            bool ok = value && (inclusive ? *value >= least : *value > least);
            if (ok) return {};
            return std::string("expects a number ") + (inclusive ? "of " : "above ") + CLI::detail::to_string(least) +
                   (inclusive ? " or more" : "") + ", not \"" + text + "\"";
        },
        "");
}

// Frame numbers, 1-based as the lines of --frames-out: "N[,M...]".
std::optional<std::set<size_t>> frameList(const std::string& text) {
    // A set, so order and repeats in the text do not matter: "3,1,3" gives 1 and 3.
    std::set<size_t> frames;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // The last item has no comma after it, and npos as the length takes the rest. For "12,40"
        // the first pass takes two characters from 0, the second starts at 3 and takes "40".
        const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
        // An empty item covers an empty text, a comma at either end and two in a row. Nine digits
        // at most keep the value at 999999999 or less, which stoul converts without throwing.
        if (item.empty() || item.size() > 9 || item.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const size_t frame = std::stoul(item);
        // Frames count from 1, so a zero makes the whole list invalid rather than being skipped.
        if (frame == 0) return std::nullopt;
        frames.insert(frame);
        if (comma == std::string::npos) return frames;
        start = comma + 1;
    }
}

const CLI::Validator kFrameList(
    [](std::string& text) -> std::string {
        // The list parsed here is thrown away; readCommandLine parses the same text again once the
        // command line is accepted, and relies on this check when it does.
        if (frameList(text)) return {};
        return "expects frame numbers from 1 (the lines of --frames-out) separated by commas, not \"" + text + "\"";
    },
    "");

const CLI::Validator kNonEmpty(
    [](std::string& text) -> std::string { return text.empty() ? "expects a value, not an empty one" : ""; }, "");

const CLI::Validator kLayoutName(
    [](std::string& text) -> std::string {
        // captureLayoutFromName decides which names pass, while the message below spells them out
        // by hand: a new layout has to be added to the message too.
        if (tracking::captureLayoutFromName(text)) return {};
        return "expects auto, 7scenes, tum or phone, not \"" + text + "\"";
    },
    "");

// Joins the room names with commas, for the help text and the error message alike, so a new room
// shows up in both without a change here.
std::string roomList() {
    std::string list;
    for (const auto& name : tracking::roomNames()) list += (list.empty() ? "" : ", ") + name;
    return list;
}

const CLI::Validator kRoomName(
    [](std::string& text) -> std::string {
        // The match is exact, so upper and lower case differ.
        for (const auto& name : tracking::roomNames())
            if (name == text) return {};
        return "expects one of the rooms " + roomList() + ", not \"" + text + "\"";
    },
    "");

// Image sizes the room draws: even (whole chroma samples), 64 to 4096 a side.
constexpr size_t kLeastRoomSide = 64, kMostRoomSide = 4096;

// Checks the form only; kRoomSize applies the limits. Nothing is returned unless the text is two
// runs of one to four digits around an x.
std::optional<std::pair<size_t, size_t>> roomSize(const std::string& text) {
    const size_t x = text.find('x');
    // The position of the x is also the number of digits before it. For "640x480" that is 3, and 7
    // - 3 - 1 leaves 3 after it.
    if (x == std::string::npos || x == 0 || x + 1 == text.size() || x > 4 || text.size() - x - 1 > 4)
        return std::nullopt;
    // A second x ends up in h and fails the digit test below.
    const std::string w = text.substr(0, x), h = text.substr(x + 1);
    if (w.find_first_not_of("0123456789") != std::string::npos ||
        h.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // Four digits at most, so stoul cannot overflow.
    return std::pair<size_t, size_t>{std::stoul(w), std::stoul(h)};
}

const CLI::Validator kRoomSize(
    [](std::string& text) -> std::string {
        const auto size = roomSize(text);
        // 640 passes; 641 is odd, 62 is too small and 4098 too large.
        const auto good = [](size_t side) { return side >= kLeastRoomSide && side <= kMostRoomSide && side % 2 == 0; };
        if (size && good(size->first) && good(size->second)) return {};
        return "expects WIDTHxHEIGHT, even numbers from " + std::to_string(kLeastRoomSide) + " to " +
               std::to_string(kMostRoomSide) + ", not \"" + text + "\"";
    },
    "");

// Takes the keys from kManualKeys, so that --help and the window's label cannot drift apart.
// getline strips each newline, and the loop puts it back after a two-blank indent.
std::string footer() {
    std::string keys;
    std::istringstream lines(kManualKeys);
    for (std::string line; std::getline(lines, line);) keys += "  " + line + "\n";
    return "Without --capture the source is the simulated room: a furnished room drawn\n"
           "with OpenGL, seen by a device that walks a path of 60 seconds (3600 frames\n"
           "at the default --room-fps 60) over and over, with a hand in front of the\n"
           "camera. --seed varies the walk and the hand. With --manual the device is\n"
           "walked by hand instead; the keys, all with Alt so that the page keeps its\n"
           "plain keys and clicks:\n" +
           keys +
           "\n"
           "Environment:\n"
           "  KESTREL_HOST         page host when neither --host nor --url is given\n"
           "  KESTREL_WEB_ROOT     folder of the bundled front end (default: web/ beside\n"
           "                       the program, else the installed ../share/kestrel/web)\n"
           "  KESTREL_HAND_MODELS  folder of the learned hand detector's models (default:\n"
           "                       the installed ../share/kestrel/hand-models, else the\n"
           "                       build's cache)\n"
           "  XDG_DATA_HOME        the default documents directory is $XDG_DATA_HOME/kestrel\n"
           "\n"
           "Keys in the window: F12 or Ctrl+Shift+I opens the page's Web Inspector, F5 or\n"
           "Ctrl+R reloads the page.\n"
           "\n"
           "Exit status: 0 when the window closes or --duration ends the run, 2 for a\n"
           "bad command line, capture, room or setting (before any window opens) or\n"
           "when there is no display (and no --headless), 1 otherwise (with\n"
           "--fail-on-page-error, the page's first uncaught error).";
}

}  // namespace

// Works in four stages: register the options, parse, check combinations, then copy the results
// into Options. After help, version or an error exitNow is set and the copying is skipped, so a
// caller must look at exitNow before using the options.
CommandLine readCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    Options& o = line.options;
    CLI::App app("Hosts a mixed-reality web page over a camera view: the page runs in a\n"
                 "transparent web view above the camera picture and gets one frame text\n"
                 "per camera frame.",
                 "kestrel");
    app.footer(footer());
    app.get_formatter()->column_width(34);

    const std::string page = "Page", source = "Source (the simulated room, or a recorded capture)", run = "Run",
                      output = "Output";

    // CLI11 keeps a reference to each variable bound below and fills it during parse, so these
    // locals must live until then. The ones that end up in an optional or need converting are
    // copied at the end, if the option was given; the rest are bound straight to a field of o,
    // whose default stays when the option is absent.
    std::string host;
    auto* hostOption = app.add_option("--host", host,
                                      "load the page from https://HOST[:PORT]/index.html?ar (default: the "
                                      "bundled front end, served on 127.0.0.1)")
                           ->option_text("HOST[:PORT]")
                           ->group(page);
    std::string url;
    // Only stored here. Whether it makes a usable start address is tested after the parse, where
    // the message can quote it.
    auto* urlOption = app.add_option("--url", url, "load the page from this https address, path and query as given")
                          ->option_text("URL")
                          ->group(page);
    std::string certificate;
    auto* certificateOption = app.add_option("--trust-certificate", certificate,
                                             "trust this PEM certificate for the page host, in the web view only")
                                  ->option_text("FILE")
                                  ->check(kNonEmpty)
                                  ->group(page);
    app.add_flag("--report-loads", o.reportLoads, "say on stderr when the page has loaded or failed to")->group(page);
    auto* watchOption = app.add_flag("--watch", o.watch,
                                     "reload the page when a file under the served folder changes (not with --host)")
                            ->group(page);
    // Unsigned and wider than a port, so that a number such as 70000 is read whole and refused by
    // the range check instead of wrapping.
    unsigned inspectorPort = 0;
    auto* inspectorOption =
        app.add_option("--inspector-port", inspectorPort,
                       "serve WebKit's remote Web Inspector on http://127.0.0.1:PORT (loopback only, and "
                       "to its own page only: another site's requests get 403), for a headless run")
            ->option_text("PORT")
            ->check(kCount)
            ->check(CLI::Range(1u, 65535u))
            ->group(page);

    auto* roomOption = app.add_option("--room", o.room, "the simulated room: " + roomList() + " (default studio)")
                           ->option_text("NAME")
                           ->check(kRoomName)
                           ->group(source);
    auto* seedOption = app.add_option("--seed", o.seed, "varies the room's walk and hand (default 1)")
                           ->option_text("N")
                           ->check(kCount)
                           ->group(source);
    std::string size;
    auto* sizeOption = app.add_option("--room-size", size, "the room's camera images (default 640x480)")
                           ->option_text("WxH")
                           ->check(kRoomSize)
                           ->group(source);
    // A local rather than the field itself, because the check works on unsigned numbers and the
    // field is set through a cast to int.
    unsigned roomFps = 0;
    auto* roomFpsOption =
        app.add_option("--room-fps", roomFps,
                       "the room's frames a second, " + std::to_string(tracking::kRoomMinFramesPerSecond) + " to " +
                           std::to_string(tracking::kRoomMaxFramesPerSecond) + " (default 60, as a phone's camera)")
            ->option_text("N")
            ->check(kCount)
            ->check(
                CLI::Range(unsigned(tracking::kRoomMinFramesPerSecond), unsigned(tracking::kRoomMaxFramesPerSecond)))
            ->group(source);
    auto* manualOption =
        app.add_flag("--manual", o.manual, "walk the room by hand (keys and mouse with Alt; see below)")->group(source);
    // The flag says the opposite of the field it sets, and is turned round after the parse.
    bool noHand = false;
    auto* noHandOption = app.add_flag("--no-hand", noHand, "the room shows no hand")->group(source);
    std::string capture;
    auto* captureOption = app.add_option("--capture", capture,
                                         "track the world on a recorded capture folder instead of the room "
                                         "(7-Scenes, TUM RGB-D or phone recorder)")
                              ->option_text("PATH")
                              ->check(CLI::ExistingDirectory)
                              ->group(source);
    // Has a value from the start because the layout is looked up whenever --capture is given, with
    // or without this option. needs() refuses a layout without a capture.
    std::string layout = "auto";
    app.add_option("--capture-layout", layout, "the capture's layout (default auto: from its files)")
        ->option_text("auto|7scenes|tum|phone")
        ->check(kLayoutName)
        ->needs(captureOption)
        ->group(source);
    // Stays text until after the parse, since the default depends on whether a capture was given.
    std::string hands;
    auto* handsOption =
        app.add_option("--hands", hands,
                       "the hand detector: room (the room's own hand), learned (models that look at the "
                       "picture) or off (default: room on the room, learned on a capture)")
            ->option_text("learned|room|off")
            ->check(CLI::IsMember({"learned", "room", "off"}))
            ->group(source);
    app.add_option("--start-frame", o.startFrame, "first frame replayed (0-based; default 0)")
        ->option_text("N")
        ->check(kCount)
        ->group(source);
    // 0 is a real frame number, so the value cannot show whether the option was given; count()
    // does.
    size_t endFrame = 0;
    auto* endOption = app.add_option("--end-frame", endFrame, "last frame replayed (inclusive; default the last)")
                          ->option_text("N")
                          ->check(kCount)
                          ->group(source);
    app.add_flag("--loop", o.loop, "start over at the start frame after the end frame (the room always does)")
        ->group(source);
    // Zero is allowed here, unlike for the durations, because it has a meaning of its own: no
    // pacing.
    app.add_option("--rate", o.rate,
                   "replay speed: 1 = real time (default), 2 = twice as fast, 0 = as fast as "
                   "the engine goes")
        ->option_text("X")
        ->check(numberAtLeast(0, true))
        ->group(source);

    app.add_option("--poses", o.poses,
                   "where camera poses come from: recorded (the source's own, exact) or vision (measured from the "
                   "pictures and depth; the only choice for a capture without poses). Default: recorded where the "
                   "source has them")
        ->option_text("recorded|vision")
        ->check(CLI::IsMember({"recorded", "vision"}))
        ->group(source);

    app.add_flag("--fullscreen", o.fullscreen, "cover the monitor, as on the phone")->group(run);
    // Left unset in Options unless given, which lets the headless default at the end tell a
    // missing duration from a chosen one.
    double duration = 0;
    auto* durationOption =
        app.add_option("--duration", duration,
                       "quit SECONDS after the page has loaded, exit status 0 (a scripted run ends by itself)")
            ->option_text("SECONDS")
            ->check(numberAtLeast(0, false))
            ->group(run);
    app.add_option("--load-timeout", o.loadTimeout,
                   "give the page SECONDS to load (default 30); a headless run whose page has not loaded "
                   "by then ends with status 1, and --duration starts then in any case")
        ->option_text("SECONDS")
        ->check(numberAtLeast(0, false))
        ->group(run);
    app.add_flag("--headless", o.headless,
                 "run on a virtual display of its own (Xvfb), needing none of the user's; quit after "
                 "--duration (default 10 s), save a screenshot and print a summary of the run")
        ->group(run);
    app.add_flag("--automation", o.automation,
                 "let a WebDriver client drive the page (WebKitWebDriver starts kestrel with this flag); "
                 "the run ends when the client closes its session, and --headless then has no default "
                 "duration; another driver's session is refused, and a run no driver opens a session "
                 "with ends after --load-timeout with status 1")
        ->group(run);
    app.add_flag("--fail-on-page-error", o.failOnPageError,
                 "end the run with exit status 1 at the page's first uncaught exception or unhandled "
                 "rejection (for CI)")
        ->group(run);
    // Help and version do not return from parse: CLI11 throws for both, and the handlers below
    // print the text.
    app.set_help_flag("-h,--help", "show this text and exit")->group(run);
    app.set_version_flag("--version", std::string("kestrel ") + KESTREL_VERSION, "show the version and exit")
        ->group(run);

    std::string documents;
    auto* documentsOption = app.add_option("--documents", documents,
                                           "folder of the world map vault.worldmap, made when missing (default "
                                           "$XDG_DATA_HOME/kestrel)")
                                ->option_text("DIR")
                                ->check(kNonEmpty)
                                ->group(output);
    std::string framesOut;
    auto* framesOutOption =
        app.add_option("--frames-out", framesOut, "write each frame text handed to the page to FILE, one per line")
            ->option_text("FILE")
            ->check(kNonEmpty)
            ->group(output);
    std::string record;
    auto* recordOption = app.add_option("--record", record,
                                        "write the frames the source delivered (the room walked by hand or on its "
                                        "walk, or a capture) to DIR, a new or empty folder, as a phone capture "
                                        "that --capture DIR replays")
                             ->option_text("DIR")
                             ->check(kNonEmpty)
                             ->group(output);
    std::string screenshot;
    auto* screenshotOption =
        app.add_option("--screenshot", screenshot,
                       "when the run ends, save what the window shows (camera picture and page) to FILE, a "
                       "PNG (headless default: screenshot.png in the documents folder)")
            ->option_text("FILE")
            ->check(kNonEmpty)
            ->group(output);
    // Kept as text and turned into a set of frame numbers after the parse.
    std::string screenshotFrames;
    auto* screenshotFramesOption =
        app.add_option("--screenshot-frames", screenshotFrames,
                       "save the window as frame-NNNNNN.png right after the page was handed frame N and the "
                       "camera picture of frame N is drawn; N counts from 1, as the lines of --frames-out")
            ->option_text("N[,M...]")
            ->check(kFrameList)
            ->group(output);
    std::string screenshotDir;
    auto* screenshotDirOption =
        app.add_option("--screenshot-dir", screenshotDir,
                       "folder of the --screenshot-frames pictures, made when missing (default: the documents "
                       "folder)")
            ->option_text("DIR")
            ->check(kNonEmpty)
            ->group(output);

    try {
        // Each option's own checks run in here. The tests that follow compare options with one
        // another, so they need the parse finished; they throw CLI11's own error type to share its
        // message format and exit status.
        app.parse(argc, argv);
        // Checked here rather than with needs(), which would show in the flag's help line.
        // Checked here rather than with excludes(), which would show in each option's help line.
        if (captureOption->count())
            for (const auto* room : {roomOption, seedOption, sizeOption, roomFpsOption, manualOption, noHandOption})
                if (room->count())
                    throw CLI::ValidationError(room->get_name() +
                                               " is for the simulated room and cannot go with --capture");
        // Equal numbers are fine and replay a single frame: start 5 with end 5 passes, start 5
        // with end 4 does not. Without --start-frame the comparison uses the default in Options.
        if (endOption->count() && endFrame < o.startFrame)
            throw CLI::ValidationError("--end-frame", "the end frame " + std::to_string(endFrame) +
                                                          " is before the start frame " + std::to_string(o.startFrame));
        // Needs its own test because --hands itself is allowed with a capture; only this value is
        // not.
        if (captureOption->count() && hands == "room")
            throw CLI::ValidationError("--hands room is the simulated room's own hand and cannot go with --capture");
        if (o.headless && o.manual)
            throw CLI::ValidationError("--manual walks the room from the keyboard and cannot go with --headless");
        // Each names the page address, and neither would have a clear claim to win.
        if (hostOption->count() && urlOption->count())
            throw CLI::ValidationError("--url gives the whole page address and cannot go with --host");
        // Without either option the bundled front end is served, and there is no named host for
        // the certificate to apply to. A host from KESTREL_HOST does not count here.
        if (certificateOption->count() && !hostOption->count() && !urlOption->count())
            throw CLI::ValidationError("--trust-certificate requires --host or --url");
        if (screenshotDirOption->count() && !screenshotFramesOption->count())
            throw CLI::ValidationError("--screenshot-dir requires --screenshot-frames");
        // Only asks whether an address can be made; the result is dropped and the text itself is
        // stored later.
        if (urlOption->count() && !URL::startURLForPage(url))
            throw CLI::ValidationError("--url: \"" + url + "\" is not an https URL (https://HOST[:PORT]/PATH?QUERY)");
        if ((hostOption->count() || urlOption->count()) && watchOption->count())
            throw CLI::ValidationError("--watch watches the folder kestrel serves and cannot go with --host or --url");
        if (hostOption->count() && !URL::startURLForHost(host))
            throw CLI::ValidationError("the page host \"" + host + "\" does not make a valid start URL (https://" +
                                       host + "/index.html?ar)");
    } catch (const CLI::CallForHelp&) {
        // CLI11 derives its help and version exceptions from ParseError, so both handlers must
        // stand before the general one. Behind it, --help would print an error and end with the
        // bad command line status.
        std::cout << app.help();
        line.exitNow = 0;
        return line;
    } catch (const CLI::CallForVersion& version) {
        // what() carries the version text given to set_version_flag.
        std::cout << version.what() << "\n";
        line.exitNow = 0;
        return line;
    } catch (const CLI::ParseError& error) {
        std::string message = error.what();
        if (message.empty()) message = "bad command line";
        // ExtrasError means arguments that no option took, such as a misspelt name, where the list
        // of options helps. Other errors go without the hint.
        const bool unknown = dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
        std::cerr << "kestrel: " << message << (unknown ? " (kestrel --help lists the options)" : "") << "\n";
        line.exitNow = kBadCommandLineStatus;
        return line;
    }

    // From here on the command line is accepted. Copying only what was given keeps an unset
    // optional meaning "not given", which the KESTREL_HOST lookup below depends on.
    if (hostOption->count()) o.host = host;
    if (urlOption->count()) o.url = url;
    // The variable is the default host of a run that names no page address.
    if (!o.host && !o.url)
        if (const char* variable = std::getenv("KESTREL_HOST"); variable && *variable) o.host = variable;
    // kNonEmpty refuses an empty argument, so a non-empty text is the same as a given option.
    if (!certificate.empty()) o.trustCertificate = certificate;
    if (captureOption->count()) {
        o.capture = capture;
        // A given name has passed kLayoutName, so the lookup finds it again.
        o.captureLayout = *tracking::captureLayoutFromName(layout);
    }
    // Sets both sides at once, and "800x600" gives width 800 and height 600. kRoomSize has already
    // parsed the same text, so the optional holds a value.
    if (sizeOption->count()) std::tie(o.roomWidth, o.roomHeight) = *roomSize(size);
    if (roomFpsOption->count()) o.roomFps = int(roomFps);
    o.hand = !noHand;
    // IsMember let through three names only, so what is neither learned nor room is off. The
    // default below reads o.capture and therefore has to come after the capture is stored.
    if (handsOption->count())
        o.hands = hands == "learned" ? Options::Hands::Learned
                  : hands == "room"  ? Options::Hands::Room
                                     : Options::Hands::Off;
    else o.hands = o.capture ? Options::Hands::Learned : Options::Hands::Room;
    if (endOption->count()) o.endFrame = endFrame;
    if (durationOption->count()) o.duration = duration;
    // The range check ends at 65535, the largest uint16_t, so the cast loses nothing.
    if (inspectorOption->count()) o.inspectorPort = uint16_t(inspectorPort);
    if (documentsOption->count()) o.documents = documents;
    if (framesOutOption->count()) o.framesOut = framesOut;
    if (recordOption->count()) o.record = record;
    if (screenshotOption->count()) o.screenshot = screenshot;
    // Cannot be empty here: kFrameList accepted this text through the same function.
    if (screenshotFramesOption->count()) o.screenshotFrames = *frameList(screenshotFrames);
    if (screenshotDirOption->count()) o.screenshotDir = screenshotDir;
    // Must follow the copy of --duration, or the default would hide a given one: --headless
    // --duration 3 keeps 3 seconds. An automated run is left without a limit because it ends with
    // its client's session.
    if (o.headless && !o.automation && !o.duration) o.duration = kHeadlessDuration;
    return line;
}

}  // namespace kestrel::program
