// What hostile captures cost (a harness that prints figures, not a Google
// Benchmark). From the first 20 frames of a capture in the one-file-per-frame
// layout it makes a clean copy and copies broken in one way each: pictures
// that declare far more pixels than their bytes hold (a JPEG's frame header,
// real deflate-packed PNGs of zeros), a sparse 3 GiB frame, a 1 GiB pose
// file, a FIFO named like a frame. Each is opened and every frame read, in a
// process of its own, and its peak resident memory, time and outcome are
// printed beside the clean copy's. A case still running after 120 s is
// stopped (blocked, or stalled decoding) and shown so.
//
//   hostile_captures CAPTURE [WORK_DIR]   (WORK_DIR: ~60 MB of disk)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "platform/captures/CaptureSources.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrel::tracking;

constexpr int kFrames = 20;

std::string frameName(int i, const char* kind) {
    char name[40];
    std::snprintf(name, sizeof name, "frame-%06d.%s", i, kind);
    return name;
}

// The child: opens the capture and reads every frame.
int openAndRead(const std::string& folder) {
    alarm(120);  // blocked or stalled: the default action ends the process
    size_t skipped = 0, read = 0;
    try {
        auto source = openCapture(folder, CaptureLayout::Auto, [&](const std::string&) { ++skipped; });
        for (size_t i = 0; i < source->info().frameCount; ++i) read += source->read(i) ? 1 : 0;
    } catch (const std::exception& error) {
        std::string what = error.what();
        if (what.size() > 90) what = what.substr(0, 87) + "...";
        std::printf("refused: %s", what.c_str());
        return 0;
    }
    std::printf("%zu frames read, %zu skipped", read, skipped);
    return 0;
}

void copyFrames(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const char* name : {"camera-intrinsics.txt", "color-intrinsics.txt", "gravity-direction.txt"})
        if (fs::exists(from / name)) fs::copy_file(from / name, to / name);
    for (int i = 0; i < kFrames; ++i)
        for (const char* kind : {"color.jpg", "depth.png", "pose.txt"})
            fs::copy_file(from / frameName(i, kind), to / frameName(i, kind));
}

void declareJpegSize(const fs::path& file, int w, int h) {
    std::ifstream in(file, std::ios::binary);
    std::string b{std::istreambuf_iterator<char>(in), {}};
    for (size_t at = 2; at + 9 < b.size();) {
        const auto marker = uint8_t(b[at + 1]);
        if (marker >= 0xC0 && marker <= 0xC2) {
            b[at + 5] = char(h >> 8), b[at + 6] = char(h), b[at + 7] = char(w >> 8), b[at + 8] = char(w);
            break;
        }
        at += 2 + ((uint8_t(b[at + 2]) << 8) | uint8_t(b[at + 3]));
    }
    std::ofstream(file, std::ios::binary) << b;
}

// A real PNG of zeros: small on disk, w x h once decoded.
void writeZeroPng(const fs::path& file, int w, int h, int type) {
    cv::Mat zeros(h, w, type, cv::Scalar(0));
    cv::imwrite(file.string(), zeros, {cv::IMWRITE_PNG_COMPRESSION, 9});
}

struct Case {
    const char* name;
    std::function<void(const fs::path&)> breakIt;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--open") return openAndRead(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: hostile_captures CAPTURE [WORK_DIR]\n");
        return 2;
    }
    const fs::path capture = argv[1];
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "kestrel-hostile-captures";
    fs::remove_all(work);

    const std::vector<Case> cases = {
        {"clean", [](const fs::path&) {}},
        {"jpeg declares 30000x30000, frame 0",
         [](const fs::path& f) { declareJpegSize(f / frameName(0, "color.jpg"), 30000, 30000); }},
        {"jpeg declares 30000x30000, frames 10-19",
         [](const fs::path& f) {
             for (int i = 10; i < kFrames; ++i) declareJpegSize(f / frameName(i, "color.jpg"), 30000, 30000);
         }},
        {"png 20000x15000 colour, frame 5",
         [](const fs::path& f) {
             fs::remove(f / frameName(5, "color.jpg"));
             writeZeroPng(f / frameName(5, "color.png"), 20000, 15000, CV_8UC3);
         }},
        {"png 20000x15000 depth, frame 5",
         [](const fs::path& f) { writeZeroPng(f / frameName(5, "depth.png"), 20000, 15000, CV_16UC1); }},
        {"sparse 3 GiB colour, frame 5",
         [](const fs::path& f) { fs::resize_file(f / frameName(5, "color.jpg"), uintmax_t{3} << 30); }},
        {"sparse 1 GiB pose, frame 5",
         [](const fs::path& f) { fs::resize_file(f / frameName(5, "pose.txt"), uintmax_t{1} << 30); }},
        {"FIFO as colour, frame 5",
         [](const fs::path& f) {
             fs::remove(f / frameName(5, "color.jpg"));
             mkfifo((f / frameName(5, "color.jpg")).c_str(), 0600);
         }},
    };

    std::printf("%-42s %10s %8s  %s\n", "capture", "peak MB", "seconds", "outcome");
    for (size_t n = 0; n < cases.size(); ++n) {
        const fs::path folder = work / std::to_string(n);
        // Made by a child of its own: a spawned process's peak counts the
        // spawner's memory at the time, which must stay small.
        if (pid_t maker = fork(); maker == 0) {
            copyFrames(capture, folder);
            cases[n].breakIt(folder);
            _exit(0);
        } else {
            waitpid(maker, nullptr, 0);
        }

        const std::string outPath = (work / (std::to_string(n) + ".out")).string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string self = "/proc/self/exe", open = "--open", where = folder.string();
        char* args[] = {self.data(), open.data(), where.data(), nullptr};
        const auto start = std::chrono::steady_clock::now();
        pid_t child = 0;
        if (posix_spawn(&child, self.c_str(), &actions, nullptr, args, environ) != 0) {
            std::perror("posix_spawn");
            return 1;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        struct rusage usage {};
        wait4(child, &status, 0, &usage);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::ifstream out(outPath);
        std::string outcome{std::istreambuf_iterator<char>(out), {}};
        if (WIFSIGNALED(status))
            outcome = WTERMSIG(status) == SIGALRM ? std::string("still running after 120 s: stopped")
                                                  : "killed by signal " + std::to_string(WTERMSIG(status));
        std::printf("%-42s %10.0f %8.2f  %s\n", cases[n].name, usage.ru_maxrss / 1024.0, seconds, outcome.c_str());
        std::fflush(stdout);
    }
    fs::remove_all(work);
    return 0;
}
