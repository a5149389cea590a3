// URL parsing, origins, and the start URL built from a configured host.
#include "platform/URL.h"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// Checks URL parsing with tables of accepted and refused text, then the two builders of the start
// URL. Parsing keeps the given text and splits it into parts, with scheme and host normalised; the
// origin is formed from scheme, host and port. The builders accept less than the parser does: one
// takes a bare host and adds a fixed page, the other takes a whole https address.
TEST(URLParse, ReadsEachPart) {
    auto url = URL::parse("HTTPS://Example.COM:8443/a/b.html?x=1&y#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->text, "HTTPS://Example.COM:8443/a/b.html?x=1&y#frag");
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b.html");
    EXPECT_EQ(url->query, "x=1&y");
    EXPECT_EQ(url->fragment, "frag");

    auto bare = URL::parse("https://host");
    ASSERT_TRUE(bare);
    // -1 marks a port that was not given, even though https has a default. Query and fragment are
    // optionals, so an absent one differs from one that is present but empty.
    EXPECT_EQ(bare->port, -1);
    EXPECT_EQ(bare->path, "");
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);
}

TEST(URLParse, OriginsOfGoodURLs) {
    struct Case {
        const char* url;
        const char* origin;
    };
    // A port is dropped only when it is the default of its own scheme: 443 goes for https and wss,
    // 80 for http, but https keeps 80. Percent escapes in the host are decoded before
    // lower-casing, so %41 becomes "a". IPv6 shortens the longest run of zero groups: in
    // 1:0:0:2:0:0:0:3 that is the later run of three. A dotted IPv4 tail becomes two hex groups,
    // 192.168 giving c0a8 and 0.1 giving 1.
    const Case cases[] = {
        {"https://localhost/index.html?ar", "https://localhost"},
        {"https://example.com:443/", "https://example.com"},
        {"https://example.com:80/", "https://example.com:80"},
        {"http://example.com:80/", "http://example.com"},
        {"http://example.com:8080", "http://example.com:8080"},
        {"https://Sub.Example.com:65535?q", "https://sub.example.com:65535"},
        {"https://192.168.1.20:8443/x", "https://192.168.1.20:8443"},
        {"https://[::1]:8443/", "https://[::1]:8443"},
        {"https://[2001:DB8:0:0:0:0:0:1]/", "https://[2001:db8::1]"},
        {"https://[0:0:0:0:0:ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]"},
        {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]"},
        {"https://ex%41mple.com/", "https://example.com"},
        {"https://my-host_1.local~/", "https://my-host_1.local~"},
        {"wss://x.org:443/", "wss://x.org"},
        {"custom+scheme.v-1://h:9/", "custom+scheme.v-1://h:9"},
        {"https://h/p?q?r/s#f?/", "https://h"},
    };
    for (const auto& c : cases) EXPECT_EQ(originOfURL(c.url), c.origin) << c.url;
}

TEST(URLParse, RefusesWhatIsNotAnAbsoluteURL) {
    // Ports must be digits from 1 to 65535. An escape must be complete and must not decode to a
    // character barred from hosts, as %2F does. An all-numeric host must be four decimal parts up
    // to 255 without leading zeros. IPv6 allows at most eight groups of four hex digits, one "::",
    // and an IPv4 part only at the end; zone ids are refused.
    const char* bad[] = {
        "",
        "example.com",
        "/index.html",
        "https:example.com",
        "https:/example.com",
        "1https://h/",
        "ht tps://h/",
        "https://",
        "https:///path",
        "https://:443/",
        "https://a b/",
        "https://host /",
        "https://host/a b",
        "https://host/\t",
        " https://host/",
        "https://host/\x7f",
        "https://host/caf\xC3\xA9",
        "https://ho\nst/",
        "https://user@host/",
        "https://user:pw@host/",
        "https://host:0/",
        "https://host:65536/",
        "https://host:99999999999/",
        "https://host:/",
        "https://host:-1/",
        "https://host:8a/",
        "https://host:443:443/",
        "https://ho%zzst/",
        "https://ho%2Fst/",
        "https://ho%/",
        "https://host/%4",
        "https://ho\\st/",
        "https://ho<st/",
        "https://host/a\\b",
        "https://host/{x}",
        "https://256.1.1.1/",
        "https://1.2.3/",
        "https://01.2.3.4/",
        "https://[::1/",
        "https://[::1]x/",
        "https://[]/",
        "https://[1:2:3:4:5:6:7:8:9]/",
        "https://[1::2::3]/",
        "https://[12345::]/",
        "https://[::g]/",
        "https://[1.2.3.4::]/",
        "https://[fe80::1%25eth0]/",
        "https://[::1]:0/",
    };
    // Both entry points get the same text, so originOfURL cannot give an origin for an entry that
    // parse refuses.
    for (const char* text : bad) {
        EXPECT_FALSE(URL::parse(text)) << text;
        EXPECT_EQ(originOfURL(text), "") << text;
    }
}

TEST(StartURL, IsBuiltOnlyFromAHostThatStaysTheHost) {
    struct Case {
        const char* host;
        const char* url;  // nullptr: refused
    };
    // Letter case and an explicit :443 stay as typed. Text with "/", "?", "#" or "@" is refused
    // because part of it would land outside the host: "evil.com/x?" would push the fixed page into
    // the query. "ex%41mple.com" is refused although parse accepts that host in a URL, since it
    // would be read as example.com, a different spelling from the one given.
    const Case cases[] = {
        {"localhost", "https://localhost/index.html?ar"},
        {"example.com", "https://example.com/index.html?ar"},
        {"Example.com:8443", "https://Example.com:8443/index.html?ar"},
        {"example.com:443", "https://example.com:443/index.html?ar"},
        {"10.0.0.2:8443", "https://10.0.0.2:8443/index.html?ar"},
        {"[::1]:8443", "https://[::1]:8443/index.html?ar"},
        {"", nullptr},
        {" ", nullptr},
        {"a b", nullptr},
        {"host:0", nullptr},
        {"host:65536", nullptr},
        {"host:", nullptr},
        {"user@host", nullptr},
        {"host/../x", nullptr},
        {"evil.com/x?", nullptr},
        {"evil.com?", nullptr},
        {"evil.com#", nullptr},
        {"evil.com/index.html?ar#", nullptr},
        {"ex%41mple.com", nullptr},
        {"[0::1]", nullptr},
        {"::1", nullptr},
    };
    for (const auto& c : cases) {
        auto url = URL::startURLForHost(c.host);
        if (!c.url) {
            EXPECT_FALSE(url) << c.host;
            continue;
        }
        ASSERT_TRUE(url) << c.host;
        EXPECT_EQ(url->text, c.url);
        EXPECT_EQ(url->scheme, "https");
        EXPECT_EQ(url->path, "/index.html");
        EXPECT_EQ(url->query, "ar");
    }
}

// A whole page address: https only, its path, query and fragment as given;
// the origin is what the host checks senders against.
TEST(StartURL, ForAPageIsAnyHttpsURLKeptAsGiven) {
    struct Case {
        const char* text;
        const char* origin;  // nullptr: refused
    };
    // The fourth row shows the split: the text keeps its capitals and :443, while the origin is
    // lower-cased and loses the default port. Plain http is refused here even though the parser
    // accepts it.
    const Case cases[] = {
        {"https://pages.example/app/check.html?mode=x&n=2#top", "https://pages.example"},
        {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
        {"https://pages.example", "https://pages.example"},
        {"HTTPS://Pages.Example:443/A?B", "https://pages.example"},
        {"http://pages.example/index.html", nullptr},
        {"file:///tmp/index.html", nullptr},
        {"https://user@pages.example/", nullptr},
        {"https:///index.html", nullptr},
        {"https://pages.example/a b", nullptr},
        {"pages.example/index.html", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto url = URL::startURLForPage(c.text);
        if (!c.origin) {
            EXPECT_FALSE(url) << c.text;
            continue;
        }
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->text, c.text);
        EXPECT_EQ(url->origin(), c.origin);
    }
    // Unlike startURLForHost, nothing is added: path, query and fragment are those of the given
    // address.
    auto url = URL::startURLForPage("https://pages.example/app/check.html?mode=x&n=2#top");
    EXPECT_EQ(url->path, "/app/check.html");
    EXPECT_EQ(url->query, "mode=x&n=2");
    EXPECT_EQ(url->fragment, "top");
}

}  // namespace
}  // namespace kestrel
