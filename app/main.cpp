// Process entry of the kestrel program on Linux: reads the settings, starts
// the bundled page server when no page host is set, picks the desktop
// backends and runs the application loop with AppDelegate.
//
//   kestrel [--host HOST[:PORT]] [--trust-certificate FILE] [--fullscreen] [--report-loads]
//
// The page is always https://HOST/index.html?ar; HOST comes from --host or
// KESTREL_HOST. Without one, kestrel serves its bundled front end (web/
// beside the program, or KESTREL_WEB_ROOT) on 127.0.0.1 over https with a
// certificate made at start that only its own web view trusts.
//
// Exit status: 0 when the last window closes, 2 for a configuration error
// (reported on stderr before any window opens), 1 for other failures.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "app/AppDelegate.h"
#include "app/ARViewController.h"
#include "platform/URL.h"
#include "platform/desktop/GLDrawingView.h"
#include "platform/desktop/GLibMainQueue.h"
#include "platform/desktop/GtkShell.h"
#include "platform/desktop/PageServer.h"
#include "platform/desktop/UnsupportedSession.h"
#include "platform/desktop/WebKitView.h"
#include "platform/posix/PosixFileManager.h"
#include "platform/posix/ThreadSerialQueue.h"

namespace {

using namespace kestrel;

constexpr int kConfigurationErrorStatus = 2;

// The command line and KESTREL_HOST in one value, filled by readSettings and only read afterwards.
// An unset host selects the bundled server in choosePageSource. An empty host given by option
// still counts as set and is judged there like any other.
struct Settings {
    std::optional<std::string> host;
    std::optional<std::string> trustCertificateFile;
    bool fullscreen = false;
    bool reportLoads = false;
};

// Goes to stdout for --help, and to stderr behind the message when an option is unknown or lacks
// its value.
constexpr const char* kUsage =
    "usage: kestrel [--host HOST[:PORT]] [--trust-certificate FILE] [--fullscreen] [--report-loads]\n"
    "\n"
    "  --host HOST[:PORT]        load the page from https://HOST[:PORT]/index.html?ar\n"
    "                            (default: $KESTREL_HOST; without either, the bundled\n"
    "                            front end is served on 127.0.0.1 over https)\n"
    "  --trust-certificate FILE  trust this PEM certificate for the page host, in the\n"
    "                            web view only (for a page server with its own certificate)\n"
    "  --fullscreen              cover the monitor\n"
    "  --report-loads            say on stderr when the page has loaded or failed to\n"
    "  --help                    show this text\n"
    "\n"
    "environment: KESTREL_HOST (page host), KESTREL_WEB_ROOT (bundled front end directory)\n";

// Leaves through std::exit, so no caller has to handle a return, but the locals of the calling
// functions are not destroyed. Call it only while nothing on the stack needs its destructor to
// run.
[[noreturn]] void configurationError(const std::string& message) {
    std::cerr << "kestrel: " << message << "\n";
    std::exit(kConfigurationErrorStatus);
}

// Options are taken left to right, so the last of a repeated option wins. --help exits as soon as
// it is reached, which means a bad option before it is reported first and one after it is never
// seen.
Settings readSettings(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // Takes the next argument as the option's value and advances i past it, so the loop does
        // not read that value as an option. Whatever follows is accepted: "--host --fullscreen"
        // makes "--fullscreen" the host.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) configurationError(std::string(argument) + " needs a value\n" + kUsage);
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (argument == "--host") {
            settings.host = value();
        } else if (argument.starts_with("--host=")) {
            // "--host=" is 7 characters, so "--host=example.org:8443" leaves "example.org:8443".
            // This joined form exists for --host alone; the certificate file must be a separate
            // argument.
            settings.host = std::string(argument.substr(7));
        } else if (argument == "--trust-certificate") {
            settings.trustCertificateFile = value();
        } else if (argument == "--fullscreen") {
            settings.fullscreen = true;
        } else if (argument == "--report-loads") {
            settings.reportLoads = true;
        } else {
            configurationError("unknown option " + std::string(argument) + "\n" + kUsage);
        }
    }
    // The environment is asked only when no option set a host, so the option has precedence. An
    // empty KESTREL_HOST counts as unset.
    if (!settings.host)
        if (const char* host = std::getenv("KESTREL_HOST"); host && *host) settings.host = host;
    return settings;
}

std::string readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) configurationError("cannot read the certificate file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Parses the file only to prove that it holds a certificate, then returns the text as read. A
// wrong file is therefore reported at start, before any window opens, and not as a failed page
// load later.
std::string readCertificate(const std::string& path) {
    std::string pem = readWholeFile(path);
    GError* error = nullptr;
    // The length -1 tells GLib that the text ends at its NUL. On failure the result is null and
    // error is set, and the error is then ours to free.
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (!certificate) {
        std::string message = error->message;
        g_error_free(error);
        configurationError("the certificate file " + path + " holds no PEM certificate: " + message);
    }
    // The parsed object has served its purpose; the web view gets the PEM text.
    g_object_unref(certificate);
    return pem;
}

// Asks the kernel for the running program's path, because argv[0] may be a bare name found through
// PATH. If the link cannot be read, the current directory stands in.
std::string programDirectory() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    // readlink writes no terminating NUL, so the string is built from the returned length.
    std::string program(path, size_t(length));
    return program.substr(0, program.rfind('/'));
}

std::string webRoot() {
    if (const char* root = std::getenv("KESTREL_WEB_ROOT"); root && *root) return root;
    return programDirectory() + "/web";
}

// The page host and the certificates the web view trusts for it.
struct PageSource {
    std::string host;
    std::vector<WebKitViewFactory::TrustedCertificate> trusted;
    // Null when the user named a host. Otherwise it must live as long as the page is in use, which
    // is why the PageSource stays in main while the application runs.
    std::unique_ptr<PageServer> server;
};

// Two ways to a page: a host from the settings, checked here and optionally given a certificate,
// or a PageServer started here, whose own certificate is always trusted.
PageSource choosePageSource(const Settings& settings) {
    PageSource source;
    if (settings.host) {
        auto url = URL::startURLForHost(*settings.host);
        if (!url)
            configurationError("the page host \"" + *settings.host + "\" does not make a valid start URL (https://" +
                               *settings.host + "/index.html?ar)");
        // The host is kept as typed, with any port, while the certificate below is listed under
        // the host name taken from the parsed URL.
        source.host = *settings.host;
        if (settings.trustCertificateFile)
            source.trusted.push_back({url->host, readCertificate(*settings.trustCertificateFile)});
        return source;
    }
    // The bundled server brings its own certificate, so a file given without a host would have
    // nothing to apply to.
    if (settings.trustCertificateFile) configurationError("--trust-certificate needs --host");
    source.server = std::make_unique<PageServer>(webRoot());
    source.host = source.server->host();
    source.trusted.push_back({PageServer::kAddress, source.server->certificate().certificatePem});
    return source;
}

// Takes what it needs from the source but not the server, which remains with the caller.
Platform desktopPlatform(const PageSource& source, bool reportLoads, std::shared_ptr<Application> application) {
    Platform platform;
    platform.mainQueue = std::make_shared<GLibMainQueue>();
    platform.queues = std::make_shared<ThreadQueueFactory>();
    platform.files = std::make_shared<PosixFileManager>(PosixFileManager::xdgDataDocumentsDirectory());
    platform.application = std::move(application);
    platform.webViews = std::make_shared<WebKitViewFactory>(source.trusted, reportLoads);
    platform.makeSession = [] { return std::make_shared<UnsupportedSession>(); };
    platform.gpu = std::make_shared<GtkGPUDeviceProvider>();
    platform.startHost = source.host;
    return platform;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings = readSettings(argc, argv);
    // Starting the page server and running the application report failure by exception, so both
    // are inside the try. readSettings exits by itself on a bad option.
    try {
        PageSource source = choosePageSource(settings);
        // The lambda refers to source and settings in this frame. Both outlive the call, and so
        // does the page server, which is destroyed only once runApplication has returned.
        return runApplication(argv[0], ShellOptions{settings.fullscreen}, [&](std::shared_ptr<Application> app) {
            return std::make_unique<AppDelegate>(desktopPlatform(source, settings.reportLoads, std::move(app)));
        });
    } catch (const ConfigurationError& error) {
        // Handlers are tried in order, so this one stands before the general one to give status 2
        // instead of 1.
        configurationError(error.what());
    } catch (const std::exception& error) {
        std::cerr << "kestrel: " << error.what() << "\n";
        return 1;
    }
}
