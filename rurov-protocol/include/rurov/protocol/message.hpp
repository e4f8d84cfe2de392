#pragma once

// The messages carried in frames: an envelope {v, id, type, payload} as UTF-8
// JSON. The reader is strict (duplicate members, fractions, exponents,
// negative or out-of-range numbers, wrong types and trailing text are all
// refused, with the JSON reader's description); the writer is compact, with
// members in a fixed order, so that equal messages are equal bytes.
// Everything here is pure and may be called from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/protocol/frame.hpp"

namespace rurov::protocol {

// The version every message built here carries.
inline constexpr std::uint32_t kProtocolVersion = 1;

enum class ErrorCode : std::uint8_t {
    bad_message,
    version,
    bad_url,
    not_allowed,
    unavailable,
    failed
};

[[nodiscard]] std::string_view error_code_name(ErrorCode code);
// The wire code a protocol failure is answered with.
[[nodiscard]] ErrorCode error_code(const ProtocolError& e);

struct FormatChoice {
    std::string id;
    std::string label;
    bool operator==(const FormatChoice&) const = default;
};

struct Choice {
    std::string id;
    std::string label;
    std::optional<std::string> detail;
    std::vector<FormatChoice> formats;
    bool operator==(const Choice&) const = default;
};

namespace msg {

struct Hello {
    std::string browser;
    std::string extension;
    bool operator==(const Hello&) const = default;
};
struct Welcome {
    std::string app;
    bool operator==(const Welcome&) const = default;
};
struct OpenInApp {
    std::string url;
    std::optional<std::string> page_url;
    std::optional<std::string> title;
    bool operator==(const OpenInApp&) const = default;
};
struct Analyze {
    std::string url;
    std::optional<std::string> page_url;
    std::optional<std::string> title;
    bool operator==(const Analyze&) const = default;
};
struct Choices {
    std::optional<std::string> title;
    std::vector<Choice> variants;
    bool operator==(const Choices&) const = default;
};
struct Download {
    std::string url;
    std::optional<std::string> page_url;
    std::optional<std::string> title;
    std::string variant_id;
    std::string format;
    bool operator==(const Download&) const = default;
};
struct Started {
    std::string name;
    bool operator==(const Started&) const = default;
};
struct Focus {
    bool operator==(const Focus&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
struct Progress {
    std::uint32_t active = 0;
    std::uint64_t speed = 0;  // bytes per second, summed
    bool operator==(const Progress&) const = default;
};
struct Ok {
    bool operator==(const Ok&) const = default;
};
struct Error {
    ErrorCode code = ErrorCode::failed;
    std::string message;
    bool operator==(const Error&) const = default;
};

}  // namespace msg

// The twelve message kinds; the index is the kind's place on the wire list.
using Body = std::variant<msg::Hello, msg::Welcome, msg::OpenInApp, msg::Analyze, msg::Choices,
                          msg::Download, msg::Started, msg::Focus, msg::Status, msg::Progress,
                          msg::Ok, msg::Error>;

// The wire name (`type`) of a body: "hello", "open_in_app", ...
[[nodiscard]] std::string_view type_name(const Body& body);

struct Message {
    std::uint32_t v = kProtocolVersion;
    std::uint64_t id = 0;
    Body body;
    bool operator==(const Message&) const = default;
};

// An error body for a protocol failure: its wire code and its text.
[[nodiscard]] msg::Error error_body(const ProtocolError& e);

// Compact JSON, members in their fixed order; no payload for focus, status, ok.
[[nodiscard]] std::string encode_message(const Message& m);

// The strict reader. The failure is the JSON reader's description of the
// first problem (with line and column where known).
[[nodiscard]] Result<Message, std::string> decode_message(std::span<const std::byte> body);
[[nodiscard]] Result<Message, std::string> decode_message(std::string_view body);

// The `id` of a frame body read on its own; 0 when it is absent, null or
// cannot be read for any reason. Never fails.
[[nodiscard]] std::uint64_t peek_message_id(std::span<const std::byte> body);
[[nodiscard]] std::uint64_t peek_message_id(std::string_view body);

}  // namespace rurov::protocol
