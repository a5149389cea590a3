// --watch as a page author meets it: a folder linked from the served one
// but lying elsewhere is not watched (nothing there is served), and the
// name of a changed file is printed with its control characters escaped,
// so that a name cannot forge lines or drive the terminal.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/desktop/Report.h"
#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

#ifdef KESTREL_PROGRAM

// A run of the program on the page folder given, its stderr in a file.
class WatchedRun {
public:
    WatchedRun(const std::string& webRoot, const std::vector<std::string>& arguments) {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
        g_subprocess_launcher_set_stderr_file_path(launcher, (logs.path() + "/stderr").c_str());
        g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", logs.path().c_str(), TRUE);
        g_subprocess_launcher_setenv(launcher, "KESTREL_WEB_ROOT", webRoot.c_str(), TRUE);
        g_subprocess_launcher_unsetenv(launcher, "KESTREL_HOST");
        std::vector<const char*> argv{KESTREL_PROGRAM};
        for (const auto& argument : arguments) argv.push_back(argument.c_str());
        argv.push_back(nullptr);
        process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
        g_object_unref(launcher);
    }
    ~WatchedRun() {
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    WatchedRun(const WatchedRun&) = delete;
    WatchedRun& operator=(const WatchedRun&) = delete;

    std::string log() const {
        gchar* text = nullptr;
        g_file_get_contents((logs.path() + "/stderr").c_str(), &text, nullptr, nullptr);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }
    bool waitForLog(const std::string& part, double seconds = 30) const {
        return runUntil([&] { return log().find(part) != std::string::npos; }, seconds);
    }

    TempDir logs;

private:
    GSubprocess* process_ = nullptr;
};

TEST(PageWatch, WatchesOnlyInsideTheServedFolderAndPrintsNamesEscaped) {
    TempDir site, elsewhere;
    ASSERT_EQ(::mkdir((elsewhere.path() + "/models").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((elsewhere.path() + "/models").c_str(), (site.path() + "/models").c_str()), 0);
    site.write("index.html", "<script>console.log('loaded');</script>");
    WatchedRun kestrel(site.path(), {"--watch", "--duration", "60"});
    ASSERT_TRUE(kestrel.waitForLog("kestrel: page log: loaded")) << kestrel.log();

    elsewhere.write("models/room.glb", "changed where nothing is served");
    runFor(1.5);
    EXPECT_EQ(kestrel.log().find("page reloaded"), std::string::npos) << kestrel.log();

    const std::string name = "app\x1b]0;owned\a\nkestrel: forged line.js";
    site.write(name, "console.log('x');");
    ASSERT_TRUE(kestrel.waitForLog(" changed\n")) << kestrel.log();
    const std::string log = kestrel.log();
    EXPECT_NE(log.find("kestrel: page reloaded: app\\x1b]0;owned\\x07\\nkestrel: forged line.js changed\n"),
              std::string::npos)
        << printable(log);
    EXPECT_EQ(log.find_first_of("\x1b\a"), std::string::npos) << printable(log);
    EXPECT_EQ(log.find("\nkestrel: forged"), std::string::npos) << printable(log);
}

#endif

}  // namespace
}  // namespace kestrel::test
