// The page of the run, and its inspector. See Page.h.
#include "program/Page.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/URL.h"
#include "platform/desktop/Report.h"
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
// WEBKIT_INSPECTOR_HTTP_SERVER, read once when WebKit starts: set before
// then, on the loopback address only. The port is tried first, so that a
// port in use is said now rather than ignored by WebKit.
void serveRemoteInspector(uint16_t port) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool free = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (!free) throw SetupError("--inspector-port: cannot listen on 127.0.0.1:" + std::to_string(port));
    const std::string where = "127.0.0.1:" + std::to_string(port);
    g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", where.c_str(), TRUE);
    report(Severity::Info, "the page's Web Inspector: open http://" + where + " in a WebKit browser");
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
    try {
        return PageSource::serve(webRoot());
    } catch (const std::exception& error) {
        throw SetupError("cannot serve the bundled front end from " + webRoot() + ": " + error.what());
    }
}

std::string pageAddress(const PageSource& page) {
    return page.url.empty() ? "https://" + page.host + "/index.html?ar" : page.url;
}

void keepTheInspectorOnTheLoopback(const Options& options) {
    const char* inspectorServer = g_getenv("WEBKIT_INSPECTOR_SERVER");
    if (!options.automation || !inspectorServer || !g_str_has_prefix(inspectorServer, "127.0.0.1:"))
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    if (options.inspectorPort) serveRemoteInspector(*options.inspectorPort);
}

}  // namespace kestrel::program
