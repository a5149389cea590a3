// Turns a JavaScript value that the page posted (a JSCValue in this process)
// into the message body tree of platform/Value.h. Partner of WebKitView.
//
// Booleans become 1 or 0; undefined, functions and symbols become null;
// strings are UTF-8 (a lone surrogate reads as U+FFFD). Nesting deeper than
// kMaxScriptValueDepth and anything past kMaxScriptValueNodes values in one
// body become null, so a cyclic or explosively shared structure ends.
//
// Threads: main thread (the value's JavaScript context lives there).
#pragma once

#include <jsc/jsc.h>

#include <cstddef>

#include "platform/Value.h"

namespace kestrel {

inline constexpr int kMaxScriptValueDepth = 64;
inline constexpr std::size_t kMaxScriptValueNodes = 1'000'000;

Value valueFromScript(JSCValue* value);

}  // namespace kestrel
