// The kestrel program as a user starts it: on its embedded defaults it
// serves and loads the bundled page over https; a bad page host is refused
// before any window opens; a page server whose certificate is not trusted
// is refused, and trusted with --trust-certificate; every bad command line
// ends with status 2 and a one-line message naming the option; --duration
// ends a run by itself; --frames-out records the frame texts of a replayed
// capture.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <map>
#include <sstream>
#include <string>
#include <vector>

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

#endif

}  // namespace
}  // namespace kestrel::test
