// The web view of a factory made for a WebDriver client, without the
// client: it is controlled by automation from the start, on WebKit's
// network session for automation, where the page server's certificate is
// trusted; its page commands the host as in any run; and WebKit's request
// to close it reaches the factory's onClose. (tests/automation drives the
// program with the real driver and Selenium.)
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

class RecordingHandler final : public ScriptMessageHandler {
public:
    void didReceiveScriptMessage(const ScriptMessage& message) override { messages.push_back(message); }
    std::vector<ScriptMessage> messages;
};

TEST(AutomationViews, AreControlledLoadTheTrustedPageAndHandACloseToTheProgram) {
    PageSite site;
    site.page("index.html", "<p>driven</p>");
    int closes = 0;
    WebKitViewFactory factory({{PageServer::kAddress, site.server.certificate().certificatePem}}, false,
                              WebKitViewFactory::Automation{"kestrel", 0, 1, 0, [&] { ++closes; }, {}});
    auto handler = std::make_shared<RecordingHandler>();
    WebViewConfiguration configuration;
    configuration.addScriptMessageHandler(handler, "oryx");
    auto view = std::dynamic_pointer_cast<WebKitView>(factory.makeWebView({0, 0, 400, 300}, configuration));
    WebKitWebView* web = view->webKitWebView();

    EXPECT_TRUE(webkit_web_view_is_controlled_by_automation(web));
    EXPECT_EQ(webkit_web_view_get_network_session(web),
              webkit_web_context_get_network_session_for_automation(webkit_web_context_get_default()));

    LoadWatcher loads(web);
    view->loadRequest({site.url("/index.html?ar")});
    ASSERT_TRUE(loads.waitForLoads(1));
    EXPECT_EQ(loads.tlsFailed, 0);
    evaluate(web, "window.webkit.messageHandlers.oryx.postMessage({type: 'start'})");
    ASSERT_TRUE(runUntil([&] { return handler->messages.size() == 1; }));
    EXPECT_EQ(handler->messages[0].frameInfo.securityOrigin, site.origin());

    webkit_web_view_try_close(web);
    ASSERT_TRUE(runUntil([&] { return closes == 1; }));
    view->releaseHandlers();
}

}  // namespace
}  // namespace kestrel::test
