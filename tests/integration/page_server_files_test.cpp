// The page server's answers over https, as a client (curl) gets them:
// statuses and headers of GET, HEAD, ranges and other methods; and a file
// far larger than what the server may hold is streamed: a range far into
// it is exact, HEAD gives its size, and a whole GET holds the server's
// memory to a bound while its main loop keeps running.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/WebTestSupport.h"

namespace kestrel::test {
namespace {

// What curl got: the status, the headers (names in lower case) and the body.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string written;  // curl's --write-out text

    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Asks the server (in this process, so the loop runs meanwhile) for path
// with curl and the arguments given; the body goes to bodyFile (a file of
// the scratch folder unless given).
Answer fetch(const PageServer& server, const std::string& path, std::vector<std::string> arguments,
             const std::string& bodyFile = {}) {
    TempDir scratch;
    // curl writes a HEAD's headers where the body would go.
    const bool head = std::find(arguments.begin(), arguments.end(), "--head") != arguments.end();
    const std::string headers = scratch.path() + "/headers";
    std::string body = bodyFile.empty() ? scratch.path() + "/body" : bodyFile;
    if (head) body = "/dev/null";
    std::vector<std::string> command{"curl", "-sk", "--max-time", "60", "-D", headers, "-o", body};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back("https://" + server.host() + path);
    std::vector<const char*> argv;
    for (const auto& a : command) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_set_stdout_file_path(launcher, (scratch.path() + "/written").c_str());
    GSubprocess* curl = g_subprocess_launcher_spawnv(launcher, argv.data(), nullptr);
    g_object_unref(launcher);
    if (!curl) return {};
    bool ended = false;
    g_subprocess_wait_async(
        curl, nullptr, +[](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &ended);
    if (!runUntil([&] { return ended; }, 90)) g_subprocess_force_exit(curl);
    runUntil([&] { return ended; }, 5);
    g_object_unref(curl);

    Answer answer;
    std::istringstream lines(fileText(headers));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("HTTP/")) answer.status = std::stoi(line.substr(line.find(' ') + 1));
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        answer.headers[name] = line.substr(colon + 2);
    }
    if (!head && bodyFile.empty()) answer.body = fileText(body);
    answer.written = fileText(scratch.path() + "/written");
    return answer;
}

TEST(PageServerFiles, AnswersGetHeadRangesAndOtherMethods) {
    TempDir root;
    const std::string text = "0123456789abcdef";
    root.write("data.txt", text);
    root.write("index.html", "<p>hi</p>");
    root.write("empty.js", "");
    PageServer server(root.path());

    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        const char* path;
        int status;
        std::string body;
        const char* contentRange;  // null: none
    } cases[] = {
        {"a GET", {}, "/data.txt", 200, text, nullptr},
        {"the index of a folder", {}, "/", 200, "<p>hi</p>", nullptr},
        {"an empty file", {}, "/empty.js", 200, "", nullptr},
        {"a range", {"-H", "Range: bytes=2-4"}, "/data.txt", 206, "234", "bytes 2-4/16"},
        {"a range past the end, cut at it", {"-H", "Range: bytes=14-99"}, "/data.txt", 206, "ef", "bytes 14-15/16"},
        {"an open range", {"-H", "Range: bytes=10-"}, "/data.txt", 206, "abcdef", "bytes 10-15/16"},
        {"the last bytes", {"-H", "Range: bytes=-3"}, "/data.txt", 206, "def", "bytes 13-15/16"},
        {"more last bytes than there are", {"-H", "Range: bytes=-99"}, "/data.txt", 206, text, "bytes 0-15/16"},
        {"a range that starts past the end", {"-H", "Range: bytes=16-"}, "/data.txt", 416, "", "bytes */16"},
        {"a range of an empty file", {"-H", "Range: bytes=0-"}, "/empty.js", 416, "", "bytes */0"},
        {"several ranges: the whole file", {"-H", "Range: bytes=0-1,4-5"}, "/data.txt", 200, text, nullptr},
        {"a backwards range is ignored", {"-H", "Range: bytes=5-2"}, "/data.txt", 200, text, nullptr},
        {"another unit is ignored", {"-H", "Range: lines=1-2"}, "/data.txt", 200, text, nullptr},
        {"a missing file", {}, "/missing.txt", 404, "", nullptr},
        {"a path out of the root", {"--path-as-is"}, "/../etc/passwd", 404, "", nullptr},
        {"another method", {"-X", "POST", "-d", "x"}, "/data.txt", 405, "", nullptr},
        {"a HEAD", {"--head"}, "/data.txt", 200, "", nullptr},
        {"a HEAD of a range", {"--head", "-H", "Range: bytes=2-4"}, "/data.txt", 206, "", "bytes 2-4/16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = fetch(server, c.path, c.arguments);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.body);
        if (c.contentRange) EXPECT_EQ(answer.header("content-range"), c.contentRange);
        else EXPECT_EQ(answer.headers.count("content-range"), 0u);
        if (c.status == 200 || c.status == 206) {
            const bool head = !c.arguments.empty() && c.arguments.front() == "--head";
            const size_t length = head ? (c.status == 206 ? 3 : text.size()) : c.body.size();
            EXPECT_EQ(answer.header("content-length"), std::to_string(length));
            EXPECT_EQ(answer.header("cache-control"), "no-cache");
            EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
            EXPECT_EQ(answer.header("accept-ranges"), "bytes");
        }
    }
    EXPECT_EQ(fetch(server, "/data.txt", {}).header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(fetch(server, "/index.html", {}).header("content-type"), "text/html; charset=utf-8");
}

// The process's peak resident memory, in bytes.
long long peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Starts the peak over from what is resident now (Linux 4.0 on), so that
// what an earlier test held does not hide what this one holds.
void resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// The 100 known bytes written at offset at.
std::string markAt(off_t at) {
    std::string mark;
    for (int i = 0; i < 100; ++i) mark.push_back(char('A' + (at / 7 + i) % 26));
    return mark;
}

// A sparse file of size bytes with a mark at each offset given.
void writeSparse(const std::string& path, off_t size, const std::vector<off_t>& marks) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ftruncate(fileno(file), size), 0);
    for (off_t at : marks) {
        const std::string mark = markAt(at);
        ASSERT_EQ(fseeko(file, at, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(mark.data(), 1, mark.size(), file), mark.size());
    }
    std::fclose(file);
}

TEST(PageServerFiles, StreamsAFileFarLargerThanItHoldsWhileItsLoopRuns) {
    TempDir root;
    constexpr off_t kHuge = 2LL << 30, kLarge = 512LL << 20;
    const off_t far = kHuge - (300LL << 20) + 12345;
    writeSparse(root.path() + "/huge.bin", kHuge, {far});
    writeSparse(root.path() + "/large.bin", kLarge, {0, kLarge - 100});
    PageServer server(root.path());

    const Answer range =
        fetch(server, "/huge.bin", {"-H", "Range: bytes=" + std::to_string(far) + "-" + std::to_string(far + 99)});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, markAt(far));
    EXPECT_EQ(range.header("content-range"),
              "bytes " + std::to_string(far) + "-" + std::to_string(far + 99) + "/" + std::to_string(kHuge));
    const Answer head = fetch(server, "/huge.bin", {"--head"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(kHuge));

    // A whole GET: the loop's ticks (every 20 ms) go on while it streams.
    struct Ticks {
        gint64 last = g_get_monotonic_time();
        gint64 longestGap = 0;
    } ticks;
    const guint ticker = g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* t = static_cast<Ticks*>(data);
            const gint64 now = g_get_monotonic_time();
            t->longestGap = std::max(t->longestGap, now - t->last);
            t->last = now;
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    resetPeakResident();
    const long long before = peakResidentBytes();
    const auto started = std::chrono::steady_clock::now();
    const Answer whole = fetch(server, "/large.bin", {"-w", "%{size_download}"}, "/dev/null");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long long growth = peakResidentBytes() - before;
    g_source_remove(ticker);
    std::printf("streamed %lld MB in %.1f s: peak resident memory grew %.1f MB, longest loop gap %.0f ms\n",
                static_cast<long long>(kLarge >> 20), seconds, double(growth) / (1 << 20),
                double(ticks.longestGap) / 1000);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.written, std::to_string(kLarge));
    EXPECT_LT(growth, 64LL << 20);
    EXPECT_LT(ticks.longestGap, 1000000) << "the loop stalled";
}

}  // namespace
}  // namespace kestrel::test
