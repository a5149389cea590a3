// The program's own X display. See VirtualDisplay.h.
#include "program/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <stdexcept>
#include <string>

namespace kestrel {

namespace {

constexpr int kStartSeconds = 15;

// Reads what is there without waiting.
std::string drain(int fd) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    return text;
}

std::string lastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace

VirtualDisplay::VirtualDisplay(int width, int height) {
    // Xvfb writes the display number it took to -displayfd once it accepts
    // clients; its complaints go to a pipe of their own, kept for an error.
    int number[2], complaints[2];
    if (::pipe2(number, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::generic_category().message(errno));
    if (::pipe2(complaints, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(number[0]);
        ::close(number[1]);
        throw std::runtime_error("pipe: " + std::generic_category().message(errno));
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = ::fork();
    if (pid_ == 0) {
        // The server goes when this process does, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (number[1] == 3) ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
        else ::dup2(number[1], 3);
        ::dup2(complaints[1], 2);
        int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
        }
        ::setsid();  // a terminal's Ctrl-C reaches this program, which ends the server itself
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
                 static_cast<char*>(nullptr));
        // The child between fork and exec: no allocation, only the C library's words.
        ::dprintf(2, "cannot run Xvfb: %s\n", std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
        ::_exit(127);
    }
    ::close(number[1]);
    ::close(complaints[1]);
    if (pid_ < 0) {
        ::close(number[0]);
        ::close(complaints[0]);
        throw std::runtime_error("fork: " + std::generic_category().message(errno));
    }

    std::string digits;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{number[0], POLLIN, 0};
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (::poll(&ready, 1, std::max(left, 0)) <= 0) continue;
        char c;
        ssize_t n = ::read(number[0], &c, 1);
        if (n <= 0 || c == '\n') ended = true;
        else digits.push_back(c);
    }
    ::close(number[0]);
    std::string said = drain(complaints[0]);
    ::close(complaints[0]);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::string why = lastLine(said);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            throw std::runtime_error("Xvfb is not installed (Debian's package xvfb)");
        throw std::runtime_error("Xvfb did not start" + (why.empty() ? std::string() : ": " + why));
    }
    name_ = ":" + digits;
    // At start-up, before the program starts any thread.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    // NOLINTEND(concurrency-mt-unsafe)
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace kestrel
