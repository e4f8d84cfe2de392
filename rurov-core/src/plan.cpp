/*
 * Converts download plans, selections and header lists to and from JSON. A plan is a variant,
 * written as one object whose "type" key names the alternative and stands next to that
 * alternative's own fields. Reading picks the case by that name, fills a local plan and assigns it
 * to the result only once its fields were read. The functions that take or return text wrap the
 * ones that work on a writer or a parsed value, so both give the same JSON.
 */
#include "rurov/core/plan.hpp"

#include <span>

#include "model_json.hpp"

namespace rurov::core {

namespace {

// Indexed by OutputFormat, so the order must follow the enumeration: json_name turns value 2 into
// "mkv", and both readers cast the found position back to the enumerator.
constexpr std::string_view kOutputNames[] = {"original", "mp4", "mkv", "webm",
                                             "mov",      "mp3", "m4a", "wav"};
// The order ties three places together: the alternatives of DownloadPlan (plan_type uses
// plan.index()), the case numbers in read_plan_case and these names. A new kind of plan has to
// take the same position in all three, and needs its own branch in write_plan.
constexpr std::string_view kPlanCases[] = {"http", "hls", "dash", "ytDlp"};

json::Result<std::optional<OutputFormat>> read_merge_output(const json::Value& v,
                                                            const json::Context& cx) {
    return json::read_optional<OutputFormat>(v, cx, read_output_format);
}

void write_optional_output(json::Writer& w, const std::optional<OutputFormat>& f) {
    if (f) {
        w.string(json_name(*f));
    } else {
        w.null();
    }
}

// index is the position in kPlanCases. On failure out keeps what it held, because each case moves
// its finished plan there last.
json::Status read_plan_case(std::size_t index, const json::Value& rest, const json::Context& cx,
                            DownloadPlan& out) {
    switch (index) {
        case 0: {
            HttpPlan p;
            auto st = json::read_struct(
                rest, cx, "struct variant DownloadPlan::Http",
                {json::field("url", p.url), json::field("headers", p.headers, read_headers),
                 json::field("sizeBytes", p.size_bytes),
                 json::field("supportsRange", p.supports_range)});
            if (!st)
                return st;
            out = std::move(p);
            return {};
        }
        case 1: {
            HlsPlan p;
            const json::Field fields[] = {
                json::field("playlistUrl", p.playlist_url),
                json::field("audioPlaylistUrl", p.audio_playlist_url),
                json::field("headers", p.headers, read_headers),
                json::field("mergeOutput", p.merge_output, read_merge_output),
                json::field("audioLanguage", p.audio_language),
                json::field("bandwidth", p.bandwidth),
            };
            // The language and the bit rate are read only by key: the
            // positional form keeps its four fields.
            std::span<const json::Field> read = fields;
            // For a non-object, 6 entries less 2 leaves the first 4. The two key-only fields must
            // therefore stay at the end of the list, and one more of them means cutting 3.
            if (!rest.as_object())
                read = read.first(read.size() - 2);
            auto st = json::read_struct(rest, cx, "struct variant DownloadPlan::Hls", read);
            if (!st)
                return st;
            out = std::move(p);
            return {};
        }
        case 2: {
            DashPlan p;
            auto st = json::read_struct(
                rest, cx, "struct variant DownloadPlan::Dash",
                {json::field("mpdUrl", p.mpd_url), json::field("videoId", p.video_id),
                 json::field("audioId", p.audio_id),
                 json::field("headers", p.headers, read_headers),
                 json::field("mergeOutput", p.merge_output, read_merge_output)});
            if (!st)
                return st;
            out = std::move(p);
            return {};
        }
        // Index 3, the last name in kPlanCases.
        default: {
            YtDlpPlan p;
            auto st =
                json::read_struct(rest, cx, "struct variant DownloadPlan::YtDlp",
                                  {json::field("url", p.url), json::field("format", p.format),
                                   json::field("mergeOutput", p.merge_output, read_merge_output),
                                   json::field("referer", p.referer),
                                   json::field("headers", p.headers, read_headers)});
            if (!st)
                return st;
            out = std::move(p);
            return {};
        }
    }
}

}  // namespace

std::string_view json_name(OutputFormat format) {
    return kOutputNames[static_cast<std::size_t>(format)];
}

json::Result<OutputFormat> output_format_from_name(std::string_view name) {
    // Exact match, case included: "mp4" is found at position 1, "MP4" is an error. The error is
    // built from the given name and the accepted spellings.
    for (std::size_t k = 0; k < std::size(kOutputNames); ++k) {
        if (kOutputNames[k] == name)
            return static_cast<OutputFormat>(k);
    }
    return rurov::fail(json::variant_error(name, kOutputNames));
}

json::Result<OutputFormat> read_output_format(const json::Value& v, const json::Context& cx) {
    return detail::read_enum_as<OutputFormat>(v, cx, kOutputNames);
}

std::string_view plan_type(const DownloadPlan& plan) {
    return kPlanCases[plan.index()];
}

// The output is required in a selection, unlike the mergeOutput of a plan, which may be null.
void write_selection(json::Writer& w, const Selection& s) {
    w.begin_object();
    w.key("variantId").string(s.variant_id);
    w.key("audioTrackId").optional_string(s.audio_track_id);
    w.key("output").string(json_name(s.output));
    w.end_object();
}

std::string write_selection_json(const Selection& selection) {
    json::Writer w;
    write_selection(w, selection);
    return std::move(w).take();
}

json::Result<Selection> read_selection(const json::Value& v, const json::Context& cx) {
    Selection s;
    auto st = json::read_struct(
        v, cx, "struct Selection",
        {json::field("variantId", s.variant_id), json::field("audioTrackId", s.audio_track_id),
         json::field("output", s.output, read_output_format)});
    if (!st)
        return rurov::fail(std::move(st.error()));
    return s;
}

json::Result<Selection> read_selection_text(std::string_view text) {
    return json::read_text<Selection>(
        text, [](const json::Value& v, const json::Context& cx) { return read_selection(v, cx); });
}

// Headers go out as an array of pairs, such as [["Referer","a"],["Cookie","b"]], not as an object,
// so their order and repeated names survive the way back through read_headers.
void write_headers(json::Writer& w, const Headers& headers) {
    w.begin_array();
    for (const auto& [name, value] : headers)
        w.begin_array().string(name).string(value).end_array();
    w.end_array();
}

std::string write_headers_json(const Headers& headers) {
    json::Writer w;
    write_headers(w, headers);
    return std::move(w).take();
}

json::Result<Headers> read_headers(const json::Value& v, const json::Context& cx) {
    return json::read_vector<std::pair<std::string, std::string>>(v, cx, json::read_string_pair);
}

// In each branch the keys follow the field order of read_plan_case. The type comes first and the
// fields stand beside it in the same object, not in a nested one, which is the internally tagged
// shape that read_download_plan expects.
void write_plan(json::Writer& w, const DownloadPlan& plan) {
    w.begin_object();
    w.key("type").string(plan_type(plan));
    if (const auto* p = std::get_if<HttpPlan>(&plan)) {
        w.key("url").string(p->url);
        w.key("headers");
        write_headers(w, p->headers);
        w.key("sizeBytes").optional_u64(p->size_bytes);
        w.key("supportsRange").boolean(p->supports_range);
    } else if (const auto* p = std::get_if<HlsPlan>(&plan)) {
        w.key("playlistUrl").string(p->playlist_url);
        w.key("audioPlaylistUrl").optional_string(p->audio_playlist_url);
        w.key("headers");
        write_headers(w, p->headers);
        w.key("mergeOutput");
        write_optional_output(w, p->merge_output);
        // Unlike mergeOutput, which is written as null when absent, these two keys appear only
        // with a value.
        if (p->audio_language)
            w.key("audioLanguage").string(*p->audio_language);
        if (p->bandwidth)
            w.key("bandwidth").u64(*p->bandwidth);
    } else if (const auto* p = std::get_if<DashPlan>(&plan)) {
        w.key("mpdUrl").string(p->mpd_url);
        w.key("videoId").optional_string(p->video_id);
        w.key("audioId").optional_string(p->audio_id);
        w.key("headers");
        write_headers(w, p->headers);
        w.key("mergeOutput");
        write_optional_output(w, p->merge_output);
    } else if (const auto* p = std::get_if<YtDlpPlan>(&plan)) {
        w.key("url").string(p->url);
        w.key("format").string(p->format);
        w.key("mergeOutput");
        write_optional_output(w, p->merge_output);
        w.key("referer").optional_string(p->referer);
        w.key("headers");
        write_headers(w, p->headers);
    }
    w.end_object();
}

std::string write_plan_json(const DownloadPlan& plan) {
    json::Writer w;
    write_plan(w, plan);
    return std::move(w).take();
}

// No plan gives no text at all, not the JSON text null. The dereferenced value picks the overload
// above, so this does not call itself.
std::optional<std::string> write_plan_json(const std::optional<DownloadPlan>& plan) {
    if (!plan)
        return std::nullopt;
    return write_plan_json(*plan);
}

json::Result<DownloadPlan> read_download_plan(const json::Value& v, const json::Context& cx) {
    // Only a starting value: read_plan_case replaces it, and on failure it is dropped unread.
    DownloadPlan out;
    auto st =
        json::read_tagged(v, cx, "internally tagged enum DownloadPlan", "type", kPlanCases,
                          [&](std::size_t index, const json::Value& rest, const json::Context& c) {
                              return read_plan_case(index, rest, c, out);
                          });
    if (!st)
        return rurov::fail(std::move(st.error()));
    return out;
}

json::Result<DownloadPlan> read_download_plan(std::string_view text) {
    // The lambda picks the two-argument overload; the bare name could not be passed on its own, as
    // it is overloaded.
    return json::read_text<DownloadPlan>(text, [](const json::Value& v, const json::Context& cx) {
        return read_download_plan(v, cx);
    });
}

}  // namespace rurov::core
