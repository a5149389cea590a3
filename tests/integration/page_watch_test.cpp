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
#include "tests/integration/ProgramRun.h"
#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

#ifdef KESTREL_PROGRAM

TEST(PageWatch, WatchesOnlyInsideTheServedFolderAndPrintsNamesEscaped) {
    TempDir site, elsewhere;
    ASSERT_EQ(::mkdir((elsewhere.path() + "/models").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((elsewhere.path() + "/models").c_str(), (site.path() + "/models").c_str()), 0);
    site.write("index.html", "<script>console.log('loaded');</script>");
    Program kestrel({"--watch", "--duration", "60"}, {{"KESTREL_WEB_ROOT", site.path()}});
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
