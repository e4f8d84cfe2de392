#include "rurov/base/json.hpp"

namespace rurov::json {
Writer& Writer::null() { return *this; }
Writer& Writer::boolean(bool) { return *this; }
Writer& Writer::u64(std::uint64_t) { return *this; }
Writer& Writer::i64(std::int64_t) { return *this; }
Writer& Writer::f64(double) { return *this; }
Writer& Writer::string(std::string_view) { return *this; }
Writer& Writer::value(const Value&) { return *this; }
Writer& Writer::begin_object() { return *this; }
Writer& Writer::key(std::string_view) { return *this; }
Writer& Writer::end_object() { return *this; }
Writer& Writer::begin_array() { return *this; }
Writer& Writer::end_array() { return *this; }
void Writer::before_value() {}
void Writer::newline() {}
std::string write(const Value&, int) { return {}; }
std::string quote(std::string_view) { return {}; }
std::string format_double(double) { return {}; }
}  // namespace rurov::json
