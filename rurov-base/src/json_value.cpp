/*
 * Holds one JSON value in a variant and gives typed access to it. The constructors pick the
 * alternative, kind() turns the variant index into a Kind, and the as_ accessors return a pointer
 * into the variant, or null when it holds something else. A null value becomes a container on its
 * first set() or push(), so a tree can be built from default-constructed values. Members stay in
 * the order they were added, and find() scans them in that order.
 */
#include "rurov/base/json.hpp"

namespace rurov::json {

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : data_(b) {}
Value::Value(std::uint64_t n) : data_(n) {}
Value::Value(std::uint32_t n) : data_(std::uint64_t{n}) {}
// Zero and positive numbers go to the unsigned alternative, so the signed one holds only
// negatives. Value(5) and Value(std::uint64_t{5}) therefore compare equal, and as_negative()
// returns null for both.
Value::Value(std::int64_t n) {
    if (n >= 0) {
        data_ = static_cast<std::uint64_t>(n);
    } else {
        data_ = n;
    }
}
Value::Value(int n) : Value(static_cast<std::int64_t>(n)) {}
Value::Value(double d) : data_(d) {}
Value::Value(std::string s) : data_(std::move(s)) {}
Value::Value(std::string_view s) : data_(std::string(s)) {}
// `s` must point to a zero-terminated string, since std::string measures its length from it; a
// null pointer is not allowed.
Value::Value(const char* s) : data_(std::string(s)) {}
Value::Value(Array a) : data_(std::move(a)) {}
Value::Value(Object o) : data_(std::move(o)) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::array(Array items) {
    return Value(std::move(items));
}
Value Value::object(Object members) {
    return Value(std::move(members));
}
Value Value::object() {
    return Value(Object{});
}

// The case numbers follow the order of the variant's alternatives, so a change to that order must
// be made here too.
Kind Value::kind() const {
    switch (data_.index()) {
        case 0:
            return Kind::null;
        case 1:
            return Kind::boolean;
        case 2:
            return Kind::unsigned_integer;
        case 3:
            return Kind::negative_integer;
        case 4:
            return Kind::floating;
        case 5:
            return Kind::string;
        case 6:
            return Kind::array;
        default:
            return Kind::object;
    }
}

bool Value::is_number() const {
    const Kind k = kind();
    return k == Kind::unsigned_integer || k == Kind::negative_integer || k == Kind::floating;
}

const bool* Value::as_bool() const {
    return std::get_if<bool>(&data_);
}
const std::uint64_t* Value::as_u64() const {
    return std::get_if<std::uint64_t>(&data_);
}
const std::int64_t* Value::as_negative() const {
    return std::get_if<std::int64_t>(&data_);
}
const double* Value::as_double() const {
    return std::get_if<double>(&data_);
}
const std::string* Value::as_string() const {
    return std::get_if<std::string>(&data_);
}
const Value::Array* Value::as_array() const {
    return std::get_if<Array>(&data_);
}
const Value::Object* Value::as_object() const {
    return std::get_if<Object>(&data_);
}
Value::Array* Value::as_array() {
    return std::get_if<Array>(&data_);
}
Value::Object* Value::as_object() {
    return std::get_if<Object>(&data_);
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992. Use
// as_u64() or as_negative() where the exact number matters.
std::optional<double> Value::number() const {
    if (const auto* u = as_u64())
        return static_cast<double>(*u);
    if (const auto* i = as_negative())
        return static_cast<double>(*i);
    if (const auto* d = as_double())
        return *d;
    return std::nullopt;
}

// The first member with a matching key wins. The result points into this value and must not
// outlive it; null means no such member or not an object.
const Value* Value::find(std::string_view key) const {
    const auto* members = as_object();
    if (members == nullptr)
        return nullptr;
    for (const Member& m : *members) {
        if (m.key == key)
            return &m.value;
    }
    return nullptr;
}

// Appends without looking for an equal key. A value that is neither null nor an object is left as
// it is.
Value& Value::set(std::string key, Value value) {
    if (is_null())
        data_ = Object{};
    if (auto* members = as_object())
        members->push_back(Member{std::move(key), std::move(value)});
    return *this;
}

Value& Value::push(Value value) {
    if (is_null())
        data_ = Array{};
    if (auto* items = as_array())
        items->push_back(std::move(value));
    return *this;
}

bool Value::operator==(const Value& other) const {
    return data_ == other.data_;
}

}  // namespace rurov::json
