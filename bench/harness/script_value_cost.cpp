// What converting a hostile message body costs the host: bodies built in a
// JavaScriptCore context of their own (no web view: the conversion is the
// same on the values a page's messages arrive as), each converted by
// platform/desktop/ScriptValue a number of times. Prints, per body, the
// steps spent, whether it was cut off, and the conversion time (median and
// maximum), then the worst. Partner of ScriptValue; single-threaded.
//
//   script_value_cost [runs]      (default 20)
#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/desktop/ScriptValue.h"

namespace {

// Times convertScriptValue over a fixed table of scripts, all evaluated in one shared
// JavaScriptCore context. For each row, main evaluates the script once, outside the clock,
// converts that same value on every run, then sorts the times and prints a line before it releases
// the value. Scripts that need working variables keep them inside a function, so no row leaves
// globals behind for the next. An exception does outlive its row, as the context holds it until it
// is cleared.
struct Body {
    const char* name;
    const char* script;
};

// The bodies: each as large or as slow per step as could be made.
const Body kBodies[] = {
    {"layout, as the page posts it",
     "({type: 'layout', eyes: [{x: 0, w: 0.5, shift: 0, crop: [0, 0, 1, 1]}, {x: 0.5, w: 0.5}]})"},
    {"array, length 2**32 - 1",
     "(() => { const a = []; a.length = 2 ** 32 - 1; return {type: 'layout', eyes: a}; })()"},
    {"array of undefined, 1e6", "({type: 'layout', eyes: new Array(1e6).fill(undefined)})"},
    {"array of undefined, budget-sized", "new Array(5999).fill(undefined)"},
    {"array of holes, budget-sized", "(() => { const a = []; a.length = 5999; return a; })()"},
    {"array of nulls, budget-sized", "new Array(5999).fill(null)"},
    {"array of numbers, budget-sized", "Array.from({length: 5999}, (_, i) => i)"},
    {"array of empty arrays", "Array.from({length: 3999}, () => [])"},
    {"array of empty objects", "Array.from({length: 2999}, () => ({}))"},
    {"array of short strings", "Array.from({length: 2999}, (_, i) => 's' + i)"},
    {"array of lone surrogates", "Array.from({length: 2999}, () => '\\ud800')"},
    {"array of functions", "Array.from({length: 3999}, () => () => 0)"},
    {"array of symbols", "Array.from({length: 5999}, () => Symbol())"},
    {"array of dates", "Array.from({length: 2999}, () => new Date())"},
    {"object, budget-sized keys", "Object.fromEntries(Array.from({length: 1999}, (_, i) => ['k' + i, i]))"},
    {"object, 1e5 keys", "Object.fromEntries(Array.from({length: 100000}, (_, i) => ['k' + i, i]))"},
    {"object, 1e6 keys", "Object.fromEntries(Array.from({length: 1000000}, (_, i) => ['k' + i, i]))"},
    {"object, 1e6 index keys", "(() => { const o = {}; for (let i = 0; i < 1e6; i++) o[i] = i; return o; })()"},
    {"object, one long key", "({['k'.repeat(1 << 22)]: 1})"},
    {"string, 1e6 units, ASCII", "'x'.repeat(1e6)"},
    {"string, 3e6 units, ASCII", "'x'.repeat(3e6)"},
    {"string, 1e6 units, emoji", "'\\ud83d\\ude00'.repeat(5e5)"},
    {"string, 1e6 units, lone surrogates", "'\\ud800'.repeat(1e6)"},
    {"string, 1e6 units, NULs", "'\\u0000'.repeat(1e6)"},
    {"string, 2**29 units (rope)",
     "(() => { let s = 'x'.repeat(1 << 20); for (let i = 0; i < 9; i++) s = s + s; return s; })()"},
    {"strings, many ropes", "Array.from({length: 1000}, (_, i) => 'ab'.repeat(1000) + i)"},
    {"string wrapper, 1e7 units", "new String('x'.repeat(1e7))"},
    {"typed array, 1e8", "new Uint8Array(1e8)"},
    {"deep arrays, 1e5", "(() => { let o = 1; for (let i = 0; i < 1e5; i++) o = [o]; return o; })()"},
    {"deep objects, 63", "(() => { let o = 1; for (let i = 0; i < 63; i++) o = {a: o}; return o; })()"},
    {"cycle", "(() => { const o = {type: 'start'}; o.self = o; return o; })()"},
    {"shared explosion", "(() => { let o = {}; for (let i = 0; i < 60; i++) o = {a: o, b: o}; return o; })()"},
    {"getter that throws", "({type: 'start', get x() { throw new Error('no'); }})"},
    {"array with throwing getters",
     "(() => { const a = [1, 2]; Object.defineProperty(a, 1, {get() { throw 1; }}); return a; })()"},
    {"proxy, throwing traps", "new Proxy({}, {ownKeys() { throw 1; }, getPrototypeOf() { return Object.prototype; }})"},
    {"proxy of an array", "new Proxy(new Array(1e6), {})"},
    {"revoked proxy", "(() => { const p = Proxy.revocable({}, {}); p.revoke(); return p.proxy; })()"},
};

// Converts through a floating-point duration, so fractions survive: 1,500 microseconds gives 1.5,
// where a cast to whole milliseconds would give 1.
double milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    // At least one run, whatever the argument: atoi gives 0 for text that is no number, and
    // without a run the median and maximum below would index an empty vector.
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    JSCContext* context = jsc_context_new();
    std::printf("budget %zu steps, depth %d, %zu bytes of string per step; %d runs per body\n\n",
                kestrel::kMaxScriptValueSteps, kestrel::kMaxScriptValueDepth, kestrel::kScriptValueBytesPerStep, runs);
    // Column widths match those of the row format in the loop; change both together.
    std::printf("%-38s %7s %5s %10s %10s\n", "body", "steps", "cut", "median ms", "max ms");
    double worst = 0;
    const char* worstName = "";
    for (const Body& body : kBodies) {
        // The -1 has the length taken from the terminating NUL. That works for the NUL body too,
        // because its script holds the escape sequence and not the character itself.
        JSCValue* value = jsc_context_evaluate(context, body.script, -1);
        // This reads the context's pending exception, not a result of this one call, so one left
        // by an earlier row would make this body look unbuildable.
        if (jsc_context_get_exception(context)) {
            std::printf("%-38s could not be built\n", body.name);
            jsc_context_clear_exception(context);
            // A script that threw still returned a value that is owned here, so this path releases
            // it as well.
            g_object_unref(value);
            continue;
        }
        std::vector<double> times;
        kestrel::ScriptValueConversion last;
        for (int r = 0; r < runs; ++r) {
            auto start = std::chrono::steady_clock::now();
            // The assignment lies inside the timed span, so from the second run on a time includes
            // replacing the previous result. Steps and cut-off are printed from the last run
            // alone.
            last = kestrel::convertScriptValue(value);
            times.push_back(milliseconds(std::chrono::steady_clock::now() - start));
        }
        // Sorted, the middle entry is the median and the last the maximum. With 20 runs the median
        // is index 10, the upper of the two middle times; with one or two runs both columns show
        // the same time.
        std::sort(times.begin(), times.end());
        std::printf("%-38s %7zu %5s %10.3f %10.3f\n", body.name, last.steps, last.cutOff ? "yes" : "no",
                    times[times.size() / 2], times.back());
        // Ranked by median, so a single slow run can't decide the worst body; on a tie the earlier
        // row stays.
        if (times[times.size() / 2] > worst) {
            worst = times[times.size() / 2];
            worstName = body.name;
        }
        g_object_unref(value);
    }
    std::printf("\nworst median: %.3f ms (%s)\n", worst, worstName);
    g_object_unref(context);
    // Success means the table was run through, even if some bodies could not be built; no time is
    // held against a limit.
    return 0;
}
