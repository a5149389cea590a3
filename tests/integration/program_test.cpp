// The kestrel program as a user starts it: on its embedded defaults it
// serves and loads the bundled page over https and tracks the world in the
// simulated room; a room that is not there is refused, naming the rooms; a
// bad page host is refused
// before any window opens; a page server whose certificate is not trusted
// is refused, and trusted with --trust-certificate; every bad command line
// ends with status 2 and a one-line message naming the option; --duration
// ends a run by itself; --frames-out records the frame texts of a replayed
// capture, the same every run and at any rate, hands included; a capture
// with a FIFO for a frame is refused at once; a page's anchor is kept in
// the world map and comes back when a later run relocalises; on a desktop
// session the idle inhibit is held while tracking runs and given back when
// it stops and when the run ends; the page author's loop (uncaught errors
// failing a CI run, --watch, a killed web process, the remote inspector).
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "platform/WorldMapArchive.h"
#include "platform/captures/CaptureSources.h"
#include "platform/room/RoomSource.h"
#include "platform/tracking/KeyframeMap.h"
#include "tests/integration/ProgramRun.h"
#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

#ifdef KESTREL_PROGRAM

TEST(Program, OnItsDefaultsServesAndLoadsTheBundledPageOverHttps) {
    Program kestrel({"--report-loads"});
    ASSERT_TRUE(kestrel.waitForLog("kestrel: page loaded https://127.0.0.1:")) << kestrel.log();
    EXPECT_NE(kestrel.log().find("/index.html?ar\n"), std::string::npos) << kestrel.log();
    EXPECT_EQ(kestrel.log().find("failed"), std::string::npos) << kestrel.log();
}

TEST(Program, ABadHostEndsWithAMessageAndNoWindow) {
    for (const char* host : {"bad host", "evil.example/x?", "user@pages.example", "pages.example:99999", "a#b"}) {
        SCOPED_TRACE(host);
        for (bool fromVariable : {false, true}) {
            Program kestrel(fromVariable ? std::vector<std::string>{} : std::vector<std::string>{"--host", host},
                            fromVariable ? Environment{{"KESTREL_HOST", host}} : Environment{});
            EXPECT_EQ(kestrel.exitStatus(), 2);
            EXPECT_NE(kestrel.log().find(std::string("kestrel: the page host \"") + host + "\""), std::string::npos)
                << kestrel.log();
        }
    }
}

// The refusal says why and names the option that trusts a certificate,
// both when none was given and when the one given is not the server's.
TEST(Program, RefusesAnUntrustedCertificateAndTrustsAGivenOne) {
    PageSite site, other;
    site.page("index.html", "<p>own certificate</p>");
    other.dir.write("cert.pem", other.server.certificate().certificatePem);
    for (bool wrongCertificate : {false, true}) {
        SCOPED_TRACE(wrongCertificate ? "another server's certificate" : "no certificate");
        std::vector<std::string> arguments{"--host", site.server.host(), "--report-loads"};
        if (wrongCertificate)
            arguments.insert(arguments.end(), {"--trust-certificate", other.dir.path() + "/cert.pem"});
        Program kestrel(arguments);
        ASSERT_TRUE(kestrel.waitForLog("kestrel: page load failed https://" + site.server.host())) << kestrel.log();
        EXPECT_TRUE(kestrel.waitForLog("--trust-certificate")) << kestrel.log();
        EXPECT_NE(kestrel.log().find("no authority known here signed it"), std::string::npos) << kestrel.log();
        EXPECT_EQ(kestrel.log().find("page loaded"), std::string::npos) << kestrel.log();
        EXPECT_EQ(kestrel.log().find("serving"), std::string::npos) << "the page is not kestrel's to serve";
    }
    site.dir.write("cert.pem", site.server.certificate().certificatePem);
    Program kestrel(
        {"--host", site.server.host(), "--trust-certificate", site.dir.path() + "/cert.pem", "--report-loads"});
    EXPECT_TRUE(kestrel.waitForLog("kestrel: page loaded https://" + site.server.host() + "/index.html?ar"))
        << kestrel.log();
}

// A command line that must be refused: status 2 and one line on stderr,
// "kestrel: " and what is wrong, naming the option.
struct RefusedCase {
    std::vector<std::string> arguments;
    std::string named;  // in the message
};

void expectRefused(const std::vector<RefusedCase>& cases) {
    for (const auto& c : cases) {
        std::string commandLine;
        for (const auto& a : c.arguments) commandLine += a + " ";
        SCOPED_TRACE(commandLine);
        Program kestrel(c.arguments);
        EXPECT_EQ(kestrel.exitStatus(), 2);
        const std::string log = kestrel.log();
        EXPECT_TRUE(log.starts_with("kestrel: ")) << log;
        EXPECT_NE(log.find(c.named), std::string::npos) << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
    }
}

TEST(Program, ABadCommandLineEndsWithStatus2AndOneLineNamingTheOption) {
    TempDir scratch;
    const std::string folder = scratch.path();
    scratch.write("file", "");
    expectRefused({
        {{"--bogus"}, "--bogus"},
        {{"--host"}, "--host"},
        {{"--capture-layout", "tum"}, "--capture-layout requires --capture"},
        {{"--start-frame", "3600"}, "--start-frame: 3600 is past the room's last frame 3599"},
        {{"--room-fps", "30", "--start-frame", "1800"}, "--start-frame: 1800 is past the room's last frame 1799"},
        {{"--room-fps", "0"}, "--room-fps"},
        {{"--room-fps", "121"}, "--room-fps"},
        {{"--start-frame", "5", "--end-frame", "4"}, "--end-frame"},
        {{"--seed", "-1"}, "--seed"},
        {{"--room-size", "640"}, "--room-size"},
        {{"--room-size", "641x480"}, "--room-size"},
        {{"--room-size", "32x32"}, "--room-size"},
        {{"--poses", "guessed"}, "--poses"},
        {{"--trust-certificate", folder + "/file"}, "--trust-certificate requires --host"},
        {{"--duration", "0"}, "--duration"},
        {{"--duration", "soon"}, "--duration"},
        {{"--documents", folder + "/file"}, "--documents"},
        {{"--frames-out", folder + "/missing/frames.txt"}, "--frames-out"},
        {{"--record", folder}, "--record: " + folder + ": is not empty"},
        {{"--record", folder + "/file"}, "--record: " + folder + "/file: is not a folder"},
        {{"--watch", "--host", "pages.example"}, "--watch watches the folder kestrel serves"},
        {{"--inspector-port", "0"}, "--inspector-port"},
        {{"--inspector-port", "65536"}, "--inspector-port"},
    });
}

// The capture and what may go with it (a test of its own: each case starts
// the program, and a busy machine takes a while for each).
TEST(Program, ABadCaptureOrCaptureOptionEndsWithStatus2) {
    TempDir scratch;
    const std::string folder = scratch.path();  // a folder, but no capture
    scratch.write("file", "");
    std::vector<RefusedCase> cases = {
        {{"--capture", folder, "--room", "studio"}, "--room is for the simulated room"},
        {{"--capture", folder, "--manual"}, "--manual is for the simulated room"},
        {{"--capture", folder, "--no-hand"}, "--no-hand is for the simulated room"},
        {{"--capture", folder, "--room-fps", "30"}, "--room-fps is for the simulated room"},
        {{"--capture"}, "--capture"},
        {{"--capture", folder + "/missing"}, "--capture"},
        {{"--capture", folder}, "--capture: " + folder},
        {{"--capture", folder, "--start-frame", "-1"}, "--start-frame"},
        {{"--capture", folder, "--start-frame", "0x10"}, "--start-frame"},
        {{"--capture", folder, "--end-frame", "many"}, "--end-frame"},
        {{"--capture", folder, "--start-frame", "5", "--end-frame", "4"}, "--end-frame"},
        {{"--capture", folder, "--rate", "-1"}, "--rate"},
        {{"--capture", folder, "--rate", "fast"}, "--rate"},
        {{"--capture", folder, "--capture-layout", "sideways"}, "--capture-layout"},
    };
#ifdef KESTREL_CAPTURES_DIR
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) {
        cases.push_back({{"--capture", kitchen, "--end-frame", "200"}, "--end-frame"});  // 200 frames: 0 to 199
        cases.push_back({{"--capture", kitchen, "--capture-layout", "tum"}, "rgb.txt"});
    }
#endif
    expectRefused(cases);
}

// The page's address, its time to load and the frames to picture.
TEST(Program, ABadPageAddressLoadTimeOrFrameListEndsWithStatus2) {
    TempDir scratch;
    scratch.write("file", "");
    expectRefused({
        {{"--url", "http://pages.example/index.html"}, "--url"},
        {{"--url", "pages.example/index.html"}, "--url"},
        {{"--url", "https://pages.example/", "--host", "pages.example"}, "--url"},
        {{"--trust-certificate", scratch.path() + "/file"}, "--trust-certificate requires --host or --url"},
        {{"--load-timeout", "0"}, "--load-timeout"},
        {{"--load-timeout", "soon"}, "--load-timeout"},
        {{"--screenshot-frames", "0"}, "--screenshot-frames"},
        {{"--screenshot-frames", "3,x"}, "--screenshot-frames"},
        {{"--screenshot-frames", "3,"}, "--screenshot-frames"},
        {{"--screenshot-dir", scratch.path()}, "--screenshot-dir requires --screenshot-frames"},
        {{"--screenshot-frames", "3", "--screenshot-dir", scratch.path() + "/file"}, "--screenshot-dir"},
    });
}

TEST(Program, HelpListsEveryGroupAndOptionAndEndsWithStatus0) {
    Program kestrel({"--help"});
    ASSERT_EQ(kestrel.exitStatus(), 0);
    const std::string help = kestrel.output();
    for (const char* entry : {"Page:",
                              "Source",
                              "Run:",
                              "Output:",
                              "--host",
                              "--trust-certificate",
                              "--report-loads",
                              "--capture ",
                              "--capture-layout",
                              "--start-frame",
                              "--end-frame",
                              "--loop",
                              "--rate",
                              "--poses",
                              "--room ",
                              "--seed",
                              "--room-size",
                              "--room-fps",
                              "--manual",
                              "--no-hand",
                              "Alt+W",
                              "Alt+/",
                              "--hands",
                              "--fullscreen",
                              "--duration",
                              "--headless",
                              "--automation",
                              "--help",
                              "--documents",
                              "--frames-out",
                              "--record",
                              "--screenshot",
                              "KESTREL_HAND_MODELS",
                              "--url",
                              "--load-timeout",
                              "--version",
                              "--screenshot-frames",
                              "--screenshot-dir",
                              "--watch",
                              "--inspector-port",
                              "--fail-on-page-error",
                              "F12",
                              "KESTREL_HOST",
                              "KESTREL_WEB_ROOT"})
        EXPECT_NE(help.find(entry), std::string::npos) << entry << " in\n" << help;
    EXPECT_EQ(kestrel.log(), "");
}

TEST(Program, VersionSaysTheProjectsVersionAndEndsWithStatus0) {
    Program kestrel({"--version"});
    ASSERT_EQ(kestrel.exitStatus(), 0);
    EXPECT_EQ(kestrel.output(), "kestrel " KESTREL_VERSION "\n");
    EXPECT_EQ(kestrel.log(), "");
}

// Without a display (none named, or one that cannot be opened) and without
// --headless: one line that names --headless, status 2.
TEST(Program, WithoutADisplayItSaysSoInOneLineNamingHeadless) {
    for (const Environment& environment : {Environment{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                                           Environment{{"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", std::nullopt}}}) {
        SCOPED_TRACE(environment.at("DISPLAY").value_or("no DISPLAY"));
        Program kestrel({}, environment);
        EXPECT_EQ(kestrel.exitStatus(), 2);
        const std::string log = kestrel.log();
        EXPECT_TRUE(log.starts_with("kestrel: ")) << log;
        EXPECT_NE(log.find("display"), std::string::npos) << log;
        EXPECT_NE(log.find("--headless"), std::string::npos) << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
    }
}

TEST(Program, ARoomThatIsNotThereIsRefusedNamingTheRooms) {
    Program kestrel({"--room", "nowhere"});
    EXPECT_EQ(kestrel.exitStatus(), 2);
    const std::string log = kestrel.log();
    EXPECT_TRUE(log.starts_with("kestrel: --room")) << log;
    EXPECT_NE(log.find("nowhere"), std::string::npos) << log;
    for (const auto& room : tracking::roomNames()) EXPECT_NE(log.find(room), std::string::npos) << room << ": " << log;
}

// The "track" of each frame text in a frames-out file; a line that is not a
// JSON object fails the test.
std::vector<std::string> trackStates(const std::string& path) {
    std::vector<std::string> tracks;
    std::istringstream lines(Program::contents(path));
    for (std::string line; std::getline(lines, line);) {
        const auto frame = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(frame.is_object()) << line;
        tracks.push_back(frame.is_object() ? frame.value("track", "") : "");
    }
    return tracks;
}

// The frame texts of a frames-out file, one for each line.
std::vector<nlohmann::json> frameTexts(const std::string& path) {
    std::vector<nlohmann::json> frames;
    std::istringstream lines(Program::contents(path));
    for (std::string line; std::getline(lines, line);) frames.push_back(nlohmann::json::parse(line));
    return frames;
}

// On its defaults the page tracks the world in the simulated room: it starts
// initialising and is tracking normally within the run.
TEST(Program, OnItsDefaultsThePageTracksTheSimulatedRoom) {
    TempDir site, out;
    site.write("index.html", "<!doctype html><script>"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
    const std::string frames = out.path() + "/frames.txt";
    Program kestrel({"--duration", "6", "--frames-out", frames}, {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(kestrel.exitStatus(90), 0) << kestrel.log();
    const std::vector<std::string> tracks = trackStates(frames);
    ASSERT_FALSE(tracks.empty()) << kestrel.log();
    EXPECT_NE(std::find(tracks.begin(), tracks.end(), "normal"), tracks.end())
        << tracks.size() << " frames, the first " << tracks.front() << ", the last " << tracks.back();
}

// The screenshot's pixels, BGRA (premultiplied), row after row.
struct Picture {
    int width = 0, height = 0;
    std::vector<guchar> pixels;
    const guchar* at(int x, int y) const { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};
std::optional<Picture> readPng(const std::string& path) {
    GdkTexture* texture = gdk_texture_new_from_filename(path.c_str(), nullptr);
    if (!texture) return std::nullopt;
    Picture picture{gdk_texture_get_width(texture), gdk_texture_get_height(texture), {}};
    picture.pixels.resize(size_t(picture.width) * size_t(picture.height) * 4);
    gdk_texture_download(texture, picture.pixels.data(), size_t(picture.width) * 4);
    g_object_unref(texture);
    return picture;
}

// Headless on the room, with no display of the user's: the run ends by
// itself, prints its summary, and leaves the frame texts and a screenshot
// in which both the page and the camera picture under it are seen.
TEST(Program, AHeadlessRunNeedsNoDisplayAndLeavesASummaryAndAScreenshot) {
    TempDir site, out;
    site.write("index.html", "<!doctype html><body style='margin:0'>"
                             "<div style='width:64px;height:64px;background:#ff0000'></div><script>"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
    const std::string frames = out.path() + "/frames.txt", shot = out.path() + "/shot.png";
    Program kestrel(
        {"--headless", "--duration", "8", "--documents", out.path(), "--frames-out", frames, "--screenshot", shot},
        {{"KESTREL_WEB_ROOT", site.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    ASSERT_EQ(kestrel.exitStatus(90), 0) << kestrel.log();
    const std::string summary = kestrel.output();
    size_t lines = 0;
    std::istringstream recorded(Program::contents(frames));
    for (std::string line; std::getline(recorded, line);) ++lines;
    ASSERT_GT(lines, 0u) << summary;
    EXPECT_NE(summary.find("frames to page  " + std::to_string(lines) + " "), std::string::npos) << summary;
    EXPECT_NE(summary.find("normal"), std::string::npos) << summary;
    EXPECT_NE(summary.find("world map       saved"), std::string::npos) << summary;
    EXPECT_NE(summary.find("screenshot      " + shot), std::string::npos) << summary;

    auto picture = readPng(shot);
    ASSERT_TRUE(picture) << shot;
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 720);
    const guchar* page = picture->at(32, 32);  // the page's red square
    EXPECT_GT(page[2], 200);
    EXPECT_LT(page[1], 60);
    // The camera picture fills the rest: many different colours, none black.
    std::vector<int> seen;
    for (int y = 100; y < picture->height; y += 37)
        for (int x = 100; x < picture->width; x += 41) {
            const guchar* p = picture->at(x, y);
            seen.push_back(p[0] << 16 | p[1] << 8 | p[2]);
        }
    std::sort(seen.begin(), seen.end());
    EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 100);
    EXPECT_NE(seen.front(), 0);
}

// A page that does not load ends a headless run at once, not after its
// duration, with status 1 and the reason.
TEST(Program, AHeadlessRunWhosePageDoesNotLoadEndsAtOnceWithStatus1) {
    TempDir out;
    const std::string host = "127.0.0.1:" + std::to_string(closedPort());
    Program kestrel({"--headless", "--host", host, "--duration", "120", "--documents", out.path()});
    EXPECT_EQ(kestrel.exitStatus(40), 1) << kestrel.log();
    EXPECT_NE(kestrel.log().find("kestrel: the page did not load: https://" + host), std::string::npos)
        << kestrel.log();
    EXPECT_NE(kestrel.output().find("did not load"), std::string::npos) << kestrel.output();
}

// >>the page's address and its load

// A page that tracks only when it was loaded from the path and query it
// was meant for: frames in the frames file show that it was.
constexpr const char* kAddressCheckPage = R"(<!doctype html><script>
if (location.pathname === '/app/check.html' && location.search === '?mode=ci&n=2')
  window.webkit.messageHandlers.oryx.postMessage({type: 'start'});
</script>)";

// --url loads any https address as given; KESTREL_HOST does not get in its
// way.
TEST(Program, AURLWithAPathAndQueryLoadsThatPage) {
    PageSite site;
    site.dir.write("cert.pem", site.server.certificate().certificatePem);
    ASSERT_EQ(::mkdir((site.dir.path() + "/app").c_str(), 0700), 0);
    site.page("app/check.html", kAddressCheckPage);
    TempDir out;
    const std::string url = site.url("/app/check.html?mode=ci&n=2"), frames = out.path() + "/frames.txt";
    Program kestrel({"--headless", "--url", url, "--trust-certificate", site.dir.path() + "/cert.pem", "--report-loads",
                     "--duration", "3", "--documents", out.path(), "--frames-out", frames},
                    {{"KESTREL_HOST", "elsewhere.invalid"}});
    ASSERT_EQ(kestrel.exitStatus(60), 0) << kestrel.log();
    EXPECT_NE(kestrel.log().find("kestrel: page loaded " + url + "\n"), std::string::npos) << kestrel.log();
    EXPECT_NE(kestrel.output().find("page            " + url + "\n"), std::string::npos) << kestrel.output();
    EXPECT_FALSE(frameTexts(frames).empty()) << "the page did not see its path and query";
}

// The server's 404 page is not the page: a headless run fails at once, with
// the status in the message, for a site without index.html as for a
// missing path.
TEST(Program, AnHTTPErrorStatusIsAFailedLoad) {
    PageSite site;
    site.dir.write("cert.pem", site.server.certificate().certificatePem);
    const std::string certificate = site.dir.path() + "/cert.pem";
    struct Case {
        std::vector<std::string> page;
        std::string url;
    };
    const Case cases[] = {
        {{"--host", site.server.host()}, site.url("/index.html?ar")},
        {{"--url", site.url("/missing.html?x=1")}, site.url("/missing.html?x=1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TempDir out;
        std::vector<std::string> arguments{"--headless", "--trust-certificate", certificate, "--duration",
                                           "60",         "--documents",         out.path()};
        arguments.insert(arguments.end(), c.page.begin(), c.page.end());
        Program kestrel(arguments);
        EXPECT_EQ(kestrel.exitStatus(40), 1) << kestrel.log();
        EXPECT_NE(
            kestrel.log().find("kestrel: the page did not load: " + c.url + ": the server answered HTTP 404 Not Found"),
            std::string::npos)
            << kestrel.log();
        EXPECT_NE(kestrel.output().find("did not load"), std::string::npos) << kestrel.output();
    }
}

// A listening socket on 127.0.0.1 that never answers: a connection to it is
// made, and nothing more ever comes.
struct SilentServer {
    SilentServer() {
        socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
        g_socket_bind(socket, any, TRUE, nullptr);
        g_socket_listen(socket, nullptr);
        GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
        port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_object_unref(bound);
        g_object_unref(any);
        g_object_unref(loopback);
    }
    ~SilentServer() { g_object_unref(socket); }
    GSocket* socket;
    int port = 0;
};

// The page's load has a time of its own (--load-timeout), and --duration
// counts from the end of the load: a page that takes 4 s to load still gets
// its 2 s of frames, and a page whose load never ends fails a headless run
// when its time is over, however long the duration.
TEST(Program, TheLoadHasItsOwnTimeAndTheDurationCountsFromIt) {
    {
        TempDir site, out;
        site.write("index.html", "<!doctype html><script>"
                                 "for (const end = Date.now() + 4000; Date.now() < end;) {}"
                                 "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
        const std::string frames = out.path() + "/frames.txt";
        Program kestrel({"--headless", "--duration", "2", "--documents", out.path(), "--frames-out", frames},
                        {{"KESTREL_WEB_ROOT", site.path()}});
        ASSERT_EQ(kestrel.exitStatus(60), 0) << kestrel.log() << kestrel.output();
        EXPECT_FALSE(frameTexts(frames).empty()) << kestrel.output();
    }
    SilentServer silent;
    TempDir out;
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.port) + "/index.html";
    Program kestrel(
        {"--headless", "--url", url, "--load-timeout", "2", "--duration", "120", "--documents", out.path()});
    EXPECT_EQ(kestrel.exitStatus(40), 1) << kestrel.log();
    EXPECT_NE(kestrel.log().find("kestrel: the page did not load within 2 s (--load-timeout): " + url),
              std::string::npos)
        << kestrel.log();
}

#if defined(KESTREL_CAPTURES_DIR) && defined(KESTREL_SOURCE_DIR)
// A page test in CI as a page developer writes one: the bundled demo page on
// a server of the developer's own (its certificate trusted on the command
// line), run headless on a recorded capture; the run ends by itself with
// status 0, the frame texts the page got and a screenshot.
TEST(Program, APageTestInCIRunsHeadlessOnACaptureFromTheDevelopersServer) {
    PageServer server(KESTREL_SOURCE_DIR "/web");
    TempDir out;
    out.write("cert.pem", server.certificate().certificatePem);
    const std::string frames = out.path() + "/frames.txt", shot = out.path() + "/end.png";
    Program kestrel({"--headless", "--host", server.host(), "--trust-certificate", out.path() + "/cert.pem",
                     "--capture", KESTREL_CAPTURES_DIR "/kitchen-7scenes", "--end-frame", "59", "--duration", "8",
                     "--documents", out.path(), "--frames-out", frames, "--screenshot", shot});
    ASSERT_EQ(kestrel.exitStatus(60), 0) << kestrel.log();
    const std::vector<std::string> tracks = trackStates(frames);
    EXPECT_EQ(tracks.size(), 60u) << kestrel.output();  // every frame of the replay, once
    EXPECT_NE(std::find(tracks.begin(), tracks.end(), "normal"), tracks.end());
    EXPECT_NE(kestrel.output().find("frames to page  60 "), std::string::npos) << kestrel.output();
    auto picture = readPng(shot);
    ASSERT_TRUE(picture) << kestrel.log();
    EXPECT_EQ(picture->width, 1280);
}
#endif

// Long enough for the bundled page to load on a busy two-core machine.
TEST(Program, ADurationEndsTheRunByItselfWithStatus0) {
    Program kestrel({"--duration", "8", "--report-loads"});
    EXPECT_EQ(kestrel.exitStatus(60), 0) << kestrel.log();
    EXPECT_NE(kestrel.log().find("kestrel: page loaded"), std::string::npos) << kestrel.log();
}

// A page that starts tracking when it loads, over a replayed capture: each
// line of the frames file is a frame text the page got, as JSON in the
// frame's key order, and only frames from --start-frame on are replayed.
TEST(Program, FramesOutHoldsTheFrameTextsOfACaptureOnePerLine) {
#ifdef KESTREL_CAPTURES_DIR
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (!g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) GTEST_SKIP() << "no capture at " << kitchen;
    TempDir site, out;
    site.write("index.html", "<!doctype html><script>"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
    const std::string frames = out.path() + "/frames.txt";
    Program kestrel({"--capture", kitchen, "--start-frame", "185", "--rate", "0", "--duration", "8", "--frames-out",
                     frames, "--documents", out.path() + "/documents"},
                    {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(kestrel.exitStatus(90), 0) << kestrel.log();
    EXPECT_TRUE(g_file_test((out.path() + "/documents").c_str(), G_FILE_TEST_IS_DIR));

    const std::string text = Program::contents(frames);
    ASSERT_FALSE(text.empty()) << kestrel.log();
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        SCOPED_TRACE(line);
        const auto frame = nlohmann::ordered_json::parse(line, nullptr, false);
        ASSERT_TRUE(frame.is_object());
        std::vector<std::string> keys;
        for (const auto& item : frame.items()) keys.push_back(item.key());
        keys.resize(std::min<size_t>(keys.size(), 6));
        EXPECT_EQ(keys, (std::vector<std::string>{"p", "q", "P", "s", "track", "A"}));
    }
    EXPECT_LE(count, 15u);  // frames 185 to 199
#else
    GTEST_SKIP() << "built without KESTREL_CAPTURES_DIR";
#endif
}

// The lines of a frames-out file.
std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> result;
    std::istringstream text(Program::contents(path));
    for (std::string line; std::getline(text, line);) result.push_back(line);
    return result;
}

// Where two runs' frame texts part: empty when they are the same, else the
// count of lines that differ and the ends of the first such pair.
std::string difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a == b) return "";
    std::string said = std::to_string(a.size()) + " against " + std::to_string(b.size()) + " lines";
    size_t differing = 0, first = 0;
    for (size_t i = std::min(a.size(), b.size()); i-- > 0;)
        if (a[i] != b[i]) ++differing, first = i;
    if (differing == 0) return said;
    auto end = [](const std::string& line) { return line.substr(line.size() - std::min<size_t>(line.size(), 60)); };
    return said + ", " + std::to_string(differing) + " differing, the first line " + std::to_string(first + 1) +
           ": ..." + end(a[first]) + " against ..." + end(b[first]);
}

// A replay hands the page the same frame texts every run and at any rate,
// hands included: the detection started on a frame rides on the same later
// frame each time. The capture is replayed whole, its hands looked for by
// the learned detector (it finds none in the kitchen; left out where its
// models are not); the room loops, so runs of one duration end at different
// frames and are compared over the frames they all have (from frame 300 of
// its walk, 5 s in, the room's hand is in view).
// With --hands off no frame text has a hand member.
TEST(Program, AReplayGivesTheSameFrameTextsEveryRunAndAtAnyRate) {
#ifdef KESTREL_CAPTURES_DIR
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (!g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) GTEST_SKIP() << "no capture at " << kitchen;
    TempDir site, out;
    site.write("index.html", "<!doctype html><script>"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
    const struct {
        const char* name;
        std::vector<std::string> source;
        bool capture;  // replayed whole, hands by the learned detector
        bool handsSeen;
    } cases[] = {
        {"capture", {"--capture", kitchen, "--end-frame", "59"}, true, false},
        {"room", {"--start-frame", "300"}, false, true},
    };
#ifdef KESTREL_HAND_MODELS_DIR
    const bool models = std::filesystem::exists(KESTREL_HAND_MODELS_DIR "/palm_detection_lite.tflite");
    const Environment environment{{"KESTREL_WEB_ROOT", site.path()}, {"KESTREL_HAND_MODELS", KESTREL_HAND_MODELS_DIR}};
#else
    const bool models = false;
    const Environment environment{{"KESTREL_WEB_ROOT", site.path()}};
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.capture && !models) {
            std::printf("the capture's replays are left out: no hand models (bash .ci/fetch-hand-models.sh)\n");
            continue;
        }
        // Side by side, so that each run's threads are timed differently;
        // long enough for the capture's 60 frames at --rate 1 (2 s), and
        // for the room's 30, on a busy machine.
        std::vector<std::unique_ptr<Program>> runs;
        std::vector<std::string> files;
        for (const char* rate : {"1", "1", "0"}) {
            files.push_back(out.path() + "/" + c.name + "-" + std::to_string(files.size()) + ".txt");
            std::vector<std::string> arguments = c.source;
            arguments.insert(arguments.end(),
                             {"--rate", rate, "--duration", c.capture ? "10" : "6", "--frames-out", files.back()});
            runs.push_back(std::make_unique<Program>(arguments, environment));
        }
        std::vector<std::vector<std::string>> texts;
        for (size_t i = 0; i < runs.size(); ++i) {
            ASSERT_EQ(runs[i]->exitStatus(90), 0) << runs[i]->log();
            texts.push_back(lines(files[i]));
        }
        size_t shared = texts[0].size();
        for (const auto& text : texts) shared = std::min(shared, text.size());
        ASSERT_GE(shared, c.capture ? 60u : 30u);
        if (!c.capture)
            for (auto& text : texts) text.resize(shared);
        EXPECT_EQ(difference(texts[1], texts[0]), "") << "a second run at --rate 1";
        EXPECT_EQ(difference(texts[2], texts[0]), "") << "at --rate 0";

        // A detection starts on every second frame and its answer rides on
        // the frame after it.
        size_t misplaced = 0, hands = 0, joints = 0, labels = 0;
        for (size_t i = 0; i < shared; ++i) {
            const auto frame = nlohmann::json::parse(texts[0][i]);
            misplaced += frame.contains("h") != (i % 2 == 0 && i > 0);
            hands += frame.contains("h");
            joints += frame.contains("h") && frame["h"].is_array();
            labels += frame.contains("hd");
        }
        EXPECT_EQ(misplaced, 0u) << "frames with a hand member out of place";
        EXPECT_GT(hands, 0u);
        EXPECT_EQ(joints > 0, c.handsSeen);
        EXPECT_EQ(labels, joints);
    }

    const std::string frames = out.path() + "/off.txt";
    Program off({"--capture", kitchen, "--end-frame", "59", "--rate", "0", "--hands", "off", "--duration", "10",
                 "--frames-out", frames},
                {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(off.exitStatus(90), 0) << off.log();
    const auto texts = frameTexts(frames);
    EXPECT_EQ(texts.size(), 60u);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const auto& frame) { return frame.contains("h"); }), 0)
        << "frames with a hand member";
#else
    GTEST_SKIP() << "built without KESTREL_CAPTURES_DIR";
#endif
}

// A walk through the room recorded with --record replays as that run: the
// page is handed the same poses, projections and tracking states, frame
// for frame (the recording holds each frame the engine took, so at least
// the frames the page was handed).
TEST(Program, ARecordedRunReplaysWithItsPosesAndTrackingStates) {
    TempDir site, out;
    site.write("index.html", "<!doctype html><script>"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
    const std::string capture = out.path() + "/walk", recorded = out.path() + "/recorded.txt",
                      replayed = out.path() + "/replayed.txt";
    Program run({"--headless", "--duration", "4", "--record", capture, "--frames-out", recorded},
                {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(run.exitStatus(90), 0) << run.log();
    EXPECT_NE(run.log().find("recorded "), std::string::npos) << run.log();
    Program replay({"--headless", "--capture", capture, "--rate", "0", "--hands", "off", "--duration", "8",
                    "--frames-out", replayed},
                   {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(replay.exitStatus(90), 0) << replay.log();

    const auto a = frameTexts(recorded), b = frameTexts(replayed);
    ASSERT_GE(a.size(), 30u) << run.log();
    ASSERT_GE(b.size(), a.size()) << replay.log();
    size_t differing = 0, normal = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (const char* member : {"p", "q", "P", "track"})
            if (a[i][member] != b[i][member]) {
                if (differing++ == 0)
                    ADD_FAILURE() << "line " << i + 1 << " " << member << ": " << a[i][member] << " against "
                                  << b[i][member];
            }
        normal += a[i]["track"] == "normal";
    }
    EXPECT_EQ(differing, 0u) << "of " << a.size() << " lines";
    EXPECT_GT(normal, 0u);
}

// A page tracked by vision through a covered lens (kitchen frames 0-79, of
// which 30-39 are black with no depth): the covered frames read limited with
// the pose held where it was last measured; uncovered, the page sees normal
// again within a third of a second, near where the recorded poses put the
// camera.
TEST(Program, VisionLosesTheCameraBehindACoveredLensAndFindsItAgain) {
#ifdef KESTREL_CAPTURES_DIR
    const std::filesystem::path kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (!g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) GTEST_SKIP() << "no capture at " << kitchen;
    TempDir capture, site, out;
    const std::filesystem::path folder = capture.path();
    for (const char* name : {"camera-intrinsics.txt", "color-intrinsics.txt", "gravity-direction.txt"})
        std::filesystem::copy_file(kitchen / name, folder / name);
    constexpr size_t kFrames = 80, kCoveredFrom = 30, kCoveredTo = 40;
    for (size_t i = 0; i < kFrames; ++i) {
        char stem[32];
        std::snprintf(stem, sizeof stem, "frame-%06zu", i);
        std::filesystem::copy_file(kitchen / (std::string(stem) + ".pose.txt"),
                                   folder / (std::string(stem) + ".pose.txt"));
        if (i >= kCoveredFrom && i < kCoveredTo) {
            ASSERT_TRUE(cv::imwrite(folder / (std::string(stem) + ".color.jpg"),
                                    cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0))));
            ASSERT_TRUE(
                cv::imwrite(folder / (std::string(stem) + ".depth.png"), cv::Mat(480, 640, CV_16UC1, cv::Scalar(0))));
        } else {
            for (const char* kind : {".color.jpg", ".depth.png"})
                std::filesystem::copy_file(kitchen / (stem + std::string(kind)), folder / (stem + std::string(kind)));
        }
    }
    site.write("index.html", "<!doctype html><script>"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
    auto replay = [&](const char* poses) {
        const std::string frames = out.path() + "/" + poses + ".txt";
        Program run({"--headless", "--capture", capture.path(), "--poses", poses, "--rate", "0", "--hands", "off",
                     "--duration", "10", "--frames-out", frames, "--documents", out.path() + "/" + poses},
                    {{"KESTREL_WEB_ROOT", site.path()}});
        EXPECT_EQ(run.exitStatus(90), 0) << run.log();
        return frameTexts(frames);
    };
    // A busy machine may end the run before the last frames: the check
    // needs half a second after the lens is uncovered.
    const auto vision = replay("vision"), recorded = replay("recorded");
    const size_t frames = std::min(vision.size(), recorded.size());
    ASSERT_GE(frames, kCoveredTo + 15);
    ASSERT_LE(frames, kFrames);
    EXPECT_EQ(vision[kCoveredFrom - 1]["track"], "normal");
    for (size_t i = kCoveredFrom; i < kCoveredTo; ++i) {
        EXPECT_EQ(vision[i]["track"], "limited") << "frame " << i;
        EXPECT_EQ(vision[i]["p"], vision[kCoveredFrom - 1]["p"]) << "frame " << i;
    }
    size_t found = kCoveredTo;
    while (found < frames && vision[found]["track"] != "normal") ++found;
    EXPECT_LE(found, kCoveredTo + 10) << "not found again within a third of a second";
    for (size_t i = found; i < frames; ++i) {
        const auto& a = vision[i]["p"];
        const auto& b = recorded[i]["p"];
        const double d = std::hypot(a[0].get<double>() - b[0].get<double>(), a[1].get<double>() - b[1].get<double>(),
                                    a[2].get<double>() - b[2].get<double>());
        EXPECT_LT(d, 0.03) << "frame " << i;
    }
#else
    GTEST_SKIP() << "built without KESTREL_CAPTURES_DIR";
#endif
}

// A capture with a FIFO named like one of its frames is refused before any
// window opens, with one line naming the file: nothing the program opens
// can block it (a reader stuck on the FIFO used to hold the quit for good).
TEST(Program, ACaptureFrameThatIsAFifoIsRefusedNamingIt) {
#ifdef KESTREL_CAPTURES_DIR
    const std::filesystem::path kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (!g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) GTEST_SKIP() << "no capture at " << kitchen;
    TempDir capture, site, out;
    const std::filesystem::path folder = capture.path();
    for (const char* name : {"camera-intrinsics.txt", "color-intrinsics.txt"})
        std::filesystem::copy_file(kitchen / name, folder / name);
    for (int i = 0; i < 10; ++i)
        for (const char* kind : {"color.jpg", "depth.png", "pose.txt"}) {
            char name[40];
            std::snprintf(name, sizeof name, "frame-%06d.%s", i, kind);
            std::filesystem::copy_file(kitchen / name, folder / name);
        }
    std::filesystem::remove(folder / "frame-000005.color.jpg");
    ASSERT_EQ(mkfifo((folder / "frame-000005.color.jpg").c_str(), 0600), 0);
    site.write("index.html", "<!doctype html><script>"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
    Program kestrel({"--capture", folder.string(), "--duration", "8", "--documents", out.path()},
                    {{"KESTREL_WEB_ROOT", site.path()}});
    EXPECT_EQ(kestrel.exitStatus(60), 2) << kestrel.log();
    EXPECT_NE(kestrel.log().find("frame-000005.color.jpg: not a regular file\n"), std::string::npos) << kestrel.log();
#else
    GTEST_SKIP() << "built without KESTREL_CAPTURES_DIR";
#endif
}

// A page that starts tracking, places an anchor a metre in front of the
// camera once tracking is normal (unless the world map brought it back),
// and stops after 90 frames.
constexpr const char* kAnchorPage = R"(<!doctype html><script>
const post = (m) => window.webkit.messageHandlers.oryx.postMessage(m);
let n = 0, placed = false, stopped = false;
function ahead(p, q) {
  const [x, y, z, w] = q, v = [0, 0, -1];
  const t = [2 * (y * v[2] - z * v[1]), 2 * (z * v[0] - x * v[2]), 2 * (x * v[1] - y * v[0])];
  const r = [v[0] + w * t[0] + (y * t[2] - z * t[1]), v[1] + w * t[1] + (z * t[0] - x * t[2]),
             v[2] + w * t[2] + (x * t[1] - y * t[0])];
  return [p[0] + r[0], p[1] + r[1], p[2] + r[2]];
}
window.oryxNative = { frame(f) {
  n++;
  if (f.A.some((a) => a[0] === "cup")) placed = true;
  if (!placed && f.track === "normal") {
    post({type: "anchor", id: "cup", p: ahead(f.p, f.q), q: f.q});
    placed = true;
  }
  if (n === 90 && !stopped) { post({type: "stop"}); stopped = true; }
}};
post({type: "start"});
</script>)";

const nlohmann::json* anchorNamed(const nlohmann::json& frame, const std::string& id) {
    for (const auto& anchor : frame["A"])
        if (anchor[0] == id) return &anchor;
    return nullptr;
}

// Copies a file whole; false when it could not be read or written.
[[maybe_unused]] bool copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return bool(in) && bool(out);
}

#if defined(KESTREL_HAND_MODELS_DIR) && defined(KESTREL_CAPTURES_DIR)
// A capture in the per-frame layout whose pictures are a real photo of a
// left hand, the first half as taken and the second half mirrored (a right
// hand); depth and poses are the kitchen's first frame's, made up for the
// hand. (The other photo's thumb tip touches the picture's top edge: the
// detector may place it just outside, and the page then rightly gets null.)
std::string handPhotoCapture(const TempDir& dir, int framesEach) {
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes/";
    if (!copy(kitchen + "camera-intrinsics.txt", dir.path() + "/camera-intrinsics.txt")) return "no kitchen capture";
    const cv::Mat photo = cv::imread(KESTREL_HAND_PHOTOS_DIR "/open-palm-b.jpg");
    if (photo.empty()) return "no hand photo";
    cv::Mat mirrored;
    cv::flip(photo, mirrored, 1);
    for (int i = 0; i < 2 * framesEach; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame-%06d.", i);
        const cv::Mat& picture = i < framesEach ? photo : mirrored;
        cv::imwrite(dir.path() + name + "color.png", picture);
        copy(kitchen + "frame-000000.depth.png", dir.path() + name + "depth.png");
        copy(kitchen + "frame-000000.pose.txt", dir.path() + name + "pose.txt");
    }
    return "";
}

// The handedness labels of the frame texts that carry a hand, in order.
std::vector<std::string> handLabels(const std::string& frameTexts) {
    std::vector<std::string> labels;
    std::istringstream lines(frameTexts);
    for (std::string line; std::getline(lines, line);) {
        const auto frame = nlohmann::json::parse(line, nullptr, false);
        if (frame.is_object() && frame.contains("h") && frame["h"].is_array() && frame["h"].size() == 21)
            labels.push_back(frame.value("hd", nlohmann::json()).dump());
    }
    return labels;
}

// On a capture the learned detector looks at the pictures: the page gets the
// photographed hand, labelled as the host labels a true left hand ("Right")
// and a true right hand ("Left"), in the order the pictures come.
TEST(Program, ACaptureOfHandPhotosGivesThePageTheHandAndItsSide) {
    if (!std::filesystem::exists(KESTREL_HAND_MODELS_DIR "/palm_detection_lite.tflite"))
        GTEST_SKIP() << "the hand models are not in " KESTREL_HAND_MODELS_DIR " (bash .ci/fetch-hand-models.sh)";
    TempDir capture, site, out;
    const std::string made = handPhotoCapture(capture, 10);
    if (!made.empty()) GTEST_SKIP() << made;
    site.write("index.html", "<!doctype html><script>"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
    const std::string frames = out.path() + "/frames.txt";
    // Three frames a second: time for detections of each half even where a
    // busy machine makes one take a second.
    Program kestrel({"--headless", "--capture", capture.path(), "--rate", "0.1", "--duration", "20", "--documents",
                     out.path(), "--frames-out", frames},
                    {{"KESTREL_WEB_ROOT", site.path()}, {"KESTREL_HAND_MODELS", KESTREL_HAND_MODELS_DIR}});
    ASSERT_EQ(kestrel.exitStatus(60), 0) << kestrel.log();
    const auto labels = handLabels(Program::contents(frames));
    ASSERT_GE(labels.size(), 2u) << kestrel.log() << kestrel.output();
    // All of one side, then all of the other: one change, from the photos'
    // left hand to the mirrored right hand.
    EXPECT_EQ(labels.front(), "\"Right\"");
    EXPECT_EQ(labels.back(), "\"Left\"");
    size_t changes = 0;
    for (size_t i = 1; i < labels.size(); ++i) changes += labels[i] != labels[i - 1];
    EXPECT_EQ(changes, 1u) << ::testing::PrintToString(labels) << kestrel.output();
}

// A damaged model, or a FIFO where the model should be (opening it once
// waited for a writer, for good): the run starts all the same, without
// hands, and says why.
TEST(Program, ADamagedHandModelLeavesARunWithoutHandsSayingSo) {
    if (!std::filesystem::exists(KESTREL_HAND_MODELS_DIR "/palm_detection_lite.tflite"))
        GTEST_SKIP() << "the hand models are not in " KESTREL_HAND_MODELS_DIR " (bash .ci/fetch-hand-models.sh)";
    TempDir capture, site;
    const std::string made = handPhotoCapture(capture, 5);
    if (!made.empty()) GTEST_SKIP() << made;
    site.write("index.html", "<!doctype html><script>"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>");
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "cut short");
        TempDir models, out;
        for (const char* name : {"hand_landmark_lite.tflite", "palm_detection_lite.tflite"}) {
            std::ifstream in(std::string(KESTREL_HAND_MODELS_DIR "/") + name, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (std::string(name).starts_with("palm") && fifo) {
                ASSERT_EQ(::mkfifo((models.path() + "/" + name).c_str(), 0600), 0);
                continue;
            }
            if (std::string(name).starts_with("palm")) bytes.resize(bytes.size() / 3);  // cut short
            models.write(name, bytes);
        }
        const std::string frames = out.path() + "/frames.txt";
        Program kestrel({"--headless", "--capture", capture.path(), "--duration", "8", "--documents", out.path(),
                         "--frames-out", frames},
                        {{"KESTREL_WEB_ROOT", site.path()}, {"KESTREL_HAND_MODELS", models.path()}});
        ASSERT_EQ(kestrel.exitStatus(60), 0) << kestrel.log();
        EXPECT_NE(kestrel.log().find("kestrel: no hands in this run: "), std::string::npos) << kestrel.log();
        EXPECT_NE(kestrel.log().find("palm_detection_lite.tflite"), std::string::npos) << kestrel.log();
        EXPECT_FALSE(Program::contents(frames).empty());
        EXPECT_TRUE(handLabels(Program::contents(frames)).empty());
    }
}
#endif

TEST(Program, APagesAnchorComesBackWhenALaterRunRelocalises) {
#ifdef KESTREL_CAPTURES_DIR
    using namespace tracking;
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (!g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) GTEST_SKIP() << "no capture at " << kitchen;
    TempDir site, out;
    site.write("index.html", kAnchorPage);
    const std::string documents = out.path() + "/documents";
    const Environment environment{{"KESTREL_WEB_ROOT", site.path()}};

    // First run: frames 0-89 in real time; the page places its anchor and
    // stops at the last frame, which saves the map. The stop lands after
    // the last frame whatever the timing, so the map holds the same frames
    // every run (a stop that landed one frame sooner or later gave a map of
    // other keyframes, and 2.3 or 3.7 cm after relocalising).
    {
        Program first({"--capture", kitchen, "--end-frame", "89", "--duration", "12", "--frames-out",
                       out.path() + "/first.txt", "--documents", documents},
                      environment);
        ASSERT_EQ(first.exitStatus(90), 0) << first.log();
    }
    auto frames = frameTexts(out.path() + "/first.txt");
    ASSERT_GE(frames.size(), 90u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(frames[i].contains("D"), i % 3 == 2) << i;
    size_t placedAt = 0;
    while (placedAt < frames.size() && !anchorNamed(frames[placedAt], "cup")) ++placedAt;
    ASSERT_LT(placedAt, frames.size()) << "the anchor never showed";
    EXPECT_EQ(frames[placedAt - 1]["track"], "normal");
    const nlohmann::json placed = *anchorNamed(frames[placedAt], "cup");
    ASSERT_TRUE(g_file_test((documents + "/vault.worldmap").c_str(), G_FILE_TEST_IS_REGULAR));

    // Second run, later in the capture: the page waits while the host
    // relocalises, then gets its anchor back where it was.
    {
        Program second({"--capture", kitchen, "--start-frame", "100", "--duration", "12", "--frames-out",
                        out.path() + "/second.txt", "--documents", documents},
                       environment);
        ASSERT_EQ(second.exitStatus(90), 0) << second.log();
    }
    frames = frameTexts(out.path() + "/second.txt");
    ASSERT_GE(frames.size(), 60u);
    EXPECT_EQ(frames[0]["track"], "relocalizing");
    size_t back = 0;
    while (back < frames.size() && !anchorNamed(frames[back], "cup")) ++back;
    ASSERT_LT(back, 30u) << "the anchor did not come back within a second";
    EXPECT_EQ(*anchorNamed(frames[back], "cup"), placed);
    for (size_t i = 0; i < back; ++i) EXPECT_EQ(frames[i]["track"], "relocalizing") << i;

    // Line k is capture frame 100 + k; the truth is the recording's pose in
    // the first run's world (gravity-aligned at frame 0).
    auto capture = openCapture(kitchen);
    RigidTransform world = gravityAlignedWorld(*capture->read(0)->pose, capture->info().up);
    std::vector<double> metres, degrees;
    for (size_t k = back; k < frames.size(); ++k) {
        RigidTransform truth = world * *capture->read(100 + k)->pose;
        const auto& p = frames[k]["p"];
        const auto& q = frames[k]["q"];
        cv::Vec3d position(p[0].get<double>(), p[1].get<double>(), p[2].get<double>());
        cv::Matx33d rotation =
            rotationFromQuaternion(q[0].get<double>(), q[1].get<double>(), q[2].get<double>(), q[3].get<double>());
        metres.push_back(cv::norm(position - truth.t));
        degrees.push_back(rotationAngleBetween(rotation, truth.R) * 180 / M_PI);
    }
    std::sort(metres.begin(), metres.end());
    std::sort(degrees.begin(), degrees.end());
    std::printf("relocalised after %zu frames; median %.1f cm %.2f deg, worst %.1f cm %.2f deg\n", back,
                metres[metres.size() / 2] * 100, degrees[degrees.size() / 2], metres.back() * 100, degrees.back());
    EXPECT_LT(metres[metres.size() / 2], kKeyframeDistance);  // within a keyframe's spacing
    EXPECT_LT(degrees[degrees.size() / 2], 2.0);
#else
    GTEST_SKIP() << "built without KESTREL_CAPTURES_DIR";
#endif
}

// >>screenshots that belong to a frame

// A page that shows how many frames it was handed, as 12 bits in squares of
// 16 pixels along the window's top edge (green is 1, blue 0, lowest bit
// first), redrawn in each frame call.
constexpr const char* kCounterPage = R"(<!doctype html><body style="margin:0">
<div id="bits" style="position:fixed;left:0;top:0;display:flex"></div><script>
const bits = [];
for (let i = 0; i < 12; i++) {
  const square = document.createElement('div');
  square.style.cssText = 'width:16px;height:16px;background:#00f';
  bits.push(square);
  document.getElementById('bits').appendChild(square);
}
let handed = 0;
window.oryxNative = {frame(f) {
  handed++;
  for (let i = 0; i < 12; i++) bits[i].style.background = (handed >> i) & 1 ? '#0f0' : '#00f';
}};
window.webkit.messageHandlers.oryx.postMessage({type: 'start'});
</script>)";

// The page's count in a screenshot, or -1 where the page has not drawn it.
int pageCounter(const cv::Mat& shot) {
    int count = 0;
    for (int i = 0; i < 12; ++i) {
        const cv::Vec3b bgr = shot.at<cv::Vec3b>(8, 8 + 16 * i);
        const bool green = bgr[1] > 200 && bgr[0] < 55 && bgr[2] < 55;
        const bool blue = bgr[0] > 200 && bgr[1] < 55 && bgr[2] < 55;
        if (!green && !blue) return -1;
        if (green) count |= 1 << i;
    }
    return count;
}

// A capture in the per-frame layout whose pictures say their own number:
// frame k is 8 upright stripes, stripe i white where bit i of k is set.
// Small flat pictures keep the engine fast, so that at --rate 0 frames come
// faster than the window is drawn. Depth and pose are the kitchen's first
// frame's. Empty, or why it could not be made.
std::string numberedCapture(const TempDir& dir, int frames) {
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes/";
    if (!copy(kitchen + "camera-intrinsics.txt", dir.path() + "/camera-intrinsics.txt")) return "no kitchen capture";
    for (int k = 0; k < frames; ++k) {
        cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
        for (int i = 0; i < 8; ++i)
            if (k >> i & 1) picture.colRange(80 * i, 80 * i + 80).setTo(cv::Scalar(255, 255, 255));
        char name[32];
        std::snprintf(name, sizeof name, "/frame-%06d.", k);
        cv::imwrite(dir.path() + name + "color.png", picture);
        copy(kitchen + "frame-000000.depth.png", dir.path() + name + "depth.png");
        copy(kitchen + "frame-000000.pose.txt", dir.path() + name + "pose.txt");
    }
    return "";
}

// The number the camera picture in a screenshot of a numberedCapture shows
// (the picture fills the 1280-pixel width), or -1 where a stripe is neither
// black nor white.
int pictureNumber(const cv::Mat& shot) {
    int number = 0;
    for (int i = 0; i < 8; ++i) {
        const cv::Vec3b pixel = shot.at<cv::Vec3b>(500, 160 * i + 80);
        const int grey = (pixel[0] + pixel[1] + pixel[2]) / 3;
        if (grey > 200) number |= 1 << i;
        else if (grey > 55) return -1;
    }
    return number;
}

// A page test asks for the pictures of frames 10, 30 and 31 of a replay at
// full speed: each file is there, named for its line of --frames-out, and
// shows exactly that frame's camera picture (line N is the replay's frame
// N - 1), never a later one's, though frames come faster than the window
// is drawn; and the page as it drew itself after frame N's call: its own
// count of frame calls is N.
TEST(Program, ScreenshotsOfGivenFramesShowThoseFramesPictures) {
#ifdef KESTREL_CAPTURES_DIR
    TempDir capture, site, out;
    const std::string made = numberedCapture(capture, 60);
    if (!made.empty()) GTEST_SKIP() << made;
    site.write("index.html", kCounterPage);
    const std::string frames = out.path() + "/frames.txt", shots = out.path() + "/shots";
    const std::vector<int> asked = {10, 30, 31};
    // No hands: a replay waits for each detection, which would only slow
    // the frames on a busy machine; and time enough there for 31 frames,
    // each held until the window has painted it.
    Program kestrel(
        {"--headless", "--capture", capture.path(), "--rate", "0", "--hands", "off", "--duration", "10", "--documents",
         out.path(), "--frames-out", frames, "--screenshot-frames", "31,10,30", "--screenshot-dir", shots},
        {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(kestrel.exitStatus(90), 0) << kestrel.log() << kestrel.output();
    EXPECT_NE(kestrel.output().find("frame shots     3 of 3 saved in " + shots), std::string::npos) << kestrel.output();
    ASSERT_GE(frameTexts(frames).size(), size_t(asked.back()));
    for (int n : asked) {
        SCOPED_TRACE("frame " + std::to_string(n));
        char name[32];
        std::snprintf(name, sizeof name, "/frame-%06d.png", n);
        const cv::Mat shot = cv::imread(shots + name);
        ASSERT_FALSE(shot.empty()) << shots + name;
        ASSERT_EQ(shot.cols, 1280);
        EXPECT_EQ(pictureNumber(shot), n - 1);
        EXPECT_EQ(pageCounter(shot), n);
    }
#else
    GTEST_SKIP() << "built without KESTREL_CAPTURES_DIR";
#endif
}

// >>quit and the world-map file

constexpr const char* kStartPage =
    "<!doctype html><script>window.webkit.messageHandlers.oryx.postMessage({type: 'start'});</script>";

size_t normalFrames(const std::string& framesPath) {
    std::istringstream lines(Program::contents(framesPath));
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(R"("track":"normal")") != std::string::npos;
    return count;
}

std::optional<ARWorldMap> storedMap(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return unarchiveWorldMap(bytes);
}

// SIGTERM and Ctrl+C leave as the phone does: resign-active saves the map
// (tracking has been normal for a second, nothing was saved before), the
// save is waited for, and the program ends with status 0.
TEST(Program, ASignalQuitsAfterSavingTheMap) {
#ifdef KESTREL_CAPTURES_DIR
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (!g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) GTEST_SKIP() << "no capture at " << kitchen;
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir site, out;
        site.write("index.html", kStartPage);
        const std::string frames = out.path() + "/frames.txt", documents = out.path() + "/documents";
        const std::string map = documents + "/vault.worldmap";
        Program kestrel({"--capture", kitchen, "--frames-out", frames, "--documents", documents},
                        {{"KESTREL_WEB_ROOT", site.path()}});
        ASSERT_TRUE(runUntil([&] { return normalFrames(frames) >= 30; }, 60)) << kestrel.log();
        ASSERT_FALSE(g_file_test(map.c_str(), G_FILE_TEST_EXISTS)) << "saved before the quit";
        kestrel.sendSignal(signal);
        ASSERT_EQ(kestrel.exitStatus(30), 0) << kestrel.log();
        EXPECT_TRUE(storedMap(map)) << "no whole map at " << map;
    }
#else
    GTEST_SKIP() << "built without KESTREL_CAPTURES_DIR";
#endif
}

// A documents folder on a file system with no room for the map: the save
// fails, the old file stays, stderr says why once and the summary says what
// is on disk instead of "saved". The folder is a small tmpfs the test
// mounts, so the test needs the right to mount one.
TEST(Program, AFailedSaveIsSaidOnceAndTheSummaryTellsWhatIsOnDisk) {
    TempDir site, out;
    site.write("index.html", kStartPage);
    const std::string documents = out.path() + "/documents";
    ASSERT_EQ(::mkdir(documents.c_str(), 0700), 0);
    if (::mount("tmpfs", documents.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs for the documents folder (" << std::strerror(errno) << ")";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{documents};
    const std::string map = documents + "/vault.worldmap";
    const std::string earlier(1000, 'k');  // not a map: the run starts fresh, and the file stays
    { std::ofstream(map, std::ios::binary) << earlier; }
    Program kestrel(
        {"--headless", "--duration", "8", "--documents", documents, "--screenshot", out.path() + "/shot.png"},
        {{"KESTREL_WEB_ROOT", site.path()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    ASSERT_EQ(kestrel.exitStatus(90), 0) << kestrel.log();
    const std::string summary = kestrel.output(), log = kestrel.log();
    EXPECT_NE(summary.find("world map       last save failed (no space left on device); on disk: 1000 bytes from "
                           "before this run: " +
                           map + "\n"),
              std::string::npos)
        << summary;
    const std::string said = "kestrel: the world map was not saved: no space left on device\n";
    const size_t at = log.find(said);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "said more than once:\n" << log;
    EXPECT_EQ(Program::contents(map), earlier);
}

// A FIFO at the map's path (nothing ever writes it) is not a map: start
// goes on without one, the page tracks, and the run ends by itself.
TEST(Program, AFifoAtTheMapPathStartsWithoutAMap) {
#ifdef KESTREL_CAPTURES_DIR
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (!g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) GTEST_SKIP() << "no capture at " << kitchen;
    TempDir site, out;
    site.write("index.html", kStartPage);
    const std::string frames = out.path() + "/frames.txt", documents = out.path() + "/documents";
    ASSERT_EQ(::mkdir(documents.c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((documents + "/vault.worldmap").c_str(), 0600), 0);
    Program kestrel({"--capture", kitchen, "--start-frame", "150", "--rate", "0", "--duration", "8", "--frames-out",
                     frames, "--documents", documents},
                    {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(kestrel.exitStatus(60), 0) << kestrel.log();
    const auto texts = frameTexts(frames);
    ASSERT_FALSE(texts.empty()) << kestrel.log();
    EXPECT_NE(texts[0]["track"], "relocalizing");
#else
    GTEST_SKIP() << "built without KESTREL_CAPTURES_DIR";
#endif
}

// >>idle inhibit on a desktop session

// A desktop session of the test's own: a private session bus on which a
// stand-in session manager (tests/tools/session_manager.py) grants idle
// inhibits and logs each call. The stand-in ends when its input closes, and
// its bus with it.
class DesktopSession {
public:
    DesktopSession() {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE));
        g_subprocess_launcher_set_stderr_file_path(launcher, (dir.path() + "/stderr").c_str());
        const std::string calls = dir.path() + "/calls";
        const char* argv[] = {"dbus-run-session", "--", KESTREL_SOURCE_DIR "/tests/tools/session_manager.py",
                              calls.c_str(), nullptr};
        process_ = g_subprocess_launcher_spawnv(launcher, argv, nullptr);
        g_object_unref(launcher);
    }
    ~DesktopSession() {
        if (!process_) return;
        g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
        bool ended = false;
        g_subprocess_wait_async(
            process_, nullptr, +[](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; },
            &ended);
        if (!runUntil([&] { return ended; }, 10)) g_subprocess_force_exit(process_);
        runUntil([&] { return ended; }, 10);
        g_object_unref(process_);
    }

    // The bus's address once the session manager owns its name there, else "".
    std::string address() {
        runUntil([&] { return calls().starts_with("bus "); }, 20);
        const std::string log = calls();
        return log.starts_with("bus ") ? log.substr(4, log.find('\n') - 4) : "";
    }
    std::string calls() const { return Program::contents(dir.path() + "/calls"); }
    std::string errors() const { return Program::contents(dir.path() + "/stderr"); }

    // The Inhibit and Uninhibit calls, in order.
    std::vector<std::string> inhibitCalls() const {
        std::vector<std::string> found;
        std::istringstream lines(calls());
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("Inhibit ") || line.starts_with("Uninhibit ")) found.push_back(line);
        return found;
    }

private:
    TempDir dir;
    GSubprocess* process_ = nullptr;
};

// A page that stops tracking at its tenth frame and starts again.
constexpr const char* kRestartPage = R"(<!doctype html><script>
const post = (m) => window.webkit.messageHandlers.oryx.postMessage(m);
let n = 0;
window.oryxNative = { frame() {
  if (++n === 10) { post({type: "stop"}); setTimeout(() => post({type: "start"}), 200); }
}};
post({type: "start"});
</script>)";

// Where the session manager grants an idle inhibit, tracking holds one while
// it runs and gives it back when it stops; a run that ends while tracking
// gives it back as it ends, by --duration or by SIGTERM: status 0, the
// summary, and no GLib critical about an application that has finished.
TEST(Program, TheIdleInhibitIsHeldWhileTrackingAndGivenBackByEveryEnd) {
    const std::string idle = " 8 Tracking the world";  // GTK_APPLICATION_INHIBIT_IDLE
    struct Case {
        const char* ending;
        const char* page;
        std::vector<std::string> arguments;
        int signal;  // sent once the second inhibit is held; 0: the run ends by itself
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"--duration", kStartPage, {"--duration", "8"}, 0, {"Inhibit 1" + idle, "Uninhibit 1"}},
        {"SIGTERM", kRestartPage, {}, SIGTERM, {"Inhibit 1" + idle, "Uninhibit 1", "Inhibit 2" + idle, "Uninhibit 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        DesktopSession session;
        const std::string bus = session.address();
        ASSERT_FALSE(bus.empty()) << "no session manager on a bus: " << session.errors();
        TempDir site, out;
        site.write("index.html", c.page);
        std::vector<std::string> arguments{"--headless", "--documents", out.path()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        Program kestrel(arguments, {{"KESTREL_WEB_ROOT", site.path()},
                                    {"DBUS_SESSION_BUS_ADDRESS", bus},
                                    {"DISPLAY", std::nullopt},
                                    {"WAYLAND_DISPLAY", std::nullopt}});
        if (c.signal) {
            ASSERT_TRUE(runUntil([&] { return session.calls().find("\nInhibit 2 ") != std::string::npos; }, 60))
                << session.calls() << kestrel.log();
            kestrel.sendSignal(c.signal);
        }
        EXPECT_EQ(kestrel.exitStatus(60), 0) << kestrel.log();
        EXPECT_NE(kestrel.output().find("kestrel: run summary"), std::string::npos) << kestrel.output();
        EXPECT_EQ(kestrel.log().find("CRITICAL"), std::string::npos) << kestrel.log();
        EXPECT_EQ(session.inhibitCalls(), c.calls) << session.calls();
    }
}

// The page author's loop: a page's uncaught error fails a CI run with its
// text on stderr; --watch reloads the page when its files change; a killed
// web process is reported, the page reloaded and its frames resume; the
// remote inspector listens on the loopback address only.

// The run's length as its summary says, or -1.
double summarySeconds(const std::string& summary) {
    const std::string head = "kestrel: run summary (";
    const size_t at = summary.find(head);
    return at == std::string::npos ? -1 : std::stod(summary.substr(at + head.size()));
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(Program, APageThatThrowsFailsARunWithFailOnPageErrorAndSaysWhy) {
    TempDir site;
    site.write("index.html", "<!doctype html><script>\n"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'strat'});\n"
                             "console.log('asked to start');\n"
                             "startTracking();\n"
                             "</script>");
    Program kestrel({"--headless", "--fail-on-page-error", "--duration", "40"}, {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(kestrel.exitStatus(90), 1) << kestrel.log();
    const std::string log = kestrel.log();
    EXPECT_NE(log.find("kestrel: page log: asked to start (https://127.0.0.1:"), std::string::npos) << log;
    const std::regex uncaught("kestrel: page error: uncaught ReferenceError: Can't find variable: startTracking "
                              "\\(https://127\\.0\\.0\\.1:[0-9]+/index\\.html:4:14\\)\n");
    EXPECT_TRUE(std::regex_search(log, uncaught)) << log;
    EXPECT_NE(log.find("--fail-on-page-error ends the run with status 1"), std::string::npos) << log;
    const std::string summary = kestrel.output();
    EXPECT_NE(summary.find("page console    1 log, 1 uncaught exception\n"), std::string::npos) << summary;
    EXPECT_LT(summarySeconds(summary), 30) << "the error ends the run: " << summary;
    EXPECT_NE(summary.find("  ended           at the page's first uncaught error (--fail-on-page-error)\n"),
              std::string::npos)
        << summary;
}

TEST(Program, WatchReloadsThePageOnceWhenItsFilesChange) {
    TempDir site;
    ASSERT_EQ(::mkdir((site.path() + "/js").c_str(), 0700), 0);
    site.write("index.html", "<script src='js/app.js'></script>");
    site.write("js/app.js", "console.log('version 1');");
    Program kestrel({"--watch", "--duration", "60"}, {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_TRUE(kestrel.waitForLog("kestrel: page log: version 1")) << kestrel.log();
    // An editor's save: a few writes in a row, one reload.
    for (int i = 2; i <= 4; ++i) site.write("js/app.js", "console.log('version " + std::to_string(i) + "');");
    ASSERT_TRUE(kestrel.waitForLog("kestrel: page log: version 4")) << kestrel.log();
    runFor(1.0);
    const std::string log = kestrel.log();
    EXPECT_EQ(occurrences(log, "kestrel: page reloaded: js/app.js changed\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, "kestrel: page log: version"), 2u) << log;
    // A hidden file (an editor's swap file, say) is not the page's.
    site.write(".app.js.swp", "x");
    runFor(1.0);
    EXPECT_EQ(occurrences(kestrel.log(), "page reloaded"), 1u) << kestrel.log();
    // A folder a build tool makes anew is watched anew.
    std::filesystem::remove_all(site.path() + "/js");
    ASSERT_EQ(::mkdir((site.path() + "/js").c_str(), 0700), 0);
    site.write("js/app.js", "console.log('version 5');");
    ASSERT_TRUE(kestrel.waitForLog("kestrel: page log: version 5")) << kestrel.log();
    runFor(1.0);
    site.write("js/app.js", "console.log('version 6');");
    EXPECT_TRUE(kestrel.waitForLog("kestrel: page log: version 6")) << kestrel.log();
}

// The pids of the program's web processes (its descendants of that name).
std::vector<pid_t> webProcessesOf(pid_t program) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        names[pid] = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[pid] = parent;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, name] : names) {
        if (name.rfind("WebKitWebProces", 0) != 0) continue;
        for (pid_t up = parents[pid]; up > 1; up = parents[up])
            if (up == program) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

TEST(Program, AKilledWebProcessIsReportedThePageReloadedAndItsFramesResume) {
    TempDir site;
    site.write("index.html", "<script>\n"
                             "let frames = 0;\n"
                             "window.oryxNative = {frame(f) { if (++frames === 30) console.log('frames flow'); }};\n"
                             "window.webkit.messageHandlers.oryx.postMessage({type: 'start'});\n"
                             "</script>");
    Program kestrel({"--headless", "--duration", "60"}, {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_TRUE(kestrel.waitForLog("kestrel: page log: frames flow", 40)) << kestrel.log();
    const std::vector<pid_t> web = webProcessesOf(kestrel.pid());
    ASSERT_EQ(web.size(), 1u) << kestrel.log();
    ASSERT_EQ(::kill(web[0], SIGKILL), 0);
    ASSERT_TRUE(kestrel.waitForLog("kestrel: the page's web process ended (crashed); reloading the page\n"))
        << kestrel.log();
    ASSERT_TRUE(runUntil([&] { return occurrences(kestrel.log(), "page log: frames flow") == 2; }, 40))
        << kestrel.log();
    kestrel.sendSignal(SIGTERM);
    ASSERT_EQ(kestrel.exitStatus(30), 0) << kestrel.log();
    EXPECT_NE(kestrel.output().find("web process     ended 1 time, reloaded 1 time\n"), std::string::npos)
        << kestrel.output();
}

// The local addresses (as /proc/net/tcp and tcp6 write them) listening on the port.
std::vector<std::string> listeningAddresses(uint16_t port) {
    char hexPort[8];
    std::snprintf(hexPort, sizeof hexPort, ":%04X", port);
    std::vector<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hexPort)
                found.push_back(local.substr(0, local.size() - 5));
        }
    }
    return found;
}

TEST(Program, TheRemoteInspectorListsThePageOnTheLoopbackAddressOnly) {
    TempDir site;
    site.write("index.html", "<p>inspect me</p>");
    const uint16_t port = uint16_t(closedPort());
    const std::string portText = std::to_string(port);
    Program kestrel({"--inspector-port", portText, "--report-loads", "--duration", "60"},
                    {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_TRUE(kestrel.waitForLog("kestrel: page loaded https://127.0.0.1:")) << kestrel.log();
    EXPECT_NE(kestrel.log().find("the page's Web Inspector: open http://127.0.0.1:" + portText), std::string::npos);
    EXPECT_EQ(listeningAddresses(port), std::vector<std::string>{"0100007F"});

    // The inspector's page lists the page as a target.
    std::string listing;
    SoupSession* session = soup_session_new();
    const bool listed = runUntil(
        [&] {
            SoupMessage* request = soup_message_new("GET", ("http://127.0.0.1:" + portText + "/").c_str());
            if (GBytes* body = soup_session_send_and_read(session, request, nullptr, nullptr)) {
                listing.assign(static_cast<const char*>(g_bytes_get_data(body, nullptr)), g_bytes_get_size(body));
                g_bytes_unref(body);
            }
            g_object_unref(request);
            return listing.find("/index.html?ar") != std::string::npos;
        },
        20);
    g_object_unref(session);
    EXPECT_TRUE(listed) << listing;

    // Another run cannot have the same port: it says so before any window.
    Program second({"--inspector-port", portText}, {{"KESTREL_WEB_ROOT", site.path()}});
    EXPECT_EQ(second.exitStatus(), 2);
    EXPECT_EQ(second.log(), "kestrel: --inspector-port: cannot listen on 127.0.0.1:" + portText +
                                ": Address already in use (another program listens on it)\n");

    // WebKit's own variables, inherited, open nothing: only the option does.
    const uint16_t otherPort = uint16_t(closedPort());
    const std::string anywhere = "0.0.0.0:" + std::to_string(otherPort);
    Program inherited({"--report-loads", "--duration", "60"}, {{"KESTREL_WEB_ROOT", site.path()},
                                                               {"WEBKIT_INSPECTOR_HTTP_SERVER", anywhere},
                                                               {"WEBKIT_INSPECTOR_SERVER", anywhere}});
    ASSERT_TRUE(inherited.waitForLog("kestrel: page loaded https://127.0.0.1:")) << inherited.log();
    EXPECT_EQ(listeningAddresses(otherPort), std::vector<std::string>{});
}

// A run that serves a folder itself names it at start, with the address it
// is served on, and in its summary: a page author whose KESTREL_WEB_ROOT did
// not reach the program sees which folder it served instead.
TEST(Program, AServedRunNamesItsFolderAtStartAndInTheSummary) {
    TempDir site;
    site.write("index.html", "<p>served</p>");
    Program kestrel({"--headless", "--duration", "1"}, {{"KESTREL_WEB_ROOT", site.path()}});
    ASSERT_EQ(kestrel.exitStatus(90), 0) << kestrel.log();
    const std::string log = kestrel.log(), summary = kestrel.output();
    std::smatch served;
    ASSERT_TRUE(
        std::regex_search(log, served, std::regex("kestrel: serving (.*) on https://(127\\.0\\.0\\.1:[0-9]+)\n")))
        << log;
    EXPECT_EQ(served[1], site.path());
    EXPECT_NE(summary.find("  page            https://" + served[2].str() +
                           "/index.html?ar\n"
                           "  served          " +
                           site.path() + "\n"),
              std::string::npos)
        << summary;
}

#endif

}  // namespace
}  // namespace kestrel::test
