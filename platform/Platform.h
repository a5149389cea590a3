// The platform services handed to the system at launch. The desktop
// assembly (platform/desktop/DesktopPlatform.h) fills this with the Linux
// backends for the program, the integration tests and the benchmarks; unit
// tests fill it with doubles from tests/support.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/AR.h"
#include "platform/Diagnostics.h"
#include "platform/Dispatch.h"
#include "platform/FileManager.h"
#include "platform/FrameObserver.h"
#include "platform/Hands.h"
#include "platform/UI.h"
#include "platform/Web.h"

namespace kestrel {

class GPUDeviceProvider;  // platform/GPU.h

struct Platform {
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<QueueFactory> queues;
    std::shared_ptr<FileManager> files;
    std::shared_ptr<Application> application;
    std::shared_ptr<WebViewFactory> webViews;
    std::function<std::shared_ptr<ARSession>()> makeSession;
    // Used only on the hand-detection queue.
    std::shared_ptr<HandPoseDetector> handDetector;
    // Absent: the system has no GPU device.
    std::shared_ptr<GPUDeviceProvider> gpu;
    // Absent: nothing the system ignores or fails at is said anywhere.
    std::shared_ptr<Diagnostics> diagnostics;
    // Absent: the frame texts go to the page alone.
    std::shared_ptr<FrameObserver> frameObserver;
    // Host (with optional port) of the page's start URL.
    std::string startHost = "localhost";
    // The page's whole start URL (https), in place of the one built from
    // startHost; empty: built from startHost.
    std::string startPage;
};

}  // namespace kestrel
