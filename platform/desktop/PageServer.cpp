// The bundled front end over https. See PageServer.h.
#include "platform/desktop/PageServer.h"

#include <gio/gnetworking.h>
#include <gio/gunixsocketaddress.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/desktop/GLibMainQueue.h"
#include "platform/desktop/Report.h"

namespace kestrel {

namespace {

// Serves the regular files under one folder over TLS, on a port the system picks, and can watch
// that folder for changes. Sockets are accepted here, not by libsoup: admit holds a new one until
// its first bytes come, then handOver wraps it in TLS and gives it to libsoup, which calls serve
// for its requests. serve finds the file with resolve, works out the range and leaves a GET's body
// to a FileBody, which streams it and deletes itself. Watching shares root_ with serving; its
// events are gathered into one delayed callback. The listener, the waiting clients and the settle
// timer all run from the default GLib main context.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Takes ownership of error, which may be null. The message is copied out before the error is
// freed, since the text belongs to it.
[[noreturn]] void fail(const std::string& what, GError* error) {
    std::string message = what + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    throw std::runtime_error(message);
}

GTlsCertificate* tlsCertificate(const SelfSignedCertificate& certificate) {
    // GIO looks for both the certificate and its private key in the one PEM text, so the two are
    // joined; a TLS server needs the key as well.
    std::string pem = certificate.certificatePem + certificate.privateKeyPem;
    GError* error = nullptr;
    GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (!tls) fail("page server certificate", error);
    return tls;
}

// A TCP socket listening on address, on a port the system picks; it does
// not block.
GSocket* listenOn(const char* address, int& port) {
    GError* error = nullptr;
    GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    if (!socket) fail("page server: cannot listen", error);
    GInetAddress* inet = g_inet_address_new_from_string(address);
    // Port 0 has the system choose a free port, which is known only once the socket is bound;
    // hence the address is read back below to fill in port.
    GSocketAddress* any = g_inet_socket_address_new(inet, 0);
    g_object_unref(inet);
    const bool listening = g_socket_bind(socket, any, FALSE, &error) && g_socket_listen(socket, &error);
    g_object_unref(any);
    GSocketAddress* bound = listening ? g_socket_get_local_address(socket, &error) : nullptr;
    if (!bound) {
        g_object_unref(socket);
        fail("page server: cannot listen", error);
    }
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    // onIncoming accepts in a loop until nothing is pending. On a blocking socket the last accept
    // of that loop would stall the main thread.
    g_socket_set_blocking(socket, FALSE);
    return socket;
}

// libsoup keeps a client's connection open from one request to the next
// only while it has a listener of its own. Clients come to it through the
// server's own accept, so it is given one that nobody can reach: a unix
// socket whose name is removed as soon as it listens. Without it each
// connection serves one request.
void giveAnUnreachableListener(SoupServer* server) {
    GError* error = nullptr;
    // Every step runs only if the one before it worked and leaves null otherwise, so the cleanup
    // below serves success and failure alike. A failure costs speed, not service, so it ends in a
    // warning where listenOn would throw.
    gchar* folder = g_dir_make_tmp("kestrel-server-XXXXXX", &error);
    gchar* path = folder ? g_build_filename(folder, "s", nullptr) : nullptr;
    GSocket* socket = path ? g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error)
                           : nullptr;
    GSocketAddress* address = socket ? g_unix_socket_address_new(path) : nullptr;
    const bool listening = address && g_socket_bind(socket, address, FALSE, &error) &&
                           g_socket_listen(socket, &error) &&
                           soup_server_listen_socket(server, socket, SoupServerListenOptions(0), &error);
    if (address) g_object_unref(address);
    if (socket) g_object_unref(socket);
    // The name goes whether or not the socket listens. A listening unix socket outlives its name,
    // but without the name no new client can connect to it. The folder must be empty before
    // g_rmdir can remove it, so the name is unlinked first.
    if (path) g_unlink(path);
    if (folder) g_rmdir(folder);
    g_free(path);
    g_free(folder);
    if (listening) return;
    report(Severity::Warning, std::string("page server: each connection will serve one request (") +
                                  (error ? error->message : "no listener") + ")");
    if (error) g_error_free(error);
}

// What a request's Range header asks of a file of size bytes: the whole
// file, one part of it (first to last, inclusive), or nothing it has. A
// header this server does not take (another unit, several ranges, bad
// syntax) asks for the whole file, as HTTP has a server ignore it.
struct ByteRange {
    enum Kind { Whole, Part, PastTheEnd } kind = Whole;
    goffset first = 0, last = -1;
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Reads plain decimal digits only: no sign, no space. At most 18 digits are taken, because the
// largest such number, 999999999999999999, still fits a 64-bit goffset and the sum below cannot
// overflow. On false, value may hold a partial number and must not be used.
bool byteCount(std::string_view digits, goffset& value) {
    if (digits.empty() || digits.size() > 18) return false;
    value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

ByteRange requestedRange(const char* header, goffset size) {
    // For an empty file this is 0 to -1, which serve's last - first + 1 turns into a length of 0.
    const ByteRange whole{ByteRange::Whole, 0, size - 1};
    std::string_view text = trimmed(header ? header : "");
    if (!text.starts_with("bytes=")) return whole;
    text = trimmed(text.substr(6));
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) return whole;
    const std::string_view from = trimmed(text.substr(0, dash)), to = trimmed(text.substr(dash + 1));
    goffset first = 0, last = size - 1;
    // With size 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to the whole file, 0
    // to 999, though still answered as a part. "bytes=-" has no digits on either side and asks for
    // the whole file.
    if (from.empty()) {  // the last n bytes
        goffset n = 0;
        if (!byteCount(to, n)) return whole;
        if (n == 0 || size == 0) return {ByteRange::PastTheEnd};
        return {ByteRange::Part, size - std::min(n, size), size - 1};
    }
    // An open end keeps last at size - 1, so with size 1000 "bytes=200-" gives 200 to 999. The
    // syntax and the order of the ends are checked before the size: "bytes=5-2" is ignored as
    // malformed, while "bytes=1000-" is well formed and lies past the end.
    if (!byteCount(from, first) || (!to.empty() && !byteCount(to, last))) return whole;
    if (!to.empty() && last < first) return whole;
    if (first >= size) return {ByteRange::PastTheEnd};
    // An end beyond the file is cut, not refused: with size 1000, "bytes=900-2000" gives 900 to
    // 999.
    return {ByteRange::Part, first, std::min(last, size - 1)};
}

// One response's body on its way out: read from its file a chunk at a
// time on GIO's worker threads, each chunk handed to libsoup as it comes,
// the next read begun once fewer than kChunksAhead chunks wait to be
// written. libsoup pauses the response whenever it has written all it
// was given. Lives until the response has finished and no read is pending.
class FileBody {
public:
    // The object owns itself from here on and is deleted in release. It takes its own references
    // to message and file, so the caller may drop its own. length must be above 0: with nothing to
    // read, no read would start and the paused message would not be resumed from here.
    static void start(SoupServerMessage* message, GInputStream* file, goffset length) {
        (new FileBody(message, file, length))->readAhead();
    }

private:
    FileBody(SoupServerMessage* message, GInputStream* file, goffset length)
        : message_(SOUP_SERVER_MESSAGE(g_object_ref(message))),
          file_(G_INPUT_STREAM(g_object_ref(file))),
          cancel_(g_cancellable_new()),
          left_(length) {
        g_signal_connect(message_, "wrote-chunk", G_CALLBACK(onWroteChunk), this);
        g_signal_connect(message_, "finished", G_CALLBACK(onFinished), this);
        // Nothing has been read yet, so the response must wait; hand resumes it with each chunk.
        soup_server_message_pause(message_);
    }
    // message_ is not released here because finish has already done so; release deletes the object
    // only after finish has run.
    ~FileBody() {
        g_object_unref(cancel_);
        g_object_unref(file_);
    }
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    // Keeps at most one read in flight, since a GInputStream takes one operation at a time and the
    // chunks must be appended in file order. Called after a chunk is handed over and again after
    // one is written, so reading resumes as soon as the backlog falls below the bound.
    void readAhead() {
        if (reading_ || done_ || left_ == 0 || waiting_ >= PageServer::kChunksAhead) return;
        reading_ = true;
        // A read is capped by what is left of the promised length, so a part stops at its last
        // byte and a file that grows meanwhile does not overrun its Content-Length.
        const auto size = gsize(std::min<goffset>(left_, goffset(PageServer::kChunkBytes)));
        g_input_stream_read_bytes_async(file_, size, G_PRIORITY_DEFAULT, cancel_, onRead, this);
    }

    static void onRead(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<FileBody*>(data);
        self->reading_ = false;
        GBytes* bytes = g_input_stream_read_bytes_finish(self->file_, result, nullptr);
        const gsize size = bytes ? g_bytes_get_size(bytes) : 0;
        // After finish the message is no longer held, so a read that completes late, cancelled or
        // not, must not touch it; its bytes are dropped and release below may then delete the
        // object.
        if (!self->done_) {
            self->inCallback_ = true;
            runAtCallbackBoundary("page server", [&] {
                // No bytes means a failed read or the end of the file. Either comes too early
                // here, since a read is begun only while left_ is above 0.
                if (size == 0) self->cutShort();
                else self->hand(bytes, size);
            });
            self->inCallback_ = false;
        }
        if (bytes) g_bytes_unref(bytes);
        self->release();
    }

    void hand(GBytes* bytes, gsize size) {
        left_ -= goffset(size);
        ++waiting_;
        SoupMessageBody* body = soup_server_message_get_response_body(message_);
        soup_message_body_append_bytes(body, bytes);
        // Tells libsoup that no more chunks follow. It has to come before the message is resumed,
        // so that the response can end after this chunk.
        if (left_ == 0) soup_message_body_complete(body);
        soup_server_message_unpause(message_);
        readAhead();
    }

    // The file ended early or could not be read: what was promised cannot
    // be sent, so the connection is closed and the client sees a cut body.
    void cutShort() {
        // The connection is taken before finish, which gives up the reference to the message it is
        // taken from.
        GIOStream* connection = soup_server_message_steal_connection(message_);
        finish();
        if (!connection) return;
        g_io_stream_close_async(connection, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
        g_object_unref(connection);
    }

    static void onWroteChunk(SoupServerMessage*, gpointer data) {
        auto* self = static_cast<FileBody*>(data);
        --self->waiting_;
        self->readAhead();
    }

    static void onFinished(SoupServerMessage*, gpointer data) {
        auto* self = static_cast<FileBody*>(data);
        self->finish();
        self->release();
    }

    // Can be reached both from cutShort and from the "finished" signal; done_ makes the second
    // call harmless. The handlers go before the reference does, so that the message cannot call
    // back into an object that may be deleted by then. A cancelled read still completes through
    // onRead, which is why the file and the cancellable are kept until the destructor.
    void finish() {
        if (done_) return;
        done_ = true;
        g_signal_handlers_disconnect_by_data(message_, this);
        g_cancellable_cancel(cancel_);
        g_object_unref(message_);
    }

    // Three things can still need the object: the message until done_, a pending read that holds
    // its pointer, and onRead further up the stack. Whichever ends last calls this and deletes it,
    // so no member may be touched after the call.
    void release() {
        if (done_ && !reading_ && !inCallback_) delete this;
    }

    SoupServerMessage* message_;
    GInputStream* file_;
    GCancellable* cancel_;
    goffset left_;     // bytes still to read
    int waiting_ = 0;  // chunks handed to libsoup and not yet written
    bool reading_ = false;
    bool done_ = false;
    // Set while onRead works on the message: should "finished" be emitted from within that work,
    // onFinished must not delete the object that onRead is still using.
    bool inCallback_ = false;
};

}  // namespace

PageServer::PageServer(const std::string& webRoot, PageServerLimits limits)
    : root_(realPath(webRoot)), limits_(limits), certificate_(SelfSignedCertificate::generate(kAddress)) {
    // root_ is the resolved path, empty when webRoot does not exist. watchFolder and onFileChanged
    // compare resolved paths with it by prefix, which would fail on a path that still went through
    // a link.
    if (root_.empty() || !g_file_test(root_.c_str(), G_FILE_TEST_IS_DIR))
        throw std::runtime_error("page server: no web root at " + webRoot);
    tls_ = tlsCertificate(certificate_);
    server_ = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "kestrel", nullptr));
    soup_server_add_handler(server_, nullptr, serve, this, nullptr);
    try {
        giveAnUnreachableListener(server_);
        listener_ = listenOn(kAddress, port_);
    } catch (...) {
        // The destructor does not run when a constructor throws, so what has been made so far is
        // released here. Listening comes last in the try block, so there is no listener to close.
        g_object_unref(server_);
        g_object_unref(tls_);
        throw;
    }
    listening_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
    g_source_set_callback(listening_, G_SOURCE_FUNC(onIncoming), this, nullptr);
    g_source_attach(listening_, nullptr);
}

PageServer::~PageServer() {
    // The timer, the monitors and the listener's source all carry a bare pointer to this object,
    // so they are stopped before anything they use is released.
    if (settle_) g_source_remove(settle_);
    for (const auto& [folder, monitor] : monitors_) {
        g_signal_handlers_disconnect_by_data(monitor, this);
        g_file_monitor_cancel(monitor);
        g_object_unref(monitor);
    }
    g_source_destroy(listening_);
    g_source_unref(listening_);
    g_socket_close(listener_, nullptr);
    g_object_unref(listener_);
    // Every client is shut down before libsoup closes its connections: a
    // TLS handshake still waiting for a silent client's bytes then ends at
    // once, where it would hold up its connection's close until the client
    // spoke or went.
    for (Client& client : clients_) {
        if (client.waiting) {
            g_source_destroy(client.waiting);
            g_source_unref(std::exchange(client.waiting, nullptr));
        }
        if (!g_socket_is_closed(client.socket)) g_socket_shutdown(client.socket, TRUE, TRUE, nullptr);
    }
    soup_server_disconnect(server_);
    for (Client& client : clients_) {
        // Closed only after libsoup has let go of its connections. clients_ holds a reference of
        // its own to each socket, so the sockets are still valid here even where libsoup has
        // closed them.
        g_socket_close(client.socket, nullptr);
        g_object_unref(client.socket);
    }
    g_object_unref(server_);
    g_object_unref(tls_);
}

// >>connections

gboolean PageServer::onIncoming(GSocket* listener, GIOCondition, gpointer data) {
    runAtCallbackBoundary("page server", [&] {
        // One wakeup may stand for several pending connections, so all are taken; accept returns
        // null once none is left. admit takes over the reference to each socket.
        while (GSocket* socket = g_socket_accept(listener, nullptr, nullptr))
            static_cast<PageServer*>(data)->admit(socket);
    });
    return G_SOURCE_CONTINUE;
}

void PageServer::admit(GSocket* socket) {
    // Connections libsoup has closed are forgotten.
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (it->waiting || !g_socket_is_closed(it->socket)) {
            ++it;
            continue;
        }
        g_object_unref(it->socket);
        it = clients_.erase(it);
    }
    // At the bound, the client that has waited longest without sending a byte makes room, as new
    // ones are added at the back of the list. When every client has already been handed to
    // libsoup, the new connection is closed instead, so idle connections cannot push out those in
    // use.
    if (clients_.size() >= limits_.mostClients) {
        auto silent = std::find_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.waiting; });
        if (silent == clients_.end()) {
            g_socket_close(socket, nullptr);
            g_object_unref(socket);
            return;
        }
        drop(silent);
    }
    g_socket_set_timeout(socket, limits_.idleSeconds);
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
    Client& client = clients_.emplace_back(Client{socket, nullptr});
    // The source also fires at the socket's timeout, with nothing to read.
    client.waiting = g_socket_create_source(socket, G_IO_IN, nullptr);
    g_source_set_callback(client.waiting, G_SOURCE_FUNC(onFirstBytes), this, nullptr);
    g_source_attach(client.waiting, nullptr);
}

gboolean PageServer::onFirstBytes(GSocket* socket, GIOCondition, gpointer data) {
    runAtCallbackBoundary("page server", [&] {
        auto* self = static_cast<PageServer*>(data);
        // The client is looked up by its socket, as the callback is given no pointer to its entry.
        auto client = std::find_if(self->clients_.begin(), self->clients_.end(),
                                   [socket](const Client& c) { return c.socket == socket; });
        if (client == self->clients_.end()) return;
        // Tells bytes from a timeout by asking the socket itself. Both branches destroy the source
        // that is running now; GLib allows this, and the G_SOURCE_REMOVE returned below then has
        // nothing more to do.
        if (g_socket_condition_check(socket, G_IO_IN) & G_IO_IN) self->handOver(*client);
        else self->drop(client);
    });
    return G_SOURCE_REMOVE;
}

void PageServer::handOver(Client& client) {
    // The source goes first: left in place, it would go on watching for bytes that libsoup now
    // reads. A null waiting also marks the client as handed over, which admit relies on when it
    // looks for one to drop or forget.
    g_source_destroy(client.waiting);
    g_source_unref(std::exchange(client.waiting, nullptr));
    // The idle time bounds the wait for a client's first bytes only. Left
    // on the socket, it also cut TLS handshakes that had to refuse the
    // server's certificate short, and the client then saw its load hang
    // instead of the certificate's error. From here libsoup holds the
    // connection without a thread, within the bound on clients, until it,
    // the client or the end of the run closes it.
    g_socket_set_timeout(client.socket, 0);
    GSocketConnection* connection = g_socket_connection_factory_create_connection(client.socket);
    GIOStream* tls = g_tls_server_connection_new(G_IO_STREAM(connection), tls_, nullptr);
    g_object_unref(connection);
    GSocketAddress* local = g_socket_get_local_address(client.socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(client.socket, nullptr);
    // Lets a client hang up without TLS's closing message, which GIO would otherwise report as an
    // error.
    if (tls) g_object_set(tls, "require-close-notify", FALSE, nullptr);
    // On failure the socket is closed but its entry stays in clients_; the next admit finds it
    // closed and forgets it.
    if (!tls || !soup_server_accept_iostream(server_, tls, local, remote, nullptr))
        g_socket_close(client.socket, nullptr);
    if (tls) g_object_unref(tls);
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
}

void PageServer::drop(std::list<Client>::iterator client) {
    if (client->waiting) {
        g_source_destroy(client->waiting);
        g_source_unref(client->waiting);
    }
    g_socket_close(client->socket, nullptr);
    g_object_unref(client->socket);
    clients_.erase(client);
}

std::string PageServer::host() const { return std::string(kAddress) + ":" + std::to_string(port_); }

std::string PageServer::resolve(const std::string& root, const std::string& path) {
    // "/" may not arrive escaped: it would hide a segment boundary.
    char* decoded = g_uri_unescape_string(path.c_str(), "/");
    if (!decoded) return {};
    std::string plain = decoded;
    g_free(decoded);
    std::string candidate = root;
    size_t start = 0;
    // Empty and "." segments are skipped and ".." refuses the path, so "/a//b/./c" becomes root +
    // "/a/b/c" and "/" becomes the root itself, which then turns into its index.html. The last
    // segment sets start to size + 1, which ends the loop.
    while (start <= plain.size()) {
        size_t end = plain.find('/', start);
        if (end == std::string::npos) end = plain.size();
        std::string_view segment(plain.data() + start, end - start);
        if (segment == "..") return {};
        if (!segment.empty() && segment != ".") candidate.append("/").append(segment);
        start = end + 1;
    }
    if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_DIR)) candidate += "/index.html";
    std::string real = realPath(candidate);
    std::string rootReal = realPath(root);
    // Checked on the resolved path, so a link inside the root that leads out of it is refused. The
    // slash is part of the comparison: with root "/srv/www", the file "/srv/www-old/a.js" shares
    // the first 8 characters but not the ninth.
    if (real.empty() || rootReal.empty() || real.compare(0, rootReal.size() + 1, rootReal + "/") != 0) return {};
    if (!g_file_test(real.c_str(), G_FILE_TEST_IS_REGULAR)) return {};
    return real;
}

// Goes by the file's extension, case included. As serve sends nosniff, a browser does not guess at
// a type: a script whose extension is not listed goes out as application/octet-stream and is not
// run. A new kind of script or style sheet therefore needs a line here.
const char* PageServer::contentType(const std::string& file) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain; charset=utf-8"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},
        {".glb", "model/gltf-binary"},
        {".gltf", "model/gltf+json"},
    };
    for (const auto& [extension, type] : kTypes)
        if (g_str_has_suffix(file.c_str(), extension)) return type;
    return "application/octet-stream";
}

// >>watching

namespace {
// Leaves out hidden files and the "name~" backups some editors write, so that saving one file does
// not also report its backup.
bool pageFileName(const char* name) { return name[0] != '.' && !g_str_has_suffix(name, "~"); }
bool watchedFolderName(const char* name) { return pageFileName(name) && std::string_view(name) != "node_modules"; }
}  // namespace

// A second call replaces the callback and keeps the monitors already set up.
void PageServer::watch(std::function<void(const std::string& file)> changed) {
    changed_ = std::move(changed);
    if (monitors_.empty()) watchFolder(root_);
}

void PageServer::watchFolder(const std::string& path, bool anew) {
    const std::string real = realPath(path);
    // A link to a folder elsewhere is not followed: nothing there is served.
    if (real.empty() || (real != root_ && real.compare(0, root_.size() + 1, root_ + "/") != 0)) return;
    // anew is for a folder that has just appeared: one of the same path may have been watched
    // before and since been moved or deleted, and its monitor would still belong to the old one.
    // The old monitor is removed before the count is checked, so replacing it does not use up
    // another place.
    if (auto known = monitors_.find(real); known != monitors_.end()) {
        if (!anew) return;
        g_signal_handlers_disconnect_by_data(known->second, this);
        g_file_monitor_cancel(known->second);
        g_object_unref(known->second);
        monitors_.erase(known);
    }
    if (monitors_.size() >= kMostWatched) {
        if (!std::exchange(watchCapped_, true))
            report(Severity::Warning,
                   "--watch: only the first " + std::to_string(kMostWatched) + " folders of the page are watched");
        return;
    }
    GFile* folder = g_file_new_for_path(real.c_str());
    GFileMonitor* monitor = g_file_monitor_directory(folder, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
    g_object_unref(folder);
    if (!monitor) return;
    g_signal_connect(monitor, "changed", G_CALLBACK(onFileChanged), this);
    monitors_[real] = monitor;
    // A directory monitor reports on its direct entries and not on what lies deeper, so each
    // subfolder needs one of its own.
    GDir* entries = g_dir_open(real.c_str(), 0, nullptr);
    if (!entries) return;
    while (const char* name = g_dir_read_name(entries)) {
        const std::string child = real + "/" + name;
        if (watchedFolderName(name) && g_file_test(child.c_str(), G_FILE_TEST_IS_DIR)) watchFolder(child, anew);
    }
    g_dir_close(entries);
}

void PageServer::onFileChanged(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer data) {
    runAtCallbackBoundary("page watch", [&] {
        auto* self = static_cast<PageServer*>(data);
        if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED || event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT ||
            event == G_FILE_MONITOR_EVENT_UNMOUNTED)
            return;
        // A rename's new name is the file the page will load.
        GFile* named = (event == G_FILE_MONITOR_EVENT_RENAMED && other) ? other : file;
        char* path = g_file_get_path(named);
        char* name = g_file_get_basename(named);
        const std::string changed = path ? path : "", base = name ? name : "";
        g_free(path);
        g_free(name);
        if (changed.empty() || !pageFileName(base.c_str())) return;
        // A folder that appears may already hold folders, for which no event comes; walking it
        // here picks them up. Files put in before its monitor existed are covered by the event for
        // the folder itself, which starts the timer below.
        if ((event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_MOVED_IN ||
             event == G_FILE_MONITOR_EVENT_RENAMED) &&
            watchedFolderName(base.c_str()) && g_file_test(changed.c_str(), G_FILE_TEST_IS_DIR))
            self->watchFolder(changed, true);
        self->lastChanged_ = changed.compare(0, self->root_.size() + 1, self->root_ + "/") == 0
                                 ? changed.substr(self->root_.size() + 1)
                                 : changed;
        // Each event restarts the wait, so a burst such as a build writing many files leads to one
        // callback after things go quiet, with the name of the last change alone.
        if (self->settle_) g_source_remove(self->settle_);
        self->settle_ = g_timeout_add(kWatchSettleMs, onSettled, self);
    });
}

gboolean PageServer::onSettled(gpointer data) {
    auto* self = static_cast<PageServer*>(data);
    // The timer ends with this call, so its id is cleared before the callback runs; a stale id
    // would later be passed to g_source_remove.
    self->settle_ = 0;
    runAtCallbackBoundary("page watch", [&] {
        if (self->changed_) self->changed_(self->lastChanged_);
    });
    return G_SOURCE_REMOVE;
}

void PageServer::serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
    runAtCallbackBoundary("page server", [&] {
        auto* self = static_cast<PageServer*>(data);
        const char* method = soup_server_message_get_method(message);
        // Comparing pointers is enough, as libsoup interns method names.
        if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
            soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
            return;
        }
        const std::string file = resolve(self->root_, path ? path : "/");
        GFile* named = file.empty() ? nullptr : g_file_new_for_path(file.c_str());
        GFileInputStream* contents = named ? g_file_read(named, nullptr, nullptr) : nullptr;
        if (named) g_object_unref(named);
        // The size is asked of the opened stream, not of the path, so it belongs to the file that
        // will be read even if another has taken its name since.
        GFileInfo* info =
            contents ? g_file_input_stream_query_info(contents, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)
                     : nullptr;
        if (!info) {
            if (contents) g_object_unref(contents);
            soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
            return;
        }
        const goffset size = g_file_info_get_size(info);
        g_object_unref(info);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        soup_message_headers_replace(headers, "Cache-Control", "no-cache");
        soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
        // libsoup answers ranges itself, but only from a whole body held in
        // memory; this body is streamed and its ranges are answered here.
        soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
        const ByteRange range = requestedRange(
            soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Range"), size);
        if (range.kind == ByteRange::PastTheEnd) {
            soup_message_headers_replace(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
            soup_server_message_set_status(message, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
            g_object_unref(contents);
            return;
        }
        if (range.first > 0 && !g_seekable_seek(G_SEEKABLE(contents), range.first, G_SEEK_SET, nullptr, nullptr)) {
            soup_server_message_set_status(message, SOUP_STATUS_INTERNAL_SERVER_ERROR, nullptr);
            g_object_unref(contents);
            return;
        }
        soup_message_headers_replace(headers, "Content-Type", contentType(file));
        if (range.kind == ByteRange::Part) {
            soup_message_headers_set_content_range(headers, range.first, range.last, size);
            soup_server_message_set_status(message, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
        } else {
            soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
        }
        const goffset length = range.last - range.first + 1;
        soup_message_headers_set_content_length(headers, length);
        // A HEAD gets the same status and headers as a GET, length included, but no body. An empty
        // file needs no FileBody either. The unref below drops only serve's reference; FileBody
        // keeps its own while it reads.
        if (method == SOUP_METHOD_GET && length > 0) FileBody::start(message, G_INPUT_STREAM(contents), length);
        g_object_unref(contents);
    });
}

}  // namespace kestrel
