// The page's web view on WebKitGTK 6.0, and its factory. Partner of
// platform/Web.h; the factory is made by main (or a test) and handed to the
// system.
//
// Script messages. The page calls window.webkit.messageHandlers.<name>
// .postMessage(value) as it would on the phone. The handlers are registered
// only in a script world of our own ("kestrel-bridge"), which page scripts
// cannot reach. Two scripts are injected at document start, into the top
// frame only: in the page's world a small stand-in for
// window.webkit.messageHandlers whose postMessage dispatches the value as a
// DOM event on the top document; in our world a relay that takes the event
// (WebKit hands an event's detail across worlds as a structured copy) and
// posts {name, body, origin: location.origin, isMainFrame} to the real
// handler. A subframe gets neither script, so it has no route to a handler,
// and a frame of another origin cannot dispatch events on the top document.
// The origin and isMainFrame are read in our world, where page scripts
// cannot redefine them; FrameInfo is filled from them. Bodies past the
// bounds of ScriptValue.h go as null from both scripts, and the relay keeps
// only a few messages on their way to the host at a time (see scripts/bridge-relay.js).
//
// The page's console (PageConsole.h): two more scripts, injected first. In
// the page's world one wraps console.log, info, warn, error and debug and
// listens for uncaught exceptions and unhandled rejections; it hands each
// as a line (level, text, source) to a relay in our world, by a DOM event
// as the bridge does, and the relay posts the lines in batches to a
// handler of its own that page scripts cannot reach. The relay bounds the
// lines (length and rate) and keeps them in order; the scripts are in
// place before any script of the page runs, so nothing the page says is
// lost for want of a listener. A page can send such an event itself: it
// can only add lines of its own to its console.
//
// Reload: reload() (F5, Ctrl+R, files changed) reloads the page as the
// phone's web view does; the host's session, anchors and map are not the
// page's and go on. The new document gets frames once it defines
// window.oryxNative. When the web process ends (crash, out of memory,
// killed) the view says why and reloads, up to kWebProcessReloads times a
// minute.
//
// Keys, in the window (windowKeyPressed): F12 and Ctrl+Shift+I show the
// page's Web Inspector (developer extras are on, so the context menu has
// Inspect Element too); F5 and Ctrl+R reload.
//
// Loading: the start request has WebKit's default cache policy; its timeout
// is a timer that stops the load if nothing has been committed after the
// request's timeoutSeconds.
//
// TLS: WebKit refuses certificate errors (its default). The factory trusts
// the certificates it is given, each for its one host, in its web views only
// (an ephemeral network session of its own, so nothing of the page is kept
// on disk between runs).
//
// Automation: a factory made for a WebDriver client (WebKitWebDriver starts
// the program and drives its page) allows automation on WebKit's default
// context and makes its views controlled by automation from the start, on
// WebKit's network session for automation (ephemeral too), where it trusts
// the same certificates. When the client opens its session and asks for a
// browsing context, it gets the last view made here, once: the program's
// one page is the one driven, and no second page is opened beside it. A
// controlled view that WebKit asks to close (the client closed it, or the
// page called window.close()) tells the factory's onClose. The start of
// the client's session is told to onStarted.
//
// Threads: main thread only.
#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Web.h"
#include "platform/desktop/GtkView.h"
#include "platform/desktop/PageConsole.h"

namespace kestrel {

class WebKitView final : public GtkViewOf<WebView> {
public:
    // Script messages on their way to the host at a time, and more waiting
    // in the relay; a page's messages past those are let go.
    static constexpr int kMessagesInFlight = 8;
    static constexpr int kMessagesWaiting = 256;

    // Web process ends a minute after which the page is reloaded; past
    // them it stays empty.
    static constexpr int kWebProcessReloads = 3;

    // Who hears of what happens to the page; each may be empty.
    struct Observers {
        // A top-level load ended: loaded or not, with the address and, for
        // a failure, the error.
        std::function<void(bool loaded, const std::string& detail)> loadEnded;
        std::function<void(const PageConsoleLine& line)> consoleLine;
        // Lines of the page's console left out past the bounds.
        std::function<void(size_t count)> consoleLinesLeftOut;
        // The web process ended; whether the page was reloaded.
        std::function<void(bool reloaded)> webProcessEnded;
        // A reload was asked for (keys, files changed).
        std::function<void()> reloaded;
    };

    // observers.loadEnded: a main document that came with an HTTP error
    // status (400 and up) is a failed load, and so is a load the engine
    // replaced with its empty document without trying it (a blocked port). A view controlled by automation
    // hands WebKit's requests to close it to onClose (if any); other views
    // ignore them.
    WebKitView(Rect frame, const WebViewConfiguration& configuration, WebKitNetworkSession* session, bool reportLoads,
               Observers observers = {}, bool controlledByAutomation = false, std::function<void()> onClose = {});
    ~WebKitView() override;

    void setBackgroundColor(Color color) override;
    void setOpaque(bool opaque) override;
    void setScrollBackgroundColor(Color color) override;
    // WebKitGTK scrolls page content itself; the page's own CSS decides.
    void setScrollEnabled(bool enabled) override { scrollEnabled_ = enabled; }
    // No safe-area insets exist on the desktop: content always runs edge to edge.
    void setContentInsetAdjustmentBehavior(ContentInsetAdjustment) override {}
    void loadRequest(const URLRequest& request) override;
    void evaluateJavaScript(const std::string& script) override;
    const std::string& currentOrigin() const override { return committedOrigin_; }

    WebKitWebView* webKitWebView() const { return WEBKIT_WEB_VIEW(widget()); }
    // Reloads the page; `why` is said on stderr ("F5", "app.js changed").
    void reload(const std::string& why);
    // Shows the page's Web Inspector.
    void showInspector();
    bool windowKeyPressed(guint keyval, GdkModifierType modifiers) override;
    // Lets go of the message handlers, which otherwise live as long as the
    // view (a handler that owns the view keeps both alive). For teardown.
    void releaseHandlers() { configuration_.scriptMessageHandlers.clear(); }
    void windowWillClose() override { releaseHandlers(); }
    // Added to a load's failure when the server's certificate was refused:
    // what the user can do about it.
    void setUntrustedCertificateAdvice(std::string advice) { untrustedCertificateAdvice_ = std::move(advice); }

private:
    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                    gpointer self);
    static gboolean onConsoleMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                     gpointer self);
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer self);
    static gboolean onTlsErrors(WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags errors,
                                gpointer self);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static void onCloseRequested(WebKitWebView*, gpointer self);
    void receive(JSCValue* envelope);
    void receiveConsoleLines(JSCValue* envelope);
    void applyBackground();
    void cancelLoadTimeout();

    WebViewConfiguration configuration_;  // holds the handlers strongly
    bool opaque_ = true;
    Color background_ = Color::Black;
    bool scrollEnabled_ = true;
    bool reportLoads_;
    Observers observers_;
    std::vector<gint64> webProcessEnds_;  // monotonic microseconds, the last minute's
    std::function<void()> onClose_;
    bool loadFailed_ = false;
    std::string startedURI_;          // the address the load under way was asked for
    guint httpStatus_ = 0;            // of the committed main document
    std::string certificateProblem_;  // of the load under way, when WebKit refused the certificate
    std::string untrustedCertificateAdvice_;
    std::string committedOrigin_;
    guint loadTimeout_ = 0;
};

class WebKitViewFactory final : public WebViewFactory {
public:
    // A host (as in a URL: name or address, without port) and the one
    // certificate its server may present although no authority signed it.
    struct TrustedCertificate {
        std::string host;
        std::string pem;
    };

    // What a WebDriver client is told of the program, and what a close of
    // the driven view does.
    struct Automation {
        std::string name;                          // the session's browserName
        unsigned major = 0, minor = 0, micro = 0;  // its browserVersion
        std::function<void()> onClose;
        std::function<void()> onStarted;
    };

    // Throws std::runtime_error when a certificate does not parse, or when
    // automation is asked for and WebKit's context cannot allow it.
    explicit WebKitViewFactory(const std::vector<TrustedCertificate>& trusted = {}, bool reportLoads = false,
                               std::optional<Automation> automation = std::nullopt);
    // Told when a top-level load of a view made here ends: loaded or not,
    // with the address and, for a failure, the error.
    using LoadObserver = std::function<void(bool loaded, const std::string& detail)>;
    void setLoadObserver(LoadObserver observer) { observers_.loadEnded = std::move(observer); }
    // Told of what else happens to the pages of views made here (the load
    // observer is kept).
    void setObservers(WebKitView::Observers observers);
    // Reloads the pages of the views made here that are still there.
    void reloadViews(const std::string& why);
    // See WebKitView::setUntrustedCertificateAdvice; for the views made from now on.
    void setUntrustedCertificateAdvice(std::string advice) { untrustedCertificateAdvice_ = std::move(advice); }
    ~WebKitViewFactory() override;
    WebKitViewFactory(const WebKitViewFactory&) = delete;
    WebKitViewFactory& operator=(const WebKitViewFactory&) = delete;

    std::shared_ptr<WebView> makeWebView(Rect frame, const WebViewConfiguration& configuration) override;

    WebKitNetworkSession* networkSession() const { return session_; }

private:
    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer self);

    WebKitNetworkSession* session_;
    bool reportLoads_;
    WebKitView::Observers observers_;
    std::vector<std::weak_ptr<WebKitView>> views_;
    std::string untrustedCertificateAdvice_;
    std::optional<Automation> automation_;
    WebKitAutomationSession* automationSession_ = nullptr;  // the client's, once it has started one
    std::weak_ptr<WebKitView> lastView_;
    bool viewHandedOut_ = false;
};

}  // namespace kestrel
