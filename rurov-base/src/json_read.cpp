#include "rurov/base/json.hpp"

namespace rurov::json {

Result<Value> parse(std::string_view) { return rurov::fail(Error{"not implemented"}); }

}  // namespace rurov::json

namespace rurov::json {
namespace {
Error todo() { return Error{"not implemented"}; }
}  // namespace
Error error_at(const Context&, std::string message, std::size_t) { return Error{std::move(message)}; }
Error fix_position(const Context&, Error e, std::size_t) { return e; }
std::string invalid_type(std::string_view, std::string_view) { return {}; }
std::string invalid_value(std::string_view, std::string_view) { return {}; }
std::string invalid_length(std::size_t, std::string_view) { return {}; }
std::string missing_field(std::string_view) { return {}; }
std::string duplicate_field(std::string_view) { return {}; }
std::string unknown_variant(std::string_view, std::span<const std::string_view>) { return {}; }
std::string unexpected(const Value&) { return {}; }
Error wrong_type(const Context&, const Value&, std::string_view) { return todo(); }
Result<std::string> read_string(const Value&, const Context&) { return rurov::fail(todo()); }
Result<std::uint64_t> read_u64(const Value&, const Context&) { return rurov::fail(todo()); }
Result<std::uint32_t> read_u32(const Value&, const Context&) { return rurov::fail(todo()); }
Result<double> read_f64(const Value&, const Context&) { return rurov::fail(todo()); }
Result<bool> read_bool(const Value&, const Context&) { return rurov::fail(todo()); }
Status read_unit(const Value&, const Context&) { return rurov::fail(todo()); }
Result<std::pair<std::string, std::string>> read_string_pair(const Value&, const Context&) { return rurov::fail(todo()); }
Result<std::size_t> read_enum(const Value&, const Context&, std::span<const std::string_view>) { return rurov::fail(todo()); }
Error surplus_elements(const Context&, const Value&, std::size_t) { return todo(); }
Status read_struct(const Value&, const Context&, std::string_view, std::span<const Field>) { return rurov::fail(todo()); }
Status read_tagged(const Value&, const Context&, std::string_view, std::string_view, std::span<const std::string_view>, const CaseReader&) { return rurov::fail(todo()); }
}  // namespace rurov::json
