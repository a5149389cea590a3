// Files on a POSIX file system: the documents directory, bounded whole-file
// reads, atomic replaces (temporary file, fsync, rename, fsync of the
// directory; a staged write does the first two when staged, the rename at
// its commit and the directory's fsync at its settle) and removal. Partner
// of platform/FileManager.h; picked by main, which also waits on it for
// writes in flight before the process exits.
//
// Reads open without blocking and take only regular files (a symbolic link
// the user made to one is followed); a file larger than the caller's bound
// is refused from its size, before any of it is read (RegularFile.h).
//
// Temporaries: the temporary of "DIR/NAME" is "DIR/.NAME.kestrel-tmp-XXXXXX"
// (hidden, a fixed infix, six characters from mkostemp), mode 0600, and held
// under an exclusive flock from before it is written until it is renamed or
// removed. One left behind by a process that died mid-write is removed when
// the next PosixFileManager is made for that directory: only the temporary
// of a file the manager is made to write (its fileNames), a regular file of
// ours with exactly that shape of name whose lock can be taken (so no
// writer has it any more). Nothing else in the directory is touched, also
// not a user's ".notes.txt.kestrel-tmp-ABC123".
//
// A failed write says why in the system's words for the error (ENOSPC:
// "no space left on device"); the outcome of the last write to each path
// is kept for the run's summary.
//
// Threads: any (a staged write: one at a time). The count of writes in
// flight and the last outcomes are the shared state, kept under a mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileManager.h"

namespace kestrel {

class PosixFileManager final : public FileManager {
public:
    // Makes the directory (and its parents, mode 0700) when missing, then
    // removes the temporaries of fileNames (the files written there) left
    // behind in it. Throws std::system_error when the directory cannot be
    // made.
    PosixFileManager(std::string documentsDirectory, std::vector<std::string> fileNames);

    // $XDG_DATA_HOME/kestrel, or $HOME/.local/share/kestrel when
    // XDG_DATA_HOME is unset or not absolute.
    static std::string xdgDataDocumentsDirectory();

    // The infix between the hidden target name and the random suffix of its
    // temporaries.
    static constexpr const char* kTemporaryMarker = ".kestrel-tmp-";
    // The temporary name pattern (for mkostemp) of the file at path.
    static std::string temporaryPatternFor(const std::string& path);

    std::string documentsDirectory() const override { return directory_; }
    std::optional<std::vector<uint8_t>> readFile(const std::string& path, size_t maxBytes) const override;
    // Fails also when the file was replaced but the directory could not be
    // synced: the new file may then not survive a power cut.
    WriteResult writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data) const override;
    // A staged write is in flight from here until it is settled, fails or
    // is dropped; one dropped uncommitted leaves no outcome.
    std::unique_ptr<StagedWrite> stageWrite(const std::string& path, const std::vector<uint8_t>& data) const override;
    // The outcome of the last write to path that has ended, if any.
    std::optional<WriteResult> lastWrite(const std::string& path) const;
    bool removeItem(const std::string& path) const override;

    // Atomic writes begun and not yet finished, on any thread.
    int writesInFlight() const;
    // Waits until no write is in flight or the timeout has passed; true when
    // none is in flight.
    bool waitForWrites(std::chrono::milliseconds timeout) const;

private:
    class Staged;
    void removeAbandonedTemporaries() const;

    std::string directory_;
    std::vector<std::string> fileNames_;
    mutable std::mutex writesMutex_;
    mutable std::condition_variable writesDone_;
    mutable int writesInFlight_ = 0;
    mutable std::map<std::string, WriteResult> lastWrites_;
};

}  // namespace kestrel
