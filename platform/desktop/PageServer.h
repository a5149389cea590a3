// The https server of the bundled front end: libsoup 3 on 127.0.0.1, on a
// port the system picks, with a certificate made at start (kept in memory).
// It serves the files under one web root for GET and HEAD. A request path
// is decoded, its segments may not be "..", and the file it names must lie
// under the root once symbolic links are resolved; anything else is 404.
// Other methods are 405. Made by main when no page host is configured, and
// by tests.
//
// Files are streamed, never read whole: a body goes out kChunkBytes at a
// time, read off the main loop (GIO's file reads run on its worker
// threads), and no more than kChunksAhead chunks of one response are held
// at once. HEAD answers from the file's size without reading it. A single
// range ("bytes=a-b", "a-", "-n") is answered 206 with Content-Range,
// reading only that part, or 416 when it lies past the end; a request for
// several ranges gets the whole file (200), as HTTP allows.
//
// Connections: the server accepts them itself and hands one to libsoup
// (and its TLS handshake, which takes a worker thread) only once the
// client has sent something, so idle connections hold no thread. A
// connection silent for PageServerLimits::idleSeconds before its first
// bytes is closed; once handed over, libsoup holds it without a thread. No
// more than PageServerLimits::mostClients are open at once: past that the longest
// silent one waiting for its first bytes goes, or else the newcomer. The
// destructor shuts every connection down at once, whatever state it is in,
// so that ending a run never waits on a client.
//
// Watching (--watch): a file monitor on the root and on every folder under
// it (hidden folders and node_modules aside, folders whose real path leads
// out of the root aside, and no more than kMostWatched folders) tells of
// each file made, changed, moved or deleted; once no change has come for
// kWatchSettleMs, the watcher is called once, with the last file's path
// under the root. Hidden files and editors' backups ("~" at the end) are
// not the page's.
//
// Threads: made, used and destroyed on the main thread; requests are served
// from the GLib main context. TLS handshakes and file reads run on GIO's
// worker threads and finish on that context.
#pragma once

#include <libsoup/soup.h>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "platform/desktop/SelfSignedCertificate.h"

namespace kestrel {

// How long the page server waits on a silent client, and how many it keeps.
struct PageServerLimits {
    unsigned idleSeconds = 10;
    size_t mostClients = 256;
};

class PageServer {
public:
    static constexpr const char* kAddress = "127.0.0.1";
    static constexpr size_t kChunkBytes = 1024 * 1024;
    static constexpr int kChunksAhead = 2;

    // Throws std::runtime_error when the root is not a directory or the
    // server cannot listen.
    explicit PageServer(const std::string& webRoot, PageServerLimits limits = {});
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // "127.0.0.1:port": the page host for the start URL.
    std::string host() const;
    int port() const { return port_; }
    const SelfSignedCertificate& certificate() const { return certificate_; }

    // The file under root that path names, or empty when there is none or
    // the path leads out of root. Pure: any thread.
    static std::string resolve(const std::string& root, const std::string& path);
    static const char* contentType(const std::string& file);

    static constexpr unsigned kWatchSettleMs = 250;
    static constexpr size_t kMostWatched = 1000;
    // Starts watching the root (see above); a later call replaces the watcher.
    void watch(std::function<void(const std::string& file)> changed);

private:
    // Watches the folder and those under it; a folder made anew (deleted
    // and made again) gets a monitor anew.
    void watchFolder(const std::string& path, bool anew = false);
    static void onFileChanged(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent event, gpointer self);
    static gboolean onSettled(gpointer self);

    static void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self);

    // A client's connection: waiting (its source set) until the client
    // sends its first bytes, then libsoup's.
    struct Client {
        GSocket* socket = nullptr;
        GSource* waiting = nullptr;
    };
    static gboolean onIncoming(GSocket*, GIOCondition, gpointer self);
    static gboolean onFirstBytes(GSocket* socket, GIOCondition, gpointer self);
    void admit(GSocket* socket);
    void handOver(Client& client);
    void drop(std::list<Client>::iterator client);

    std::string root_;
    PageServerLimits limits_;
    SelfSignedCertificate certificate_;
    GTlsCertificate* tls_ = nullptr;
    SoupServer* server_ = nullptr;
    GSocket* listener_ = nullptr;
    GSource* listening_ = nullptr;
    std::list<Client> clients_;  // oldest first
    int port_ = 0;
    std::function<void(const std::string&)> changed_;
    std::map<std::string, GFileMonitor*> monitors_;  // by the folder's real path
    bool watchCapped_ = false;                       // past kMostWatched, said once
    std::string lastChanged_;
    guint settle_ = 0;
};

}  // namespace kestrel
