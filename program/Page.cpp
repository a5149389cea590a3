// The page of the run, and its inspector. See Page.h.
#include "program/Page.h"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "platform/Printable.h"
#include "platform/URL.h"
#include "platform/desktop/Report.h"
#include "program/Automation.h"
#include "program/Paths.h"
#include "program/SetupError.h"

namespace kestrel::program {

namespace {

// The PEM text of the file, checked to hold a certificate.
std::string readCertificate(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw SetupError("--trust-certificate: cannot read the certificate file " + path);
    std::ostringstream text;
    text << file.rdbuf();
    std::string pem = text.str();
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (!certificate) {
        std::string message = error->message;
        g_error_free(error);
        throw SetupError("--trust-certificate: the file " + path + " holds no PEM certificate: " + message);
    }
    g_object_unref(certificate);
    return pem;
}

// WebKit's remote inspector serves its page on the address in
// WEBKIT_INSPECTOR_HTTP_SERVER, read once when WebKit starts: a private
// loopback address, behind a front on the user's port that admits only the
// inspector's own requests (LoopbackFront.h). The port is taken now, so
// that a port in use is said before anything starts.
std::unique_ptr<LoopbackFront> serveRemoteInspector(uint16_t port) {
    const LoopbackFront::Address hidden = LoopbackFront::privateAddress();
    std::unique_ptr<LoopbackFront> front;
    try {
        front = std::make_unique<LoopbackFront>(LoopbackFront::Kind::webInspector, port, hidden);
    } catch (const std::runtime_error& error) {
        throw SetupError(std::string("--inspector-port: ") + error.what());
    }
    g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", hidden.text().c_str(), TRUE);
    report(Severity::Info,
           "the page's Web Inspector: open http://127.0.0.1:" + std::to_string(port) + " in a WebKit browser");
    return front;
}

// The port of a driver's "127.0.0.1:PORT", if that is what it is.
std::optional<uint16_t> driverPort(const char* inspectorServer) {
    if (!inspectorServer || !g_str_has_prefix(inspectorServer, "127.0.0.1:")) return std::nullopt;
    const char* digits = inspectorServer + std::strlen("127.0.0.1:");
    char* end = nullptr;
    const unsigned long port = std::strtoul(digits, &end, 10);
    if (end == digits || *end || port == 0 || port > 65535) return std::nullopt;
    return uint16_t(port);
}

// The driver reaches WebKit's automation server on the port it gave in
// WEBKIT_INSPECTOR_SERVER: a front there passes on its connection alone
// and refuses any other driver's session; WebKit's server listens on a
// private loopback address.
std::unique_ptr<LoopbackFront> serveTheDriver(uint16_t port) {
    const LoopbackFront::Address hidden = LoopbackFront::privateAddress();
    std::unique_ptr<LoopbackFront> front;
    try {
        front = std::make_unique<LoopbackFront>(LoopbackFront::Kind::firstDriver, port, hidden, kBrowserName,
                                                std::to_string(KESTREL_VERSION_MAJOR) + "." +
                                                    std::to_string(KESTREL_VERSION_MINOR) + "." +
                                                    std::to_string(KESTREL_VERSION_PATCH));
    } catch (const std::runtime_error& error) {
        throw SetupError(std::string("--automation: the driver's port: ") + error.what());
    }
    g_setenv("WEBKIT_INSPECTOR_SERVER", hidden.text().c_str(), TRUE);
    return front;
}

}  // namespace

PageSource choosePageSource(const Options& options) {
    if (options.url) {
        if (!options.trustCertificate) return PageSource::remotePage(*options.url);
        return PageSource::remotePage(*options.url, URL::startURLForPage(*options.url)->host,
                                      readCertificate(*options.trustCertificate));
    }
    if (options.host) {
        if (!options.trustCertificate) return PageSource::remote(*options.host);
        return PageSource::remote(*options.host, URL::startURLForHost(*options.host)->host,
                                  readCertificate(*options.trustCertificate));
    }
    const std::string folder = *servedFolder(options);
    PageSource source;
    try {
        source = PageSource::serve(folder);
    } catch (const std::exception& error) {
        throw SetupError("cannot serve the bundled front end from " + folder + ": " + error.what());
    }
    return source;
}

void sayWhatIsServed(const Options& options, const PageSource& page) {
    // A KESTREL_WEB_ROOT that did not reach the program shows here as the bundled folder.
    if (const auto folder = servedFolder(options))
        report(Severity::Info, "serving " + printable(*folder) + " on https://" + page.host);
}

std::optional<std::string> servedFolder(const Options& options) {
    if (options.url || options.host) return std::nullopt;
    return webRoot();
}

std::string pageAddress(const PageSource& page) {
    return page.url.empty() ? "https://" + page.host + "/index.html?ar" : page.url;
}

InspectorFronts keepTheInspectorOnTheLoopback(const Options& options) {
    const auto driver = options.automation ? driverPort(g_getenv("WEBKIT_INSPECTOR_SERVER")) : std::nullopt;
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    InspectorFronts fronts;
    if (driver) fronts.push_back(serveTheDriver(*driver));
    if (options.inspectorPort) fronts.push_back(serveRemoteInspector(*options.inspectorPort));
    return fronts;
}

}  // namespace kestrel::program
