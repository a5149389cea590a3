// Text from outside the program (a page's console, a file's name, a line
// of a file) made safe for one line of a message: control characters (C0,
// DEL, C1, line and paragraph separators) and the bidirectional embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069) become
// escapes such as \n, \t, \x1b or \u202e, and a backslash is doubled, so
// such text can neither break the line, drive the terminal nor reorder
// what is shown after it. Expects UTF-8; other bytes pass as they are.
//
// Backslash::Kept leaves backslashes as they are: the last guard of a line
// on its way out (a report, a line of the summary), whose parts from
// outside were made printable already and must not be escaped twice.
//
// Pure function: any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

enum class Backslash { Doubled, Kept };

std::string printable(std::string_view text, Backslash backslash = Backslash::Doubled);

}  // namespace kestrel
