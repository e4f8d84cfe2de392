#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <system_error>
#include <vector>

#include "file_names.hpp"
#include "rurov/base/text.hpp"
#include "rurov/base/unicode.hpp"

namespace rurov::download {
namespace {

using text::ascii_lower;
using text::ascii_upper;
using text::is_ascii_digit;
using unicode::append_utf8;
using unicode::is_white_space;

constexpr std::size_t kMaxStemChars = 140;

// Decodes UTF-8; a malformed sequence becomes one U+FFFD per bad byte.
std::vector<char32_t> decode_utf8(std::string_view bytes) {
    std::vector<char32_t> out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const text::Utf8Step step = text::decode_utf8(bytes);
        out.push_back(step.code_point);
        bytes.remove_prefix(step.valid ? step.length : 1);
    }
    return out;
}

std::size_t utf8_length(char32_t cp) {
    if (cp < 0x80)
        return 1;
    if (cp < 0x800)
        return 2;
    if (cp < 0x10000)
        return 3;
    return 4;
}

// Embedding, override and isolate controls: they reorder how a name is shown,
// so that "photo\u202Egpj.exe" reads as "photoexe.jpg".
bool is_bidi_control(char32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// True when `stem` ends with "." and `extension`, ASCII letters in any case.
bool ends_with_extension(const std::vector<char32_t>& stem,
                         const std::vector<char32_t>& extension) {
    if (extension.empty() || stem.size() < extension.size() + 1)
        return false;
    const std::size_t start = stem.size() - extension.size();
    if (stem[start - 1] != U'.')
        return false;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        if (ascii_lower(stem[start + i]) != ascii_lower(extension[i]))
            return false;
    }
    return true;
}

bool is_device_name(const std::vector<char32_t>& stem) {
    // The part before the first full stop, without trailing white space.
    std::size_t end = 0;
    while (end < stem.size() && stem[end] != U'.')
        ++end;
    while (end > 0 && is_white_space(stem[end - 1]))
        --end;
    std::u32string base;
    for (std::size_t i = 0; i < end; ++i)
        base.push_back(ascii_upper(stem[i]));
    static constexpr std::array<std::u32string_view, 4> kPlain = {U"CON", U"PRN", U"AUX", U"NUL"};
    for (const auto name : kPlain) {
        if (base == name)
            return true;
    }
    if (base.size() == 4 && (base.starts_with(U"COM") || base.starts_with(U"LPT")) &&
        base[3] >= U'1' && base[3] <= U'9') {
        return true;
    }
    return false;
}

std::string encode(const std::vector<char32_t>& cps) {
    std::string out;
    for (const char32_t cp : cps)
        append_utf8(out, cp);
    return out;
}

}  // namespace

std::string build_file_stem(std::optional<std::string_view> title,
                            std::string_view output_extension) {
    const std::vector<char32_t> source = decode_utf8(title ? *title : std::string_view("video"));

    // Character mapping, deciding on the neighbours in the source text.
    std::vector<char32_t> mapped;
    mapped.reserve(source.size() + 8);
    for (std::size_t i = 0; i < source.size(); ++i) {
        const char32_t cp = source[i];
        switch (cp) {
            case U'"':
                mapped.push_back(U'\'');
                break;
            case U'*':
            case U'/':
            case U'<':
            case U'>':
            case U'\\':
            case U'|':
                mapped.push_back(U'_');
                break;
            case U':':
                if (i > 0 && i + 1 < source.size() && is_ascii_digit(source[i - 1]) &&
                    is_ascii_digit(source[i + 1])) {
                    mapped.push_back(U'-');
                } else {
                    mapped.push_back(U' ');
                    mapped.push_back(U'-');
                }
                break;
            case U'?':
                break;
            default:
                if (is_bidi_control(cp))
                    break;
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    mapped.push_back(U' ');
                } else {
                    mapped.push_back(cp);
                }
        }
    }

    // Collapse white space into single spaces, dropping it at both ends.
    std::vector<char32_t> stem;
    stem.reserve(mapped.size());
    bool pending_space = false;
    for (const char32_t cp : mapped) {
        if (is_white_space(cp)) {
            pending_space = !stem.empty();
            continue;
        }
        if (pending_space)
            stem.push_back(U' ');
        pending_space = false;
        stem.push_back(cp);
    }

    if (stem.size() > kMaxStemChars)
        stem.resize(kMaxStemChars);

    // Byte budget for the stem: the name must still fit with the placement
    // suffix, the dot and the extension.
    const std::size_t reserved = output_extension.size() + 1 + kPlacementSuffixBytes;
    const std::size_t limit = reserved >= kMaxFileNameBytes ? 0 : kMaxFileNameBytes - reserved;
    std::size_t bytes = 0;
    for (const char32_t cp : stem)
        bytes += utf8_length(cp);
    while (bytes > limit && !stem.empty()) {
        bytes -= utf8_length(stem.back());
        stem.pop_back();
    }

    // Trailing full stops and spaces go, and so does the output extension
    // when the title already ends with it ("clip.mp4" would become
    // "clip.mp4.mp4").
    const std::vector<char32_t> extension = decode_utf8(output_extension);
    for (;;) {
        while (!stem.empty() && (stem.back() == U'.' || is_white_space(stem.back())))
            stem.pop_back();
        if (!ends_with_extension(stem, extension))
            break;
        stem.resize(stem.size() - extension.size() - 1);
    }
    std::size_t lead = 0;
    while (lead < stem.size() && is_white_space(stem[lead]))
        ++lead;
    stem.erase(stem.begin(), stem.begin() + static_cast<std::ptrdiff_t>(lead));

    if (stem.empty())
        return "video";
    std::string out = encode(stem);
    if (is_device_name(stem))
        out.insert(0, "_");
    return out;
}

std::string join_output_path(std::string_view download_dir, std::string_view file_name) {
    std::string out(download_dir);
    if (!out.empty() && out.back() != '/')
        out.push_back('/');
    out.append(file_name);
    return out;
}

std::filesystem::path work_dir_path(const std::filesystem::path& output_path,
                                    std::string_view task_id) {
    std::string name = ".rurov-";
    name.append(task_id);
    if (output_path.empty() || output_path == output_path.root_path()) {
        return std::filesystem::path(".") / name;
    }
    return output_path.parent_path() / name;
}

void remove_work_dir(const std::filesystem::path& output_path, std::string_view task_id) {
    // Only the name the task owns: every system call stops at a NUL, so a
    // path or id holding one names some other, shorter path, and an id with
    // "/" reaches out of the folder.
    constexpr std::string_view kCut("/\0", 2);
    if (task_id.empty() || task_id.find_first_of(kCut) != std::string_view::npos ||
        output_path.native().find('\0') != std::string::npos) {
        return;
    }
    const std::filesystem::path path = work_dir_path(output_path, task_id);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    // A link in the folder's place goes alone; a file, or a folder another
    // user planted under the name, is left to its owner.
    if (S_ISLNK(st.st_mode)) {
        (void)::unlink(path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

}  // namespace rurov::download
