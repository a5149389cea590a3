// What the kestrel program keeps to itself and what it says at once: a
// documents folder is one run's at a time (a second run on it is refused,
// naming the first; a run killed lets go of it); a page that cannot be
// reached (nothing listens, or the web engine blocks the port) fails a
// headless run at once with the reason, not at its load timeout.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

#ifdef KESTREL_PROGRAM

// One run of the program, its stdout and stderr in files, with a data
// folder of its own (XDG_DATA_HOME) and no KESTREL_HOST.
class Program {
public:
    explicit Program(const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment = {}) {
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
    // Exit status once the program has ended by itself, or -1.
    int exitStatus(double seconds = 30) {
        bool ended = false;
        g_subprocess_wait_async(
            process_, nullptr, +[](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; },
            &ended);
        if (!runUntil([&] { return ended; }, seconds)) return -1;
        return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
    }
    pid_t pid() const { return pid_t(std::stol(g_subprocess_get_identifier(process_))); }

    TempDir logs, data;

private:
    GSubprocess* process_ = nullptr;
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* any = g_inet_socket_address_new(loopback, 0);
    g_socket_bind(socket, any, TRUE, nullptr);
    GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
    int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_object_unref(any);
    g_object_unref(loopback);
    g_object_unref(socket);
    return port;
}

// >>one run on a documents folder

// The first run holds the folder however the second names it (the same
// default, a link to it); the second ends before it starts anything, with
// status 2 and one line naming the folder and the first run. Killed, the
// first lets go of the folder, and the lock file it leaves blocks nobody.
TEST(ProgramGuards, ADocumentsFolderIsOneRunsAtATime) {
    TempDir data, links;
    const std::string folder = data.path() + "/kestrel", lockFile = folder + "/vault.worldmap.lock";
    const std::map<std::string, std::string> sameData{{"XDG_DATA_HOME", data.path()}};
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
        std::map<std::string, std::string> environment;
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
