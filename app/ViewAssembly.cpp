// Building the screen when the root view first loads: black root, the
// camera drawing view (when there is a GPU device), the page above it, then
// the session delegate and the save on resign-active. Main thread, once.
#include "app/ARViewController.h"

namespace kestrel {

void ARViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    view().setBackgroundColor(Color::Black);
    setUpDrawingView();
    setUpWebView();
    session->setDelegate(weak_from_this());
    platform_.application->addWillResignActiveObserver([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->saveMap();
    });
}

}  // namespace kestrel
