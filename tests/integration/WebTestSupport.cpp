// Integration test helpers. See WebTestSupport.h.
#include "tests/integration/WebTestSupport.h"

#include <glib/gstdio.h>

#include <chrono>
#include <stdexcept>

namespace kestrel::test {

namespace {

// Wakes the loop now and then so that runUntil can look at the clock.
struct Ticker {
    Ticker()
        : id(g_timeout_add(
              5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr)) {}
    ~Ticker() { g_source_remove(id); }
    guint id;
};

void removeTree(const std::string& path) {
    // A symbolic link to a directory is removed itself, not followed, so the link's target keeps
    // its contents. Children go first because g_remove fails on a directory that is not empty.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) && !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
        GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
        while (const char* name = dir ? g_dir_read_name(dir) : nullptr) removeTree(path + "/" + name);
        if (dir) g_dir_close(dir);
    }
    g_remove(path.c_str());
}

}  // namespace

bool runUntil(const std::function<bool()>& done, double seconds) {
    // The iteration below blocks until some source is ready; the 5 ms tick bounds that wait,
    // without which a quiet loop could sleep past the deadline.
    Ticker ticker;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    // Asked once more, so a condition met during the last iteration still counts. `done` therefore
    // runs at least twice and must bear being repeated.
    return done();
}

void runFor(double seconds) {
    runUntil([] { return false; }, seconds);
}

TempDir::TempDir() {
    gchar* made = g_dir_make_tmp("kestrel-test-XXXXXX", nullptr);
    if (!made) throw std::runtime_error("cannot make a temporary directory");
    path_ = made;
    g_free(made);
}

TempDir::~TempDir() { removeTree(path_); }

void TempDir::write(const std::string& name, const std::string& contents) const {
    std::string file = path_ + "/" + name;
    if (!g_file_set_contents(file.c_str(), contents.data(), gssize(contents.size()), nullptr))
        throw std::runtime_error("cannot write " + file);
}

LoadWatcher::LoadWatcher(WebKitWebView* view) : view_(view) {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         // WebKit also reports FINISHED after a failed load, so `finished` counts
                         // loads that ended, not only those that succeeded.
                         if (event == WEBKIT_LOAD_FINISHED) ++static_cast<LoadWatcher*>(self)->finished;
                     }),
                     this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer self) -> gboolean {
                         ++static_cast<LoadWatcher*>(self)->failed;
                         return FALSE;
                     }),
                     this);
    g_signal_connect(
        view, "load-failed-with-tls-errors",
        G_CALLBACK(+[](WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer self) -> gboolean {
            ++static_cast<LoadWatcher*>(self)->tlsFailed;
            return FALSE;
        }),
        this);
}

// The handlers hold a bare `this`; matching on it removes all three at once.
LoadWatcher::~LoadWatcher() { g_signal_handlers_disconnect_by_data(view_, this); }

bool LoadWatcher::waitForLoads(int count, double seconds) {
    // Nothing here resets `finished`, so the count covers earlier loads too: to wait for a second
    // load, pass 2.
    return runUntil([&] { return finished >= count; }, seconds);
}

std::string evaluate(WebKitWebView* view, const std::string& script) {
    // Heap-held: a callback that comes after the wait gave up still has it.
    struct Result {
        bool done = false;
        bool abandoned = false;
        std::string text;
    };
    auto* result = new Result;
    // `script` must be an expression, as it is put in parentheses. Results come back as JSON, so 1
    // + 1 gives 2 and 'a' comes back in double quotes; undefined has no JSON form and is spelled
    // out.
    std::string wrapped =
        "(() => { const v = (" + script + "); return v === undefined ? 'undefined' : JSON.stringify(v); })()";
    webkit_web_view_evaluate_javascript(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* asyncResult, gpointer data) {
            auto* out = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), asyncResult, &error);
            if (value) {
                char* text = jsc_value_to_string(value);
                out->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            } else {
                out->text = std::string("<error: ") + error->message + ">";
                g_error_free(error);
            }
            out->done = true;
            if (out->abandoned) delete out;
        },
        result);
    if (!runUntil([&] { return result->done; }, 20)) {
        // From here the callback owns the result and deletes it when it comes. Both sides run on
        // the thread that iterates the main context, so the flags need no lock.
        result->abandoned = true;
        return "<timeout>";
    }
    std::string text = std::move(result->text);
    delete result;
    return text;
}

}  // namespace kestrel::test
