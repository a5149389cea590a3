// Fuzzer of the conversion of a posted JavaScript value into a message body
// (platform/desktop/ScriptValue, its partner). The fuzz bytes are a program
// of steps that build values in a real JavaScriptCore context (no web view):
// numbers, strings of any code units (NULs, lone surrogates), arrays dense
// and sparse up to length 2**32 - 1, objects with many keys, getters that
// throw or give values, proxies whose traps throw or lie, cycles, deep
// nesting, long and rope strings, typed arrays, string objects. The last
// value is converted, with the full budget and with one from the bytes.
// Findings, besides crashes and sanitizer reports:
//   - a conversion that spends more steps than its budget, or is cut off
//     with anything but null;
//   - a result that is not well formed: a string or key that is not valid
//     UTF-8, arrays and objects nested past the depth, more values or
//     string bytes than the steps spent could pay for;
//   - a conversion whose result is not its own again, or that does not fit
//     in exactly the steps it reported (with one step less it is cut off).
// Single-threaded: one context, on the fuzzer's thread.
#include <fuzzer/FuzzedDataProvider.h>
#include <jsc/jsc.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/desktop/ScriptValue.h"

namespace {

using kestrel::Value;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "script_value_fuzzer: %s\n", what);
    std::abort();
}

// A JavaScript string literal of code units (any, lone surrogates too).
std::string literal(FuzzedDataProvider& in, std::size_t most) {
    std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, most);
    // Mostly ASCII letters and the code units that matter.
    static const uint16_t kUnits[] = {'a',    't',    'y',    'p',    'e',  0,    0xD800, 0xDBFF, 0xDC00, 0xDFFF,
                                      0xD83D, 0xDE00, 0xFFFD, 0xFEFF, 0x7F, 0x80, 0x7FF,  0x800,  '"',    '\\'};
    std::string text = "\"";
    char escape[8];
    for (std::size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
        uint16_t unit = in.ConsumeBool() ? kUnits[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kUnits) - 1)]
                                         : in.ConsumeIntegral<uint16_t>();
        std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(unit));
        text += escape;
    }
    return text + "\"";
}

std::string number(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return std::to_string(in.ConsumeIntegral<int16_t>());
    case 1: {
        static const char* const kSpecial[] = {"NaN",         "Infinity", "-Infinity", "-0",
                                               "2 ** 32 - 1", "2 ** 53",  "5e-324",    "1.7976931348623157e308"};
        return kSpecial[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
    }
    default: {
        double d = in.ConsumeFloatingPoint<double>();
        if (!std::isfinite(d)) return "NaN";
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", d);
        return text;
    }
    }
}

// The program: a pool v of values, grown one step at a time; each step in
// its own try, so that one that throws (an invalid length, a revoked proxy)
// leaves the rest. The body is the pool's last value.
std::string program(FuzzedDataProvider& in) {
    // str: never String(x) of a value, which for an array of length
    // 2**32 - 1 would join four billion holes.
    std::string js = "(() => { const v = [1]; const top = () => v[v.length - 1];\n"
                     "const at = (i) => v[i % v.length];\n"
                     "const str = (x) => typeof x === 'string' ? x : 'ab';\n";
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        std::string s;
        switch (in.ConsumeIntegralInRange(0, 17)) {
        case 0: s = "v.push(" + number(in) + ")"; break;
        case 1: s = "v.push(" + literal(in, 24) + ")"; break;
        case 2: {
            static const char* const kOthers[] = {"undefined",
                                                  "null",
                                                  "true",
                                                  "false",
                                                  "Symbol('s')",
                                                  "10n",
                                                  "() => 0",
                                                  "new Date(0)",
                                                  "new Uint8Array(1e6)",
                                                  "new String('x'.repeat(1e6))",
                                                  "Object.create(null)",
                                                  "new Map([[1, 2]])",
                                                  "/x/g",
                                                  "new Error('e')",
                                                  "[]",
                                                  "{}"};
            s = std::string("v.push(") + kOthers[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kOthers) - 1)] +
                ")";
            break;
        }
        case 3: s = "v.push(v.slice(-" + std::to_string(in.ConsumeIntegralInRange(0, 8)) + "))"; break;
        case 4: {  // an object of the last few values under keys from the bytes
            int count = in.ConsumeIntegralInRange(0, 4);
            s = "{ const o = {}; ";
            for (int i = 0; i < count; ++i)
                s += "o[" + literal(in, 8) + "] = at(" + std::to_string(in.ConsumeIntegral<uint8_t>()) + "); ";
            s += "v.push(o); }";
            break;
        }
        case 5: {  // sparse array
            static const char* const kLengths[] = {"0", "3", "100", "6000", "1e6", "2 ** 31", "2 ** 32 - 1"};
            s = std::string("{ const a = []; a.length = ") +
                kLengths[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kLengths) - 1)] + "; a[" +
                std::to_string(in.ConsumeIntegral<uint16_t>()) + "] = top(); v.push(a); }";
            break;
        }
        case 6: s = "v.push(new Array(" + std::to_string(in.ConsumeIntegralInRange(0, 20000)) + ").fill(top()))"; break;
        case 7:
            s = "v.push(Object.defineProperty({a: 1}, " + literal(in, 4) +
                ", {get() { throw new Error('no'); }, enumerable: true}))";
            break;
        case 8:
            s = "{ const x = top(); v.push(Object.defineProperty({}, 'g', {get() { return x; }, enumerable: true})); }";
            break;
        case 9: {
            static const char* const kHandlers[] = {
                "{}",
                "{ownKeys() { throw 1; }}",
                "{getPrototypeOf() { return Object.prototype; }, ownKeys() { return ['a', 'b']; },"
                " getOwnPropertyDescriptor() { return {value: 1, enumerable: true, configurable: true}; }}",
                "{get() { throw 2; }}",
                "{getPrototypeOf() { throw 3; }}",
                "{getPrototypeOf() { return null; }, ownKeys() { return Array.from({length: 5000}, (_, i) => 'k' + i); "
                "},"
                " getOwnPropertyDescriptor() { return {value: 0, enumerable: true, configurable: true}; }}",
            };
            s = std::string("v.push(new Proxy(Object(top()), ") +
                kHandlers[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kHandlers) - 1)] + "))";
            break;
        }
        case 10: s = "{ const p = Proxy.revocable({}, {}); p.revoke(); v.push(p.proxy); }"; break;
        case 11:  // a cycle, or sharing
            s = "{ const o = at(" + std::to_string(in.ConsumeIntegral<uint8_t>()) + "); o[" + literal(in, 3) +
                "] = at(" + std::to_string(in.ConsumeIntegral<uint8_t>()) + "); }";
            break;
        case 12: {
            int levels = in.ConsumeIntegralInRange(1, 200);
            s = std::string("{ let x = top(); for (let i = 0; i < ") + std::to_string(levels) +
                "; i++) x = " + (in.ConsumeBool() ? "[x]" : "{a: x}") + "; v.push(x); }";
            break;
        }
        case 13:
            s = "v.push(str(top()).slice(0, 16).repeat(" + std::to_string(in.ConsumeIntegralInRange(0, 1 << 16)) + "))";
            break;
        case 14: s = "v.push(str(at(" + std::to_string(in.ConsumeIntegral<uint8_t>()) + ")) + str(top()))"; break;
        case 15: {
            int keys = in.ConsumeIntegralInRange(0, 20000);
            s = std::string("{ const o = {}; for (let i = 0; i < ") + std::to_string(keys) + "; i++) o[" +
                (in.ConsumeBool() ? "i" : "'k' + i") + "] = top(); v.push(o); }";
            break;
        }
        case 16: s = "{ let x = {}; for (let i = 0; i < 40; i++) x = {a: x, b: x}; v.push(x); }"; break;
        default: s = "v.push(at(" + std::to_string(in.ConsumeIntegral<uint8_t>()) + "))"; break;
        }
        js += "try { " + s + "; } catch (e) {}\n";
    }
    return js + "return top(); })()";
}

bool validUtf8(const std::string& s) {
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    for (std::size_t i = 0; i < s.size();) {
        auto lead = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        uint32_t code = lead;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) extra = 1, code = lead & 0x1F;
        else if ((lead & 0xF0) == 0xE0) extra = 2, code = lead & 0x0F;
        else if ((lead & 0xF8) == 0xF0) extra = 3, code = lead & 0x07;
        else return false;
        if (s.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if (code < kLeast[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

struct Shape {
    std::size_t values = 0;
    std::size_t stringBytes = 0;
    int depth = 0;  // levels of arrays and objects
};

void measure(const Value& v, int level, Shape& shape) {
    ++shape.values;
    if (v.isString()) {
        if (!validUtf8(v.asString())) fail("a string that is not valid UTF-8");
        shape.stringBytes += v.asString().size();
    }
    if (v.isArray() || v.isDictionary()) shape.depth = std::max(shape.depth, level + 1);
    for (const Value& item : v.items()) measure(item, level + 1, shape);
    for (const auto& member : v.members()) {
        if (!validUtf8(member.key)) fail("a key that is not valid UTF-8");
        shape.stringBytes += member.key.size();
        measure(member.value, level + 1, shape);
    }
}

bool same(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.isNumber()) return a.asNumber() == b.asNumber() || (std::isnan(a.asNumber()) && std::isnan(b.asNumber()));
    if (a.isString()) return a.asString() == b.asString();
    if (a.items().size() != b.items().size() || a.members().size() != b.members().size()) return false;
    for (std::size_t i = 0; i < a.items().size(); ++i)
        if (!same(a.items()[i], b.items()[i])) return false;
    for (std::size_t i = 0; i < a.members().size(); ++i)
        if (a.members()[i].key != b.members()[i].key || !same(a.members()[i].value, b.members()[i].value)) return false;
    return true;
}

void check(JSCValue* value, std::size_t budget) {
    kestrel::ScriptValueConversion result = kestrel::convertScriptValue(value, budget);
    if (result.steps > budget) fail("more steps than the budget");
    if (result.cutOff) {
        if (!result.value.isNull()) fail("cut off with a value");
        return;
    }
    Shape shape;
    measure(result.value, 0, shape);
    if (shape.depth > kestrel::kMaxScriptValueDepth) fail("nested past the depth");
    if (shape.values > result.steps) fail("more values than steps");
    if (shape.stringBytes > result.steps * kestrel::kScriptValueBytesPerStep)
        fail("more string bytes than steps pay for");
    // Its own again, in exactly its steps; cut off with one less.
    kestrel::ScriptValueConversion again = kestrel::convertScriptValue(value, result.steps);
    if (again.cutOff || again.steps != result.steps || !same(again.value, result.value))
        fail("not the same conversion within its own steps");
    if (result.steps > 0 && !kestrel::convertScriptValue(value, result.steps - 1).cutOff)
        fail("not cut off with a step less than it took");
}

JSCContext* context() {
    static JSCContext* shared = jsc_context_new();
    return shared;
}

}  // namespace

// JavaScriptCore keeps memory of its own (its heap, its threads' data) in
// places the leak checker does not scan; what it allocates is its own
// business. Allocations of ours (GLib's, for the values we hold) are not in
// that library's frames.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjavascriptcoregtk-6.0.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::size_t budget = in.ConsumeIntegralInRange<std::size_t>(0, kestrel::kMaxScriptValueSteps);
    std::string source = program(in);
    JSCValue* value = jsc_context_evaluate(context(), source.data(), gssize(source.size()));
    jsc_context_clear_exception(context());
    if (!value) return 0;
    check(value, kestrel::kMaxScriptValueSteps);
    check(value, budget);
    g_object_unref(value);
    return 0;
}
