// JSCValue to Value. See ScriptValue.h.
#include "platform/desktop/ScriptValue.h"

#include <string>

namespace kestrel {

namespace {

struct Budget {
    std::size_t nodesLeft = kMaxScriptValueNodes;
};

Value convert(JSCValue* value, int depth, Budget& budget);

std::string utf8(JSCValue* value) {
    char* text = jsc_value_to_string(value);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

Value convertArray(JSCValue* array, int depth, Budget& budget) {
    JSCValue* lengthValue = jsc_value_object_get_property(array, "length");
    double length = jsc_value_to_double(lengthValue);
    g_object_unref(lengthValue);
    std::vector<Value> items;
    for (guint i = 0; i < length && budget.nodesLeft > 0; ++i) {
        JSCValue* item = jsc_value_object_get_property_at_index(array, i);
        items.push_back(convert(item, depth + 1, budget));
        g_object_unref(item);
    }
    return Value::array(std::move(items));
}

Value convertObject(JSCValue* object, int depth, Budget& budget) {
    std::vector<ValueMember> members;
    gchar** names = jsc_value_object_enumerate_properties(object);
    for (gchar** name = names; name && *name && budget.nodesLeft > 0; ++name) {
        JSCValue* member = jsc_value_object_get_property(object, *name);
        members.push_back({*name, convert(member, depth + 1, budget)});
        g_object_unref(member);
    }
    g_strfreev(names);
    return Value::dictionary(std::move(members));
}

Value convert(JSCValue* value, int depth, Budget& budget) {
    if (budget.nodesLeft == 0 || depth > kMaxScriptValueDepth) return {};
    --budget.nodesLeft;
    if (jsc_value_is_boolean(value)) return Value::number(jsc_value_to_boolean(value) ? 1 : 0);
    if (jsc_value_is_number(value)) return Value::number(jsc_value_to_double(value));
    if (jsc_value_is_string(value)) return Value::string(utf8(value));
    if (jsc_value_is_array(value)) return convertArray(value, depth, budget);
    if (jsc_value_is_function(value)) return {};
    if (jsc_value_is_object(value)) return convertObject(value, depth, budget);
    return {};  // undefined, null, symbols and whatever else has no place in a body
}

}  // namespace

Value valueFromScript(JSCValue* value) {
    Budget budget;
    return value ? convert(value, 0, budget) : Value{};
}

}  // namespace kestrel
