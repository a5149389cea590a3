// A virtual X display of the program's own (Debian's Xvfb), for runs on a
// machine with no display of the user's: started before GTK opens its
// display, it is the display of the whole process (DISPLAY names it), and
// it ends with the object, or with the process however that ends.
//
// Only the run and the processes it starts may connect: the server admits
// clients that present a random cookie (MIT-MAGIC-COOKIE-1), kept in an
// Xauthority file of the run's own (mode 0600, in a folder of mode 0700)
// that XAUTHORITY names; it is removed when the display ends. The server
// takes no TCP connections.
//
// Threads: main thread, before GTK starts and before any other thread.
#pragma once

#include <string>
#include <sys/types.h>

namespace kestrel {

class VirtualDisplay {
public:
    // Starts Xvfb with one screen of width x height at 24 bits, on the
    // first free display number, and points DISPLAY and XAUTHORITY at it
    // (WAYLAND_DISPLAY is cleared, GDK_BACKEND set to x11). Throws
    // std::runtime_error saying why when it cannot (no Xvfb, no private
    // file for the cookie, or it did not start within 15 s).
    VirtualDisplay(int width, int height);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":N"

private:
    void removeCookie();

    pid_t pid_ = -1;
    std::string name_;
    std::string cookieFolder_, cookieFile_;
};

}  // namespace kestrel
