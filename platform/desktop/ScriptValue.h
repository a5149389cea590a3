// Turns a JavaScript value that the page posted (a JSCValue in this process)
// into the message body tree of platform/Value.h. Partner of WebKitView,
// which converts every script message's body (and the envelope's texts)
// here; fuzz/script_value_fuzzer drives it with hostile values.
//
// Booleans become 1 or 0; undefined, null, functions, symbols, big integers
// and objects other than arrays and plain objects (prototype Object.prototype
// or none) become null. A plain object's members are its own enumerable
// string-keyed properties. Strings and keys are converted whole, with their
// length: a NUL stays a NUL, a lone surrogate reads as U+FFFD, so that the
// result is valid UTF-8 and compares exactly.
//
// The conversion's work is bounded by a count of steps, not by time: every
// value visited, every property fetched from JavaScriptCore and every call
// of our reader costs one step, and a string one more per
// kScriptValueBytesPerStep bytes of its UTF-8. A body that would take more
// than its steps (kMaxScriptValueSteps), or nests arrays and objects deeper
// than kMaxScriptValueDepth levels, or whose reading throws (a getter, a
// proxy's trap) is cut off: the whole body becomes null, which the command
// handler ignores as malformed. Sizes are checked before the work they
// allow is done (an array's length, an object's member count and key
// lengths, a string's length), so a huge length costs one step, not its
// size. The budget is set so that any body converts in a few tens of
// milliseconds on a desktop machine (bench/harness/script_value_cost prints
// the worst bodies' figures).
//
// Limits of the bound: code the page wrote (a getter, a proxy's trap) runs
// to its own end once called, and an object's own keys are listed whole
// before their count is checked. Neither can arrive from a web page: its
// bodies reach this process as structured copies (plain data, already
// limited by the bridge's relay).
//
// Threads: main thread (the value's JavaScript context lives there).
#pragma once

#include <jsc/jsc.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace kestrel {

// Levels of arrays and objects: the body's own is level 1.
inline constexpr int kMaxScriptValueDepth = 64;
inline constexpr std::size_t kMaxScriptValueSteps = 12'000;
inline constexpr std::size_t kScriptValueBytesPerStep = 256;

struct ScriptValueConversion {
    Value value;            // null when cut off
    bool cutOff = false;    // past the steps or the depth, or reading threw
    std::size_t steps = 0;  // spent; never more than the budget
};

ScriptValueConversion convertScriptValue(JSCValue* value, std::size_t maxSteps = kMaxScriptValueSteps);

// The body of a message: the converted value, or null when cut off.
inline Value valueFromScript(JSCValue* value) { return convertScriptValue(value).value; }

// The exact text of a string value (as above); nothing for another kind of
// value or a string past the budget.
std::optional<std::string> stringFromScript(JSCValue* value);

}  // namespace kestrel
