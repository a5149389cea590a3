// A setting found unusable before launch (a file that cannot be read or
// written, a source that does not open); its message is said as it is and
// the program ends with kBadCommandLineStatus. Partner of main.cpp.
#pragma once

#include <stdexcept>

namespace kestrel::program {

struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace kestrel::program
