// The body of a script message: the value the page posted, as a tree of
// dictionaries with string keys, arrays, strings, numbers and null. A
// JavaScript boolean arrives as the number 1 or 0, as the phone's web view
// hands it over. Built by a web view backend, read by the command handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel {

struct ValueMember;

class Value {
public:
    enum class Kind { Null, Number, String, Array, Dictionary };

    Value() = default;
    // The makers are defined below ValueMember: clang with libstdc++ needs
    // ValueMember complete wherever a Value is made or destroyed.
    static Value number(double n);
    static Value string(std::string s);
    static Value array(std::vector<Value> items);
    static Value array();
    static Value dictionary(std::vector<ValueMember> members);
    static Value dictionary();

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    bool isNumber() const { return kind_ == Kind::Number; }
    bool isString() const { return kind_ == Kind::String; }
    bool isArray() const { return kind_ == Kind::Array; }
    bool isDictionary() const { return kind_ == Kind::Dictionary; }

    double asNumber() const { return number_; }
    const std::string& asString() const { return string_; }
    const std::vector<Value>& items() const { return items_; }
    const std::vector<ValueMember>& members() const { return members_; }
    std::vector<Value>& items() { return items_; }
    std::vector<ValueMember>& members() { return members_; }

    // The value under key in a dictionary, or nullptr when this is not a
    // dictionary or has no such key. A repeated key: the last one wins, as
    // in a JavaScript object literal.
    const Value* find(std::string_view key) const;

private:
    Kind kind_ = Kind::Null;
    double number_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<ValueMember> members_;
};

struct ValueMember {
    std::string key;
    Value value;
};

inline Value Value::number(double n) {
    Value v;
    v.kind_ = Kind::Number;
    v.number_ = n;
    return v;
}

inline Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::String;
    v.string_ = std::move(s);
    return v;
}

inline Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    return v;
}

inline Value Value::array() { return array(std::vector<Value>{}); }
inline Value Value::dictionary() { return dictionary(std::vector<ValueMember>{}); }

inline Value Value::dictionary(std::vector<ValueMember> members) {
    Value v;
    v.kind_ = Kind::Dictionary;
    v.members_ = std::move(members);
    return v;
}

inline const Value* Value::find(std::string_view key) const {
    if (kind_ != Kind::Dictionary) return nullptr;
    for (auto it = members_.rbegin(); it != members_.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

}  // namespace kestrel
