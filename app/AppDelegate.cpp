/*
 * Launch builds and shows the window through a local, then moves it into the member.
 */
#include "app/AppDelegate.h"

#include "app/ARViewController.h"

namespace kestrel {

bool AppDelegate::didFinishLaunching(Application& application) {
    auto newWindow = application.makeWindow(application.mainScreenBounds());
    // A bad start URL setting throws ConfigurationError here, leaving the member window unchanged.
    newWindow->setRootViewController(ARViewController::make(platform_));
    newWindow->makeKeyAndVisible();
    window = std::move(newWindow);
    return true;
}

}  // namespace kestrel
