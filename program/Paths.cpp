// The program's folders. See Paths.h.
#include "program/Paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/posix/PosixFileManager.h"
#include "program/SetupError.h"

namespace kestrel::program {

namespace {

// The path comes from the link /proc/self/exe, so it does not depend on how the program was
// called: /opt/k/bin/kestrel gives /opt/k/bin. If the link cannot be read the result is ".", and
// paths built on it become relative to the working directory.
std::string programDirectory() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string program(path, size_t(length));
    return program.substr(0, program.rfind('/'));
}

// A folder of the installed program's data, share/kestrel/NAME beside its bin/.
std::string installedData(const std::string& name) { return programDirectory() + "/../share/kestrel/" + name; }

}  // namespace

std::string webRoot() {
    if (const char* root = std::getenv("KESTREL_WEB_ROOT"); root && *root) return root;
    std::string beside = programDirectory() + "/web";
    std::error_code error;
    // The error_code overload makes a folder that cannot be examined count as absent instead of
    // throwing, so the search goes on.
    if (std::filesystem::is_directory(beside, error)) return beside;
    std::string installed = installedData("web");
    if (std::filesystem::is_directory(installed, error)) return installed;
    // Neither folder was found, yet a path is still returned, so a caller must be ready for a
    // folder that is not there.
    return beside;
}

std::string handModelsDirectory() {
    if (const char* dir = std::getenv("KESTREL_HAND_MODELS"); dir && *dir) return dir;
    std::string installed = installedData("hand-models");
    std::error_code error;
    if (std::filesystem::is_directory(installed, error)) return installed;
#ifdef KESTREL_HAND_MODELS_DIR
    return KESTREL_HAND_MODELS_DIR;
#else
    return installed;
#endif
}

std::string writableDirectory(const std::string& directory, const std::string& what) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error || !std::filesystem::is_directory(directory, error))
        throw SetupError(what + "cannot make the directory " + directory +
                         (error ? ": " + error.message() : std::string()));
    // Making files in a directory takes both write and search permission, and one that already
    // existed may lack either.
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        throw SetupError(what + "cannot write in the directory " + directory);
    return directory;
}

std::string documentsDirectory(const Options& options) {
    if (options.documents) return writableDirectory(*options.documents, "--documents: ");
    return writableDirectory(PosixFileManager::xdgDataDocumentsDirectory(), "the documents directory ");
}

}  // namespace kestrel::program
