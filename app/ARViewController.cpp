// Construction of the controller: every field at its starting value, in
// declaration order. Main thread.
#include "app/ARViewController.h"

#include "app/ReasonReporter.h"
#include "platform/WorldMapArchive.h"

namespace kestrel {

namespace {

// Distinct reasons said in a run: enough for every mistake a page makes
// while it is written, few enough that a flooding page costs a few lines;
// and more than the ways a save fails.
constexpr size_t kCommandReasonsSaid = 16;
constexpr size_t kSaveReasonsSaid = 8;

URL startURLFromSetting(const Platform& platform) {
    if (!platform.startPage.empty()) {
        if (auto url = URL::startURLForPage(platform.startPage)) return *url;
        throw ConfigurationError("the page address \"" + platform.startPage + "\" is not an https URL");
    }
    const std::string& host = platform.startHost;
    if (auto url = URL::startURLForHost(host)) return *url;
    throw ConfigurationError("the page host \"" + host + "\" does not make a valid start URL (https://" + host +
                             "/index.html?ar)");
}

}  // namespace

std::shared_ptr<ARViewController> ARViewController::make(const Platform& platform, FromCode tag) {
    return std::make_shared<ARViewController>(platform, tag);
}

std::shared_ptr<ARViewController> ARViewController::make(const Platform& platform, FromCoder tag) {
    return std::make_shared<ARViewController>(platform, tag);
}

// Made in code and restored from an archive give the same state: there is
// nothing in an archive that the controller reads.
ARViewController::ARViewController(const Platform& platform, FromCode)
    : session(platform.makeSession()),
      mtkView(),
      renderer(),
      webView(),
      running(false),
      eyes{EyeLayout{}},
      scaleY(1.0f),
      lastFrame(),
      frameCount(0),
      visionQueue(platform.queues->makeSerialQueue(kHandsQueueLabel, QualityOfService::UserInteractive)),
      visionBusy(false),
      pendingHand(),
      mapTimer(),
      saveSoon(),
      startURL(startURLFromSetting(platform)),
      platform_(platform),
      pageOrigin_(startURL.origin()),
      mapGate_(makeWorldMapGate()),
      commandReports_(std::make_shared<ReasonReporter>(
          platform.diagnostics, "page command ignored: ", "further malformed page commands are not reported",
          kCommandReasonsSaid)),
      saveReports_(std::make_shared<ReasonReporter>(platform.diagnostics, "the world map was not saved: ",
                                                    "further failures to save the world map are not reported",
                                                    kSaveReasonsSaid)) {}

ARViewController::ARViewController(const Platform& platform, FromCoder) : ARViewController(platform, FromCode{}) {}

std::string ARViewController::worldMapPath() const {
    return appendingPathComponent(platform_.files->documentsDirectory(), kWorldMapFileName);
}

}  // namespace kestrel
