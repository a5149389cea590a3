// Absolute URLs, as far as the system needs them: an https start URL built
// from a configured host or given whole, and the origin of a URL for sender checks.
// Pure functions: any thread.
#pragma once

#include <optional>
#include <string>

namespace kestrel {

struct URL {
    std::string text;    // the whole URL as given
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 without brackets
    int port = -1;       // -1: the scheme's default
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Parses an absolute hierarchical URL
    // (scheme://host[:port][/path][?query][#fragment]).
    // Nothing for text that is not one: bad characters, empty host, a port
    // out of range, user info, white space.
    //
    // The host is a registered name (letters, digits, "-._~", sub-delimiters,
    // percent escapes of those), a dotted IPv4 address, or an IPv6 address
    // in brackets. Escapes in a name are decoded and the name lower-cased,
    // so that the origin reads as a browser writes it; a name of digits and
    // dots alone must be a valid IPv4 address.
    static std::optional<URL> parse(const std::string& text);

    // The start URL of the page for a configured host (with optional
    // port): "https://" + host + "/index.html?ar". A host is valid only if
    // it is exactly the host and port of that URL: text that would change
    // the path, query or fragment ("evil.com/x?", "a#b") or the authority
    // ("user@host") is refused, as is anything that does not parse.
    static std::optional<URL> startURLForHost(const std::string& host);

    // A page's whole start URL as given: an https URL that parses, path,
    // query and fragment kept as written. Nothing for any other scheme.
    static std::optional<URL> startURLForPage(const std::string& text);

    // "scheme://host[:port]" with the default port (443 for https, 80 for
    // http) left out; an IPv6 host in brackets.
    std::string origin() const;
};

// The origin of url, or empty when it does not parse.
std::string originOfURL(const std::string& url);

}  // namespace kestrel
