// A door of kestrel's own on a loopback port, in front of a server of
// WebKit's that cannot check who calls it. WebKit's server is sent to a
// private address (privateAddress(): a random address in 127.0.0.0/8 and a
// port the system picks, out of reach of a web page that guesses ports),
// and the front listens on the port the user or the driver named; each
// connection it admits is passed on to the private address byte for byte,
// both ways, and each it does not is answered and closed before anything
// reaches WebKit.
//
// Two kinds of door:
// - webInspector, before WebKit's remote Web Inspector (HTTP and its
//   WebSocket). A request is passed on only when its Host is the door's
//   own (127.0.0.1:PORT or localhost:PORT) and its Origin is absent or
//   the inspector's own page (http://127.0.0.1:PORT, http://localhost:PORT);
//   anything else gets 403, so that a page in a browser on the machine
//   (by a request of its own, or by DNS rebinding) cannot drive the
//   inspector. Each connection carries one request (a plain request is
//   passed on with "Connection: close"), so every request is checked. The
//   request head is bounded (kMostHeadBytes, within kHeadSeconds).
// - firstDriver, before WebKit's automation server. The first connection
//   from the program's own account is the driver's that started the
//   program; it is passed on. Any later one, and any from another account,
//   is another driver asking for a session of its own: WebKit would mix it
//   up with the first and leave both unanswered, so the door answers it
//   itself, in the driver's protocol, with a refusal ("session not
//   created"), and closes. (A connection's account is the owner of its
//   other end's socket, in /proc/net/tcp.)
//
// At most kMostConnections at once; more are closed at once. Destroying the
// front stops listening and closes every connection.
//
// Threads: made, used and destroyed on the main thread; connections are
// served from the GLib main context.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

class LoopbackFront {
public:
    enum class Kind { webInspector, firstDriver };

    struct Address {
        std::string host;
        uint16_t port = 0;
        std::string text() const { return host + ":" + std::to_string(port); }
    };
    // A free port on a random loopback address (127.0.0.1 where no other
    // can be had), for a server of WebKit's to listen on.
    static Address privateAddress();

    static constexpr size_t kMostConnections = 32;
    static constexpr size_t kMostHeadBytes = 8192;
    static constexpr unsigned kHeadSeconds = 5;
    // How long a refused driver is talked to, and an admitted connection
    // waits for WebKit's server to listen.
    static constexpr unsigned kUpstreamSeconds = 10;

    // Listens on 127.0.0.1:port and passes admitted connections on to
    // upstream. A refused driver is told it reached `browserName`
    // `browserVersion`, which is in use. Throws std::runtime_error when the
    // port cannot be listened on.
    LoopbackFront(Kind kind, uint16_t port, Address upstream, std::string browserName = {},
                  std::string browserVersion = {});
    ~LoopbackFront();
    LoopbackFront(const LoopbackFront&) = delete;
    LoopbackFront& operator=(const LoopbackFront&) = delete;

    // Why a web inspector's request head (up to and including its blank
    // line) is refused, with its status: nothing when it is admitted. Pure.
    struct Refusal {
        int status;
        std::string reason;
    };
    static std::optional<Refusal> refusal(const std::string& head, uint16_t port);

private:
    struct Link;
    using Held = std::shared_ptr<Link>;

    static gboolean onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);
    void admit(const Held& link);
    void finish(const Held& link);

    // The inspector's side: the request head, its check, the answer.
    static void readHead(const Held& link);
    static void onHeadRead(GObject* stream, GAsyncResult* result, gpointer held);
    void judgeHead(const Held& link, size_t headEnd);
    // The driver's side: another driver's messages, and the refusal.
    static void readDriver(const Held& link);
    static void onDriverRead(GObject* stream, GAsyncResult* result, gpointer held);
    bool answerDriver(const Held& link);
    // Writes the bytes to the client; then closes the link when asked to.
    static void answer(const Held& link, std::string bytes, bool thenClose);
    static void onAnswered(GObject* stream, GAsyncResult* result, gpointer held);
    // Passing on: connect to upstream (again while it does not listen yet),
    // write what was read, then splice both ways.
    static void connectUpstream(const Held& link);
    static void onUpstream(GObject* client, GAsyncResult* result, gpointer held);
    static void onForwarded(GObject* stream, GAsyncResult* result, gpointer held);
    static void onSpliced(GObject* stream, GAsyncResult* result, gpointer held);

    Kind kind_;
    Address upstream_;
    uint16_t port_;
    std::string browserName_, browserVersion_;
    GSocketService* service_ = nullptr;
    std::vector<Held> links_;
    bool driverAdmitted_ = false;
};

}  // namespace kestrel
