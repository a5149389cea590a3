// Loading the video module (VideoCodecs.h) on first use.
//
// Threads: any thread; the module is loaded once and never unloaded.
#include "platform/captures/VideoCodecs.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "platform/tracking/FrameSource.h"

namespace kestrel::tracking::video {
namespace {

namespace fs = std::filesystem;

// Outcome of the load attempt: either codecs is set and error is empty, or codecs is null and
// error holds the reason.
struct Loaded {
    const Codecs* codecs = nullptr;
    std::string error;
};

Loaded load() {
    std::error_code ec;
    // The link names the running binary, so the search depends neither on the working directory
    // nor on how the program was started.
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {nullptr, std::string("the video module cannot be found: /proc/self/exe: ") + ec.message()};
    const fs::path folder = executable.parent_path();
    // For /opt/k/bin/kestrel these are /opt/k/bin/kestrel-video.so, then
    // /opt/k/lib/kestrel/kestrel-video.so.
    const fs::path candidates[] = {folder / kVideoModuleName,
                                   folder.parent_path() / "lib" / "kestrel" / kVideoModuleName};
    for (const fs::path& module : candidates) {
        // With ec passed, a path that cannot be examined counts as absent instead of throwing.
        if (!fs::exists(module, ec)) continue;
        // Never unloaded: the codecs it gives live as long as the program.
        void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        // A module that exists but does not load ends the search; the second place is tried only
        // when the first has no file.
        if (!handle) {
            const char* why = ::dlerror();
            return {nullptr, "the video module cannot be loaded: " + std::string(why ? why : module.string())};
        }
        auto entry = reinterpret_cast<CodecsEntry>(::dlsym(handle, kVideoCodecsSymbol));
        const Codecs* codecs = entry ? entry() : nullptr;
        if (!codecs)
            return {nullptr, "the video module " + module.string() + " has no " + kVideoCodecsSymbol +
                                 " (another version of kestrel's?)"};
        return {codecs, {}};
    }
    return {nullptr, std::string("the video module ") + kVideoModuleName + " is missing (looked for " +
                         candidates[0].string() + " and " + candidates[1].string() +
                         "); video cannot be read or written"};
}

}  // namespace

const Codecs& videoCodecs() {
    // A failure is returned, not thrown, so it is kept too: later calls throw the same reason
    // without searching again.
    static const Loaded loaded = load();
    if (!loaded.codecs) throw CaptureError(loaded.error);
    return *loaded.codecs;
}

}  // namespace kestrel::tracking::video
