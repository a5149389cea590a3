// The kestrel program as a user starts it: on its embedded defaults it
// serves and loads the bundled page over https; a bad page host is refused
// before any window opens; a page server whose certificate is not trusted
// is refused, and trusted with --trust-certificate; every bad command line
// ends with status 2 and a one-line message naming the option; --duration
// ends a run by itself; --frames-out records the frame texts of a replayed
// capture; a page's anchor is kept in the world map and comes back when a
// later run relocalises.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tracking/CaptureSources.h"
#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

#ifdef KESTREL_PROGRAM

// One run of the program, its stdout and stderr in files. KESTREL_HOST is
// unset unless the environment given sets it.
class Program {
public:
    explicit Program(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {}) {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_set_stdout_file_path(launcher, (logs.path() + "/stdout").c_str());
        g_subprocess_launcher_set_stderr_file_path(launcher, (logs.path() + "/stderr").c_str());
        g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", data.path().c_str(), TRUE);
        g_subprocess_launcher_unsetenv(launcher, "KESTREL_HOST");
        for (const auto& [name, value] : environment)
            g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
        std::vector<const char*> argv{KESTREL_PROGRAM};
        for (const auto& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
        g_object_unref(launcher);
    }
    ~Program() {
        if (!process_) return;
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }

    std::string log() const { return contents(logs.path() + "/stderr"); }
    std::string output() const { return contents(logs.path() + "/stdout"); }
    static std::string contents(const std::string& path) {
        gchar* text = nullptr;
        g_file_get_contents(path.c_str(), &text, nullptr, nullptr);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }
    bool waitForLog(const std::string& part, double seconds = 30) {
        return runUntil([&] { return log().find(part) != std::string::npos; }, seconds);
    }
    // Exit status once the program has ended by itself, or -1.
    int exitStatus(double seconds = 30) {
        bool ended = false;
        g_subprocess_wait_async(
            process_, nullptr, +[](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; },
            &ended);
        if (!runUntil([&] { return ended; }, seconds)) return -1;
        return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
    }

    TempDir logs, data;

private:
    GSubprocess* process_ = nullptr;
};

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
                            fromVariable ? std::map<std::string, std::string>{{"KESTREL_HOST", host}}
                                         : std::map<std::string, std::string>{});
            EXPECT_EQ(kestrel.exitStatus(), 2);
            EXPECT_NE(kestrel.log().find(std::string("kestrel: the page host \"") + host + "\""), std::string::npos)
                << kestrel.log();
        }
    }
}

TEST(Program, RefusesAnUntrustedCertificateAndTrustsAGivenOne) {
    PageSite site;
    site.page("index.html", "<p>own certificate</p>");
    {
        Program kestrel({"--host", site.server.host(), "--report-loads"});
        ASSERT_TRUE(kestrel.waitForLog("kestrel: page load failed https://" + site.server.host())) << kestrel.log();
        EXPECT_EQ(kestrel.log().find("page loaded"), std::string::npos) << kestrel.log();
    }
    site.dir.write("cert.pem", site.server.certificate().certificatePem);
    Program kestrel({"--host", site.server.host(), "--trust-certificate", site.dir.path() + "/cert.pem",
                     "--report-loads"});
    EXPECT_TRUE(kestrel.waitForLog("kestrel: page loaded https://" + site.server.host() + "/index.html?ar"))
        << kestrel.log();
}

TEST(Program, ABadCommandLineEndsWithStatus2AndOneLineNamingTheOption) {
    TempDir scratch;
    const std::string folder = scratch.path();  // a folder, but no capture
    scratch.write("file", "");
    struct Case {
        std::vector<std::string> arguments;
        std::string named;  // in the message
    };
    std::vector<Case> cases = {
        {{"--bogus"}, "--bogus"},
        {{"--host"}, "--host"},
        {{"--start-frame", "3"}, "--start-frame requires --capture"},
        {{"--end-frame", "3"}, "--end-frame requires --capture"},
        {{"--rate", "2"}, "--rate requires --capture"},
        {{"--loop"}, "--loop requires --capture"},
        {{"--capture-layout", "tum"}, "--capture-layout requires --capture"},
        {{"--trust-certificate", folder + "/file"}, "--trust-certificate requires --host"},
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
        {{"--duration", "0"}, "--duration"},
        {{"--duration", "soon"}, "--duration"},
        {{"--documents", folder + "/file"}, "--documents"},
        {{"--frames-out", folder + "/missing/frames.txt"}, "--frames-out"},
    };
#ifdef KESTREL_CAPTURES_DIR
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) {
        cases.push_back({{"--capture", kitchen, "--end-frame", "200"}, "--end-frame"});  // 200 frames: 0 to 199
        cases.push_back({{"--capture", kitchen, "--capture-layout", "tum"}, "rgb.txt"});
    }
#endif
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

TEST(Program, HelpListsEveryGroupAndOptionAndEndsWithStatus0) {
    Program kestrel({"--help"});
    ASSERT_EQ(kestrel.exitStatus(), 0);
    const std::string help = kestrel.output();
    for (const char* entry : {"Page:", "Source", "Run:", "Output:", "--host", "--trust-certificate", "--report-loads",
                              "--capture ", "--capture-layout", "--start-frame", "--end-frame", "--loop", "--rate",
                              "--fullscreen", "--duration", "--help", "--documents", "--frames-out", "KESTREL_HOST",
                              "KESTREL_WEB_ROOT"})
        EXPECT_NE(help.find(entry), std::string::npos) << entry << " in\n" << help;
    EXPECT_EQ(kestrel.log(), "");
}

TEST(Program, ADurationEndsTheRunByItselfWithStatus0) {
    Program kestrel({"--duration", "2", "--report-loads"});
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

std::vector<nlohmann::json> frameTexts(const std::string& path) {
    std::vector<nlohmann::json> frames;
    std::istringstream lines(Program::contents(path));
    for (std::string line; std::getline(lines, line);) frames.push_back(nlohmann::json::parse(line));
    return frames;
}

const nlohmann::json* anchorNamed(const nlohmann::json& frame, const std::string& id) {
    for (const auto& anchor : frame["A"])
        if (anchor[0] == id) return &anchor;
    return nullptr;
}

TEST(Program, APagesAnchorComesBackWhenALaterRunRelocalises) {
#ifdef KESTREL_CAPTURES_DIR
    using namespace tracking;
    const std::string kitchen = KESTREL_CAPTURES_DIR "/kitchen-7scenes";
    if (!g_file_test(kitchen.c_str(), G_FILE_TEST_IS_DIR)) GTEST_SKIP() << "no capture at " << kitchen;
    TempDir site, out;
    site.write("index.html", kAnchorPage);
    const std::string documents = out.path() + "/documents";
    const std::map<std::string, std::string> environment{{"KESTREL_WEB_ROOT", site.path()}};

    // First run: frames 0-99 in real time; the page places its anchor and
    // stops, which saves the map.
    {
        Program first({"--capture", kitchen, "--end-frame", "99", "--duration", "12", "--frames-out",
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
        cv::Matx33d rotation = rotationFromQuaternion(q[0].get<double>(), q[1].get<double>(), q[2].get<double>(),
                                                      q[3].get<double>());
        metres.push_back(cv::norm(position - truth.t));
        degrees.push_back(rotationAngleBetween(rotation, truth.R) * 180 / M_PI);
    }
    std::sort(metres.begin(), metres.end());
    std::sort(degrees.begin(), degrees.end());
    std::printf("relocalised after %zu frames; median %.1f cm %.2f deg, worst %.1f cm %.2f deg\n", back,
                metres[metres.size() / 2] * 100, degrees[degrees.size() / 2], metres.back() * 100, degrees.back());
    EXPECT_LT(metres[metres.size() / 2], 0.03);
    EXPECT_LT(degrees[degrees.size() / 2], 2.0);
#else
    GTEST_SKIP() << "built without KESTREL_CAPTURES_DIR";
#endif
}

#endif

}  // namespace
}  // namespace kestrel::test
