// PosixFileManager on a real temporary directory: the documents directory,
// whole reads, atomic replaces that fail cleanly, removal, and the sweep of
// temporaries that a dead writer left behind.
#include "platform/posix/PosixFileManager.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

class FileManagerTest : public ::testing::Test {
protected:
    TemporaryDirectory tmp;
    std::string docs = tmp.path + "/a/b/docs";
    PosixFileManager files{docs};
    std::string target = docs + "/vault.worldmap";
};

TEST_F(FileManagerTest, MakesThePrivateDocumentsDirectoryWithParents) {
    struct stat st {};
    ASSERT_EQ(::stat(docs.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(files.documentsDirectory(), docs);
    PosixFileManager again(docs);  // an existing directory is fine
    writePlain(target, "x");
    EXPECT_THROW(PosixFileManager(target + "/under-a-file"), std::system_error) << "made under a file";
}

TEST_F(FileManagerTest, WritesReadsReplacesAndRemoves) {
    EXPECT_FALSE(files.readFile(target));
    std::vector<uint8_t> first(200000), second{9, 8, 7};
    for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 31);
    ASSERT_TRUE(files.writeFileAtomically(target, first));
    EXPECT_EQ(files.readFile(target), first);
    ASSERT_TRUE(files.writeFileAtomically(target, second));
    EXPECT_EQ(files.readFile(target), second);
    ASSERT_TRUE(files.writeFileAtomically(target, {}));
    EXPECT_EQ(files.readFile(target), std::vector<uint8_t>{});
    EXPECT_EQ(entries(docs), std::vector<std::string>{"vault.worldmap"}) << "no temporaries left";
    EXPECT_TRUE(files.removeItem(target));
    EXPECT_FALSE(files.readFile(target));
    EXPECT_FALSE(files.removeItem(target)) << "missing file";
}

TEST_F(FileManagerTest, ReadingADirectoryGivesNothing) {
    EXPECT_FALSE(files.readFile(docs));
}

TEST_F(FileManagerTest, AFailedWriteKeepsTheOldFileWhole) {
    const std::vector<uint8_t> old{1, 2, 3};
    ASSERT_TRUE(files.writeFileAtomically(target, old));

    // The target is a directory: the rename fails, the temporary goes.
    std::string directoryTarget = docs + "/sub";
    ASSERT_EQ(::mkdir(directoryTarget.c_str(), 0700), 0);
    writePlain(directoryTarget + "/keep", "x");
    EXPECT_FALSE(files.writeFileAtomically(directoryTarget, {4, 5}));
    EXPECT_FALSE(files.writeFileAtomically(docs + "/missing/dir/file", {4, 5}));

    // A directory that cannot be written: no temporary can be made.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(docs.c_str(), 0500), 0);
        EXPECT_FALSE(files.writeFileAtomically(target, {4, 5, 6}));
        ::chmod(docs.c_str(), 0700);
    }
    EXPECT_EQ(files.readFile(target), old);
    auto names = entries(docs);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "vault.worldmap"}));
}

TEST_F(FileManagerTest, ANewManagerSweepsAbandonedTemporariesOnly) {
    std::string abandoned = target + PosixFileManager::kTemporaryMarker + "abc123";
    std::string inFlight = target + PosixFileManager::kTemporaryMarker + "zzz999";
    std::string userFile = docs + "/notes.backup";
    writePlain(abandoned, "half");
    writePlain(inFlight, "being written");
    writePlain(userFile, "mine");
    int fd = ::open(inFlight.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // a live writer holds its lock

    PosixFileManager next(docs);
    ::close(fd);
    auto names = entries(docs);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"notes.backup", "vault.worldmap.kestrel-zzz999"}));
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
        EXPECT_EQ(PosixFileManager::xdgDataDocumentsDirectory(), c.expected)
            << (c.dataHome ? c.dataHome : "unset");
    }
    if (hadData) ::setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace kestrel
