// Who else sees the frame texts the page is handed: the controller hands
// each one here as it made it, right after the page's call, and only when
// that call went out (the page is of the start URL's origin). A run's
// record and its figures observe frames here rather than reading them back
// out of the page's scripts.
//
// Ownership: the controller holds its observer for its own life (through
// the Platform). An observer must therefore hold neither the controller nor
// its views strongly, or the window's close would no longer end them.
//
// Threads: main thread only.
#pragma once

#include <string_view>

namespace kestrel {

class FrameObserver {
public:
    virtual ~FrameObserver() = default;
    // The text is valid for the call only.
    virtual void frameHanded(std::string_view frameText) = 0;
};

}  // namespace kestrel
