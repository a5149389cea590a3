// The remote Web Inspector of a run (--inspector-port) as a browser on the
// machine meets it: its page and its WebSocket answer only requests with
// the inspector's own Host and an Origin that is absent or its own. A page
// of another site, by a request of its own or by DNS rebinding (its own
// name resolving to 127.0.0.1, so that Host names it), gets 403 for both,
// and a connection that sends no request is not held.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/LoopbackFront.h"
#include "tests/integration/ProgramRun.h"
#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

#ifdef KESTREL_PROGRAM

uint16_t freePort() {
    GSocketListener* listener = g_socket_listener_new();
    const uint16_t port = g_socket_listener_add_any_inet_port(listener, nullptr, nullptr);
    g_socket_listener_close(listener);
    g_object_unref(listener);
    return port;
}

GSocketConnection* connectTo(uint16_t port) {
    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_timeout(client, 10);
    GSocketConnection* connection = g_socket_client_connect_to_host(client, "127.0.0.1", port, nullptr, nullptr);
    g_object_unref(client);
    return connection;
}

// What the front answers the request: its head, and with toEnd all it sends
// until it closes (within the client's timeout either way).
std::string exchange(uint16_t port, const std::string& request, bool toEnd) {
    GSocketConnection* connection = connectTo(port);
    if (!connection) return "(no connection)";
    GIOStream* stream = G_IO_STREAM(connection);
    g_output_stream_write_all(g_io_stream_get_output_stream(stream), request.data(), request.size(), nullptr, nullptr,
                              nullptr);
    std::string answer;
    char chunk[4096];
    while (toEnd || answer.find("\r\n\r\n") == std::string::npos) {
        const gssize read =
            g_input_stream_read(g_io_stream_get_input_stream(stream), chunk, sizeof chunk, nullptr, nullptr);
        if (read <= 0) break;
        answer.append(chunk, size_t(read));
    }
    g_object_unref(connection);
    return answer;
}

std::string request(const std::string& path, const std::string& host, const std::optional<std::string>& origin,
                    bool upgrade) {
    std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (origin) text += "Origin: " + *origin + "\r\n";
    if (upgrade)
        text += "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    return text + "\r\n";
}

TEST(InspectorGuard, AnswersOnlyTheInspectorsOwnPageAndRefusesOtherSites) {
    TempDir site;
    site.write("index.html", "<p>inspect me</p>");
    const uint16_t port = freePort();
    const std::string p = std::to_string(port), own = "127.0.0.1:" + p;
    Program kestrel({"--headless", "--inspector-port", p, "--duration", "60"}, {{"KESTREL_WEB_ROOT", site.path()}});

    // The inspector's page lists the page, and the WebSocket to inspect it.
    std::string listing;
    ASSERT_TRUE(runUntil(
        [&] {
            listing = exchange(port, request("/", own, std::nullopt, false), true);
            return listing.find("/index.html?ar") != std::string::npos;
        },
        40))
        << listing << kestrel.log();
    const size_t socketAt = listing.find("/socket/");
    ASSERT_NE(socketAt, std::string::npos) << listing;
    const std::string socket = listing.substr(socketAt, listing.find('\'', socketAt) - socketAt);

    // Held open without a word, a connection is closed once the head's time is over.
    GSocketConnection* idle = connectTo(port);
    ASSERT_NE(idle, nullptr);
    gssize idleRead = -1;
    double idleSeconds = 0;
    std::thread waiting([&] {
        const gint64 since = g_get_monotonic_time();
        char byte;
        idleRead = g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(idle)), &byte, 1, nullptr, nullptr);
        idleSeconds = double(g_get_monotonic_time() - since) / 1e6;
    });

    struct Case {
        const char* what;
        std::string host;
        std::optional<std::string> origin;
        bool upgrade;
        const char* status;
    };
    const std::string evil = "http://evil.example";
    const std::vector<Case> cases = {
        {"the page, no Origin", own, std::nullopt, false, "200"},
        {"the page by localhost, its own Origin", "localhost:" + p, "http://localhost:" + p, false, "200"},
        {"the page from the inspector's own page", own, "http://" + own, false, "200"},
        {"the WebSocket, no Origin", own, std::nullopt, true, "101"},
        {"the WebSocket from the inspector's own page", own, "http://" + own, true, "101"},
        {"the page from another site", own, evil, false, "403"},
        {"the WebSocket from another site", own, evil, true, "403"},
        {"the page by DNS rebinding", "evil.example:" + p, "http://evil.example:" + p, false, "403"},
        {"the WebSocket by DNS rebinding", "evil.example:" + p, "http://evil.example:" + p, true, "403"},
        {"the WebSocket by DNS rebinding, no Origin", "evil.example:" + p, std::nullopt, true, "403"},
        {"another port's Host", "127.0.0.1:1", std::nullopt, true, "403"},
        {"the WebSocket from a sandboxed page", own, "null", true, "403"},
        {"a second Host", own + "\r\nHost: evil.example:" + p, std::nullopt, true, "400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer =
            exchange(port, request(c.upgrade ? socket : "/", c.host, c.origin, c.upgrade), false);
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << answer;
    }

    waiting.join();
    g_object_unref(idle);
    EXPECT_EQ(idleRead, 0) << "the idle connection was not closed by the front";
    EXPECT_LT(idleSeconds, LoopbackFront::kHeadSeconds + 4.0);
}

#endif

}  // namespace
}  // namespace kestrel::test
