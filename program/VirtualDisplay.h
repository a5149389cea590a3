// A virtual X display of the program's own (Debian's Xvfb), for runs on a
// machine with no display of the user's: started before GTK opens its
// display, it is the display of the whole process (DISPLAY names it), and
// it ends with the object, or with the process however that ends.
//
// Threads: main thread, before GTK starts and before any other thread.
#pragma once

#include <string>
#include <sys/types.h>

namespace kestrel {

class VirtualDisplay {
public:
    // Starts Xvfb with one screen of width x height at 24 bits, on the
    // first free display number, and points DISPLAY at it (WAYLAND_DISPLAY
    // is cleared, GDK_BACKEND set to x11). Throws std::runtime_error saying
    // why when it cannot (no Xvfb, or it did not start within 15 s).
    VirtualDisplay(int width, int height);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace kestrel
