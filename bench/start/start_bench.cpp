// Start to page loaded: kestrel against a plain WebKitGTK loader of the same
// page (plain_page_loader), run in turns (a harness that prints figures, not
// a Google Benchmark). Each run is timed from the spawn to its "page loaded"
// line on stderr; at that moment the shared libraries it maps are counted
// from /proc/PID/maps; then it is ended. Both bring up a virtual display of
// their own and serve the bundled front end over https on 127.0.0.1.
//
//   start_bench [RUNS] [--program PATH] [-- KESTREL_ARGUMENTS...]
//   taskset -c 0,1 start_bench 15                   (as measured: 2 cores)
//
// RUNS defaults to 10 of each; --program runs another kestrel build (with
// KESTREL_WEB_ROOT and KESTREL_SHADER_DIR set where it has no web/ and
// shaders/ beside it).
// kestrel runs with --headless --report-loads and a documents folder of the
// bench's own, and whatever follows "--". A first run of each, to fill the
// file cache, is not counted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    size_t libraries = 0;
    std::string failure;  // empty when the page loaded
};

size_t mappedLibraries(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string file = line.substr(slash);
        if (file.find(".so") != std::string::npos) files.insert(file);
    }
    return files.size();
}

// Spawns argv with stderr on a pipe and waits for a line that contains
// "page loaded " (at most 60 s), then ends the process and its group.
Run timeToLoad(const std::vector<std::string>& argv) {
    Run run;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {0, 0, "no pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const auto started = Clock::now();
    const int spawned = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return {0, 0, "cannot start " + argv[0]};
    }
    std::string text, lastLines;
    const auto deadline = started + std::chrono::seconds(60);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{pipeFds[0], POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            run.failure = "no page loaded within 60 s";
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) {
            run.failure = "ended before the page loaded";
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        const size_t loaded = text.find("page loaded ");
        if (loaded != std::string::npos && text.find('\n', loaded) != std::string::npos) {
            run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
            run.libraries = mappedLibraries(pid);
            break;
        }
    }
    if (!run.failure.empty()) run.failure += ": " + text.substr(text.size() > 600 ? text.size() - 600 : 0);
    ::kill(-pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::kill(-pid, SIGKILL);  // whatever of its group is left (not its virtual display: that ends with it)
    ::close(pipeFds[0]);
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    std::string program = KESTREL_PROGRAM;
    std::vector<std::string> extra;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            extra.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--program" && i + 1 < argc) program = argv[++i];
        else runs = std::atoi(argv[i]);
    }
    if (runs < 1) {
        std::fprintf(stderr, "usage: start_bench [RUNS] [--program PATH] [-- KESTREL_ARGUMENTS...]\n");
        return 2;
    }
    const fs::path documents = fs::temp_directory_path() / ("start_bench-" + std::to_string(::getpid()));
    fs::create_directories(documents);
    std::vector<std::string> kestrel = {program, "--headless", "--report-loads", "--documents", documents.string()};
    kestrel.insert(kestrel.end(), extra.begin(), extra.end());
    const std::vector<std::string> loader = {KESTREL_PLAIN_LOADER, KESTREL_WEB_ROOT};

    std::vector<double> kestrelSeconds, loaderSeconds;
    size_t kestrelLibraries = 0, loaderLibraries = 0;
    for (int round = 0; round <= runs; ++round) {
        // The order alternates, so that neither always runs on what the
        // other left warm.
        for (int turn = 0; turn < 2; ++turn) {
            const bool plain = (round + turn) % 2 == 0;
            const Run r = timeToLoad(plain ? loader : kestrel);
            if (!r.failure.empty()) {
                std::fprintf(stderr, "start_bench: %s: %s\n", plain ? "plain loader" : "kestrel", r.failure.c_str());
                fs::remove_all(documents);
                return 1;
            }
            if (round == 0) continue;  // the file cache's turn
            (plain ? loaderSeconds : kestrelSeconds).push_back(r.seconds);
            (plain ? loaderLibraries : kestrelLibraries) = r.libraries;
            std::printf("run %2d  %-13s %.3f s  %zu libraries\n", round, plain ? "plain loader" : "kestrel", r.seconds,
                        r.libraries);
        }
    }
    fs::remove_all(documents);
    const double k = median(kestrelSeconds), p = median(loaderSeconds);
    const auto [kMin, kMax] = std::minmax_element(kestrelSeconds.begin(), kestrelSeconds.end());
    const auto [pMin, pMax] = std::minmax_element(loaderSeconds.begin(), loaderSeconds.end());
    std::printf("\nstart to page loaded, median of %d (min..max)\n", runs);
    std::printf("  plain loader  %.3f s (%.3f..%.3f)  %zu shared libraries mapped\n", p, *pMin, *pMax, loaderLibraries);
    std::printf("  kestrel       %.3f s (%.3f..%.3f)  %zu shared libraries mapped\n", k, *kMin, *kMax,
                kestrelLibraries);
    std::printf("  ratio         %.2f\n", k / p);
    return 0;
}
