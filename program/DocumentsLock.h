// One run at a time on a documents folder: the world map in it is read at
// start and replaced whole at each save, so two runs on one folder would
// each overwrite the other's map. The run holds an exclusive lock on a lock
// file beside the map (vault.worldmap.lock, mode 0600, holding the run's
// process id) for its whole life; the kernel lets go of it when the process
// ends, however it ends, so a file left by a crashed run blocks nobody.
//
// Threads: main thread, at start, before any window or other process.
#pragma once

#include <string>

namespace kestrel::program {

class DocumentsLock {
public:
    // Locks the folder (which exists). Throws SetupError naming the folder
    // and the other run's process id when another run holds it. A folder
    // whose file system cannot lock is warned about and used unlocked.
    explicit DocumentsLock(const std::string& directory);
    ~DocumentsLock();
    DocumentsLock(const DocumentsLock&) = delete;
    DocumentsLock& operator=(const DocumentsLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace kestrel::program
