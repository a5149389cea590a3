// An OpenGL 3.3 core context with no window and no display server: Mesa's
// software EGL device (llvmpipe), a display of its own rather than the
// process's one surfaceless display, which the web engine also opens and
// terminates. The room's renderer draws through it; pixel tests of the GL
// backend use it for their context too.
//
// The header names no EGL or GL type, so that code which reaches GL through
// a loader (the desktop backend's tests) can include it beside the loader's
// headers.
//
// Threads: one thread at a time. makeCurrent remembers what was current on
// the calling thread (a window's context, in the program) and release puts
// it back, so the context may move between threads from one call to the
// next (never current on two at once).
#pragma once

#include <memory>
#include <string>

namespace kestrel::tracking::room {

class EglContext {
public:
    // Throws CaptureError when there is no software EGL device or no 3.3
    // core context on it.
    EglContext();
    // Releases the context where it is current on this thread, then
    // destroys it. The display stays initialised: other contexts in the
    // process share it.
    ~EglContext();
    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

    // Makes the context current on the calling thread, desktop GL bound
    // there (the GL dispatch asks the thread's bound API which context is
    // current). Throws CaptureError when it cannot; what was current stays.
    // Already current here: nothing changes, and release still puts back
    // what was current before the first call.
    void makeCurrent();
    // No context current on the calling thread, then what makeCurrent found.
    void release();
    // Current on the calling thread (desktop GL bound there).
    bool isCurrent() const;

    // Current for one scope.
    class Current {
    public:
        explicit Current(EglContext& context) : context_(context) { context_.makeCurrent(); }
        ~Current() { context_.release(); }
        Current(const Current&) = delete;
        Current& operator=(const Current&) = delete;

    private:
        EglContext& context_;
    };

    // Empty when a context can be made here, else why not.
    static std::string probe();

    // Initialises the software device's display now, so that every context
    // made on it later rasterises on the thread that draws with it rather
    // than on a pool of threads of its own. Mesa's software rasteriser takes
    // its thread count (LP_NUM_THREADS) once, when the display is
    // initialised: it is set for that call alone and then removed again, so
    // the window's and the web engine's rasterisers keep their pools. A
    // count the user set is left to apply everywhere, and nothing is done.
    // Only as the first use of the device (a display already initialised
    // keeps its pool) and while the process has a single thread (the
    // environment is not safe to change beside other threads). False when
    // nothing was done.
    static bool initialiseDrawingOnCallingThread();

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
};

}  // namespace kestrel::tracking::room
