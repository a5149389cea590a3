// The application's delegate: at launch it makes the window and the one
// ARViewController as its root. Main thread.
#pragma once

#include <memory>

#include "platform/Platform.h"
#include "platform/UI.h"

namespace kestrel {

class AppDelegate final : public ApplicationDelegate {
public:
    explicit AppDelegate(Platform platform) : platform_(std::move(platform)) {}

    // Creates the window over the main screen, the controller as its root,
    // shows it. Launch options are not looked at. Always true.
    bool didFinishLaunching(Application& application) override;

    std::shared_ptr<Window> window;

private:
    Platform platform_;
};

}  // namespace kestrel
