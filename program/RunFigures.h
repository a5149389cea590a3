// What a run did, for the summary a scripted run prints at its end: the
// frame texts handed to the page (how many, the tracking states they said,
// anchors, depth grids and hands), the camera refreshes drawn, and whether
// the page loaded. Fed as the controller's frame observer, and by the
// drawing view and the web view; read at the end.
//
// Threads: any (guarded by a mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FrameObserver.h"
#include "platform/desktop/DesktopPlatform.h"
#include "platform/desktop/PageConsole.h"

namespace kestrel {

class RunFigures final : public FrameObserver {
public:
    struct Figures {
        size_t frames = 0;                // frame texts handed to the page
        size_t depthGrids = 0;            // of them, with a depth grid
        size_t hands = 0;                 // of them, with a hand (not null)
        size_t framesBeforeQuit = 0;      // of them, before the run began to end
        double frameSeconds = 0;          // from the first of those to the last
        std::vector<std::string> states;  // tracking states, in the order first seen
        std::string lastState;            // of the last frame text
        size_t anchorsAtEnd = 0;          // in the last frame text
        size_t mostAnchors = 0;
        uint64_t draws = 0;              // camera view refreshes
        double drawSeconds = 0;          // from the first refresh to the last
        std::optional<bool> pageLoaded;  // nothing: no load has ended yet
        std::string pageDetail;          // the page's address, and the error of a failed load
        PageConsoleCounts console;       // the page's console lines
        size_t reloads = 0;              // asked for (keys, files changed)
        size_t webProcessEnds = 0;
        size_t webProcessReloads = 0;  // of them, followed by a reload
    };

    void frameHanded(std::string_view frameText) override;
    // The run is ending (the window's picture and the world map are being
    // saved): frames from here on are counted, but not in the run's rate.
    void quitting();
    void drawn();
    void pageLoadEnded(bool loaded, std::string detail);
    void pageConsoleLine(PageConsoleLine::Kind kind);
    void pageConsoleLinesLeftOut(size_t count);
    void pageReloaded();
    void webProcessEnded(bool reloaded);
    Figures figures() const;

    // The top-level members of a JSON object text, as key and raw value
    // texts; empty when the text is not an object. Keys are taken as
    // written (the frame text's keys need no unescaping).
    static std::vector<std::pair<std::string_view, std::string_view>> members(std::string_view object);
    // The number of elements of a JSON array text (0 when not an array).
    static size_t elementCount(std::string_view array);

private:
    mutable std::mutex mutex_;
    Figures figures_;
    std::chrono::steady_clock::time_point firstDraw_, lastDraw_, firstFrame_;
    bool quitting_ = false;
};

// Has the platform the options assemble feed figures: the frame texts, what
// happens to the page, and the camera view's refreshes.
void keepRunFigures(DesktopPlatformOptions& options, const std::shared_ptr<RunFigures>& figures);

}  // namespace kestrel
