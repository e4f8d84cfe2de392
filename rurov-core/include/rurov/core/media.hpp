#pragma once

// The media description: what the analysis of a link yields, sent to the page
// as JSON and read back from it when a download starts. Plain values; safe to
// copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rurov/base/json.hpp"

namespace rurov::core {

// What a variant carries.
enum class VariantKind : std::uint8_t { video_audio, video_only, audio_only };

// The container of downloaded data. `ts` and `unknown` are not output formats.
enum class Container : std::uint8_t { mp4, mkv, webm, mov, mp3, m4a, wav, ts, unknown };

enum class DrmSystem : std::uint8_t { widevine, play_ready, fair_play, unknown };

// The JSON names ("videoAudio", "mp4", "playReady", ...).
[[nodiscard]] std::string_view json_name(VariantKind kind);
[[nodiscard]] std::string_view json_name(Container container);
[[nodiscard]] std::string_view json_name(DrmSystem system);
// The name shown to the user: "Widevine", "PlayReady", "FairPlay", "Unknown".
[[nodiscard]] std::string_view display_name(DrmSystem system);

// Picture size in pixels.
struct Resolution {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Resolution&) const = default;
};

// How the media is protected: one of three cases.
struct Protection {
    struct Clear {
        bool operator==(const Clear&) const = default;
    };
    // Encrypted with AES-128; the download engine decrypts it itself.
    struct Aes128 {
        bool operator==(const Aes128&) const = default;
    };
    struct Drm {
        DrmSystem system = DrmSystem::unknown;
        bool operator==(const Drm&) const = default;
    };

    std::variant<Clear, Aes128, Drm> value;

    Protection() = default;
    Protection(Clear c) : value(c) {}
    Protection(Aes128 a) : value(a) {}
    Protection(Drm d) : value(d) {}

    [[nodiscard]] bool is_clear() const { return std::holds_alternative<Clear>(value); }
    [[nodiscard]] bool is_aes128() const { return std::holds_alternative<Aes128>(value); }
    // The DRM system, when the media is DRM-protected.
    [[nodiscard]] std::optional<DrmSystem> drm_system() const {
        if (const auto* d = std::get_if<Drm>(&value))
            return d->system;
        return std::nullopt;
    }
    bool operator==(const Protection&) const = default;
};

// One downloadable variant. `id` is unique within its description.
struct MediaVariant {
    std::string id;
    VariantKind kind = VariantKind::video_audio;
    Container container = Container::unknown;
    std::optional<Resolution> resolution;
    std::optional<std::uint64_t> bitrate;     // bits per second
    std::optional<std::uint64_t> size_bytes;  // where the source tells it
    std::optional<std::string> codecs;        // the source's codec list, unchanged
    // This variant's own protection, where its own playlist was read; absent
    // otherwise (the media's then says nothing of this variant), and then left
    // out of the JSON, so descriptions without it read as before.
    // Initialised so that brace lists of the seven fields before it stay valid.
    std::optional<Protection> protection = std::nullopt;
    bool operator==(const MediaVariant&) const = default;
};

// An audio track that can be chosen together with a video variant.
struct AudioTrack {
    std::string id;
    std::optional<std::string> language;
    std::optional<std::string> label;
    std::optional<std::string> codecs;
    bool operator==(const AudioTrack&) const = default;
};

// The description of one analysed link. `provider` names the provider that
// made it; planning finds that provider again by this name.
struct MediaInfo {
    std::string provider;
    std::string source_url;  // carried as text, never parsed when read
    std::optional<std::string> title;
    std::optional<double> duration_secs;  // a non-finite value is written as null
    std::optional<std::string> thumbnail_url;
    Protection protection;
    std::vector<MediaVariant> variants;
    std::vector<AudioTrack> audio_tracks;
    bool operator==(const MediaInfo&) const = default;
};

// The longest title kept, in code points. A page may name itself with
// millions of characters; the title travels into the task list, the stored
// task and every window start, so it is cut where it enters the system.
inline constexpr std::size_t kMaxTitleCodePoints = 1000;

// `title` cut to kMaxTitleCodePoints code points, never inside a UTF-8
// sequence. File names keep their own, shorter rule.
void cut_title(std::string& title);
void cut_title(std::optional<std::string>& title);

// The compact JSON text of a description: keys in field order, every field
// present, absent values as null.
[[nodiscard]] std::string write_media_info(const MediaInfo& info);
// The same, written into an enclosing document.
void write_media_info(json::Writer& w, const MediaInfo& info);

// Reads a description from a parsed value (by default one from command
// arguments, whose messages carry no position). Unknown keys are skipped;
// duplicate keys, missing required fields and wrong types are refused with
// the reader's message.
[[nodiscard]] json::Result<MediaInfo> read_media_info(
    const json::Value& v, const json::Context& cx = json::Context::of_value());

// Readers of the parts, for records that embed them.
[[nodiscard]] json::Result<VariantKind> read_variant_kind(const json::Value& v,
                                                          const json::Context& cx);
[[nodiscard]] json::Result<Container> read_container(const json::Value& v, const json::Context& cx);
[[nodiscard]] json::Result<DrmSystem> read_drm_system(const json::Value& v,
                                                      const json::Context& cx);
[[nodiscard]] json::Result<Protection> read_protection(const json::Value& v,
                                                       const json::Context& cx);

}  // namespace rurov::core
