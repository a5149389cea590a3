// Walking the simulated room by hand (kestrel --manual): keys and mouse move
// and turn the device and move the hand through the room's DeviceRig, and a
// small label over the window lists the keys.
//
// Every control is Alt plus a key (or Alt plus a drag), so the page keeps
// every plain key and click: the controllers sit on the window in the
// capture phase, take only Alt-modified events they know, and let all
// others through to the web view. Moving keys act while held (a steady
// speed, not the keyboard's repeat rate).
//
// Partners: main.cpp (attaches them through ShellOptions::windowShown,
// platform/desktop/GtkShell.h), platform/room/RoomSource.h (DeviceRig),
// Options.cpp (lists kManualKeys in --help).
//
// Threads: main thread (GTK); the rig is read by the room's reader thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>

namespace kestrel::tracking {
class DeviceRig;
}

namespace kestrel::program {

// The keys, one per line, as the window's help label and --help show them.
extern const char* const kManualKeys;

// Attaches the key and drag controllers to window and the help label
// (shown at start) above everything in root. They live as long as the window.
void attachManualControls(GtkWindow* window, GtkOverlay* root, std::shared_ptr<tracking::DeviceRig> rig);

}  // namespace kestrel::program
