// Clients that connect to a run's page server and then say nothing: they
// neither keep the run from ending at SIGTERM, with its summary, nor keep
// the server from answering a real request; the server closes them after
// its idle time, and the longest silent one when it has too many.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/integration/ProgramRun.h"
#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

// Whether the server has closed the client's socket (it reads the end).
bool closedByServer(GSocket* socket) {
    g_socket_set_blocking(socket, FALSE);
    char byte = 0;
    return g_socket_receive(socket, &byte, 1, nullptr, nullptr) == 0;
}

TEST(PageServerClients, SilentClientsAreClosedAfterTheIdleTimeAndTheOldestPastTheBound) {
    TempDir root;
    root.write("index.html", "<p>hi</p>");
    PageServer server(root.path(), PageServerLimits{.idleSeconds = 3, .mostClients = 3});
    GSocketClient* connector = g_socket_client_new();
    std::vector<GSocketConnection*> clients;
    const auto connect = [&] {
        clients.push_back(
            g_socket_client_connect_to_host(connector, "127.0.0.1", guint16(server.port()), nullptr, nullptr));
        ASSERT_NE(clients.back(), nullptr);
        runFor(0.2);  // accepted
    };
    const auto closed = [&](size_t i) { return closedByServer(g_socket_connection_get_socket(clients[i])); };
    for (int i = 0; i < 3; ++i) connect();
    const gint64 opened = g_get_monotonic_time();
    connect();
    EXPECT_TRUE(runUntil([&] { return closed(0); }, 1)) << "the oldest silent client goes past the bound";
    for (size_t i = 1; i < 4; ++i) EXPECT_FALSE(closed(i)) << i;
    EXPECT_TRUE(runUntil([&] { return closed(1) && closed(2) && closed(3); }, 10));
    EXPECT_GE(g_get_monotonic_time() - opened, 2000000) << "closed before their idle time";
    for (GSocketConnection* client : clients) g_object_unref(client);
    g_object_unref(connector);
}

#ifdef KESTREL_PROGRAM

// The page server's port once the run's page has loaded (--report-loads), or 0.
int loadedPort(const Program& run) {
    const std::string loaded = "page loaded https://127.0.0.1:";
    if (!run.waitForLog(loaded, 60)) return 0;
    const std::string text = run.log();
    return std::stoi(text.substr(text.find(loaded) + loaded.size()));
}

// A connection to the port that, once open (and with tls, once its
// handshake is done), sends nothing.
class IdleClient {
public:
    IdleClient(int port, bool tls) {
        GSocketClient* client = g_socket_client_new();
        GSocketConnection* connection =
            g_socket_client_connect_to_host(client, "127.0.0.1", guint16(port), nullptr, nullptr);
        g_object_unref(client);
        if (!connection) return;
        stream_ = G_IO_STREAM(connection);
        if (!tls) return;
        GIOStream* secure = g_tls_client_connection_new(stream_, nullptr, nullptr);
        g_object_unref(std::exchange(stream_, secure));
        if (!secure) return;
        g_signal_connect(secure, "accept-certificate", G_CALLBACK(+[] { return TRUE; }), nullptr);
        if (!g_tls_connection_handshake(G_TLS_CONNECTION(secure), nullptr, nullptr)) g_clear_object(&stream_);
    }
    ~IdleClient() {
        if (stream_) g_object_unref(stream_);
    }
    IdleClient(const IdleClient&) = delete;
    IdleClient& operator=(const IdleClient&) = delete;
    bool open() const { return stream_ != nullptr; }

private:
    GIOStream* stream_ = nullptr;
};

TEST(PageServerClients, SigtermEndsARunWithItsSummaryWhileAClientHoldsAnIdleConnection) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "after a TLS handshake" : "a plain connection");
        Program run({"--headless", "--duration", "60", "--report-loads"});
        const int port = loadedPort(run);
        ASSERT_GT(port, 0) << run.log();
        IdleClient idle(port, tls);
        ASSERT_TRUE(idle.open());
        runFor(0.5);
        run.sendSignal(SIGTERM);
        EXPECT_EQ(run.exitStatus(10), 0) << run.log();
        EXPECT_NE(run.output().find("kestrel: run summary"), std::string::npos) << run.output();
    }
}

TEST(PageServerClients, AHundredIdleConnectionsDoNotStopARealRequest) {
    Program run({"--headless", "--duration", "60", "--report-loads"});
    const int port = loadedPort(run);
    ASSERT_GT(port, 0) << run.log();
    std::vector<std::unique_ptr<IdleClient>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<IdleClient>(port, false));
        ASSERT_TRUE(idle.back()->open()) << i;
    }
    runFor(0.5);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/index.html";
    GSubprocess* curl = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, "curl", "-sk", "--max-time", "10",
                                         "-o", "/dev/null", "-w", "%{http_code}", url.c_str(), nullptr);
    ASSERT_NE(curl, nullptr);
    gchar* status = nullptr;
    g_subprocess_communicate_utf8(curl, nullptr, nullptr, &status, nullptr, nullptr);
    g_object_unref(curl);
    EXPECT_STREQ(status, "200") << "the page server did not answer within 10 s";
    g_free(status);
    run.sendSignal(SIGTERM);
    EXPECT_EQ(run.exitStatus(10), 0) << run.log();
}

#endif

}  // namespace
}  // namespace kestrel::test
