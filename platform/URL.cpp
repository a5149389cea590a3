// URL: a strict parser for absolute hierarchical URLs, the start URL built
// from a configured host, and origins for sender checks.
// Partner of platform/URL.h. Pure functions: any thread.
#include "platform/URL.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrel {

namespace {

// >>character classes

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool isPathChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hexValue(char c) { return isDigit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Printable ASCII only: no white space, control characters or raw bytes
// above 0x7F anywhere in a URL.
bool allPrintable(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

// Path, query and fragment: their characters (extra allows '?') and
// well-formed percent escapes.
bool validPart(std::string_view s, bool extra) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        } else if (!isPathChar(c) && !(extra && c == '?')) {
            return false;
        }
    }
    return true;
}

// >>hosts

std::optional<int> parsePort(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : s) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

bool isDottedIPv4(std::string_view s) {
    int parts = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (char c : part) {
            if (!isDigit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || ++parts > 4) return false;
        if (dot == std::string_view::npos) return parts == 4;
        start = dot + 1;
    }
}

// A registered name, escapes decoded and lower-cased; a name of digits and
// dots alone is an IPv4 address and must be a valid one.
std::optional<std::string> parseRegName(std::string_view s) {
    std::string host;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
            c = static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        }
        if (!isUnreserved(c) && !isSubDelim(c)) return std::nullopt;
        host += lower(c);
    }
    if (host.empty()) return std::nullopt;
    bool numeric = host.find_first_not_of("0123456789.") == std::string::npos;
    if (numeric && !isDottedIPv4(host)) return std::nullopt;
    return host;
}

// Hex groups separated by ':' (one "::" at most, an IPv4 tail allowed),
// into eight 16-bit pieces.
bool parseGroups(std::string_view s, std::vector<uint16_t>& out, bool ipv4Tail) {
    if (s.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t colon = s.find(':', start);
        std::string_view group = s.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
            if (!ipv4Tail || !isDottedIPv4(group)) return false;
            std::array<int, 4> b{};
            size_t p = 0;
            for (int& v : b) {
                std::from_chars(group.data() + p, group.data() + group.size(), v);
                p = group.find('.', p) + 1;
            }
            out.push_back(static_cast<uint16_t>(b[0] << 8 | b[1]));
            out.push_back(static_cast<uint16_t>(b[2] << 8 | b[3]));
            return true;
        }
        if (group.empty() || group.size() > 4) return false;
        uint16_t value = 0;
        for (char c : group) {
            if (!isHex(c)) return false;
            value = static_cast<uint16_t>(value * 16 + hexValue(c));
        }
        out.push_back(value);
        if (colon == std::string_view::npos) return true;
        start = colon + 1;
    }
}

std::optional<std::array<uint16_t, 8>> parseIPv6(std::string_view s) {
    size_t gap = s.find("::");
    if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    std::vector<uint16_t> head, tail;
    if (gap == std::string_view::npos) {
        if (!parseGroups(s, head, true) || head.size() != 8) return std::nullopt;
    } else {
        if (!parseGroups(s.substr(0, gap), head, false) || !parseGroups(s.substr(gap + 2), tail, true))
            return std::nullopt;
        if (head.size() + tail.size() > 7) return std::nullopt;
    }
    std::array<uint16_t, 8> pieces{};
    for (size_t i = 0; i < head.size(); ++i) pieces[i] = head[i];
    for (size_t i = 0; i < tail.size(); ++i) pieces[8 - tail.size() + i] = tail[i];
    return pieces;
}

// Lower-case hex, the longest run of two or more zero pieces as "::".
std::string serializeIPv6(const std::array<uint16_t, 8>& pieces) {
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > bestLength) bestStart = i, bestLength = j - i;
        i = j == i ? i + 1 : j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (pieces[i] >> shift) & 0xF;
            if (d || started || shift == 0) out += digits[d], started = true;
        }
    }
    return out;
}

// Host and optional port of an authority without user info.
bool parseAuthority(std::string_view authority, URL& url) {
    std::string_view hostPart = authority, portPart;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        auto pieces = parseIPv6(authority.substr(1, close - 1));
        if (!pieces) return false;
        url.host = serializeIPv6(*pieces);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        hasPort = !rest.empty();
        if (hasPort) portPart = rest.substr(1);
    } else {
        size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            hostPart = authority.substr(0, colon);
            portPart = authority.substr(colon + 1);
            hasPort = true;
        }
        auto host = parseRegName(hostPart);
        if (!host) return false;
        url.host = std::move(*host);
    }
    if (hasPort) {
        auto port = parsePort(portPart);
        if (!port) return false;
        url.port = *port;
    }
    return true;
}

int defaultPort(const std::string& scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "ftp") return 21;
    return -1;
}

std::string authorityOf(const URL& url) {
    std::string text = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != -1 && url.port != defaultPort(url.scheme)) text += ":" + std::to_string(url.port);
    return text;
}

}  // namespace

// >>URL

std::optional<URL> URL::parse(const std::string& text) {
    if (!allPrintable(text)) return std::nullopt;
    URL url;
    url.text = text;
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
        char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme += lower(c);
    }
    if (text.compare(colon, 3, "://") != 0) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(colon + 3);
    size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authority.find('@') != std::string_view::npos || !parseAuthority(authority, url)) return std::nullopt;
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        if (!validPart(rest.substr(hash + 1), true)) return std::nullopt;
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        if (!validPart(rest.substr(question + 1), true)) return std::nullopt;
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (!validPart(rest, false)) return std::nullopt;
    url.path = std::string(rest);
    return url;
}

std::optional<URL> URL::startURLForHost(const std::string& host) {
    auto url = parse("https://" + host + "/index.html?ar");
    if (!url || url->path != "/index.html" || url->query != "ar" || url->fragment) return std::nullopt;
    // The given text must be exactly the authority that came out (letter
    // case aside), with the port written as given.
    std::string authority = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    if (url->port != -1) authority += ":" + std::to_string(url->port);
    std::string given;
    for (char c : host) given += lower(c);
    if (given != authority) return std::nullopt;
    return url;
}

std::optional<URL> URL::startURLForPage(const std::string& text) {
    auto url = parse(text);
    if (!url || url->scheme != "https") return std::nullopt;
    return url;
}

std::string URL::origin() const { return scheme + "://" + authorityOf(*this); }

std::string originOfURL(const std::string& url) {
    auto parsed = URL::parse(url);
    return parsed ? parsed->origin() : std::string();
}

}  // namespace kestrel
