// Frame delivery through the real host: the controller in a GTK window, the
// page in WebKit served by the https page server, a frame source at 60 frames
// per second handing realistic frame texts (20 anchors; a 64 x 48 depth grid
// every third frame) to deliverFrame. Prints frames delivered and received,
// whether they arrived in order, the delivery latency from deliverFrame to
// the page's frame function (median, 99th percentile, maximum; first and
// last five seconds, to show a growing backlog), and the CPU time per second
// of this process and of its child processes (the web engine's).
//
//   xvfb-run -a delivery_latency [seconds]      (default 30)
//
// Latency uses the wall clock on both sides: each frame text carries the
// microsecond it was handed over ("t"), and the page subtracts it from
// performance.timeOrigin + performance.now().
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/ARViewController.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/GtkShell.h"
#include "tests/integration/WebTestSupport.h"

namespace {

using namespace kestrel;
using namespace kestrel::test;

constexpr const char* kPage = R"(<!doctype html><body style="background:transparent;color:white">
<p id="n">0</p><script>
window.lat = []; window.order = true; window.count = 0; let last = -1;
window.oryxNative = {frame(f) {
  const now = (performance.timeOrigin + performance.now()) * 1000;
  lat.push(now - f.t);
  if (f.n !== last + 1) order = false;
  last = f.n; count++;
  if (QUIET) return;
  if (count % 60 === 0) document.getElementById('n').textContent = count + ' ' + f.A.length;
}};
</script></body>)";

std::string number(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", v);
    return text;
}

// A frame text of the shape and size the frame update makes.
std::string frameText(long n, bool withDepth) {
    std::string t = "{\"p\":[" + number(0.1f * n) + ",1.52,-0.37],\"q\":[0.0123,0.7071,-0.0042,0.7069],\"P\":[";
    for (int i = 0; i < 16; ++i) t += (i ? "," : "") + number(1.234567f + i * 0.37f);
    t += "],\"s\":1.3333334,\"track\":\"normal\",\"A\":[";
    for (int a = 0; a < 20; ++a)
        t += std::string(a ? "," : "") + "[\"anchor-" + std::to_string(a) + "\"," + number(0.25f * a) +
             ",0.8125,-1.4375,0.0,0.38268343,0.0,0.9238795]";
    t += "]";
    if (withDepth) {
        t += ",\"D\":{\"w\":64,\"h\":48,\"d\":[";
        for (int i = 0; i < 64 * 48; ++i) t += (i ? "," : "") + std::to_string(80 + (i * 7 + n) % 400);
        t += "]}";
    }
    return t + "}";
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the live processes descended from this one (the web
// engine's processes), from /proc.
double childrenCpuSeconds() {
    struct Process {
        long pid, ppid;
        double cpu;
    };
    std::vector<Process> all;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        long ppid = 0, skip = 0, utime = 0, stime = 0;
        fields >> state >> ppid;
        for (int i = 0; i < 9; ++i) fields >> skip;
        fields >> utime >> stime;
        all.push_back({std::atol(entry->d_name), ppid, double(utime + stime) / sysconf(_SC_CLK_TCK)});
    }
    if (proc) closedir(proc);
    std::vector<long> family{long(getpid())};
    double total = 0;
    for (size_t i = 0; i < family.size(); ++i)
        for (const auto& p : all)
            if (p.ppid == family[i]) {
                family.push_back(p.pid);
                total += p.cpu;
            }
    return total;
}

std::vector<double> numbers(const std::string& json) {
    std::vector<double> out;
    std::string cleaned = json;
    std::replace(cleaned.begin(), cleaned.end(), ',', ' ');
    std::replace(cleaned.begin(), cleaned.end(), '[', ' ');
    std::replace(cleaned.begin(), cleaned.end(), ']', ' ');
    std::istringstream in(cleaned);
    for (double v; in >> v;) out.push_back(v);
    return out;
}

void printLatency(const char* label, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * us.size()))] / 1000.0; };
    std::printf("%-28s median %.2f ms   p99 %.2f ms   max %.2f ms   (%zu frames)\n", label, at(0.5), at(0.99),
                us.back() / 1000.0, us.size());
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 30;
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    PageSite site;
    std::string page = kPage;
    page.replace(page.find("QUIET"), 5, std::getenv("QUIET") ? "true" : "false");
    site.page("index.html", page);
    TempDir documents;
    auto application = std::make_shared<GtkShellApplication>(nullptr, ShellOptions{});
    DesktopPlatformOptions options;
    options.page = PageSource::servedBy(site.server);
    options.documentsDirectory = documents.path();
    options.application = application;
    options.gpu = false;  // delivery alone: nothing is drawn
    Platform platform = makeDesktopPlatform(std::move(options));
    auto controller = ARViewController::make(platform);
    auto window = application->makeWindow({0, 0, 1280, 720});
    window->setRootViewController(controller);
    window->makeKeyAndVisible();
    WebKitWebView* web = dynamic_cast<WebKitView&>(*controller->webView).webKitWebView();
    LoadWatcher loads(web);
    if (!loads.waitForLoads(1)) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    runFor(1);  // let the page settle

    std::printf("resolution of the page clock: %s us\n",
                evaluate(web, "(() => { const a = performance.now(); let b; do { b = performance.now(); } while (b === "
                              "a); return Math.round((b - a) * 1000); })()")
                    .c_str());

    // The frame source: a GLib timeout per frame on the main context, as a
    // tracking engine posting to the main queue would drive the controller.
    struct Source {
        ARViewController* controller;
        WebKitWebView* web;
        gint64 start;
        gint64 end;
        long delivered = 0;
        size_t textBytes = 0;
        bool done = false;
        void schedule() {
            gint64 next = start + (delivered * G_USEC_PER_SEC) / 60;
            gint64 wait = std::max<gint64>(0, next - g_get_monotonic_time());
            g_timeout_add_full(G_PRIORITY_DEFAULT, guint(wait / 1000), tick, this, nullptr);
        }
        static gboolean tick(gpointer data) {
            auto* self = static_cast<Source*>(data);
            if (g_get_monotonic_time() >= self->end) {
                self->done = true;
                return G_SOURCE_REMOVE;
            }
            std::string text = frameText(self->delivered, self->delivered % 3 == 0);
            text.pop_back();  // stamps for the measurement, after the frame's own members
            text += ",\"n\":" + std::to_string(self->delivered) + ",\"t\":" + std::to_string(g_get_real_time()) + "}";
            self->textBytes += text.size();
            self->controller->deliverFrame(text);
            ++self->delivered;
            self->schedule();
            return G_SOURCE_REMOVE;
        }
    };
    double cpuStart = cpuSeconds(RUSAGE_SELF), childStart = childrenCpuSeconds();
    gint64 start = g_get_monotonic_time();
    Source source{controller.get(), web, start, start + gint64(seconds * G_USEC_PER_SEC)};
    source.schedule();
    long maxBacklog = 0;
    guint sampler = g_timeout_add_seconds(
        1,
        +[](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<Source*, long*>*>(data);
            // Asynchronous read of the page's count: the loop must keep running.
            struct Ask {
                Source* source;
                long* max;
                long delivered;
            };
            webkit_web_view_evaluate_javascript(
                pair->first->web, "count", -1, nullptr, nullptr, nullptr,
                +[](GObject* view, GAsyncResult* result, gpointer p) {
                    auto* ask = static_cast<Ask*>(p);
                    if (JSCValue* v =
                            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
                        *ask->max = std::max(*ask->max, ask->delivered - long(jsc_value_to_double(v)));
                        g_object_unref(v);
                    }
                    delete ask;
                },
                new Ask{pair->first, pair->second, pair->first->delivered});
            return G_SOURCE_CONTINUE;
        },
        new std::pair<Source*, long*>(&source, &maxBacklog));
    while (!source.done) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(sampler);
    long delivered = source.delivered;
    size_t textBytes = source.textBytes;
    double elapsed = (g_get_monotonic_time() - start) / double(G_USEC_PER_SEC);
    double cpu = cpuSeconds(RUSAGE_SELF) - cpuStart, childCpu = childrenCpuSeconds() - childStart;
    runUntil([&] { return evaluate(web, "count") == std::to_string(delivered); }, 10);

    std::vector<double> latency = numbers(evaluate(web, "lat.map(Math.round)"));
    {
        std::vector<double> depth, plain;
        for (size_t i = 0; i < latency.size(); ++i) (i % 3 == 0 ? depth : plain).push_back(latency[i]);
        printLatency("latency, depth frames:", depth);
        printLatency("latency, other frames:", plain);
    }
    std::printf("run: %.1f s, %ld frames delivered (%.1f per second), mean frame text %zu bytes\n", elapsed, delivered,
                delivered / elapsed, delivered ? textBytes / size_t(delivered) : 0);
    std::printf("received by the page: %s, in order: %s\n", evaluate(web, "count").c_str(),
                evaluate(web, "order").c_str());
    std::printf("largest backlog seen at the one-second samples: %ld frames\n", maxBacklog);
    printLatency("latency, all frames:", latency);
    size_t fiveSeconds = 5 * 60;
    if (latency.size() > 2 * fiveSeconds) {
        printLatency("latency, first 5 s:", {latency.begin(), latency.begin() + fiveSeconds});
        printLatency("latency, last 5 s:", {latency.end() - fiveSeconds, latency.end()});
    }
    std::printf("CPU: host process %.1f ms per second, its child processes %.1f ms per second\n", 1000 * cpu / elapsed,
                1000 * childCpu / elapsed);
    dynamic_cast<WebKitView&>(*controller->webView).releaseHandlers();
    return 0;
}
