// One run of the built kestrel program, for the tests that use it from
// outside: its stdout and stderr in files, a data folder of its own
// (XDG_DATA_HOME, so the default documents folder is the run's alone), no
// KESTREL_HOST unless given. Killed, if still running, when it goes.
//
// Threads: the test's main thread; waits run the GLib main context.
#pragma once

#ifdef KESTREL_PROGRAM

#include <gio/gio.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {

// Variables for the run; one given no value is unset.
using Environment = std::map<std::string, std::optional<std::string>>;

class Program {
public:
    explicit Program(const std::vector<std::string>& arguments, const Environment& environment = {}) {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
        g_subprocess_launcher_set_stdout_file_path(launcher, (logs.path() + "/stdout").c_str());
        g_subprocess_launcher_set_stderr_file_path(launcher, (logs.path() + "/stderr").c_str());
        g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", data.path().c_str(), TRUE);
        g_subprocess_launcher_unsetenv(launcher, "KESTREL_HOST");
        for (const auto& [name, value] : environment) {
            if (value) g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
            else g_subprocess_launcher_unsetenv(launcher, name.c_str());
        }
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
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::string log() const { return contents(logs.path() + "/stderr"); }
    std::string output() const { return contents(logs.path() + "/stdout"); }
    static std::string contents(const std::string& path) {
        gchar* text = nullptr;
        g_file_get_contents(path.c_str(), &text, nullptr, nullptr);
        std::string result = text ? text : "";
        g_free(text);
        return result;
    }
    bool waitForLog(const std::string& part, double seconds = 30) const {
        return runUntil([&] { return log().find(part) != std::string::npos; }, seconds);
    }
    // Exit status once the program has ended by itself within seconds, or -1.
    int exitStatus(double seconds = 30) {
        bool ended = false;
        g_subprocess_wait_async(
            process_, nullptr, +[](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; },
            &ended);
        if (!runUntil([&] { return ended; }, seconds)) return -1;
        return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
    }
    void sendSignal(int signal) { g_subprocess_send_signal(process_, signal); }
    pid_t pid() const { return pid_t(std::stol(g_subprocess_get_identifier(process_))); }

    TempDir logs, data;

private:
    GSubprocess* process_ = nullptr;
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
inline int closedPort() {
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

}  // namespace kestrel::test

#endif
