// Fuzzer of the URL parser (platform/URL): each input is parsed as it is and
// behind "https://" (so that most inputs reach the authority), and tried as
// a configured host. Findings, besides crashes and sanitizer reports:
//   - a parsed URL whose scheme or host is not lower case, whose port is
//     out of range, or whose text is not the input;
//   - an origin that does not parse back to itself (the sender check
//     compares origins as text);
//   - originOfURL disagreeing with parse;
//   - a start URL for a host or a page that is not what its function
//     promises (https, the page's path and query, the host's own origin).
// Single-threaded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/URL.h"

namespace {

using kestrel::URL;

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "url_fuzzer: %s: \"%s\"\n", what, text.c_str());
    std::abort();
}

bool hasUpper(const std::string& s) {
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

void checkParse(const std::string& text) {
    auto url = URL::parse(text);
    if (kestrel::originOfURL(text) != (url ? url->origin() : std::string())) fail("originOfURL differs", text);
    if (!url) return;
    if (url->text != text) fail("text not kept", text);
    if (url->scheme.empty() || hasUpper(url->scheme) || url->host.empty() || hasUpper(url->host))
        fail("scheme or host not lower case", text);
    if (url->port != -1 && (url->port < 1 || url->port > 65535)) fail("port out of range", text);
    const std::string origin = url->origin();
    auto again = URL::parse(origin);
    if (!again || again->origin() != origin || again->host != url->host) fail("origin does not parse to itself", text);

    auto page = URL::startURLForPage(text);
    if (page.has_value() != (url->scheme == "https")) fail("startURLForPage disagrees with the scheme", text);
}

void checkHost(const std::string& host) {
    auto url = URL::startURLForHost(host);
    if (!url) return;
    if (url->scheme != "https" || url->path != "/index.html" || url->query != "ar" || url->fragment)
        fail("start URL for a host is not the page's", host);
    const std::string origin = url->origin();
    if (origin.compare(0, 8, "https://") != 0) fail("start URL's origin is not https", host);
    // The host's own origin, as a host again, gives the same start URL.
    auto same = URL::startURLForHost(origin.substr(8));
    if (!same || same->origin() != origin) fail("origin of a host's start URL is not a host", host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkParse(text);
    checkParse("https://" + text);
    checkHost(text);
    return 0;
}
