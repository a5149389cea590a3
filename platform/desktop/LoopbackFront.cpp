// A loopback door before WebKit's servers. See LoopbackFront.h.
#include "platform/desktop/LoopbackFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/desktop/Report.h"

namespace kestrel {

namespace {

// What another driver may send before it is refused: its first few
// messages are small.
constexpr size_t kMostDriverBytes = 64 * 1024;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char holds for bytes above 127.
std::string lowered(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return lower;
}

// Strips spaces and tabs at both ends. The result points into the caller's text, so that text must
// outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The lines of a request head, its blank line left out.
std::vector<std::string_view> headLines(std::string_view head) {
    // The views point into head, which must stay alive and unchanged while they are used.
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < head.size();) {
        size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos) end = head.size();
        // Empty pieces are skipped, which drops the blank line. In "GET / HTTP/1.1\r\nHost:
        // a\r\n\r\n" the lines start at 0 and 16; the piece at 25 is empty, and at then becomes
        // 27, the size, which ends the loop.
        if (end > at) lines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

// Whether the value names this door: HOST:PORT for a loopback name the
// door answers to (the port left out only where it is HTTP's own).
bool ownAuthority(std::string_view value, const std::string& prefix, uint16_t port) {
    const std::string lower = lowered(value);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const std::string own = prefix + host;
        if (lower == own + ":" + std::to_string(port) || (port == 80 && lower == own)) return true;
    }
    return false;
}

// A status without a case of its own is sent as 502, so a new refusal status needs a case here.
std::string statusLine(int status) {
    switch (status) {
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 431: return "431 Request Header Fields Too Large";
    default: return "502 Bad Gateway";
    }
}

std::string httpAnswer(int status, const std::string& reason) {
    // The newline is part of the body and so counts in Content-Length: a reason of 5 characters
    // gives a length of 6. The callers close the link after this answer, as its Connection header
    // announces.
    const std::string body = reason + "\n";
    return "HTTP/1.1 " + statusLine(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The head as it is passed on: a plain request asks the server to close
// after its answer, so that the next request comes on a connection of its
// own and is checked; an upgrade (the inspector's WebSocket) goes as it is.
std::string forwardedHead(const std::string& head) {
    const auto lines = headLines(head);
    // lines.front() needs at least one line. judgeHead keeps to that by calling this only after
    // refusal() has accepted the head.
    std::string out = std::string(lines.front()) + "\r\n";
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string name = lowered(trimmed(lines[i].substr(0, lines[i].find(':'))));
        if (name == "upgrade") return head;
        // The client's own wishes about the connection are dropped, so that they cannot contradict
        // the Connection: close added at the end.
        if (name == "connection" || name == "keep-alive" || name == "proxy-connection") continue;
        out += std::string(lines[i]) + "\r\n";
    }
    return out + "Connection: close\r\n\r\n";
}

// The automation server's messages: a 32-bit big-endian body size, a flags
// byte (bit 0: the body's values are little-endian), then the body: the
// message's name, a NUL, and its parameters as a serialised GVariant.
constexpr size_t kMessageHeader = 5;
// Sets the flag on messages sent and decides whether the parameters of a received one need
// swapping.
constexpr bool kLittleEndian = G_BYTE_ORDER == G_LITTLE_ENDIAN;

// Takes over a floating parameters value: it is sunk here and released once its bytes are copied,
// so callers can pass g_variant_new() directly.
std::string driverMessage(const char* name, GVariant* parameters) {
    g_variant_ref_sink(parameters);
    std::string body = std::string(name) + '\0';
    body.append(static_cast<const char*>(g_variant_get_data(parameters)), g_variant_get_size(parameters));
    g_variant_unref(parameters);
    const auto size = uint32_t(body.size());
    // The size counts the name, its NUL and the parameters, but not the five header bytes. A body
    // of 300 bytes starts with 0, 0, 1, 44.
    std::string message{char(size >> 24), char(size >> 16), char(size >> 8), char(size), char(kLittleEndian ? 1 : 0)};
    return message + body;
}

// The message's parameters read as the type, in this machine's byte order.
GVariant* driverParameters(std::string_view data, bool littleEndian, const char* type) {
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    // FALSE marks the bytes as unchecked input: GVariant then reads malformed parts as default
    // values, such as 0 or an empty string, instead of failing. g_bytes_new has copied the data,
    // so the value does not depend on the caller's buffer.
    GVariant* value = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
    g_bytes_unref(bytes);
    if (littleEndian == kLittleEndian) return value;
    GVariant* swapped = g_variant_ref_sink(g_variant_byteswap(value));
    g_variant_unref(value);
    return swapped;
}

// The "id" of a command sent as JSON, or -1.
long long commandId(std::string_view json) {
    const size_t key = json.find("\"id\"");
    if (key == std::string_view::npos) return -1;
    // Starts just behind the closing quote of the key. In {"id":7} the key is at 1, the search
    // starts at 5 and finds the 7 at 6. A quoted or negative id gives -1.
    size_t at = json.find_first_not_of(" \t:", key + 4);
    if (at == std::string_view::npos || !std::isdigit(static_cast<unsigned char>(json[at]))) return -1;
    long long id = 0;
    // The bound stops long digit runs before they overflow: a value below 2^50 can still take one
    // more digit within a long long.
    for (; at < json.size() && std::isdigit(static_cast<unsigned char>(json[at])) && id < (1LL << 50); ++at)
        id = id * 10 + (json[at] - '0');
    return id;
}

// How /proc/net/tcp writes an IPv4 socket address: the address's four
// bytes read as one number of this machine, and the port, in hex.
std::optional<std::string> procAddress(GSocketAddress* address) {
    if (!G_IS_INET_SOCKET_ADDRESS(address)) return std::nullopt;
    GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
    if (g_inet_address_get_family(inet) != G_SOCKET_FAMILY_IPV4) return std::nullopt;
    uint32_t number = 0;
    std::memcpy(&number, g_inet_address_to_bytes(inet), sizeof number);
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", number,
                  g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address)));
    return std::string(text);
}

// The account of the process at the other end of a loopback connection: the
// owner of the socket whose local address is the connection's remote one.
// Nothing when it is not found; the own account when the table cannot be
// read at all, as then nobody can be told apart.
std::optional<uid_t> peerAccount(GSocketConnection* connection) {
    GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
    GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
    // Both ends are needed: the peer's row in the table has them the other way round, its local
    // address being our remote one and its remote address our local one.
    const auto ours = local ? procAddress(local) : std::nullopt;
    const auto theirs = remote ? procAddress(remote) : std::nullopt;
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
    std::ifstream table("/proc/net/tcp");
    if (!table) return getuid();
    if (!ours || !theirs) return std::nullopt;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, at, to, state, queues, timer, retransmits;
        uid_t account = 0;
        // The account is the eighth column, so the seven before it must be read even where they
        // are not used. A row that does not parse is passed over.
        if (fields >> slot >> at >> to >> state >> queues >> timer >> retransmits >> account && at == *theirs &&
            to == *ours)
            return account;
    }
    return std::nullopt;
}

}  // namespace

// One client connection and its way to WebKit's server. The front's list holds it, and so does
// each pending async call, so the buffers and streams below outlive a call that is still running.
// Callbacks look at front and closed before they do anything else, since either may have changed
// while they waited.
struct LoopbackFront::Link : std::enable_shared_from_this<Link> {
    Link(LoopbackFront* front, GSocketConnection* client)
        : front(front), client(G_SOCKET_CONNECTION(g_object_ref(client))) {}
    ~Link() {
        // Stops a timer still running, which knows the link only by its bare pointer. After an
        // earlier close() this does nothing.
        close();
        g_object_unref(cancellable);
        if (upstream) g_object_unref(upstream);
        g_object_unref(client);  // and with it the socket
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Ends both ways at once: what is pending is cancelled, and the peers
    // see the end although a callback may still hold the link.
    void close() {
        if (closed) return;
        // Set before the cancelling, so that a callback that comes out of it finds the link
        // closed, and a second call returns at once.
        closed = true;
        stopTimer();
        g_cancellable_cancel(cancellable);
        g_socket_shutdown(g_socket_connection_get_socket(client), TRUE, TRUE, nullptr);
        if (upstream) g_socket_shutdown(g_socket_connection_get_socket(upstream), TRUE, TRUE, nullptr);
    }
    // Runs the step after the milliseconds, unless the link closes first
    // or another step takes its place.
    void after(unsigned milliseconds, void (*step)(const Held& link)) {
        stopTimer();
        this->step = step;
        timer = g_timeout_add(milliseconds, onTimer, this);
    }
    void stopTimer() {
        if (timer) g_source_remove(timer);
        timer = 0;
    }
    static gboolean onTimer(gpointer data) {
        auto* self = static_cast<Link*>(data);
        // The source ends with the return below, so its id is forgotten first. A step may call
        // after() again, as the retries in connectUpstream do, and that must neither remove this
        // source nor lose the new one.
        self->timer = 0;
        // The shared pointer keeps the link alive during the step, as expire() takes it out of the
        // front's list.
        self->step(self->shared_from_this());
        return G_SOURCE_REMOVE;
    }
    static void expire(const Held& link) {
        if (link->front) link->front->finish(link);
    }

    LoopbackFront* front;  // null once the front is gone
    GSocketConnection* client;
    GSocketConnection* upstream = nullptr;
    GCancellable* cancellable = g_cancellable_new();
    bool closed = false;
    // Target of the pending read. A new read starts only after the last one's bytes have been
    // copied out.
    std::array<char, 4096> chunk{};
    std::string received;  // read from the client and not yet passed on
    // writing holds the bytes of the write under way and must not change until onAnswered; answers
    // that come meanwhile gather in queued.
    std::string writing, queued;
    bool closeWhenWritten = false;
    guint timer = 0;
    void (*step)(const Held& link) = nullptr;
    // Monotonic microseconds; 0 until the first attempt to connect, and then kept through the
    // retries.
    gint64 upstreamDeadline = 0;
    bool startAnswered = false;
    std::optional<uid_t> account;  // a driver's, where it was looked up
};

namespace {

// An async call's user data: the link, held until its callback.
template <typename Held>
gpointer keep(const Held& link) {
    return new Held(link);
}
// The counterpart of keep(): frees the heap copy and hands its reference to the callback. Each
// keep() needs exactly one take(), or the link leaks or is freed twice.
template <typename Held>
Held take(gpointer held) {
    std::unique_ptr<Held> owned(static_cast<Held*>(held));
    return std::move(*owned);
}

}  // namespace

LoopbackFront::Address LoopbackFront::privateAddress() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string host = attempt == 7 ? "127.0.0.1"
                                              : "127." + std::to_string(g_random_int_range(0, 256)) + "." +
                                                    std::to_string(g_random_int_range(0, 256)) + "." +
                                                    std::to_string(g_random_int_range(2, 255));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) continue;
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) break;
        socklen_t length = sizeof address;
        // The port in address is still 0, so the system picks a free one at bind, and getsockname
        // reads back which.
        const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        // The probe only finds the port. It is closed so that the server meant to use the address
        // can bind it.
        close(probe);
        if (bound) return {host, ntohs(address.sin_port)};
    }
    throw std::runtime_error("no loopback port is free");
}

LoopbackFront::LoopbackFront(Kind kind, uint16_t port, Address upstream, std::string browserName,
                             std::string browserVersion)
    : kind_(kind),
      upstream_(std::move(upstream)),
      port_(port),
      browserName_(std::move(browserName)),
      browserVersion_(std::move(browserVersion)),
      service_(g_socket_service_new()) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    g_object_unref(loopback);
    GError* error = nullptr;
    const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service_), address, G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, &error);
    g_object_unref(address);
    if (!listening) {
        // The port in use is the common case: said as the system says it,
        // with whom to look for.
        const std::string message = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)
                                        ? std::string(g_strerror(EADDRINUSE)) + " (another program listens on it)"
                                        : error->message;
        g_error_free(error);
        // The destructor does not run when the constructor throws, so the service has to be
        // released here.
        g_object_unref(service_);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + message);
    }
    g_signal_connect(service_, "incoming", G_CALLBACK(onIncoming), this);
    g_socket_service_start(service_);
}

LoopbackFront::~LoopbackFront() {
    // The handler goes first, as it carries a bare pointer to this front.
    g_signal_handlers_disconnect_by_data(service_, this);
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_object_unref(service_);
    for (const auto& link : links_) {
        // Pending callbacks may hold links past the front's end. The null front tells them to
        // return without touching it.
        link->front = nullptr;
        link->close();
    }
}

gboolean LoopbackFront::onIncoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) {
    auto* front = static_cast<LoopbackFront*>(self);
    if (front->links_.size() >= kMostConnections) {
        // The service lets go of it after this, which closes it.
        g_socket_shutdown(g_socket_connection_get_socket(connection), TRUE, TRUE, nullptr);
        return TRUE;
    }
    auto link = std::make_shared<Link>(front, connection);
    // The link is listed before it is admitted: without the list's reference it would end with
    // this function unless an async call had taken one.
    front->links_.push_back(link);
    front->admit(link);
    return TRUE;
}

void LoopbackFront::admit(const Held& link) {
    if (kind_ == Kind::webInspector) {
        // One limit for the whole head, not for each read: the timer runs on while readHead
        // repeats, so a client sending a byte at a time is dropped too.
        link->after(kHeadSeconds * 1000, Link::expire);
        readHead(link);
        return;
    }
    link->account = peerAccount(link->client);
    // The first driver of the own account gets through, and later ones are answered here instead.
    // An account that was not found is an empty optional, which equals no user id, so it is not
    // admitted either.
    if (!driverAdmitted_ && link->account == getuid()) {
        driverAdmitted_ = true;
        connectUpstream(link);
    } else {
        // Ends a refused driver that stays silent. Reading more does not extend the time.
        link->after(kUpstreamSeconds * 1000, Link::expire);
        readDriver(link);
    }
}

// Callers pass a reference of their own, not the element in links_: erasing moves the elements
// about while they are compared with link, and may drop the list's reference.
void LoopbackFront::finish(const Held& link) {
    link->close();
    std::erase(links_, link);
}

// >>the inspector's requests

std::optional<LoopbackFront::Refusal> LoopbackFront::refusal(const std::string& head, uint16_t port) {
    const auto lines = headLines(head);
    // A request line has exactly two spaces, around its target, as in "GET / HTTP/1.1".
    if (lines.empty() || std::count(lines[0].begin(), lines[0].end(), ' ') != 2 ||
        lines[0].find(" HTTP/1.") == std::string_view::npos)
        return Refusal{400, "not an HTTP/1 request"};
    int hosts = 0, origins = 0;
    std::string_view host, origin;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        // A line that starts with a blank continues the one before in old HTTP, and a blank before
        // the colon, as in "Host : x", can be read in two ways. Both are refused, so that the
        // server cannot see another Host than the one checked here. headLines leaves no empty
        // line, so front() is valid.
        if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos || colon == 0 ||
            line.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
            return Refusal{400, "a header line is malformed"};
        const std::string name = lowered(line.substr(0, colon));
        if (name == "host") {
            ++hosts;
            host = trimmed(line.substr(colon + 1));
        } else if (name == "origin") {
            ++origins;
            origin = trimmed(line.substr(colon + 1));
        }
    }
    const std::string own = "http://127.0.0.1:" + std::to_string(port);
    // With two Host lines, this check and the server might each pick a different one, so the count
    // must be exactly one.
    if (hosts != 1) return Refusal{400, "a request names one Host"};
    // Host must name this door, since a page under a foreign name that leads to this machine still
    // sends that name. Origin may be absent, as in plain navigation, but if present it must be the
    // door's own; "null" is refused with 403.
    if (!ownAuthority(host, "", port) || origins > 1 || (origins == 1 && !ownAuthority(origin, "http://", port)))
        return Refusal{403, "this Web Inspector answers only its own page, " + own};
    return std::nullopt;
}

void LoopbackFront::readHead(const Held& link) {
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(link->client)), link->chunk.data(),
                              link->chunk.size(), G_PRIORITY_DEFAULT, link->cancellable, onHeadRead, keep(link));
}

void LoopbackFront::onHeadRead(GObject* stream, GAsyncResult* result, gpointer held) {
    const Held link = take<Held>(held);
    const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
    if (!link->front || link->closed) return;
    // 0 is the end of the client's stream and a negative value an error or a cancelled read.
    // Without a whole head there is nothing to answer.
    if (read <= 0) return link->front->finish(link);
    link->received.append(link->chunk.data(), size_t(read));
    // The search covers all that was received, as the four end bytes may be split between two
    // reads.
    const size_t end = link->received.find("\r\n\r\n");
    // A head that ends beyond the limit falls through to the 431 below, because received is then
    // over the limit as well.
    if (end != std::string::npos && end + 4 <= kMostHeadBytes) return link->front->judgeHead(link, end + 4);
    if (link->received.size() >= kMostHeadBytes)
        return answer(link, httpAnswer(431, "the request head is over " + std::to_string(kMostHeadBytes) + " bytes"),
                      true);
    readHead(link);
}

void LoopbackFront::judgeHead(const Held& link, size_t headEnd) {
    // The limit was for the head alone. An inspector connection may stay open much longer.
    link->stopTimer();
    const std::string head = link->received.substr(0, headEnd);
    if (auto refused = refusal(head, port_)) return answer(link, httpAnswer(refused->status, refused->reason), true);
    // Bytes read beyond the head, such as the start of a body, follow the rewritten head.
    // onUpstream sends the whole of received.
    link->received = forwardedHead(head) + link->received.substr(headEnd);
    connectUpstream(link);
}

// >>another driver

void LoopbackFront::readDriver(const Held& link) {
    g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(link->client)), link->chunk.data(),
                              link->chunk.size(), G_PRIORITY_DEFAULT, link->cancellable, onDriverRead, keep(link));
}

void LoopbackFront::onDriverRead(GObject* stream, GAsyncResult* result, gpointer held) {
    const Held link = take<Held>(held);
    const gssize read = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
    if (!link->front || link->closed) return;
    // The size is checked before appending, so received stays within kMostDriverBytes. An ended or
    // failed read drops the driver too.
    if (read <= 0 || link->received.size() + size_t(read) > kMostDriverBytes) return link->front->finish(link);
    link->received.append(link->chunk.data(), size_t(read));
    if (link->front->answerDriver(link)) readDriver(link);
}

// Answers the messages read whole: a session asked for is "started", with
// one target, so that the driver goes on to its first command, which is
// answered with the refusal (the one error a driver reports at once as the
// session's). Whether to read on.
bool LoopbackFront::answerDriver(const Held& link) {
    std::string& in = link->received;
    while (in.size() >= kMessageHeader) {
        // Goes through unsigned char, since a negative char would spread its sign bits over the
        // whole size.
        const auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(in[i])); };
        const uint32_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        if (size > kMostDriverBytes) {
            finish(link);
            return false;
        }
        // The message is not complete yet: its bytes stay in received, and true asks onDriverRead
        // for more.
        if (in.size() < kMessageHeader + size) return true;
        const bool littleEndian = (byte(4) & 1) != 0;
        const std::string body = in.substr(kMessageHeader, size);
        // The message is cut off before it is looked at, so every path that goes on, including
        // unknown names and a body without a NUL, moves the loop forward.
        in.erase(0, kMessageHeader + size);
        const size_t nameEnd = body.find('\0');
        if (nameEnd == std::string::npos) continue;
        const std::string name = body.substr(0, nameEnd);
        const std::string_view data = std::string_view(body).substr(nameEnd + 1);
        if (name == "StartAutomationSession" && !link->startAnswered) {
            GVariant* request = driverParameters(data, littleEndian, "(sa{sv})");
            const char* session = nullptr;
            // "&s" lends a pointer into request, so request is released only after the target list
            // has copied the name.
            g_variant_get_child(request, 0, "&s", &session);
            GVariantBuilder targets;
            g_variant_builder_init(&targets, G_VARIANT_TYPE("a(tsssb)"));
            // The guint64 casts are needed because these are variable arguments: "t" reads 64
            // bits, and a plain int would be too short. The list carries the same number 1 as the
            // SetTargetList message around it.
            g_variant_builder_add(&targets, "(tsssb)", guint64(1), "Automation", session, "", FALSE);
            answer(link,
                   driverMessage("DidStartAutomationSession",
                                 g_variant_new("(ss)", browserName_.c_str(), browserVersion_.c_str())) +
                       driverMessage("SetTargetList", g_variant_new("(ta(tsssb))", guint64(1), &targets)),
                   false);
            g_variant_unref(request);
            // A repeated request on the same link is read and ignored, so the warning is reported
            // once for each link.
            link->startAnswered = true;
            report(Severity::Warning,
                   std::string(link->account && *link->account != getuid()
                                   ? "another account (user id " + std::to_string(*link->account) + ") asked"
                                   : "another driver asked") +
                       " for a WebDriver session, refused: " + browserName_ + " is driven by the one that started it");
        } else if (name == "SendMessageToBackend") {
            GVariant* command = driverParameters(data, littleEndian, "(tts)");
            guint64 connection = 0, target = 0;
            const char* json = nullptr;
            g_variant_get(command, "(tt&s)", &connection, &target, &json);
            // The error repeats the command's id, and the message below its connection and target,
            // so that the driver can match it to its command. json points into command and is used
            // up before the release.
            const std::string error = "{\"id\":" + std::to_string(commandId(json)) +
                                      ",\"error\":{\"code\":-32000,\"message\":\"InternalError;" + browserName_ +
                                      " is already driven by the WebDriver session that started it\"}}";
            g_variant_unref(command);
            answer(link,
                   driverMessage("SendMessageToFrontend", g_variant_new("(tts)", connection, target, error.c_str())),
                   true);
            return false;
        }
    }
    return true;
}

// >>answers and passing on

void LoopbackFront::answer(const Held& link, std::string bytes, bool thenClose) {
    // Once asked for, closing stays asked for, even if a later answer passes false.
    link->closeWhenWritten = link->closeWhenWritten || thenClose;
    // An output stream takes one write at a time. If the refusal comes while the "started" answer
    // is still being written, it waits in queued.
    if (!link->writing.empty()) {
        link->queued += bytes;
        return;
    }
    link->writing = std::move(bytes);
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(link->client)), link->writing.data(),
                                    link->writing.size(), G_PRIORITY_DEFAULT, link->cancellable, onAnswered,
                                    keep(link));
}

void LoopbackFront::onAnswered(GObject* stream, GAsyncResult* result, gpointer held) {
    const Held link = take<Held>(held);
    const bool written = g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr);
    if (!link->front || link->closed) return;
    // Emptied before queued is sent, because answer() takes a non-empty writing for a write under
    // way and would queue the bytes again.
    link->writing.clear();
    if (!written) return link->front->finish(link);
    // Passing false does not cancel a close: closeWhenWritten keeps its value, and the link ends
    // after this last write.
    if (!link->queued.empty()) return answer(link, std::exchange(link->queued, {}), false);
    if (link->closeWhenWritten) link->front->finish(link);
}

void LoopbackFront::connectUpstream(const Held& link) {
    // Set at the first attempt only, so that the retries share one deadline instead of each
    // starting a new one.
    if (!link->upstreamDeadline) link->upstreamDeadline = g_get_monotonic_time() + gint64(kUpstreamSeconds) * 1000000;
    GSocketClient* client = g_socket_client_new();
    g_socket_client_connect_to_host_async(client, link->front->upstream_.host.c_str(), link->front->upstream_.port,
                                          link->cancellable, onUpstream, keep(link));
    // The running connect keeps its own reference to the client.
    g_object_unref(client);
}

void LoopbackFront::onUpstream(GObject* client, GAsyncResult* result, gpointer held) {
    const Held link = take<Held>(held);
    GError* error = nullptr;
    GSocketConnection* upstream = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(client), result, &error);
    const bool notYet = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
    if (error) g_error_free(error);
    if (!link->front || link->closed) {
        // The connection may have succeeded just as the link closed. Nobody else owns it then, so
        // it is released here.
        if (upstream) g_object_unref(upstream);
        return;
    }
    if (!upstream) {
        // WebKit's server starts with WebKit, which may be after a driver comes.
        if (notYet && g_get_monotonic_time() < link->upstreamDeadline) return link->after(100, connectUpstream);
        if (link->front->kind_ == Kind::webInspector)
            return answer(link, httpAnswer(502, "WebKit's inspector does not answer"), true);
        return link->front->finish(link);
    }
    link->upstream = upstream;
    // An admitted driver arrives here before anything was read from it, so there is nothing to
    // send. The null stream tells onForwarded that no write needs finishing; keep() is still
    // needed, as it calls take().
    if (link->received.empty()) return onForwarded(nullptr, nullptr, keep(link));
    g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(upstream)), link->received.data(),
                                    link->received.size(), G_PRIORITY_DEFAULT, link->cancellable, onForwarded,
                                    keep(link));
}

void LoopbackFront::onForwarded(GObject* stream, GAsyncResult* result, gpointer held) {
    const Held link = take<Held>(held);
    const bool written = !stream || g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, nullptr);
    if (!link->front || link->closed) return;
    if (!written) return link->front->finish(link);
    // Cleared only now, because the write read straight from this buffer.
    link->received.clear();
    // Copies both ways from here on without looking at the bytes. Without the flag to wait for
    // both, the splice is over as soon as one direction ends.
    g_io_stream_splice_async(G_IO_STREAM(link->client), G_IO_STREAM(link->upstream),
                             GIOStreamSpliceFlags(G_IO_STREAM_SPLICE_CLOSE_STREAM1 | G_IO_STREAM_SPLICE_CLOSE_STREAM2),
                             G_PRIORITY_DEFAULT, link->cancellable, onSpliced, keep(link));
}

void LoopbackFront::onSpliced(GObject*, GAsyncResult* result, gpointer held) {
    const Held link = take<Held>(held);
    // Called to complete the operation; its outcome makes no difference, as the link ends after an
    // error just as after a normal end.
    g_io_stream_splice_finish(result, nullptr);
    if (link->front && !link->closed) link->front->finish(link);
}

}  // namespace kestrel
