// Absolute URLs, as far as the system needs them: an https start URL built
// from a configured host, and the origin of a URL for sender checks.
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

    // Parses an absolute hierarchical URL (scheme://host[:port]/path?query).
    // Nothing for text that is not one: bad characters, empty host, a port
    // out of range, user info, white space.
    static std::optional<URL> parse(const std::string& text);

    // "scheme://host[:port]" with the default port left out.
    std::string origin() const;
};

// The origin of url, or empty when it does not parse.
std::string originOfURL(const std::string& url);

}  // namespace kestrel
