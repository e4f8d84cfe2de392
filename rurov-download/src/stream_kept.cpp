#include "stream_kept.hpp"

#include <fcntl.h>

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <utility>

#include "rurov/base/text.hpp"
#include "rurov/platform/files.hpp"

namespace rurov::download {
namespace {

// The form of the record file: since 2, a line gives the entity tag and the
// date; a line of the first form gives one validator, the entity tag else the
// date.
constexpr std::string_view kRecordHeader = "rurov-kept 2";
constexpr std::string_view kFirstRecordHeader = "rurov-kept 1";
// Far above the notes of a track's pieces in flight; a longer file is no
// record of ours.
constexpr std::size_t kMaxRecordBytes = 16 * 1024 * 1024;

std::string hex(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> iv_from_hex(std::string_view text) {
    std::array<std::uint8_t, 16> iv{};
    if (text.size() != 2 * iv.size())
        return std::nullopt;
    for (std::size_t i = 0; i < iv.size(); ++i) {
        const int high = text::hex_digit_value(text[2 * i]);
        const int low = text::hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        iv[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return iv;
}

// The next word of `line` (up to a space), taken off its front.
std::string_view take_word(std::string_view& line) {
    const auto space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    return word;
}

// Where a note's bytes are: "tmp", or "joining" and the offset after
// `separator` (none in an older run's note that names no offset), or (in a
// record file) "whole", the offset and the piece's length. False for
// anything else.
bool read_place(std::string_view where, char separator, KeptNote& note) {
    if (where == "tmp")
        return true;
    if (separator == ':' && where.starts_with("whole:")) {
        where.remove_prefix(6);
        const auto colon = where.find(':');
        if (colon == std::string_view::npos)
            return false;
        note.in_joining = true;
        note.base = text::parse_decimal<std::uint64_t>(where.substr(0, colon));
        note.whole = text::parse_decimal<std::uint64_t>(where.substr(colon + 1));
        return note.base && note.whole && *note.whole > 0;
    }
    if (!where.starts_with("joining"))
        return false;
    where.remove_prefix(7);
    note.in_joining = true;
    if (where.empty())
        return true;
    note.base = where.front() == separator ? text::parse_decimal<std::uint64_t>(where.substr(1))
                                           : std::nullopt;
    return note.base.has_value();
}

// The whole resource's length; `none` stands for a length not known.
bool read_length(std::string_view digits, std::string_view none, KeptNote& note) {
    if (digits == none)
        return true;
    note.version.length = text::parse_decimal<std::uint64_t>(digits);
    return note.version.length.has_value();
}

// `text` as one word of a line: its spaces, tabs and percent signs escaped
// as "%20", "%09" and "%25".
std::string escape_word(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == ' ')
            out += "%20";
        else if (c == '\t')
            out += "%09";
        else if (c == '%')
            out += "%25";
        else
            out += c;
    }
    return out;
}

// An older note's one validator: an entity tag (quoted, perhaps weak), else
// the date.
void read_validator(std::string_view validator, PieceVersion& version) {
    if (validator.starts_with('"') || validator.starts_with("W/\""))
        version.etag = std::string(validator);
    else
        version.date = std::string(validator);
}

// Whether a note's validators are what an answer may have stated (printable
// text, as version_of takes them): one that holds a control character (an
// escaped line break, say) was written by no run and would go out in
// If-Range as a broken header.
bool validators_printable(const PieceVersion& version) {
    return text::is_printable_ascii_or_tab(version.etag) &&
           text::is_printable_ascii_or_tab(version.date);
}

std::optional<KeptNote> parse_record_line(std::string_view line, bool first_form,
                                          std::uint32_t& number) {
    const auto parsed_number = text::parse_decimal<std::uint32_t>(take_word(line));
    const std::string_view place = take_word(line);
    const std::string_view length = take_word(line);
    const std::string_view key = take_word(line);
    const std::string_view iv = take_word(line);
    if (!parsed_number)
        return std::nullopt;
    KeptNote note;
    if (!read_place(place, ':', note) || !read_length(length, "-", note))
        return std::nullopt;
    if (key != "-") {
        if (key.size() != 64 || !std::ranges::all_of(key, text::is_ascii_hex_digit))
            return std::nullopt;
        note.version.key_digest = std::string(key);
    }
    if (iv != "-") {
        note.version.iv = iv_from_hex(iv);
        if (!note.version.iv)
            return std::nullopt;
    }
    if (first_form) {
        read_validator(line, note.version);
    } else {
        const std::string_view etag = take_word(line);
        if (etag.empty())
            return std::nullopt;
        if (etag != "-")
            note.version.etag = text::percent_decode(etag);
        note.version.date = std::string(line);
    }
    if (!validators_printable(note.version))
        return std::nullopt;
    number = *parsed_number;
    return note;
}

}  // namespace

std::filesystem::path piece_tmp_path(const std::filesystem::path& piece) {
    std::filesystem::path tmp = piece;
    tmp.replace_extension("tmp");
    return tmp;
}

std::filesystem::path kept_record_path(const std::filesystem::path& folder, std::uint64_t track) {
    return folder / ("track" + std::to_string(track) + ".kept");
}

std::filesystem::path legacy_note_path(const std::filesystem::path& piece) {
    std::filesystem::path path = piece;
    path += ".version";
    return path;
}

std::string key_digest(const std::array<std::uint8_t, 16>& key) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        return std::string(64, '?');  // names no key: a note with it is never continued
    return hex({digest.data(), size});
}

bool version_changed(const PieceVersion& kept, const PieceVersion& now) {
    return (kept.length && kept.length != now.length) ||
           (!kept.etag.empty() && kept.etag != now.etag) ||
           (!kept.date.empty() && kept.date != now.date);
}

bool same_version(const PieceVersion& kept, const PieceVersion& now) {
    return kept.length && kept.length == now.length && kept.etag == now.etag &&
           kept.date == now.date;
}

std::string if_range_value(const PieceVersion& kept) {
    if (!kept.etag.empty() && !kept.etag.starts_with("W/"))
        return kept.etag;
    return kept.date;
}

bool continuable(const PieceVersion& kept) {
    return !if_range_value(kept).empty();
}

std::string format_kept_records(const std::map<std::uint32_t, KeptNote>& notes) {
    std::string out(kRecordHeader);
    out += '\n';
    for (const auto& [number, note] : notes) {
        const PieceVersion& v = note.version;
        out += std::to_string(number);
        if (note.in_joining && note.whole) {
            out += " whole:" + std::to_string(note.base.value_or(0)) + ":" +
                   std::to_string(*note.whole);
        } else {
            out += note.in_joining ? " joining:" + std::to_string(note.base.value_or(0)) : " tmp";
        }
        out += ' ';
        out += v.length ? std::to_string(*v.length) : "-";
        out += ' ';
        out += v.key_digest.empty() ? "-" : v.key_digest;
        out += ' ';
        out += v.iv ? hex(*v.iv) : "-";
        out += ' ';
        // The validators are printable text (the answer's, checked when read);
        // the entity tag is one word.
        const bool printable = (v.etag + v.date).find_first_of("\r\n") == std::string::npos;
        out += printable && !v.etag.empty() ? escape_word(v.etag) : "-";
        out += ' ';
        if (printable)
            out += v.date;
        out += '\n';
    }
    return out;
}

std::map<std::uint32_t, KeptNote> parse_kept_records(std::string_view text) {
    std::map<std::uint32_t, KeptNote> notes;
    const bool first_form = text.starts_with(kFirstRecordHeader);
    const std::size_t header = first_form ? kFirstRecordHeader.size() : kRecordHeader.size();
    if ((!first_form && !text.starts_with(kRecordHeader)) || text.substr(header, 1) != "\n")
        return notes;
    text.remove_prefix(header + 1);
    // A piece named twice has no one note that the file stands for: neither
    // is taken.
    std::set<std::uint32_t> repeated;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // A line without its end was cut short: it names nothing.
        if (nl == std::string_view::npos)
            break;
        std::uint32_t number = 0;
        if (auto note = parse_record_line(text.substr(0, nl), first_form, number)) {
            if (!notes.try_emplace(number, std::move(*note)).second)
                repeated.insert(number);
        }
        text.remove_prefix(nl + 1);
    }
    for (const std::uint32_t number : repeated)
        notes.erase(number);
    return notes;
}

std::optional<KeptNote> parse_legacy_note(std::string_view text) {
    const auto first = text.find('\n');
    if (first == std::string_view::npos)
        return std::nullopt;
    const std::string_view where = text.substr(0, first);
    const std::string_view version = text.substr(first + 1);
    const auto second = version.find('\n');
    const std::string_view length = version.substr(0, second);
    KeptNote note;
    if (!read_place(where, ' ', note) || !read_length(length, "", note))
        return std::nullopt;
    if (second != std::string_view::npos)
        read_validator(version.substr(second + 1), note.version);
    if (!validators_printable(note.version))
        return std::nullopt;
    return note;
}

std::vector<std::optional<KeptNote>> read_kept_notes(std::span<const StreamPiece> pieces,
                                                     const std::vector<bool>& legacy) {
    std::vector<std::optional<KeptNote>> notes(pieces.size());
    std::map<std::uint64_t, std::map<std::uint32_t, KeptNote>> tracks;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::uint64_t t = pieces[i].number / kTrackStride;
        auto track = tracks.find(t);
        if (track == tracks.end()) {
            auto text = platform::read_file_bounded(
                kept_record_path(pieces[i].path.parent_path(), t), kMaxRecordBytes);
            track = tracks
                        .emplace(t, text ? parse_kept_records(*text)
                                         : std::map<std::uint32_t, KeptNote>{})
                        .first;
        }
        if (const auto it = track->second.find(pieces[i].number); it != track->second.end()) {
            notes[i] = it->second;
        } else if (i < legacy.size() && legacy[i]) {
            if (auto text =
                    platform::read_file_bounded(legacy_note_path(pieces[i].path), 64 * 1024))
                notes[i] = parse_legacy_note(*text);
        }
    }
    return notes;
}

KeptRecords::KeptRecords(FileOps& files, std::span<const StreamPiece> pieces)
    : files_(files), pieces_(pieces) {}

void KeptRecords::set(std::size_t index, KeptNote note, bool written) {
    const std::uint32_t number = pieces_[index].number;
    Track& track = tracks_[number / kTrackStride];
    const auto [it, added] = track.notes.try_emplace(number);
    if (!written && (added || it->second != note))
        track.changed = true;
    it->second = std::move(note);
}

void KeptRecords::clear(std::size_t index) {
    const std::uint32_t number = pieces_[index].number;
    const auto track = tracks_.find(number / kTrackStride);
    if (track != tracks_.end() && track->second.notes.erase(number) > 0)
        track->second.changed = true;
}

Result<std::vector<platform::UniqueFd>, DownloadError> KeptRecords::write_changed() {
    std::vector<platform::UniqueFd> written;
    if (pieces_.empty())
        return written;
    const std::filesystem::path folder = pieces_.front().path.parent_path();
    for (auto& [t, track] : tracks_) {
        if (!track.changed)
            continue;
        const std::filesystem::path path = kept_record_path(folder, t);
        std::filesystem::path fresh = path;
        fresh += ".new";
        auto file = make_empty_file(files_, fresh);
        if (!file)
            return fail(download_error_from_io(file.error()));
        if (auto w = write_all_at(files_, file->get(), format_kept_records(track.notes), 0); !w)
            return fail(download_error_from_io(w.error()));
        if (auto moved = files_.rename_replace(fresh, path); !moved)
            return fail(download_error_from_io(moved.error()));
        track.changed = false;
        written.push_back(std::move(*file));
    }
    return written;
}

}  // namespace rurov::download
