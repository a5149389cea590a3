// Recorded captures as frame sources, in the layouts people already have:
//   - SevenScenes: one file per frame (frame-NNNNNN.color.jpg|png,
//     frame-NNNNNN.depth.png in 16-bit millimetres, frame-NNNNNN.pose.txt
//     (all or none), camera-intrinsics.txt, optional color-intrinsics.txt
//     and gravity-direction.txt), 30 frames per second;
//   - Tum: the TUM RGB-D benchmark layout (rgb.txt, depth.txt, optional
//     groundtruth.txt and accelerometer.txt);
//   - PhoneRecorder: the layout of phone LiDAR recorder apps (rgb.mp4,
//     depth/NNNNNN.png, confidence/NNNNNN.png, optional odometry.csv,
//     camera_matrix.csv, and an optional gravity-direction.txt); kestrel
//     writes it too (CaptureRecorder.h).
// Each source's file documents how its conventions are converted. A capture
// without poses says so in its info (hasPoses) and is tracked by vision.
//
// Threads: openCapture on any thread; the source then on one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking {

enum class CaptureLayout { Auto, SevenScenes, Tum, PhoneRecorder };

// "7scenes", "tum", "phone" (and "auto"); nullopt for anything else.
std::optional<CaptureLayout> captureLayoutFromName(const std::string& name);
const char* captureLayoutName(CaptureLayout layout);

// The layout of a capture folder from the files it holds; nullopt when none
// fits.
std::optional<CaptureLayout> detectCaptureLayout(const std::string& path);

// Opens and checks a capture (every index and pose file is read and checked
// now; images are decoded when read). Throws CaptureError naming the file
// (and line) for a capture that cannot be used.
std::unique_ptr<FrameSource> openCapture(const std::string& path, CaptureLayout layout = CaptureLayout::Auto,
                                         WarningHandler warn = {}, const ProgressHandler& progress = {});

}  // namespace kestrel::tracking
