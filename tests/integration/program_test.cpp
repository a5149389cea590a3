// The kestrel program as a user starts it: on its embedded defaults it
// serves and loads the bundled page over https; a bad page host is refused
// before any window opens; a page server whose certificate is not trusted
// is refused, and trusted with --trust-certificate.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <string>
#include <vector>

#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

#ifdef KESTREL_PROGRAM

// One run of the program, its stderr in a file.
class Program {
public:
    explicit Program(std::vector<std::string> arguments, const char* hostVariable = nullptr) {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
        g_subprocess_launcher_set_stderr_file_path(launcher, (logs.path() + "/stderr").c_str());
        g_subprocess_launcher_setenv(launcher, "XDG_DATA_HOME", data.path().c_str(), TRUE);
        if (hostVariable)
            g_subprocess_launcher_setenv(launcher, "KESTREL_HOST", hostVariable, TRUE);
        else
            g_subprocess_launcher_unsetenv(launcher, "KESTREL_HOST");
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

    std::string log() const {
        gchar* text = nullptr;
        g_file_get_contents((logs.path() + "/stderr").c_str(), &text, nullptr, nullptr);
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
                            fromVariable ? host : nullptr);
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

#endif

}  // namespace
}  // namespace kestrel::test
