// The room's EGL context (EglContext.h).
#include "platform/room/EglContext.h"

// EGL straight from the system's dispatch library (libEGL), not through a
// loader: see RoomRenderer.cpp.
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <cstring>

#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking::room {

namespace {

// Mesa's software device: eglQueryDevicesEXT lists it beside any hardware.
EGLDisplay softwareDisplay() {
    // These entry points are EGL extensions, so they are looked up at run time; if any lookup
    // gives null, the result is EGL_NO_DISPLAY, which both callers take as having no software
    // device.
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto queryDeviceString =
        reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!getPlatformDisplay || !queryDevices || !queryDeviceString) return EGL_NO_DISPLAY;
    // At most 16 devices are asked for, and count is how many were written, so the loop stays
    // inside the array.
    EGLDeviceEXT devices[16];
    EGLint count = 0;
    if (!queryDevices(16, devices, &count)) return EGL_NO_DISPLAY;
    for (EGLint i = 0; i < count; ++i) {
        // The string may be null for a device, which strstr must not be given. The first match
        // ends the search.
        const char* extensions = queryDeviceString(devices[i], EGL_EXTENSIONS);
        if (extensions && std::strstr(extensions, "EGL_MESA_device_software"))
            return getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
    }
    return EGL_NO_DISPLAY;
}

}  // namespace

struct EglContext::Handles {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;

    // What was current on the thread that made this context current.
    struct Previous {
        EGLenum api = EGL_OPENGL_ES_API;
        EGLDisplay display = EGL_NO_DISPLAY;
        EGLContext context = EGL_NO_CONTEXT;
        EGLSurface draw = EGL_NO_SURFACE, read = EGL_NO_SURFACE;
    } previous;

    // Makes the recorded context current again, if there was one, and binds the recorded API last,
    // so the thread ends with the binding it had. Where nothing was current, only the API is put
    // back.
    void restore() {
        if (previous.context != EGL_NO_CONTEXT)
            eglMakeCurrent(previous.display, previous.draw, previous.read, previous.context);
        eglBindAPI(previous.api);
    }
};

EglContext::EglContext() : handles_(std::make_unique<Handles>()) {
    Handles& h = *handles_;
    h.display = softwareDisplay();
    EGLint major = 0, minor = 0;
    if (h.display == EGL_NO_DISPLAY || !eglInitialize(h.display, &major, &minor))
        throw CaptureError("room renderer: no surfaceless EGL display (Mesa's EGL is needed)");
    // Declared before the bind below, so its destructor runs on every way out, the throws
    // included.
    struct PutBack {  // the thread's bound API, as it was
        EGLenum api = eglQueryAPI();
        ~PutBack() { eglBindAPI(api); }
    } putBack;
    if (!eglBindAPI(EGL_OPENGL_API)) throw CaptureError("room renderer: no desktop OpenGL through EGL");
    const EGLint attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // No config is needed because the context never gets a surface: makeCurrent passes
    // EGL_NO_SURFACE for both.
    h.context = eglCreateContext(h.display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (h.context == EGL_NO_CONTEXT) throw CaptureError("room renderer: no OpenGL 3.3 core context");
}

EglContext::~EglContext() {
    Handles& h = *handles_;
    if (isCurrent()) release();
    eglDestroyContext(h.display, h.context);
}

void EglContext::makeCurrent() {
    Handles& h = *handles_;
    // EGL answers these queries for the API bound at the time, so they must run before eglBindAPI
    // below; afterwards a window's OpenGL ES context would not be found.
    Handles::Previous found{eglQueryAPI(), eglGetCurrentDisplay(), eglGetCurrentContext(),
                            eglGetCurrentSurface(EGL_DRAW), eglGetCurrentSurface(EGL_READ)};
    // Tested before previous is overwritten; otherwise a second call would record this context as
    // its own predecessor.
    if (found.context == h.context) return;  // release puts back what the first call found
    h.previous = found;
    if (!eglBindAPI(EGL_OPENGL_API) || !eglMakeCurrent(h.display, EGL_NO_SURFACE, EGL_NO_SURFACE, h.context)) {
        // Read before restore, whose own EGL calls would replace the error code.
        EGLint error = eglGetError();
        h.restore();
        throw CaptureError("room renderer: the GL context cannot be made current on this thread (EGL error " +
                           std::to_string(error) + ")");
    }
}

void EglContext::release() {
    Handles& h = *handles_;
    // This lets go of the context of whichever API is bound, so desktop GL must still be bound
    // here, as makeCurrent left it.
    eglMakeCurrent(h.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    h.restore();
}

bool EglContext::isCurrent() const {
    // The API is tested first because eglGetCurrentContext reports only on the bound one.
    return eglQueryAPI() == EGL_OPENGL_API && eglGetCurrentContext() == handles_->context;
}

bool EglContext::initialiseDrawingOnCallingThread() {
    constexpr const char* kThreads = "LP_NUM_THREADS";
    if (std::getenv(kThreads)) return false;
    EGLDisplay display = softwareDisplay();
    if (display == EGL_NO_DISPLAY) return false;
    ::setenv(kThreads, "0", 1);  // NOLINT(concurrency-mt-unsafe): a single thread, as the header asks
    EGLint major = 0, minor = 0;
    // The result is kept rather than returned at once, so the variable is removed again after a
    // failure too.
    const bool initialised = eglInitialize(display, &major, &minor);
    ::unsetenv(kThreads);  // NOLINT(concurrency-mt-unsafe)
    return initialised;
}

std::string EglContext::probe() {
    try {
        // Runs the whole constructor and destroys the context on return. It is never made current,
        // so the thread's own context stays in place.
        EglContext probe;
        return {};
    } catch (const CaptureError& e) {
        return e.what();
    }
}

}  // namespace kestrel::tracking::room
