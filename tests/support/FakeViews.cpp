#include "tests/support/FakeViews.h"

#include "platform/URL.h"

namespace kestrel::test {

void RecordingWebView::post(Value body, bool mainFrame, std::string fromOrigin) {
    ScriptMessage message{"oryx", std::move(body), {mainFrame, fromOrigin.empty() ? origin : fromOrigin}};
    for (auto& [name, handler] : configuration.scriptMessageHandlers)
        if (name == message.name) handler->didReceiveScriptMessage(message);
}

}  // namespace kestrel::test
