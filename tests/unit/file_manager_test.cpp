// PosixFileManager on a real temporary directory: the documents directory,
// whole reads, bounded reads that refuse what is not a regular file (without
// waiting on it) or is too large (without reading it), atomic replaces that
// fail cleanly saying why (also on a real full or read-only file system,
// where the test can mount one), removal, and the sweep of temporaries that
// a dead writer left behind, which leaves look-alike files of the user's
// alone.
#include "platform/posix/PosixFileManager.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/WorldMapArchive.h"

namespace kestrel {
namespace {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/kfm-XXXXXX";
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        ::chmod(path.c_str(), 0700);
        std::string command = "rm -rf '" + path + "'";
        [[maybe_unused]] int ignored = std::system(command.c_str());
    }
    std::string path;
};

std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(dir);
    }
    return names;
}

void writePlain(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

constexpr size_t kAnySize = SIZE_MAX;

// Bytes this process has read through read() and its kind, from /proc.
uint64_t bytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

struct ReadOutcome {
    bool blocked = false;
    std::optional<std::vector<uint8_t>> bytes;
};

// Reads on another thread. A read still waiting after 10 s counts as
// blocked, and is released by opening the path for writing (a FIFO's
// reader then gets its end), so the test fails instead of hanging.
ReadOutcome readWatched(const PosixFileManager& files, const std::string& path, size_t maxBytes) {
    auto read = std::async(std::launch::async, [&] { return files.readFile(path, maxBytes); });
    ReadOutcome outcome;
    if (read.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        outcome.blocked = true;
        int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    outcome.bytes = read.get();
    return outcome;
}

// A listening Unix socket bound at path; the descriptor stays open.
int bindSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || path.size() >= sizeof address.sun_path ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
        ADD_FAILURE() << "cannot bind a socket at " << path;
    return fd;
}

class FileManagerTest : public ::testing::Test {
protected:
    TemporaryDirectory tmp;
    std::string docs = tmp.path + "/a/b/docs";
    PosixFileManager files{docs, {kWorldMapFileName}};
    std::string target = docs + "/vault.worldmap";
};

TEST_F(FileManagerTest, MakesThePrivateDocumentsDirectoryWithParents) {
    struct stat st {};
    ASSERT_EQ(::stat(docs.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(files.documentsDirectory(), docs);
    PosixFileManager again(docs, {});  // an existing directory is fine
    writePlain(target, "x");
    EXPECT_THROW(PosixFileManager(target + "/under-a-file", {}), std::system_error) << "made under a file";
}

TEST_F(FileManagerTest, WritesReadsReplacesAndRemoves) {
    EXPECT_FALSE(files.readFile(target, kAnySize));
    std::vector<uint8_t> first(200000), second{9, 8, 7};
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 31);
    ASSERT_TRUE(files.writeFileAtomically(target, first));
    EXPECT_EQ(files.readFile(target, kAnySize), first);
    ASSERT_TRUE(files.writeFileAtomically(target, second));
    EXPECT_EQ(files.readFile(target, kAnySize), second);
    ASSERT_TRUE(files.writeFileAtomically(target, {}));
    EXPECT_EQ(files.readFile(target, kAnySize), std::vector<uint8_t>{});
    EXPECT_EQ(entries(docs), std::vector<std::string>{"vault.worldmap"}) << "no temporaries left";
    EXPECT_TRUE(files.removeItem(target));
    EXPECT_FALSE(files.readFile(target, kAnySize));
    EXPECT_FALSE(files.removeItem(target)) << "missing file";
}

// Whatever is at the path, the read returns without waiting on it, and
// only a regular file (through a link of the user's too) gives bytes.
TEST_F(FileManagerTest, OnlyARegularFileIsReadAndNothingElseIsWaitedOn) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        bool read;
    };
    int socketFd = -1;
    const Case cases[] = {
        {"regular file", [](const std::string& p) { writePlain(p, "map"); }, true},
        {"link to a regular file",
         [&](const std::string& p) {
             writePlain(docs + "/elsewhere", "map");
             ASSERT_EQ(::symlink((docs + "/elsewhere").c_str(), p.c_str()), 0);
         },
         true},
        {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"socket", [&](const std::string& p) { socketFd = bindSocket(p); }, false},
        {"link to a device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = docs + "/map" + std::to_string(n++);
        c.make(path);
        ReadOutcome outcome = readWatched(files, path, 1024);
        EXPECT_FALSE(outcome.blocked) << "the read waited on what is at the path";
        EXPECT_EQ(outcome.bytes.has_value(), c.read);
        if (c.read && outcome.bytes) {
            EXPECT_EQ(std::string(outcome.bytes->begin(), outcome.bytes->end()), "map");
        }
    }
    if (socketFd >= 0) ::close(socketFd);
}

TEST_F(FileManagerTest, AFileLargerThanTheBoundIsRefused) {
    struct Case {
        size_t size, bound;
        bool read;
    };
    const Case cases[] = {
        {0, 0, true}, {10, 10, true}, {11, 10, false}, {1, 0, false}, {70000, 69999, false}, {70000, kAnySize, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, bound " << c.bound);
        ASSERT_TRUE(files.writeFileAtomically(target, std::vector<uint8_t>(c.size, 7)));
        auto bytes = files.readFile(target, c.bound);
        ASSERT_EQ(bytes.has_value(), c.read);
        if (bytes) {
            EXPECT_EQ(bytes->size(), c.size);
        }
    }
}

// 2 GB of hole: no disk used, and none of it read.
TEST_F(FileManagerTest, AHugeFileIsRefusedWithoutReadingIt) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
    const uint64_t before = bytesReadByProcess();
    EXPECT_FALSE(files.readFile(target, kMaxWorldMapArchiveBytes));
    EXPECT_LT(bytesReadByProcess() - before, uint64_t{1} << 20) << "bytes were read";
}

TEST_F(FileManagerTest, AFailedWriteKeepsTheOldFileWhole) {
    const std::vector<uint8_t> old{1, 2, 3};
    ASSERT_TRUE(files.writeFileAtomically(target, old));

    // The target is a directory: the rename fails, the temporary goes.
    std::string directoryTarget = docs + "/sub";
    ASSERT_EQ(::mkdir(directoryTarget.c_str(), 0700), 0);
    writePlain(directoryTarget + "/keep", "x");
    WriteResult result = files.writeFileAtomically(directoryTarget, {4, 5});
    EXPECT_FALSE(result);
    EXPECT_EQ(result.failure, "is a directory");
    EXPECT_EQ(files.lastWrite(directoryTarget)->failure, "is a directory");
    EXPECT_EQ(files.writeFileAtomically(docs + "/missing/dir/file", {4, 5}).failure, "no such file or directory");

    // A directory that cannot be written: no temporary can be made.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(docs.c_str(), 0500), 0);
        EXPECT_EQ(files.writeFileAtomically(target, {4, 5, 6}).failure, "permission denied");
        ::chmod(docs.c_str(), 0700);
    }
    EXPECT_EQ(files.readFile(target, kAnySize), old);
    auto names = entries(docs);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "vault.worldmap"}));
}

// A small file system of its own (tmpfs) at a folder of the test's, while
// the test lives; nothing when this process may not mount one.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& at, const std::string& size) : path_(at) {
        ::mkdir(at.c_str(), 0700);
        const std::string options = "size=" + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted_) why_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + ")";
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    bool makeReadOnly() {
        return ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }

private:
    std::string path_, why_;
    bool mounted_ = false;
};

// On a real file system that refuses the write, the write says why, the
// old file stays whole and no temporary is left; space again, and the next
// write replaces it.
TEST(FileManagerOnAFullFileSystem, FailsSayingWhyAndKeepsTheOldFile) {
    TemporaryDirectory tmp;
    SmallFileSystem small(tmp.path + "/small", "64k");
    if (!small.mounted()) GTEST_SKIP() << small.why();
    const std::string docs = tmp.path + "/small/docs", target = docs + "/vault.worldmap";
    PosixFileManager files(docs, {kWorldMapFileName});
    const std::vector<uint8_t> old(8 * 1024, 1), large(200 * 1024, 2), smaller(4 * 1024, 3);
    ASSERT_TRUE(files.writeFileAtomically(target, old));

    WriteResult full = files.writeFileAtomically(target, large);
    EXPECT_FALSE(full);
    EXPECT_EQ(full.failure, "no space left on device");
    EXPECT_EQ(files.lastWrite(target)->failure, "no space left on device");
    EXPECT_EQ(files.readFile(target, kAnySize), old);
    EXPECT_EQ(entries(docs), std::vector<std::string>{"vault.worldmap"}) << "a temporary was left";

    EXPECT_TRUE(files.writeFileAtomically(target, smaller)) << "the space of the failed write was not given back";
    EXPECT_TRUE(files.lastWrite(target)->written);
    EXPECT_EQ(files.readFile(target, kAnySize), smaller);

    ASSERT_TRUE(small.makeReadOnly());
    EXPECT_EQ(files.writeFileAtomically(target, old).failure, "read-only file system");
    EXPECT_EQ(files.readFile(target, kAnySize), smaller);
}

// A staged write: the old file stays until the commit, the write is in
// flight (a quit waits for it) until it is settled, and one dropped
// uncommitted leaves the file as it was, no temporary and no outcome.
TEST_F(FileManagerTest, AStagedWriteReplacesAtItsCommitAndLeavesNothingWhenDropped) {
    const std::vector<uint8_t> old{1, 2, 3}, committed{4, 5}, dropped{6};
    ASSERT_TRUE(files.writeFileAtomically(target, old));
    auto write = files.stageWrite(target, committed);
    EXPECT_EQ(files.writesInFlight(), 1);
    EXPECT_EQ(entries(docs).size(), 2u) << "the staged temporary beside the file";
    EXPECT_EQ(files.readFile(target, kAnySize), old);
    ASSERT_TRUE(write->commit());
    EXPECT_EQ(files.readFile(target, kAnySize), committed);
    EXPECT_EQ(files.writesInFlight(), 1) << "in flight until settled";
    EXPECT_TRUE(write->settle());
    EXPECT_EQ(files.writesInFlight(), 0);

    write = files.stageWrite(target, dropped);
    write.reset();
    EXPECT_EQ(files.writesInFlight(), 0);
    EXPECT_EQ(files.readFile(target, kAnySize), committed);
    EXPECT_EQ(entries(docs), std::vector<std::string>{"vault.worldmap"}) << "the dropped temporary was left";
    EXPECT_TRUE(files.lastWrite(target)->written) << "a dropped write is no outcome";

    const std::string nowhere = docs + "/missing/file";
    write = files.stageWrite(nowhere, dropped);
    EXPECT_EQ(write->commit().failure, "no such file or directory");
    EXPECT_EQ(files.writesInFlight(), 0);
    EXPECT_EQ(files.lastWrite(nowhere)->failure, "no such file or directory");
}

TEST_F(FileManagerTest, TemporariesAreHiddenAndNamedByAFixedInfix) {
    EXPECT_EQ(PosixFileManager::temporaryPatternFor(target), docs + "/.vault.worldmap.kestrel-tmp-XXXXXX");
}

// The sweep removes an abandoned temporary of a file the manager writes and
// nothing else: not one a live writer holds, nor a user's file that looks
// alike, nor what has the shape of a temporary of another file.
TEST_F(FileManagerTest, ANewManagerSweepsAbandonedTemporariesOnly) {
    auto temporary = [&](const std::string& suffix) {
        std::string pattern = PosixFileManager::temporaryPatternFor(target);
        return pattern.replace(pattern.size() - 6, 6, suffix);
    };
    const std::string abandoned = temporary("abc123"), inFlight = temporary("zzz999");
    const std::vector<std::string> kept{
        "notes.backup",
        "vault.worldmap.kestrel-backup",      // a user's copy, six characters after the old marker
        "vault.worldmap.kestrel-tmp-abc123",  // not hidden
        ".vault.worldmap.kestrel-tmp-abc12",  // five characters
        ".vault.worldmap.kestrel-tmp-abc1234",
        ".vault.worldmap.kestrel-tmp-abc 12",
        ".kestrel-tmp-abc123",            // no target name
        ".notes.txt.kestrel-tmp-ABC123",  // another file's name
        ".worldmap.kestrel-tmp-abc123",   // the end of the map's name only
    };
    writePlain(abandoned, "half");
    writePlain(inFlight, "being written");
    for (const auto& name : kept) writePlain(docs + "/" + name, "mine");
    int fd = ::open(inFlight.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // a live writer holds its lock

    PosixFileManager next(docs, {kWorldMapFileName});
    ::close(fd);
    auto names = entries(docs);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = kept;
    expected.push_back(".vault.worldmap.kestrel-tmp-zzz999");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST(XdgDocumentsDirectory, FollowsXdgDataHomeOrHome) {
    struct Case {
        const char* dataHome;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/data", "/home/u", "/data/kestrel"},
        {"/data/", "/home/u", "/data/kestrel"},
        {nullptr, "/home/u", "/home/u/.local/share/kestrel"},
        {"", "/home/u", "/home/u/.local/share/kestrel"},
        {"relative/dir", "/home/u", "/home/u/.local/share/kestrel"},
    };
    std::string savedData = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    bool hadData = std::getenv("XDG_DATA_HOME") != nullptr;
    std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const auto& c : cases) {
        if (c.dataHome) ::setenv("XDG_DATA_HOME", c.dataHome, 1);
        else ::unsetenv("XDG_DATA_HOME");
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(PosixFileManager::xdgDataDocumentsDirectory(), c.expected) << (c.dataHome ? c.dataHome : "unset");
    }
    if (hadData) ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace kestrel
