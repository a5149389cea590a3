// The one checking wrapper for GL calls of the desktop GPU backend. In
// debug builds GL_CHECK(call) runs the call, then reports every error that
// glGetError has queued (each naming the call and where it is); in release
// builds it is the call alone. Partner: Report.h.
//
// Threads: the thread whose GL context is current.
#pragma once

#include <epoxy/gl.h>

#include <cstdio>
#include <string>

#include "platform/desktop/Report.h"

namespace kestrel {

inline void reportGLErrors(const char* call, const char* file, int line) {
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04x", error);
        report(Severity::Error,
               std::string("GL error ") + code + " after " + call + " at " + file + ":" + std::to_string(line));
    }
}

}  // namespace kestrel

#ifdef NDEBUG
#define GL_CHECK(call) call
#else
#define GL_CHECK(call)                                        \
    do {                                                      \
        call;                                                 \
        ::kestrel::reportGLErrors(#call, __FILE__, __LINE__); \
    } while (0)
#endif
