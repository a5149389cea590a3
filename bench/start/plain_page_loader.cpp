// The floor for a start: a plain GTK 4 window with one WebKitGTK view that
// loads the bundled front end from the project's own https page server
// (PageServer, certificate made at start and trusted for 127.0.0.1) on a
// virtual display of its own (VirtualDisplay, as kestrel --headless), and
// says "page loaded URL" on stderr as kestrel --report-loads does. It quits
// once the page has loaded, or after --stay SECONDS more.
//
//   plain_page_loader WEB_ROOT [--stay SECONDS]
//
// start_bench runs it beside kestrel.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/desktop/PageServer.h"
#include "program/VirtualDisplay.h"

namespace {

struct Loader {
    GMainLoop* loop = nullptr;
    double stay = 0;
};

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* loader = static_cast<Loader*>(data);
    std::fprintf(stderr, "plain_page_loader: page loaded %s\n", webkit_web_view_get_uri(view));
    g_timeout_add(
        static_cast<guint>(loader->stay * 1000),
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loader->loop);
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    std::fprintf(stderr, "plain_page_loader: page load failed %s: %s\n", uri, error->message);
    g_main_loop_quit(static_cast<Loader*>(data)->loop);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--stay")) {
        std::fprintf(stderr, "usage: plain_page_loader WEB_ROOT [--stay SECONDS]\n");
        return 2;
    }
    try {
        const kestrel::VirtualDisplay display(1280, 720);
        gtk_init();
        const kestrel::PageServer server(argv[1]);
        Loader loader;
        loader.loop = g_main_loop_new(nullptr, FALSE);
        loader.stay = argc == 4 ? std::atof(argv[3]) : 0;

        WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
        webkit_network_session_set_tls_errors_policy(session, WEBKIT_TLS_ERRORS_POLICY_FAIL);
        GTlsCertificate* certificate =
            g_tls_certificate_new_from_pem(server.certificate().certificatePem.c_str(), -1, nullptr);
        if (!certificate) throw std::runtime_error("the page server's certificate does not parse");
        webkit_network_session_allow_tls_certificate_for_host(session, certificate, kestrel::PageServer::kAddress);
        g_object_unref(certificate);

        GtkWidget* window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
        g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), &loader);
        g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), &loader);
        gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
        gtk_window_present(GTK_WINDOW(window));
        webkit_web_view_load_uri(view, ("https://" + server.host() + "/index.html?ar").c_str());
        g_main_loop_run(loader.loop);

        gtk_window_destroy(GTK_WINDOW(window));
        g_object_unref(session);
        g_main_loop_unref(loader.loop);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plain_page_loader: %s\n", error.what());
        return 1;
    }
    return 0;
}
