// Crash safety of the world-map file: a child process saves archived world
// maps to one path in a tight loop and is killed with SIGKILL at random
// moments. After every kill the file must be exactly one archive that the
// child wrote whole (or the file from before, untouched), never a torn one.
//
// Temporaries: a killed writer can leave the one temporary it was writing.
// Checked: after each kill at most one temporary exists (each child's file
// manager sweeps the previous child's leftover when it is made, so they do
// not pile up), and after the last round a new file manager leaves none.
#include "platform/WorldMapArchive.h"
#include "platform/posix/PosixFileManager.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

namespace kestrel {
namespace {

// The map with sequence number seq: its size runs from a few bytes to
// about 1 MB, and every byte follows from seq, so a reader can rebuild it.
ARWorldMap mapForSequence(uint64_t seq) {
    static constexpr size_t kSizes[] = {3, 900, 20000, 150000, 600000, 1000000};
    ARWorldMap map;
    Float4x4 transform = Float4x4::identity();
    transform.columns[3][0] = static_cast<float>(seq);
    std::string number = std::to_string(seq);
    map.anchors.emplace_back("oryx-" + number, transform, "seq-" + number);
    for (uint64_t i = 0; i < seq % 4; ++i)
        map.anchors.emplace_back(std::nullopt, transform, "extra-" + std::to_string(i));
    map.payload.resize(kSizes[seq % 6] + seq % 1000);
    uint64_t x = seq * 0x9E3779B97F4A7C15ull + 1;
    for (auto& byte : map.payload) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        byte = static_cast<uint8_t>(x);
    }
    return map;
}

std::vector<uint8_t> archiveFor(uint64_t seq) { return archiveWorldMap(mapForSequence(seq)).value(); }

// The sequence number that a decoded map carries, if it is one of ours.
std::optional<uint64_t> sequenceOf(const ARWorldMap& map) {
    if (map.anchors.empty() || map.anchors[0].identifier().rfind("seq-", 0) != 0) return std::nullopt;
    return std::stoull(map.anchors[0].identifier().substr(4));
}

int countTemporaries(const std::string& directory) {
    int count = 0;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (std::string(e->d_name).find(PosixFileManager::kTemporaryMarker) != std::string::npos) ++count;
        ::closedir(dir);
    }
    return count;
}

// Saves forever, telling the parent through `done` after each save.
[[noreturn]] void saveForever(const std::string& directory, const std::string& path, uint64_t firstSeq, int done) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    PosixFileManager files(directory, {kWorldMapFileName});
    for (uint64_t seq = firstSeq;; ++seq) {
        files.writeFileAtomically(path, archiveFor(seq));
        [[maybe_unused]] auto n = ::write(done, "x", 1);
    }
}

// Waits for count saves of the child; false on a timeout.
bool waitForSaves(int done, int count) {
    for (int i = 0; i < count; ++i) {
        pollfd fd{done, POLLIN, 0};
        char byte;
        if (::poll(&fd, 1, 20000) != 1 || ::read(done, &byte, 1) != 1) return false;
    }
    return true;
}

constexpr uint64_t kSequencesPerRound = 1'000'000;

TEST(AtomicWriteCrash, AKilledWriterLeavesAWholeFile) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/kcrash-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    const std::string directory = pattern, path = directory + "/" + kWorldMapFileName;
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Kills land after 0 to 2 whole saves and then anywhere within the next
    // one, however fast this machine (or a sanitizer build) saves.
    std::uniform_int_distribution<int> wholeSaves(0, 2);
    std::uniform_real_distribution<double> intoTheNextSave(0.0, 1.0);
    double microsecondsPerSave = 2000;

    PosixFileManager reader(directory + "/reader", {});  // its own directory: sweeps nothing of the writer's
    std::optional<std::vector<uint8_t>> previous;
    int roundsWithANewFile = 0, roundsWithATemporary = 0;
    for (int round = 0; round < 40; ++round) {
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) saveForever(directory, path, round * kSequencesPerRound, done[1]);
        ::close(done[1]);
        const int saves = wholeSaves(random);
        const auto start = std::chrono::steady_clock::now();
        const bool saved = waitForSaves(done[0], saves);
        if (saves > 0) {
            const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
            microsecondsPerSave = 0.5 * microsecondsPerSave + 0.5 * took.count() / saves;
        }
        std::this_thread::sleep_for(
            std::chrono::duration<double, std::micro>(intoTheNextSave(random) * microsecondsPerSave));
        ::kill(child, SIGKILL);
        ::close(done[0]);
        ASSERT_TRUE(saved) << "the writer made no progress in round " << round;
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself in round " << round;

        int temporaries = countTemporaries(directory);
        EXPECT_LE(temporaries, 1) << "round " << round;
        roundsWithATemporary += temporaries > 0;

        auto bytes = reader.readFile(path, kMaxWorldMapArchiveBytes);
        if (!bytes) {
            ASSERT_FALSE(previous) << "the file vanished in round " << round;
            continue;
        }
        if (bytes == previous) continue;
        auto map = unarchiveWorldMap(*bytes);
        ASSERT_TRUE(map) << "torn file of " << bytes->size() << " bytes in round " << round;
        auto seq = sequenceOf(*map);
        ASSERT_TRUE(seq);
        EXPECT_EQ(*seq / kSequencesPerRound, static_cast<uint64_t>(round)) << "a stale or foreign map";
        EXPECT_EQ(*bytes, archiveFor(*seq)) << "not the map the writer made for " << *seq;
        previous = std::move(bytes);
        ++roundsWithANewFile;
    }
    EXPECT_GT(roundsWithANewFile, 0) << "no writer got a file written: the test saw nothing";

    PosixFileManager next(directory, {kWorldMapFileName});
    EXPECT_EQ(countTemporaries(directory), 0);
    EXPECT_TRUE(unarchiveWorldMap(*next.readFile(path, kMaxWorldMapArchiveBytes)));
    std::cout << "rounds that found a new file: " << roundsWithANewFile
              << ", rounds that found a temporary: " << roundsWithATemporary << " of 40\n";
    std::string command = "rm -rf '" + directory + "'";
    [[maybe_unused]] int ignored = std::system(command.c_str());
}

}  // namespace
}  // namespace kestrel
