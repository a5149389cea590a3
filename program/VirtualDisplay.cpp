// The program's own X display. See VirtualDisplay.h.
#include "program/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/desktop/Report.h"

namespace kestrel {

namespace {

constexpr int kStartSeconds = 15;
constexpr size_t kCookieBytes = 16;  // MIT-MAGIC-COOKIE-1 is 128 bits

std::string systemError(const std::string& what) { return what + ": " + std::generic_category().message(errno); }

// Where the run's private folder goes: the user's runtime folder where
// there is one, else TMPDIR, else /tmp.
std::string privateBase() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* folder = std::getenv(name);
        struct stat status {};
        if (folder && *folder == '/' && ::stat(folder, &status) == 0 && S_ISDIR(status.st_mode) &&
            ::access(folder, W_OK | X_OK) == 0)
            return folder;
    }
    return "/tmp";
}

// An Xauthority file's one entry for any address and display (family
// FamilyWild, empty address and display number) with the cookie: each field
// a 16-bit big-endian length and its bytes, the family a bare 16-bit value.
std::string xauthorityEntry(const std::array<char, kCookieBytes>& cookie) {
    std::string entry;
    auto sixteen = [&entry](size_t value) {
        entry.push_back(char((value >> 8) & 0xff));
        entry.push_back(char(value & 0xff));
    };
    auto field = [&](std::string_view bytes) {
        sixteen(bytes.size());
        entry.append(bytes);
    };
    sixteen(0xffff);
    field("");
    field("");
    field("MIT-MAGIC-COOKIE-1");
    field(std::string_view(cookie.data(), cookie.size()));
    return entry;
}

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
    // The cookie, in a file only this user can reach, before the server
    // that reads it starts.
    std::array<char, kCookieBytes> cookie{};
    if (::getrandom(cookie.data(), cookie.size(), 0) != ssize_t(cookie.size()))
        throw std::runtime_error(systemError("cannot make the display's cookie"));
    const std::string base = privateBase();
    std::string folder = base + "/kestrel-display-XXXXXX";
    if (!::mkdtemp(folder.data()))  // mode 0700
        throw std::runtime_error(systemError("cannot make a private folder in " + printable(base)));
    cookieFolder_ = folder;
    cookieFile_ = folder + "/Xauthority";
    const std::string entry = xauthorityEntry(cookie);
    const int file = ::open(cookieFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0 || ::write(file, entry.data(), entry.size()) != ssize_t(entry.size())) {
        const std::string why = systemError("cannot write the display's cookie to " + printable(cookieFile_));
        if (file >= 0) ::close(file);
        removeCookie();
        throw std::runtime_error(why);
    }
    ::close(file);

    // Xvfb writes the display number it took to -displayfd once it accepts
    // clients; its complaints go to a pipe of their own, kept for an error.
    int number[2], complaints[2];
    if (::pipe2(number, O_CLOEXEC) != 0) {
        const std::string why = systemError("pipe");
        removeCookie();
        throw std::runtime_error(why);
    }
    if (::pipe2(complaints, O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::string why = systemError("pipe");
        ::close(number[0]);
        ::close(number[1]);
        removeCookie();
        throw std::runtime_error(why);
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
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-auth", cookieFile_.c_str(),
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        // The child between fork and exec: no allocation, only the C library's words.
        ::dprintf(2, "cannot run Xvfb: %s\n", std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
        ::_exit(127);
    }
    ::close(number[1]);
    ::close(complaints[1]);
    if (pid_ < 0) {
        const std::string why = systemError("fork");
        ::close(number[0]);
        ::close(complaints[0]);
        removeCookie();
        throw std::runtime_error(why);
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
        removeCookie();
        std::string why = lastLine(said);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            throw std::runtime_error("Xvfb is not installed (Debian's package xvfb)");
        throw std::runtime_error("Xvfb did not start" + (why.empty() ? std::string() : ": " + why));
    }
    name_ = ":" + digits;
    // At start-up, before the program starts any thread.
    // NOLINTBEGIN(concurrency-mt-unsafe)
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::setenv("XAUTHORITY", cookieFile_.c_str(), 1);  // for GTK, and for the processes WebKit starts
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    // NOLINTEND(concurrency-mt-unsafe)
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    removeCookie();
}

void VirtualDisplay::removeCookie() {
    if (!cookieFile_.empty()) ::unlink(cookieFile_.c_str());
    if (!cookieFolder_.empty()) ::rmdir(cookieFolder_.c_str());
    cookieFile_.clear();
    cookieFolder_.clear();
}

}  // namespace kestrel
