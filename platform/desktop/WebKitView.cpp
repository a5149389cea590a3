// WebKitGTK web view, its message bridge and its factory. See WebKitView.h.
#include "platform/desktop/WebKitView.h"

#include <libsoup/soup.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/URL.h"
#include "platform/desktop/GLibMainQueue.h"
#include "platform/desktop/Report.h"
#include "platform/desktop/ScriptValue.h"
#include "platform/desktop/scripts/bridge-relay.js.h"
#include "platform/desktop/scripts/console-capture.js.h"
#include "platform/desktop/scripts/console-relay.js.h"
#include "platform/desktop/scripts/page-bridge.js.h"

namespace kestrel {

namespace {

constexpr const char* kBridgeWorld = "kestrel-bridge";
// The handler of the page's console lines, in our world only, and the
// most lines in one message to it.
constexpr const char* kConsoleHandler = "kestrelConsole";
constexpr int kConsoleBatch = 64;

// JavaScript array literal of the handler names, as JSON strings.
std::string namesLiteral(const WebViewConfiguration& configuration) {
    std::string list = "[";
    for (const auto& [name, handler] : configuration.scriptMessageHandlers) {
        if (list.size() > 1) list += ',';
        gchar* escaped = g_strescape(name.c_str(), nullptr);
        list += '"';
        list += escaped;
        list += '"';
        g_free(escaped);
    }
    return list + "]";
}

// The bounds of a body on the page's side, as a JavaScript object literal:
// values, levels of arrays and objects, code units of strings and keys.
// They let through whatever the host's conversion would take (each value
// costs it at least two steps, a code unit at least a byte) and stop the
// rest before it is copied to the host.
std::string limitsLiteral() {
    return "{values: " + std::to_string(kMaxScriptValueSteps / 2) + ", depth: " + std::to_string(kMaxScriptValueDepth) +
           ", units: " + std::to_string(kMaxScriptValueSteps * kScriptValueBytesPerStep) + "}";
}

// The scripts injected into the page are in scripts/*.js, each made into a
// character array by the build (scripts/*.js.h, cmake/EmbedScript.cmake);
// their bounds and names are filled in here.

// The console scripts with their bounds filled in.
std::string consoleScript(const char* source) {
    std::string text = source;
    const std::pair<const char*, std::string> values[] = {
        {"%UNITS%", std::to_string(kPageLineUnits)},
        {"%BURST%", std::to_string(kPageLinesBurst)},
        {"%PER_SECOND%", std::to_string(kPageLinesPerSecond)},
        {"%ERRORS_BURST%", std::to_string(kPageErrorsBurst)},
        {"%ERRORS_PER_SECOND%", std::to_string(kPageErrorsPerSecond)},
        {"%IN_FLIGHT%", std::to_string(WebKitView::kMessagesInFlight)},
        {"%BATCH%", std::to_string(kConsoleBatch)},
        {"%HANDLER%", kConsoleHandler},
    };
    for (const auto& [name, value] : values)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, std::strlen(name), value);
    return text;
}

// Why WebKit showed its empty document for url without trying to load it:
// the one cause known for an address that parses is a port it blocks.
std::string refusedOutright(const std::string& url) {
    const auto parsed = URL::parse(url);
    if (parsed && parsed->port >= 0)
        return "the web engine refused to connect to port " + std::to_string(parsed->port) +
               ", one it blocks; serve the page on another port";
    return "the web engine refused the address without trying it";
}

std::string withNames(const char* source, const std::string& names) {
    std::string text = source;
    text.replace(text.find("%NAMES%"), 7, names);
    text.replace(text.find("%LIMITS%"), 8, limitsLiteral());
    if (auto at = text.find("%IN_FLIGHT%"); at != std::string::npos)
        text.replace(at, 11, std::to_string(WebKitView::kMessagesInFlight));
    if (auto at = text.find("%WAITING%"); at != std::string::npos)
        text.replace(at, 9, std::to_string(WebKitView::kMessagesWaiting));
    return text;
}

void addTopFrameScript(WebKitUserContentManager* manager, const std::string& source, const char* world) {
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

WebKitSettings* makeSettings(const WebViewConfiguration& configuration) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_media_playback_allows_inline(settings, configuration.allowsInlineMediaPlayback);
    webkit_settings_set_media_playback_requires_user_gesture(
        settings, configuration.mediaTypesRequiringUserActionForPlayback != MediaTypesNone);
    // The Web Inspector, and Inspect Element in the context menu.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    return settings;
}

// Whether a view is controlled by automation is fixed when it is made.
GtkWidget* makeWidget(const WebViewConfiguration& configuration, WebKitNetworkSession* session,
                      WebKitUserContentManager* manager, bool controlledByAutomation) {
    WebKitSettings* settings = makeSettings(configuration);
    GtkWidget* widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, "user-content-manager", manager, "settings",
                     settings, "is-controlled-by-automation", gboolean(controlledByAutomation), nullptr));
    g_object_unref(settings);
    return widget;
}

// The member's text whole (see ScriptValue.h), or "" when it is no string.
std::string memberText(JSCValue* object, const char* name) {
    JSCValue* member = jsc_value_object_get_property(object, name);
    std::string text = stringFromScript(member).value_or("");
    g_object_unref(member);
    return text;
}

// What is wrong with a certificate WebKit refused, in words.
std::string certificateProblems(GTlsCertificateFlags errors) {
    struct Problem {
        GTlsCertificateFlags flag;
        const char* words;
    };
    static const Problem problems[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "no authority known here signed it"},
        {G_TLS_CERTIFICATE_BAD_IDENTITY, "it is not made out for this host"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "it is not valid yet"},
        {G_TLS_CERTIFICATE_EXPIRED, "it has expired"},
        {G_TLS_CERTIFICATE_REVOKED, "it was revoked"},
        {G_TLS_CERTIFICATE_INSECURE, "its algorithm is insecure"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "it could not be checked"},
    };
    std::string text;
    for (const auto& problem : problems)
        if (errors & problem.flag) text += (text.empty() ? "" : ", ") + std::string(problem.words);
    return text.empty() ? "it was refused" : text;
}

bool memberIsTrue(JSCValue* object, const char* name) {
    JSCValue* member = jsc_value_object_get_property(object, name);
    bool isTrue = jsc_value_is_boolean(member) && jsc_value_to_boolean(member);
    g_object_unref(member);
    return isTrue;
}

}  // namespace

// >>web view

WebKitView::WebKitView(Rect frame, const WebViewConfiguration& configuration, WebKitNetworkSession* session,
                       bool reportLoads, Observers observers, bool controlledByAutomation,
                       std::function<void()> onClose)
    : GtkViewOf<WebView>(makeWidget(configuration, session, webkit_user_content_manager_new(), controlledByAutomation),
                         frame),
      configuration_(configuration),
      reportLoads_(reportLoads),
      observers_(std::move(observers)),
      onClose_(controlledByAutomation ? std::move(onClose) : nullptr) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(webKitWebView());
    // The widget holds the manager; drop the reference made for it above.
    g_object_unref(manager);
    std::string names = namesLiteral(configuration_);
    for (const auto& [name, handler] : configuration_.scriptMessageHandlers) {
        g_signal_connect(manager, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(onScriptMessage),
                         this);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), kBridgeWorld);
    }
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kConsoleHandler).c_str(),
                     G_CALLBACK(onConsoleMessage), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kConsoleHandler, kBridgeWorld);
    // The console's capture first: the shim's own errors are the page's too.
    addTopFrameScript(manager, consoleScript(scripts::kConsoleCapture), nullptr);
    addTopFrameScript(manager, consoleScript(scripts::kConsoleRelay), kBridgeWorld);
    addTopFrameScript(manager, withNames(scripts::kPageBridge, names), nullptr);
    addTopFrameScript(manager, withNames(scripts::kBridgeRelay, names), kBridgeWorld);

    g_signal_connect(webKitWebView(), "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(webKitWebView(), "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(webKitWebView(), "load-failed-with-tls-errors", G_CALLBACK(onTlsErrors), this);
    g_signal_connect(webKitWebView(), "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    if (onClose_) g_signal_connect(webKitWebView(), "close", G_CALLBACK(onCloseRequested), this);
    applyBackground();
}

WebKitView::~WebKitView() {
    cancelLoadTimeout();
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(webKitWebView()), this);
    g_signal_handlers_disconnect_by_data(webKitWebView(), this);
}

void WebKitView::setBackgroundColor(Color color) {
    background_ = color;
    applyBackground();
}

void WebKitView::setOpaque(bool opaque) {
    opaque_ = opaque;
    applyBackground();
}

void WebKitView::setScrollBackgroundColor(Color color) { setBackgroundColor(color); }

// A clear or non-opaque view lets the views below show through the page's
// transparent areas.
void WebKitView::applyBackground() {
    GdkRGBA rgba{0, 0, 0, 1};
    if (!opaque_ || background_ == Color::Clear) rgba.alpha = 0;
    webkit_web_view_set_background_color(webKitWebView(), &rgba);
    gtkview::setBackgroundColor(widget(), Color::Clear);
}

void WebKitView::loadRequest(const URLRequest& request) {
    cancelLoadTimeout();
    WebKitURIRequest* uriRequest = webkit_uri_request_new(request.url.c_str());
    webkit_web_view_load_request(webKitWebView(), uriRequest);
    g_object_unref(uriRequest);
    auto timeoutMs = guint(request.timeoutSeconds * 1000);
    loadTimeout_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, timeoutMs,
        [](gpointer data) -> gboolean {
            auto* self = static_cast<WebKitView*>(data);
            self->loadTimeout_ = 0;
            webkit_web_view_stop_loading(self->webKitWebView());
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void WebKitView::cancelLoadTimeout() {
    if (loadTimeout_) g_source_remove(loadTimeout_);
    loadTimeout_ = 0;
}

void WebKitView::reload(const std::string& why) {
    report(Severity::Info, "page reloaded: " + why);
    if (observers_.reloaded) observers_.reloaded();
    webkit_web_view_reload(webKitWebView());
}

void WebKitView::showInspector() { webkit_web_inspector_show(webkit_web_view_get_inspector(webKitWebView())); }

bool WebKitView::windowKeyPressed(guint keyval, GdkModifierType modifiers) {
    const auto held = GdkModifierType(modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_ALT_MASK | GDK_SUPER_MASK));
    const guint key = gdk_keyval_to_lower(keyval);
    if ((key == GDK_KEY_F12 && !held) || (key == GDK_KEY_i && held == (GDK_CONTROL_MASK | GDK_SHIFT_MASK))) {
        showInspector();
        return true;
    }
    if ((key == GDK_KEY_F5 && !held) || (key == GDK_KEY_r && held == GDK_CONTROL_MASK)) {
        reload(key == GDK_KEY_F5 ? "F5" : "Ctrl+R");
        return true;
    }
    return false;
}

void WebKitView::evaluateJavaScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(webKitWebView(), script.data(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// >>signals

// The reply (undefined) goes when the signal is over: it tells the relay
// that this message is handled.
gboolean WebKitView::onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                     gpointer self) {
    runAtCallbackBoundary("script message", [&] { static_cast<WebKitView*>(self)->receive(value); });
    return TRUE;
}

gboolean WebKitView::onConsoleMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                                      gpointer self) {
    runAtCallbackBoundary("page console", [&] {
        if (jsc_value_is_object(value)) static_cast<WebKitView*>(self)->receiveConsoleLines(value);
    });
    return TRUE;
}

// The envelope comes from our relay only: page scripts cannot reach the
// world the handlers live in.
void WebKitView::receive(JSCValue* envelope) {
    if (!jsc_value_is_object(envelope)) return;
    ScriptMessage message;
    message.name = memberText(envelope, "name");
    message.frameInfo.securityOrigin = memberText(envelope, "origin");
    message.frameInfo.isMainFrame = memberIsTrue(envelope, "isMainFrame");
    JSCValue* body = jsc_value_object_get_property(envelope, "body");
    message.body = valueFromScript(body);
    g_object_unref(body);
    for (const auto& [name, handler] : configuration_.scriptMessageHandlers)
        if (name == message.name) handler->didReceiveScriptMessage(message);
}

// From the console relay: a batch of lines, and the count of lines left out.
void WebKitView::receiveConsoleLines(JSCValue* envelope) {
    using Kind = PageConsoleLine::Kind;
    JSCValue* lines = jsc_value_object_get_property(envelope, "lines");
    if (jsc_value_is_array(lines)) {
        for (guint i = 0; i < guint(kConsoleBatch); ++i) {
            JSCValue* item = jsc_value_object_get_property_at_index(lines, i);
            PageConsoleLine line;
            const bool known = jsc_value_is_object(item) && pageLineKindFromName(memberText(item, "level"), line.kind);
            if (known) {
                line.text = memberText(item, "text");
                line.source = memberText(item, "source");
            }
            g_object_unref(item);
            if (!known) break;
            const Severity severity = line.kind == Kind::Warn                              ? Severity::Warning
                                      : line.kind == Kind::Error || line.isUncaughtError() ? Severity::Error
                                                                                           : Severity::Info;
            report(severity, pageLineReport(line));
            if (observers_.consoleLine) observers_.consoleLine(line);
        }
    }
    g_object_unref(lines);
    JSCValue* leftOut = jsc_value_object_get_property(envelope, "leftOut");
    const double count = jsc_value_is_number(leftOut) ? jsc_value_to_double(leftOut) : 0;
    g_object_unref(leftOut);
    if (!(count >= 1 && count < 1e15)) return;
    report(Severity::Warning, "page: " + std::to_string(size_t(count)) + " console lines left out (more than " +
                                  std::to_string(kPageLinesPerSecond) + " a second)");
    if (observers_.consoleLinesLeftOut) observers_.consoleLinesLeftOut(size_t(count));
}

void WebKitView::onLoadChanged(WebKitWebView* webView, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->loadFailed_ = false;
        self->certificateProblem_.clear();
        const char* uri = webkit_web_view_get_uri(webView);
        self->startedURI_ = uri ? uri : "";
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        self->cancelLoadTimeout();
        const char* uri = webkit_web_view_get_uri(webView);
        self->committedOrigin_ = uri ? originOfURL(uri) : "";
        self->httpStatus_ = 0;
        if (WebKitWebResource* resource = webkit_web_view_get_main_resource(webView))
            if (WebKitURIResponse* response = webkit_web_resource_get_response(resource))
                self->httpStatus_ = webkit_uri_response_get_status_code(response);
    } else if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_) {
        const char* uri = webkit_web_view_get_uri(webView);
        // The server's error page is shown, but the page asked for did not come.
        if (self->httpStatus_ >= 400 && uri) {
            const std::string detail = std::string(uri) + ": the server answered HTTP " +
                                       std::to_string(self->httpStatus_) + " " +
                                       soup_status_get_phrase(self->httpStatus_);
            if (self->reportLoads_) report(Severity::Info, "page load failed " + detail);
            if (self->observers_.loadEnded) self->observers_.loadEnded(false, detail);
            return;
        }
        // WebKit refuses some addresses outright (a port on its list of
        // blocked ones, such as 1 or 25) without a load-failed: it shows its
        // empty document instead. The page asked for did not come.
        if (uri && g_str_has_prefix(uri, "about:") && !self->startedURI_.empty() &&
            !g_str_has_prefix(self->startedURI_.c_str(), "about:")) {
            const std::string detail = self->startedURI_ + ": " + refusedOutright(self->startedURI_);
            if (self->reportLoads_) report(Severity::Info, "page load failed " + detail);
            if (self->observers_.loadEnded) self->observers_.loadEnded(false, detail);
            return;
        }
        if (self->reportLoads_) report(Severity::Info, std::string("page loaded ") + uri);
        // about:blank asked for (a driver's first page, say) is not the page.
        if (self->observers_.loadEnded && uri && !g_str_has_prefix(uri, "about:"))
            self->observers_.loadEnded(true, uri);
    }
}

gboolean WebKitView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->cancelLoadTimeout();
    self->loadFailed_ = true;  // a failed load still ends with FINISHED
    std::string detail = std::string(uri) + ": " + error->message;
    if (!self->certificateProblem_.empty()) {
        detail += " (" + self->certificateProblem_ + ")";
        if (!self->untrustedCertificateAdvice_.empty()) detail += "; " + self->untrustedCertificateAdvice_;
    }
    if (self->reportLoads_) report(Severity::Info, "page load failed " + detail);
    if (self->observers_.loadEnded) self->observers_.loadEnded(false, detail);
    return TRUE;  // no error page of WebKit's own: the view stays empty and transparent
}

// Comes before load-failed, which says the rest.
gboolean WebKitView::onTlsErrors(WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags errors, gpointer data) {
    static_cast<WebKitView*>(data)->certificateProblem_ = certificateProblems(errors);
    return FALSE;
}

// Reloaded, as the phone's web view is after its content process ends, but
// no more than kWebProcessReloads times a minute: a page that brings its
// process down as it loads would otherwise do so for ever.
void WebKitView::onWebProcessTerminated(WebKitWebView* webView, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->committedOrigin_.clear();
    const gint64 now = g_get_monotonic_time(), minute = 60 * G_USEC_PER_SEC;
    auto& ends = self->webProcessEnds_;
    std::erase_if(ends, [&](gint64 at) { return now - at >= minute; });
    const bool reload = ends.size() < size_t(kWebProcessReloads);
    if (reload) ends.push_back(now);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                           : "ended by the host";
    report(Severity::Warning, std::string("the page's web process ended (") + why + "); " +
                                  (reload ? "reloading the page"
                                          : "not reloaded: it ended " + std::to_string(kWebProcessReloads) +
                                                " times in the last minute; the page gets no more frames"));
    if (self->observers_.webProcessEnded) self->observers_.webProcessEnded(reload);
    if (reload) webkit_web_view_reload(webView);
}

// The view stays until the program's quit takes its window down.
void WebKitView::onCloseRequested(WebKitWebView*, gpointer data) {
    runAtCallbackBoundary("close", [&] { static_cast<WebKitView*>(data)->onClose_(); });
}

// >>factory

namespace {

// Allows automation on WebKit's default context, before the loop runs (the
// driver's session waits for ever otherwise). Its network session for
// automation, which controlled views use, or null.
WebKitNetworkSession* allowAutomation() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_automation_allowed(context, TRUE);
    if (!webkit_web_context_is_automation_allowed(context)) return nullptr;
    WebKitNetworkSession* session = webkit_web_context_get_network_session_for_automation(context);
    return session ? WEBKIT_NETWORK_SESSION(g_object_ref(session)) : nullptr;
}

}  // namespace

WebKitViewFactory::WebKitViewFactory(const std::vector<TrustedCertificate>& trusted, bool reportLoads,
                                     std::optional<Automation> automation)
    : session_(automation ? allowAutomation() : webkit_network_session_new_ephemeral()),
      reportLoads_(reportLoads),
      automation_(std::move(automation)) {
    if (!session_) throw std::runtime_error("WebKit does not allow automation in this process");
    webkit_network_session_set_tls_errors_policy(session_, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    for (const auto& entry : trusted) {
        GError* error = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_pem(entry.pem.c_str(), -1, &error);
        if (!certificate) {
            std::string message = error->message;
            g_error_free(error);
            g_object_unref(session_);
            throw std::runtime_error("the certificate for " + entry.host + " does not parse: " + message);
        }
        webkit_network_session_allow_tls_certificate_for_host(session_, certificate, entry.host.c_str());
        g_object_unref(certificate);
    }
    if (automation_)
        g_signal_connect(webkit_web_context_get_default(), "automation-started", G_CALLBACK(onAutomationStarted), this);
}

WebKitViewFactory::~WebKitViewFactory() {
    if (automation_) g_signal_handlers_disconnect_by_data(webkit_web_context_get_default(), this);
    if (automationSession_) {
        g_signal_handlers_disconnect_by_data(automationSession_, this);
        g_object_unref(automationSession_);
    }
    g_object_unref(session_);
}

void WebKitViewFactory::setObservers(WebKitView::Observers observers) {
    observers.loadEnded = std::move(observers_.loadEnded);
    observers_ = std::move(observers);
}

void WebKitViewFactory::reloadViews(const std::string& why) {
    std::erase_if(views_, [](const auto& view) { return view.expired(); });
    for (const auto& held : views_)
        if (auto view = held.lock()) view->reload(why);
}

std::shared_ptr<WebView> WebKitViewFactory::makeWebView(Rect frame, const WebViewConfiguration& configuration) {
    auto view = std::make_shared<WebKitView>(frame, configuration, session_, reportLoads_, observers_,
                                             automation_.has_value(),
                                             automation_ ? automation_->onClose : std::function<void()>());
    view->setUntrustedCertificateAdvice(untrustedCertificateAdvice_);
    lastView_ = view;
    views_.push_back(view);
    return view;
}

// The client's session is told who we are (its capabilities are matched
// against it) before it asks for a browsing context.
void WebKitViewFactory::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<WebKitViewFactory*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->automation_->name.c_str());
    webkit_application_info_set_version(info, self->automation_->major, self->automation_->minor,
                                        self->automation_->micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    if (self->automationSession_) {
        g_signal_handlers_disconnect_by_data(self->automationSession_, self);
        g_object_unref(self->automationSession_);
    }
    self->automationSession_ = WEBKIT_AUTOMATION_SESSION(g_object_ref(session));
    g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), self);
    if (self->automation_->onStarted) self->automation_->onStarted();
}

// The page's view, made controlled and already shown, is the session's one
// browsing context. A request for another (a new window or tab) gets none,
// which the client sees as an error.
WebKitWebView* WebKitViewFactory::onCreateWebView(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<WebKitViewFactory*>(data);
    auto view = self->lastView_.lock();
    if (!view || self->viewHandedOut_) {
        report(Severity::Warning, view ? "the automation client asked for a second page; kestrel shows one only"
                                       : "the automation client asked for a page before kestrel showed one");
        return nullptr;
    }
    self->viewHandedOut_ = true;
    return view->webKitWebView();
}

}  // namespace kestrel
