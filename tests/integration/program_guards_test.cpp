// What the kestrel program keeps to itself and what it says at once: the
// headless run's display admits only clients with the run's cookie, kept in
// a private file that goes with the run; a documents folder is one run's at a time (a second run on it is refused,
// naming the first; a run killed lets go of it); a page that cannot be
// reached (nothing listens, or the web engine blocks the port) fails a
// headless run at once with the reason, not at its load timeout.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/ProgramRun.h"
#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

#ifdef KESTREL_PROGRAM

// >>the headless display

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The Xvfb a run started, found as a user would: the run's child process of
// that name, the socket it listens on and the -auth file on its command line.
struct RunDisplay {
    std::string name;  // ":N"
    std::string cookieFile;
};

std::optional<RunDisplay> displayOf(pid_t run) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream stat(fileText(entry.path() / "stat"));
        std::string pid, command, state;
        pid_t parent = 0;
        if (!(stat >> pid >> command >> state >> parent) || parent != run || command != "(Xvfb)") continue;
        RunDisplay display;
        const std::string line = fileText(entry.path() / "cmdline");
        std::vector<std::string> arguments;
        for (size_t at = 0; at < line.size(); at = line.find('\0', at) + 1) arguments.emplace_back(line.c_str() + at);
        for (size_t i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == "-auth") display.cookieFile = arguments[i + 1];
        // Its sockets' inodes, and among the system's sockets the X one.
        std::set<std::string> inodes;
        for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", error)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
            if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
        }
        std::istringstream sockets(fileText("/proc/net/unix"));
        for (std::string row; std::getline(sockets, row);) {
            std::istringstream fields(row);
            std::string field[8];
            for (auto& f : field) fields >> f;
            const auto x = field[7].find("/tmp/.X11-unix/X");
            if (x != std::string::npos && inodes.count(field[6])) display.name = ":" + field[7].substr(x + 16);
        }
        if (!display.name.empty()) return display;
    }
    return std::nullopt;
}

// The MIT-MAGIC-COOKIE-1 of an Xauthority file: entries of a 16-bit family
// and four fields (address, display number, name, data), each a 16-bit
// big-endian length and its bytes.
std::string cookieIn(const std::string& path) {
    const std::string file = fileText(path);
    size_t at = 0;
    auto sixteen = [&]() -> size_t {
        if (at + 2 > file.size()) return size_t(-1);
        const size_t value = size_t(uint8_t(file[at])) << 8 | uint8_t(file[at + 1]);
        at += 2;
        return value;
    };
    while (at < file.size()) {
        sixteen();
        std::string fields[4];
        for (auto& field : fields) {
            const size_t length = sixteen();
            if (length == size_t(-1) || at + length > file.size()) return {};
            field = file.substr(at, length);
            at += length;
        }
        if (fields[2] == "MIT-MAGIC-COOKIE-1") return fields[3];
    }
    return {};
}

// Whether the X server at display takes a client that presents cookie
// (none when empty), as any process on the machine may try.
bool admits(const std::string& display, const std::string& cookie) {
    std::string name = "MIT-MAGIC-COOKIE-1", data = cookie;
    xcb_auth_info_t auth{};
    if (!cookie.empty()) auth = {int(name.size()), name.data(), int(data.size()), data.data()};
    xcb_connection_t* connection = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
    const bool in = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return in;
}

// A client of the machine without the run's cookie (none, or a guessed one)
// is refused; one with it, as the run's own processes have, gets in. The
// cookie's file is the user's alone, and goes when the run ends.
TEST(ProgramGuards, TheHeadlessDisplayAdmitsOnlyClientsWithTheRunsCookie) {
    TempDir out;
    Program kestrel({"--headless", "--duration", "3", "--documents", out.path()});
    std::optional<RunDisplay> display;
    ASSERT_TRUE(runUntil([&] { return (display = displayOf(kestrel.pid())).has_value(); }, 20)) << kestrel.log();
    std::string guessed(16, '\0');
    std::random_device random;
    for (auto& c : guessed) c = char(random());
    for (const std::string& cookie : {std::string(), guessed})
        EXPECT_FALSE(admits(display->name, cookie))
            << display->name << (cookie.empty() ? " without" : " with a guessed") << " cookie";

    ASSERT_FALSE(display->cookieFile.empty()) << "Xvfb runs without -auth";
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(display->cookieFile.c_str(), &file), 0);
    ASSERT_EQ(::stat(std::filesystem::path(display->cookieFile).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    const std::string cookie = cookieIn(display->cookieFile);
    ASSERT_EQ(cookie.size(), 16u);
    EXPECT_TRUE(admits(display->name, cookie)) << display->name;

    EXPECT_EQ(kestrel.exitStatus(60), 0) << kestrel.log();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(display->cookieFile).parent_path()));
}

// >>one run on a documents folder

// The first run holds the folder however the second names it (the same
// default, a link to it); the second ends before it starts anything, with
// status 2 and one line naming the folder and the first run. Killed, the
// first lets go of the folder, and the lock file it leaves blocks nobody.
TEST(ProgramGuards, ADocumentsFolderIsOneRunsAtATime) {
    TempDir data, links;
    const std::string folder = data.path() + "/kestrel", lockFile = folder + "/vault.worldmap.lock";
    const Environment sameData{{"XDG_DATA_HOME", data.path()}};
    auto first = std::make_unique<Program>(std::vector<std::string>{"--headless", "--duration", "60"}, sameData);
    const std::string holder = std::to_string(first->pid()) + "\n";
    ASSERT_TRUE(runUntil([&] { return Program::contents(lockFile) == holder; }, 20)) << first->log();
    struct stat status {};
    ASSERT_EQ(::stat(lockFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::symlink(folder.c_str(), (links.path() + "/documents").c_str()), 0);

    struct Case {
        const char* how;
        std::vector<std::string> arguments;
        Environment environment;
    };
    const Case cases[] = {
        {"the same default folder", {"--headless", "--duration", "1"}, sameData},
        {"a link to it", {"--headless", "--duration", "1", "--documents", links.path() + "/documents"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Program second(c.arguments, c.environment);
        EXPECT_EQ(second.exitStatus(20), 2) << second.log();
        const std::string log = second.log();
        EXPECT_TRUE(log.starts_with("kestrel: ")) << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line: " << log;
        EXPECT_NE(log.find("process " + std::to_string(first->pid())), std::string::npos) << log;
        EXPECT_NE(log.find(c.arguments.size() > 3 ? c.arguments.back() : folder), std::string::npos) << log;
    }
    // The first run goes on, holding the folder.
    const int probe = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << first->log();
    ::close(probe);

    first.reset();  // killed: the kernel lets go of its lock
    Program after({"--headless", "--duration", "1", "--documents", folder});
    EXPECT_EQ(after.exitStatus(60), 0) << after.log();
}

// >>a page that cannot be reached

// Port 1 has nothing listening and is one the web engine will not connect
// to at all; the closed port is refused by the system. Either way the run
// ends well before its load timeout, status 1, saying why.
TEST(ProgramGuards, AnUnreachablePageFailsAHeadlessRunAtOnceWithTheReason) {
    const std::string closed = "127.0.0.1:" + std::to_string(closedPort());
    struct Case {
        std::vector<std::string> page;
        std::string url, reason;
    };
    const Case cases[] = {
        {{"--host", "127.0.0.1:1"}, "https://127.0.0.1:1/index.html?ar", "refused to connect to port 1"},
        {{"--url", "https://127.0.0.1:1/app.html"}, "https://127.0.0.1:1/app.html", "refused to connect to port 1"},
        {{"--url", "https://" + closed + "/app.html"}, "https://" + closed + "/app.html", "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TempDir out;
        std::vector<std::string> arguments{"--headless", "--report-loads", "--load-timeout", "90", "--duration",
                                           "120",        "--documents",    out.path()};
        arguments.insert(arguments.end(), c.page.begin(), c.page.end());
        Program kestrel(arguments);
        ASSERT_EQ(kestrel.exitStatus(30), 1) << kestrel.log();
        const std::string log = kestrel.log();
        EXPECT_NE(log.find("kestrel: page load failed " + c.url + ": "), std::string::npos) << log;
        const auto said = log.find("kestrel: the page did not load: " + c.url + ": ");
        ASSERT_NE(said, std::string::npos) << log;
        EXPECT_NE(log.find(c.reason, said), std::string::npos) << log;
        EXPECT_EQ(log.find("page loaded"), std::string::npos) << log;
        EXPECT_NE(kestrel.output().find("did not load"), std::string::npos) << kestrel.output();
    }
}

#endif  // KESTREL_PROGRAM

}  // namespace
}  // namespace kestrel::test
