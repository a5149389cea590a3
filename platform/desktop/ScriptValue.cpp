// JSCValue to Value, within a count of steps. See ScriptValue.h.
#include "platform/desktop/ScriptValue.h"

#include <utility>
#include <vector>

namespace kestrel {

namespace {

// Our reader, kept in the value's own context under kReaderName (not
// enumerable, not writable). It does in one call what the GLib API would
// do in many, or cannot do at all: the string's length and its lone
// surrogates, the object's kind and its keys as strings that keep every
// character.
//   reader(string, _, mostUnits): the string with lone surrogates as U+FFFD,
//     or null when it is longer than mostUnits code units.
//   reader(object, most, mostUnits): [key, value, key, value, ...] of a
//     plain object's own enumerable string-keyed properties, keys well
//     formed; null for an object of another kind; false when it has more
//     than most members or its keys more than mostUnits code units.
constexpr const char* kReaderName = "__kestrelBodyReader";
constexpr const char* kReaderSource = R"JS((() => {
const hasOwn = Object.hasOwn, prototypeOf = Object.getPrototypeOf, plain = Object.prototype;
const wellFormed = Function.prototype.call.bind(String.prototype.toWellFormed);
return (x, most, mostUnits) => {
  if (typeof x === 'string') return x.length > mostUnits ? null : wellFormed(x);
  const p = prototypeOf(x);
  if (p !== plain && p !== null) return null;
  // for-in, not Object.keys: it stops at the limit without listing every
  // index of an object with millions of them.
  const out = [];
  let n = 0, units = 0;
  for (const name in x) {
    if (!hasOwn(x, name)) continue;
    if (++n > most || (units += name.length) > mostUnits) return false;
    out[out.length] = wellFormed(name);
    out[out.length] = x[name];
  }
  return out;
};
})())JS";

// Steps an object costs besides its members: the reader's setting up of
// its enumeration costs several times a property fetch.
constexpr std::size_t kStepsPerObject = 4;
// Steps an object member costs at least: the reader's work on it, the
// fetches of its key and value, its key's text and its value's visit.
constexpr std::size_t kStepsPerMember = 5;
// Steps an array item costs at least: its fetch and its visit.
constexpr std::size_t kStepsPerItem = 2;

// Owns a JSCValue reference for a scope.
struct Held {
    explicit Held(JSCValue* v) : value(v) {}
    ~Held() {
        if (value) g_object_unref(value);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    JSCValue* value;
};

class Conversion {
public:
    Conversion(JSCContext* context, std::size_t maxSteps) : context_(context), left_(maxSteps), max_(maxSteps) {
        jsc_context_clear_exception(context_);
    }
    ~Conversion() {
        if (reader_) g_object_unref(reader_);
        jsc_context_clear_exception(context_);  // nothing of ours left for the context's next user
    }
    Conversion(const Conversion&) = delete;
    Conversion& operator=(const Conversion&) = delete;

    ScriptValueConversion run(JSCValue* value) {
        Value converted = convert(value, 0);
        ScriptValueConversion result;
        result.cutOff = cut_;
        if (!cut_) result.value = std::move(converted);
        result.steps = max_ - left_;
        return result;
    }

    std::optional<std::string> text(JSCValue* string) {
        std::optional<std::string> result;
        if (!spend(1)) return result;
        Held wellFormed(read(string, 0));
        if (!wellFormed.value) return result;
        if (!jsc_value_is_string(wellFormed.value)) return cut(), result;  // too long
        return bytes(wellFormed.value);
    }

private:
    bool spend(std::size_t steps) {
        if (cut_ || steps > left_) return cut(), false;
        left_ -= steps;
        return true;
    }
    void cut() { cut_ = true; }
    bool threw() {
        if (jsc_context_get_exception(context_)) cut();
        return cut_;
    }

    // level: how many arrays and objects hold value.
    Value convert(JSCValue* value, int level) {
        if (!spend(1)) return {};
        // Null and undefined first: any question of a kind that needs an
        // object (is it a function?) raises an exception for them inside
        // JavaScriptCore, which costs a thousand times a step.
        if (jsc_value_is_undefined(value) || jsc_value_is_null(value)) return {};
        if (jsc_value_is_boolean(value)) return Value::number(jsc_value_to_boolean(value) ? 1 : 0);
        if (jsc_value_is_number(value)) return Value::number(jsc_value_to_double(value));
        if (jsc_value_is_string(value)) {
            auto converted = text(value);
            return converted ? Value::string(std::move(*converted)) : Value{};
        }
        if (!jsc_value_is_object(value) || jsc_value_is_function(value)) return {};  // symbols, big integers
        if (level >= kMaxScriptValueDepth) return cut(), Value{};
        return jsc_value_is_array(value) ? array(value, level + 1) : object(value, level + 1);
    }

    Value array(JSCValue* array, int level) {
        if (!spend(1)) return {};
        double length = -1;
        {
            Held lengthValue(jsc_value_object_get_property(array, "length"));
            if (threw()) return {};
            if (jsc_value_is_number(lengthValue.value)) length = jsc_value_to_double(lengthValue.value);
        }
        // A length past what the steps left could visit is cut off before
        // any item is fetched: holes cost as much as items.
        if (!(length >= 0) || length > double(left_) / double(kStepsPerItem)) return cut(), Value{};
        std::vector<Value> items;
        items.reserve(std::size_t(length));
        for (guint i = 0; i < guint(length); ++i) {
            if (!spend(1)) return {};
            Held item(jsc_value_object_get_property_at_index(array, i));
            if (threw()) return {};
            items.push_back(convert(item.value, level));
            if (cut_) return {};
        }
        return Value::array(std::move(items));
    }

    Value object(JSCValue* object, int level) {
        if (!spend(kStepsPerObject)) return {};
        Held parts(read(object, left_ / kStepsPerMember));
        if (!parts.value || jsc_value_is_null(parts.value)) return {};  // cut off, or not a plain object
        if (!jsc_value_is_array(parts.value)) return cut(), Value{};    // too many members or key units
        guint members = 0;
        {
            Held lengthValue(jsc_value_object_get_property(parts.value, "length"));
            members = guint(jsc_value_to_double(lengthValue.value) / 2);
        }
        if (!spend(members)) return {};  // the reader's work on them
        std::vector<ValueMember> converted;
        converted.reserve(members);
        for (guint i = 0; i < members; ++i) {
            if (!spend(2)) return {};
            Held key(jsc_value_object_get_property_at_index(parts.value, 2 * i));
            Held member(jsc_value_object_get_property_at_index(parts.value, 2 * i + 1));
            if (threw() || !jsc_value_is_string(key.value)) return cut(), Value{};
            auto name = bytes(key.value);
            if (!name) return {};
            converted.push_back({std::move(*name), convert(member.value, level)});
            if (cut_) return {};
        }
        return Value::dictionary(std::move(converted));
    }

    // The UTF-8 of a well-formed string, with its length (NULs kept).
    std::optional<std::string> bytes(JSCValue* string) {
        GBytes* converted = jsc_value_to_string_as_bytes(string);
        gsize size = 0;
        const auto* data = static_cast<const char*>(converted ? g_bytes_get_data(converted, &size) : nullptr);
        std::string result(data ? data : "", data ? size : 0);
        if (converted) g_bytes_unref(converted);
        if (!spend(1 + result.size() / kScriptValueBytesPerStep)) return std::nullopt;
        return result;
    }

    // The reader's answer for x (see kReaderSource), or nullptr when it is
    // not to be had (cut off, or the reading threw). Code units are allowed
    // up to what the steps left can pay for as bytes.
    JSCValue* read(JSCValue* x, std::size_t most) {
        if (!spend(1) || !findReader()) return nullptr;
        double mostUnits = double(left_) * kScriptValueBytesPerStep;
        JSCValue* answer = jsc_value_function_call(reader_, JSC_TYPE_VALUE, x, G_TYPE_DOUBLE, double(most),
                                                   G_TYPE_DOUBLE, mostUnits, G_TYPE_NONE);
        if (threw() || !answer) {
            if (answer) g_object_unref(answer);
            return cut(), nullptr;
        }
        return answer;
    }

    bool findReader() {
        if (reader_) return true;
        JSCValue* found = jsc_context_get_value(context_, kReaderName);
        if (found && jsc_value_is_object(found) && jsc_value_is_function(found)) {
            reader_ = found;
            return true;
        }
        if (found) g_object_unref(found);
        reader_ = jsc_context_evaluate(context_, kReaderSource, -1);
        if (threw() || !reader_ || !jsc_value_is_object(reader_) || !jsc_value_is_function(reader_))
            return cut(), false;
        JSCValue* global = jsc_context_get_global_object(context_);
        jsc_value_object_define_property_data(global, kReaderName, JSCValuePropertyFlags(0), reader_);
        g_object_unref(global);
        return !threw();
    }

    JSCContext* context_;
    JSCValue* reader_ = nullptr;
    std::size_t left_;
    std::size_t max_;
    bool cut_ = false;
};

}  // namespace

ScriptValueConversion convertScriptValue(JSCValue* value, std::size_t maxSteps) {
    if (!value) return {};
    Conversion conversion(jsc_value_get_context(value), maxSteps);
    return conversion.run(value);
}

std::optional<std::string> stringFromScript(JSCValue* value) {
    if (!value || !jsc_value_is_string(value)) return std::nullopt;
    Conversion conversion(jsc_value_get_context(value), kMaxScriptValueSteps);
    return conversion.text(value);
}

}  // namespace kestrel
