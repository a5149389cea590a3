// A page flooding the host with hostile message bodies, through the real
// bridge: the page in WebKit served by the https page server, the bridge of
// platform/desktop/WebKitView and its conversion (ScriptValue), a handler
// that counts what arrives. The page posts as fast as it can for the given
// seconds, in bursts, a mix of bodies each as costly to the host as the
// bounds let through or past them (both through postMessage and by
// dispatching the bridge's event itself). Prints messages posted and
// handled per second, how many the bridge let go, the largest gap between
// posted and handled, when the last one was handled, and the peak
// resident memory of the host and of the web engine's processes.
//
//   xvfb-run -a message_flood [seconds [kinds]]   (default 20 s, every kind)
//
// kinds: the bodies to post, by number (see kPage's list), e.g. 2,3.
//
// Backlog: the page logs its posted count with the wall clock every 50 ms,
// the host logs its handled count the same way; afterwards each host sample
// is matched to the page's count at that time. Main thread only.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/desktop/ScriptValue.h"
#include "tests/integration/WebTestSupport.h"

namespace {

using namespace kestrel;
using namespace kestrel::test;

constexpr const char* kPage = R"(<!doctype html><body><script>
const post = (b) => window.webkit.messageHandlers.oryx.postMessage(b);
const own = (b) => document.dispatchEvent(new CustomEvent('kestrel-bridge-message', {detail: {name: 'oryx', body: b}}));
const huge = []; huge.length = 2 ** 32 - 1;
const undef = new Array(VALUES - 1).fill(undefined);
const objects = Array.from({length: Math.floor(VALUES / 3)}, () => ({}));
const longText = 'x'.repeat(UNITS - 16);
const nuls = 'resetMap\u0000' + '\ud800'.repeat(1000);
const all = [
  () => post({type: 'layout', eyes: huge}),
  () => own({type: 'layout', eyes: huge.slice(0, 0)}),
  () => post({type: 'layout', eyes: undef}),
  () => own({type: 'layout', eyes: undef}),
  () => own(objects),
  () => post({type: longText}),
  () => own({type: nuls}),
  () => post({type: 'resetMap\u0000x'}),
];
const bodies = [KINDS].map((k) => all[k]);
window.posted = 0; window.log = []; window.done = false;
const start = performance.now();
const burst = () => {
  for (let i = 0; i < 16; i++) { bodies[posted % bodies.length](); posted++; }
  const now = performance.now();
  if (!log.length || Date.now() - log[log.length - 1][0] >= 50) log.push([Date.now(), posted]);
  if (now - start < SECONDS * 1000) next.postMessage(0); else { log.push([Date.now(), posted]); done = true; }
};
// A message channel, not timers, paces the bursts: a page's timers are
// throttled when it is not shown, its messages are not.
const channel = new MessageChannel(), next = channel.port2;
channel.port1.onmessage = burst;
next.postMessage(0);
</script></body>)";

class CountingHandler final : public ScriptMessageHandler {
public:
    void didReceiveScriptMessage(const ScriptMessage&) override {
        ++handled;
        lastMs = g_get_real_time() / 1000.0;
    }
    long handled = 0;
    double lastMs = 0;  // wall clock of the last one
};

long kilobytes(const std::string& statusFile, const char* field) {
    std::ifstream in(statusFile);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return 0;
}

// Resident kilobytes of the live processes descended from this one.
long childrenRssKb() {
    std::vector<std::pair<long, long>> parents;  // pid, ppid
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        parents.push_back({std::atol(entry->d_name), ppid});
    }
    if (proc) closedir(proc);
    std::vector<long> family{long(getpid())};
    long total = 0;
    for (size_t i = 0; i < family.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == family[i]) {
                family.push_back(pid);
                total += kilobytes("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
            }
    return total;
}

std::string replaced(std::string text, const std::string& name, const std::string& value) {
    for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    std::string kinds = argc > 2 ? argv[2] : "0,1,2,3,4,5,6,7";
    if (!gtk_init_check()) {
        std::fprintf(stderr, "no display: run under xvfb-run\n");
        return 1;
    }
    PageSite site;
    std::string page = replaced(kPage, "SECONDS", std::to_string(seconds));
    page = replaced(page, "KINDS", kinds);
    page = replaced(page, "VALUES", std::to_string(kMaxScriptValueSteps / 2));
    page = replaced(page, "UNITS", std::to_string(kMaxScriptValueSteps * kScriptValueBytesPerStep));
    site.page("index.html", page);
    WebKitViewFactory factory({{PageServer::kAddress, site.server.certificate().certificatePem}});
    auto handler = std::make_shared<CountingHandler>();
    WebViewConfiguration configuration;
    configuration.addScriptMessageHandler(handler, "oryx");
    auto view = std::dynamic_pointer_cast<WebKitView>(factory.makeWebView({0, 0, 400, 300}, configuration));
    WebKitWebView* web = view->webKitWebView();

    struct Sampler {
        CountingHandler* handler;
        std::vector<std::pair<double, long>> handled;  // ms since the epoch, count
        long peakChildrenKb = 0;
    } sampler{handler.get(), {}, 0};
    guint timer = g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<Sampler*>(data);
            s->handled.push_back({g_get_real_time() / 1000.0, s->handler->handled});
            s->peakChildrenKb = std::max(s->peakChildrenKb, childrenRssKb());
            return G_SOURCE_CONTINUE;
        },
        &sampler);

    LoadWatcher loads(web);
    gint64 start = g_get_monotonic_time();
    view->loadRequest({site.url("/index.html?ar")});
    if (!loads.waitForLoads(1)) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    runUntil([&] { return evaluate(web, "done") == "true"; }, seconds + 600);
    double pageSeconds = (g_get_monotonic_time() - start) / double(G_USEC_PER_SEC);
    long posted = std::atol(evaluate(web, "posted").c_str());
    // The host is done when nothing more has come for a second (the bridge
    // lets go of what a page posts past its queue).
    for (long seen = -1; seen != handler->handled;) {
        seen = handler->handled;
        runFor(1);
    }
    double total = (g_get_monotonic_time() - start) / double(G_USEC_PER_SEC) - 1;
    g_source_remove(timer);

    // The page's log, as numbers: time, count, time, count, ...
    std::string log = evaluate(web, "log.flat().join(' ')");
    log.erase(std::remove(log.begin(), log.end(), '"'), log.end());
    std::vector<std::pair<double, long>> postedAt;
    std::istringstream in(log);
    for (double t, n; in >> t >> n;) postedAt.push_back({t, long(n)});
    long maxBacklog = 0;
    for (const auto& [t, h] : sampler.handled) {
        long p = 0;
        for (const auto& [pt, n] : postedAt)
            if (pt <= t) p = n;
        maxBacklog = std::max(maxBacklog, p - h);
    }

    std::printf("bodies of kinds %s\n", kinds.c_str());
    std::printf("page: %.1f s of posting (%.0f s asked), %ld bodies posted, %.0f per second\n", pageSeconds, seconds,
                posted, posted / seconds);
    double stoppedMs = postedAt.empty() ? 0 : postedAt.back().first;
    std::printf("host: %ld handled, %.0f per second over the run; %ld not handled (let go by the bridge); "
                "last one handled %.2f s after the page stopped\n",
                handler->handled, handler->handled / total, posted - handler->handled,
                std::max(0.0, handler->lastMs - stoppedMs) / 1000.0);
    std::printf("largest gap between posted and handled: %ld messages (those waiting in the page's relay and "
                "those it let go; on their way to the host: at most the relay's few in flight)\n",
                maxBacklog);
    std::printf("peak resident memory: host %ld MB, web engine processes %ld MB (sampled)\n",
                kilobytes("/proc/self/status", "VmHWM:") / 1024, sampler.peakChildrenKb / 1024);
    view->releaseHandlers();
    return 0;
}
