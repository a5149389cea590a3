// Where the program finds its data and keeps its files: the bundled front
// end, the learned hand detector's models, the documents folder and the
// output folders the options name; the world map is kept in the documents
// folder. (The GL device finds the shaders itself, the same way.)
//
// Threads: main thread, at start.
#pragma once

#include <string>

#include "program/Options.h"

namespace kestrel::program {

// KESTREL_WEB_ROOT, else web/ beside the program (a build tree), else the
// installed front end.
std::string webRoot();

// The folder of the learned hand detector's models: KESTREL_HAND_MODELS,
// else the installed share/kestrel/hand-models, else the build's cache.
std::string handModelsDirectory();

// The folder, made when missing and checked to be writable; what names the
// setting in a message ("--documents: "). Throws SetupError when it is not.
std::string writableDirectory(const std::string& directory, const std::string& what);

// --documents, else $XDG_DATA_HOME/kestrel; made, and checked to be writable.
std::string documentsDirectory(const Options& options);

}  // namespace kestrel::program
