// The bundled front end over https. See PageServer.h.
#include "platform/desktop/PageServer.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/desktop/GLibMainQueue.h"
#include "platform/desktop/Report.h"

namespace kestrel {

namespace {

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

GTlsCertificate* tlsCertificate(const SelfSignedCertificate& certificate) {
    std::string pem = certificate.certificatePem + certificate.privateKeyPem;
    GError* error = nullptr;
    GTlsCertificate* tls = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (!tls) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("page server certificate: " + message);
    }
    return tls;
}

int listeningPort(SoupServer* server) {
    GSList* uris = soup_server_get_uris(server);
    int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return port;
}

}  // namespace

PageServer::PageServer(const std::string& webRoot)
    : root_(realPath(webRoot)), certificate_(SelfSignedCertificate::generate(kAddress)) {
    if (root_.empty() || !g_file_test(root_.c_str(), G_FILE_TEST_IS_DIR))
        throw std::runtime_error("page server: no web root at " + webRoot);
    GTlsCertificate* tls = tlsCertificate(certificate_);
    server_ = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", tls, "server-header", "kestrel", nullptr));
    g_object_unref(tls);
    soup_server_add_handler(server_, nullptr, serve, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(
            server_, 0, SoupServerListenOptions(SOUP_SERVER_LISTEN_IPV4_ONLY | SOUP_SERVER_LISTEN_HTTPS), &error)) {
        std::string message = error->message;
        g_error_free(error);
        g_object_unref(server_);
        throw std::runtime_error("page server: cannot listen: " + message);
    }
    port_ = listeningPort(server_);
}

PageServer::~PageServer() {
    if (settle_) g_source_remove(settle_);
    for (const auto& [folder, monitor] : monitors_) {
        g_signal_handlers_disconnect_by_data(monitor, this);
        g_file_monitor_cancel(monitor);
        g_object_unref(monitor);
    }
    soup_server_disconnect(server_);
    g_object_unref(server_);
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
    if (real.empty() || rootReal.empty() || real.compare(0, rootReal.size() + 1, rootReal + "/") != 0) return {};
    if (!g_file_test(real.c_str(), G_FILE_TEST_IS_REGULAR)) return {};
    return real;
}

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
bool pageFileName(const char* name) { return name[0] != '.' && !g_str_has_suffix(name, "~"); }
bool watchedFolderName(const char* name) { return pageFileName(name) && std::string_view(name) != "node_modules"; }
}  // namespace

void PageServer::watch(std::function<void(const std::string& file)> changed) {
    changed_ = std::move(changed);
    if (monitors_.empty()) watchFolder(root_);
}

void PageServer::watchFolder(const std::string& path, bool anew) {
    const std::string real = realPath(path);
    if (real.empty()) return;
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
        if ((event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_MOVED_IN ||
             event == G_FILE_MONITOR_EVENT_RENAMED) &&
            watchedFolderName(base.c_str()) && g_file_test(changed.c_str(), G_FILE_TEST_IS_DIR))
            self->watchFolder(changed, true);
        self->lastChanged_ = changed.compare(0, self->root_.size() + 1, self->root_ + "/") == 0
                                 ? changed.substr(self->root_.size() + 1)
                                 : changed;
        if (self->settle_) g_source_remove(self->settle_);
        self->settle_ = g_timeout_add(kWatchSettleMs, onSettled, self);
    });
}

gboolean PageServer::onSettled(gpointer data) {
    auto* self = static_cast<PageServer*>(data);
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
        if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
            soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
            return;
        }
        std::string file = resolve(self->root_, path ? path : "/");
        gchar* contents = nullptr;
        gsize length = 0;
        if (file.empty() || !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
            soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
            return;
        }
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
        soup_message_headers_replace(headers, "Cache-Control", "no-cache");
        soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
        soup_server_message_set_response(message, contentType(file), SOUP_MEMORY_TAKE, contents, length);
        soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    });
}

}  // namespace kestrel
