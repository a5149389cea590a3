// Files on a POSIX file system: the documents directory, whole-file reads,
// atomic replaces (temporary file, fsync, rename, fsync of the directory)
// and removal. Partner of platform/FileManager.h; picked by main.
//
// Temporary files are named target + ".kestrel-XXXXXX" and held under an
// exclusive lock while written. One left behind by a process that died
// mid-write is removed when the next PosixFileManager is made for that
// directory: a temporary whose lock can be taken has no writer any more.
//
// Threads: any; an instance holds no mutable state.
#pragma once

#include <string>

#include "platform/FileManager.h"

namespace kestrel {

class PosixFileManager final : public FileManager {
public:
    // Makes the directory (and its parents, mode 0700) when missing, then
    // removes temporaries left behind in it. Throws std::system_error when
    // the directory cannot be made.
    explicit PosixFileManager(std::string documentsDirectory);

    // $XDG_DATA_HOME/kestrel, or $HOME/.local/share/kestrel when
    // XDG_DATA_HOME is unset or not absolute.
    static std::string xdgDataDocumentsDirectory();

    // The marker between the target's name and the random suffix of its
    // temporaries.
    static constexpr const char* kTemporaryMarker = ".kestrel-";

    std::string documentsDirectory() const override { return directory_; }
    std::optional<std::vector<uint8_t>> readFile(const std::string& path) const override;
    // False also when the file was replaced but the directory could not be
    // synced: the new file may then not survive a power cut.
    bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data) const override;
    bool removeItem(const std::string& path) const override;

private:
    void removeAbandonedTemporaries() const;

    std::string directory_;
};

}  // namespace kestrel
