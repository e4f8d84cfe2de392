/*
 * Turns protocol messages into JSON text and back. Decoding goes from json::parse to
 * decode_envelope, which gathers the v, id, type and payload members and hands the payload to
 * decode_body. Encoding writes the same members in a fixed order and leaves the payload's keys to
 * write_body. Both directions rest on two name tables whose positions equal the index of the Body
 * alternative or the value of the ErrorCode, so the tables, the enum, the variant and the switch
 * must change together. A separate peek takes just the id out of text that may not decode as a
 * message.
 */
#include "rurov/protocol/message.hpp"

#include <array>
#include <utility>

#include "rurov/base/json.hpp"

namespace rurov::protocol {

namespace {

using json::Context;
using json::Value;

// The order is that of the alternatives in Body: type_name indexes this table with body.index(),
// and decode_body switches on the position that read_name finds here.
constexpr std::array<std::string_view, 12> kTypeNames = {
    "hello",   "welcome", "open_in_app", "analyze",  "choices", "download",
    "started", "focus",   "status",      "progress", "ok",      "error"};
// The order is that of the ErrorCode values, since read_code casts a position to the enum and
// error_code_name casts back.
constexpr std::array<std::string_view, 6> kCodeNames = {"bad_message", "version",     "bad_url",
                                                        "not_allowed", "unavailable", "failed"};

// Positions in kTypeNames. A name inserted before "focus" shifts these three and the case labels
// in decode_body.
constexpr std::size_t kFocusIndex = 7;
constexpr std::size_t kStatusIndex = 8;
constexpr std::size_t kOkIndex = 10;

// Types that carry no data. Encoding leaves their payload key out, and decoding accepts them with
// the key absent or null.
bool without_payload(std::size_t index) {
    return index == kFocusIndex || index == kStatusIndex || index == kOkIndex;
}

// The peer shows the refusal to its user: it is worded in Russian.
std::string fail_text(const json::Error& e) {
    return json::user_text(e);
}

// A name from `names`: the name as a string, or an object whose single member
// is the name with null or an empty object as its value.
json::Result<std::size_t> read_name(const Value& v, const Context& cx,
                                    std::span<const std::string_view> names,
                                    std::string_view expecting) {
    // A linear search that returns the position in `names`. An unknown name becomes an error that
    // lists the names allowed, placed at the end of the value.
    auto lookup = [&](const std::string& name) -> json::Result<std::size_t> {
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k] == name)
                return k;
        }
        return fail(json::error_at(cx, json::variant_error(name, names), v.end_offset()));
    };
    if (const auto* s = v.as_string())
        return lookup(*s);
    if (const auto* obj = v.as_object()) {
        // Both `{}` and an object with two members stop here, so front() below has a member to
        // return.
        if (obj->size() != 1) {
            return fail(json::error_at(
                cx,
                json::length_error(obj->size(),
                                   json::Expected::of(json::Expected::Kind::single_key_map)),
                v.end_offset()));
        }
        const auto& member = obj->front();
        // The name is looked up before its value is checked, so `{"nope":5}` is reported as an
        // unknown name and not as a wrong value.
        auto index = lookup(member.key);
        if (!index)
            return index;
        const Value& inner = member.value;
        const auto* inner_obj = inner.as_object();
        // `{"ok":null}` and `{"ok":{}}` pass; `{"ok":[]}` and `{"ok":0}` are not objects and are
        // refused.
        if (!inner.is_null() && (inner_obj == nullptr || !inner_obj->empty())) {
            return fail(json::wrong_type(cx, inner, {json::Expected::Kind::null, "unit variant"}));
        }
        return index;
    }
    return fail(json::wrong_type(cx, v, expecting));
}

json::Result<FormatChoice> read_format_choice(const Value& v, const Context& cx) {
    FormatChoice out;
    auto st = json::read_struct(v, cx, "struct FormatChoice",
                                {json::field("id", out.id), json::field("label", out.label)});
    if (!st)
        return fail(std::move(st.error()));
    return out;
}

// Calls read_struct directly, without the object check that read_payload makes for top-level
// payloads. Each entry of `formats` goes through read_format_choice in turn, and a failure there
// fails the whole choice.
json::Result<Choice> read_choice(const Value& v, const Context& cx) {
    Choice out;
    auto st = json::read_struct(
        v, cx, "struct Choice",
        {json::field("id", out.id), json::field("label", out.label),
         json::field("detail", out.detail),
         json::field("formats", out.formats, [](const Value& x, const Context& c) {
             return json::read_vector<FormatChoice>(x, c, read_format_choice);
         })});
    if (!st)
        return fail(std::move(st.error()));
    return out;
}

json::Result<ErrorCode> read_code(const Value& v, const Context& cx) {
    auto index = read_name(v, cx, kCodeNames, "enum ErrorCode");
    if (!index)
        return fail(std::move(index.error()));
    // The cast needs no range check: read_name returns a position inside kCodeNames.
    return static_cast<ErrorCode>(*index);
}

// A payload record: only a JSON object is accepted (no array form).
json::Status read_payload(const Value& v, const Context& cx, std::string_view expecting,
                          std::initializer_list<json::Field> fields) {
    if (!v.is_object())
        return fail(json::wrong_type(cx, v, expecting));
    return json::read_struct(v, cx, expecting, fields);
}

// `read` fills `value`'s fields; the body is made only after it ran.
template <class T, class F>
json::Result<Body> built(T& value, F&& read) {
    // The reader holds references to `value`, so it has to finish before the move below. On
    // failure the half-filled value is dropped with the caller's local.
    json::Status st = read();
    if (!st)
        return fail(std::move(st.error()));
    // The alternative is named by type, so no conversion can pick another one.
    return Body(std::in_place_type<T>, std::move(value));
}

// open_in_app and analyze: the same three fields.
template <class T>
json::Result<Body> link_request(const Value& p, const Context& cx, std::string_view expecting) {
    T m;
    // Capturing by reference works because built runs the lambda before it returns, while `m` is
    // still alive.
    return built(m, [&] {
        return read_payload(p, cx, expecting,
                            {json::field("url", m.url), json::field("page_url", m.page_url),
                             json::field("title", m.title)});
    });
}

// The body of variant `index` from its payload (nullptr when absent).
json::Result<Body> decode_body(std::size_t index, const Value* payload, const Context& cx) {
    if (without_payload(index)) {
        // Here an empty object does not count as nothing: `"type":"ok","payload":{}` is refused,
        // although read_name accepts `{"ok":{}}` as a type.
        if (payload != nullptr && !payload->is_null()) {
            return fail(
                json::wrong_type(cx, *payload, {json::Expected::Kind::null, "unit variant"}));
        }
        if (index == kFocusIndex)
            return Body(msg::Focus{});
        if (index == kStatusIndex)
            return Body(msg::Status{});
        return Body(msg::Ok{});
    }
    // A null pointer cannot get here from decode_envelope: it passes nullptr only after
    // without_payload has said yes, and those types have returned above.
    const Value& p = *payload;
    using json::field;
    // Labels are positions in kTypeNames. 7, 8 and 10 are missing because they were answered
    // above, and the default takes the one position left, 11 for "error".
    switch (index) {
        case 0: {
            msg::Hello m;
            return built(m, [&] {
                return read_payload(p, cx, "struct Hello",
                                    {field("browser", m.browser), field("extension", m.extension)});
            });
        }
        case 1: {
            msg::Welcome m;
            return built(
                m, [&] { return read_payload(p, cx, "struct Welcome", {field("app", m.app)}); });
        }
        case 2:
            return link_request<msg::OpenInApp>(p, cx, "struct OpenInApp");
        case 3:
            return link_request<msg::Analyze>(p, cx, "struct Analyze");
        case 4: {
            msg::Choices m;
            return built(m, [&] {
                return read_payload(
                    p, cx, "struct Choices",
                    {field("title", m.title),
                     field("variants", m.variants, [](const Value& x, const Context& c) {
                         return json::read_vector<Choice>(x, c, read_choice);
                     })});
            });
        }
        case 5: {
            msg::Download m;
            return built(m, [&] {
                return read_payload(
                    p, cx, "struct Download",
                    {field("url", m.url), field("page_url", m.page_url), field("title", m.title),
                     field("variant_id", m.variant_id), field("format", m.format)});
            });
        }
        case 6: {
            msg::Started m;
            return built(
                m, [&] { return read_payload(p, cx, "struct Started", {field("name", m.name)}); });
        }
        case 9: {
            msg::Progress m;
            return built(m, [&] {
                return read_payload(p, cx, "struct Progress",
                                    {field("active", m.active), field("speed", m.speed)});
            });
        }
        default: {
            msg::Error m;
            return built(m, [&] {
                // `code` travels as a name, so it needs read_code; `message` is read by its field
                // type alone.
                return read_payload(
                    p, cx, "struct Error",
                    {field("code", m.code, read_code), field("message", m.message)});
            });
        }
    }
}

// Walks the members once. `v` and `id` are read on the spot, while `type` and `payload` are set
// aside, because the payload can come first and cannot be read until the type is known. Members
// with other keys are skipped. The order of the checks decides which error is reported when a
// message has several.
json::Result<Message> decode_envelope(const Value& root, const Context& cx) {
    const auto* members = root.as_object();
    if (members == nullptr)
        return fail(json::wrong_type(cx, root, "struct Message"));
    Message out;
    bool have_v = false;
    bool have_id = false;
    // The pointers lead into the members of `root`, which must stay unchanged until the body has
    // been decoded.
    std::vector<const json::Member*> relevant;  // `type` and `payload`, in order
    for (const auto& m : *members) {
        if (m.key == "v") {
            // A repeat is refused even when both values agree, and before the second value is
            // read.
            if (have_v)
                return fail(json::error_at(cx, json::duplicate_field_error("v"), m.key_end));
            auto v = json::read_u32(m.value, cx);
            if (!v)
                return fail(std::move(v.error()));
            out.v = *v;
            have_v = true;
        } else if (m.key == "id") {
            if (have_id)
                return fail(json::error_at(cx, json::duplicate_field_error("id"), m.key_end));
            auto id = json::read_u64(m.value, cx);
            if (!id)
                return fail(std::move(id.error()));
            out.id = *id;
            have_id = true;
        } else if (m.key == "type" || m.key == "payload") {
            relevant.push_back(&m);
        }
    }
    const std::size_t end = root.end_offset();
    // These checks run after the whole walk, so a bad or repeated `v` or `id` is reported before a
    // missing one. An empty object fails on `v` first, then would fail on `id`, then on `type`.
    if (!have_v)
        return fail(json::error_at(cx, json::missing_field_error("v"), end));
    if (!have_id)
        return fail(json::error_at(cx, json::missing_field_error("id"), end));
    if (relevant.empty())
        return fail(json::error_at(cx, json::missing_field_error("type"), end));

    auto read_type = [&](const json::Member& m) {
        return read_name(m.value, cx, kTypeNames, "a message type");
    };
    const json::Member* second = relevant.size() > 1 ? relevant[1] : nullptr;
    // A placeholder error: each branch below either assigns `body` or returns.
    json::Result<Body> body = fail(json::Error{});
    if (relevant[0]->key == "type") {
        auto index = read_type(*relevant[0]);
        if (!index)
            return fail(std::move(index.error()));
        // The type was read first, so an unknown name is reported before a missing payload.
        // `"type":"status"` may stand alone, `"type":"hello"` may not.
        if (second == nullptr) {
            if (!without_payload(*index)) {
                return fail(json::error_at(cx, json::missing_field_error("payload"), end));
            }
            body = decode_body(*index, nullptr, cx);
        } else if (second->key == "type") {
            return fail(json::error_at(cx, json::duplicate_field_error("type"), second->key_end));
        } else {
            body = decode_body(*index, &second->value, cx);
        }
    } else {
        // The payload came first. For `{"v":1,"id":7,"payload":{"app":"x"},"type":"welcome"}`
        // relevant[0] is the payload and relevant[1] the type, so the two are used in swapped
        // order.
        if (second == nullptr)
            return fail(json::error_at(cx, json::missing_field_error("type"), end));
        if (second->key == "payload") {
            return fail(
                json::error_at(cx, json::duplicate_field_error("payload"), second->key_end));
        }
        // The list holds just `type` and `payload` members, and a second payload has been ruled
        // out, so this one is the type.
        auto index = read_type(*second);
        if (!index)
            return fail(std::move(index.error()));
        body = decode_body(*index, &relevant[0]->value, cx);
    }
    if (!body)
        return fail(json::fix_position(cx, std::move(body.error()), end));
    // The first two entries are known to differ here, so a third repeats one of them. It is
    // checked after the body, which means that an error inside the payload is reported ahead of
    // the duplicate.
    if (relevant.size() > 2) {
        const json::Member& extra = *relevant[2];
        return fail(json::error_at(cx, json::duplicate_field_error(extra.key), extra.key_end));
    }
    out.body = std::move(*body);
    return out;
}

// Writes the payload's members only; the caller opens and closes the object around them. Focus,
// Status and Ok match no branch and write nothing. A new alternative without a branch would still
// compile, so one that carries data needs its keys added here and its fields in decode_body under
// the same names.
void write_body(json::Writer& w, const Body& body) {
    std::visit(
        [&](const auto& b) {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, msg::Hello>) {
                w.key("browser").string(b.browser).key("extension").string(b.extension);
            } else if constexpr (std::is_same_v<T, msg::Welcome>) {
                w.key("app").string(b.app);
            } else if constexpr (std::is_same_v<T, msg::OpenInApp> ||
                                 std::is_same_v<T, msg::Analyze>) {
                w.key("url").string(b.url);
                w.key("page_url").optional_string(b.page_url);
                w.key("title").optional_string(b.title);
            } else if constexpr (std::is_same_v<T, msg::Choices>) {
                w.key("title").optional_string(b.title);
                w.key("variants").begin_array();
                for (const Choice& c : b.variants) {
                    w.begin_object().key("id").string(c.id).key("label").string(c.label);
                    w.key("detail").optional_string(c.detail);
                    w.key("formats").begin_array();
                    for (const FormatChoice& f : c.formats) {
                        w.begin_object()
                            .key("id")
                            .string(f.id)
                            .key("label")
                            .string(f.label)
                            .end_object();
                    }
                    // Closes the `formats` array first and then the choice object, the reverse of
                    // the order in which they were opened.
                    w.end_array().end_object();
                }
                w.end_array();
            } else if constexpr (std::is_same_v<T, msg::Download>) {
                w.key("url").string(b.url);
                w.key("page_url").optional_string(b.page_url);
                w.key("title").optional_string(b.title);
                w.key("variant_id").string(b.variant_id);
                w.key("format").string(b.format);
            } else if constexpr (std::is_same_v<T, msg::Started>) {
                w.key("name").string(b.name);
            } else if constexpr (std::is_same_v<T, msg::Progress>) {
                w.key("active").u64(b.active).key("speed").u64(b.speed);
            } else if constexpr (std::is_same_v<T, msg::Error>) {
                // The code goes out as its name, the form that read_code takes back.
                w.key("code").string(error_code_name(b.code)).key("message").string(b.message);
            }
        },
        body);
}

}  // namespace

std::string_view error_code_name(ErrorCode code) {
    // The value is used as an index unchecked, so `code` has to be one that the table covers.
    return kCodeNames[static_cast<std::size_t>(code)];
}

// Folds the kinds of failure into fewer codes: a message that is too long or cut short counts as
// bad_message, and channel and authentication failures both become unavailable.
ErrorCode error_code(const ProtocolError& e) {
    using K = ProtocolError::Kind;
    switch (e.kind) {
        case K::too_large:
        case K::unexpected_eof:
        case K::bad_message:
            return ErrorCode::bad_message;
        case K::version:
            return ErrorCode::version;
        case K::bad_url:
            return ErrorCode::bad_url;
        case K::not_allowed:
            return ErrorCode::not_allowed;
        case K::channel:
        case K::auth:
            return ErrorCode::unavailable;
    }
    // The switch has no default, so a compiler can warn about a Kind without a case. A value
    // outside the cases ends here.
    return ErrorCode::unavailable;
}

// The code keeps the broad class and the text the detail: too_large gives bad_message together
// with the sentence about the length limit.
msg::Error error_body(const ProtocolError& e) {
    return msg::Error{error_code(e), e.text()};
}

std::string_view type_name(const Body& body) {
    return kTypeNames[body.index()];
}

// An Ok with v 1 and id 7 carries just `v`, `id` and `type`; a Welcome also gets a `payload`
// object. The type precedes the payload, though decoding accepts either order.
std::string encode_message(const Message& m) {
    json::Writer w;
    w.begin_object();
    w.key("v").u64(m.v);
    w.key("id").u64(m.id);
    w.key("type").string(type_name(m.body));
    if (!without_payload(m.body.index())) {
        w.key("payload").begin_object();
        write_body(w, m.body);
        w.end_object();
    }
    w.end_object();
    // take() is called on an rvalue, so the writer is finished with and must not be used
    // afterwards.
    return std::move(w).take();
}

// Syntax errors come from json::parse and structural ones from decode_envelope; both reach the
// caller as user text. `v` may be any 32-bit number here: its value is stored, not compared with a
// supported version.
Result<Message, std::string> decode_message(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed)
        return fail(fail_text(parsed.error()));
    auto m = decode_envelope(*parsed, Context::of_text(body));
    if (!m)
        return fail(fail_text(m.error()));
    return std::move(*m);
}

Result<Message, std::string> decode_message(std::span<const std::byte> body) {
    return decode_message(as_text(body));
}

// Finds the id in text that need not be a whole message: `type`, `payload` and `v` are not looked
// at. The result is 0 when the text does not parse or has no usable id, so the caller cannot tell
// these from a real id of 0.
std::uint64_t peek_message_id(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed)
        return 0;
    auto id_of = [](const Value& v) -> std::optional<std::uint64_t> {
        // Null counts as an id of 0 and not as a failure, which matters for the duplicate check:
        // in `{"id":null,"id":5}` the first id is already set, and the answer is 0, not 5.
        if (v.is_null())
            return std::uint64_t{0};
        if (const auto* n = v.as_u64())
            return *n;
        return std::nullopt;
    };
    if (const auto* members = parsed->as_object()) {
        std::optional<std::uint64_t> id;
        // The walk goes on after an id is found, because a later repeat makes the answer 0.
        for (const auto& m : *members) {
            if (m.key != "id")
                continue;
            if (id)
                return 0;  // a second `id`
            id = id_of(m.value);
            if (!id)
                return 0;
        }
        return id.value_or(0);
    }
    // An array of one item is read as the id itself: `[7]` gives 7, while `[]` and `[7,8]` give 0.
    if (const auto* items = parsed->as_array()) {
        if (items->size() != 1)
            return 0;
        return id_of(items->front()).value_or(0);
    }
    return 0;
}

std::uint64_t peek_message_id(std::span<const std::byte> body) {
    return peek_message_id(as_text(body));
}

}  // namespace rurov::protocol
