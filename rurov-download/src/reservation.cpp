#include "reservation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rurov/base/text.hpp"

namespace rurov::download {
namespace {

// A note: its header line, for a note with an identity the line
// "{device} {inode} {change seconds} {change nanoseconds}", then the
// reserved path and a newline (a note cut short lacks it and names
// nothing). The first notes had no identity: header 1, then the path.
constexpr std::string_view kHeaderNamed = "rurov-reservation 1\n";
constexpr std::string_view kHeaderIdentified = "rurov-reservation 2\n";
constexpr std::size_t kMaxNote = 64 * 1024;

// Which file the reservation is. The change time tells a file made later
// under the same, reused inode number apart.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t changed_s = 0;  // the seconds as stored, whatever their sign
    std::uint64_t changed_ns = 0;

    static Identity of(const struct stat& st) {
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_ctim.tv_sec),
                static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
    }
    bool operator==(const Identity&) const = default;
};

struct Note {
    std::filesystem::path reserved;
    std::optional<Identity> identity;  // none: not known to be ours
};

std::string note_text(const Note& note) {
    if (!note.identity)
        return std::string(kHeaderNamed) + note.reserved.string() + "\n";
    const Identity& id = *note.identity;
    return std::string(kHeaderIdentified) + std::to_string(id.device) + " " +
           std::to_string(id.inode) + " " + std::to_string(id.changed_s) + " " +
           std::to_string(id.changed_ns) + "\n" + note.reserved.string() + "\n";
}

// Reads the identity line: four decimals, one space apart.
std::optional<Identity> parse_identity(std::string_view line) {
    std::string_view fields[4];
    for (auto& field : fields) {
        const auto space = line.find(' ');
        field = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    if (!line.empty())
        return std::nullopt;
    const auto device = text::parse_decimal<std::uint64_t>(fields[0]);
    const auto inode = text::parse_decimal<std::uint64_t>(fields[1]);
    const auto seconds = text::parse_decimal<std::uint64_t>(fields[2]);
    const auto nanoseconds = text::parse_decimal<std::uint64_t>(fields[3]);
    if (!device || !inode || !seconds || !nanoseconds)
        return std::nullopt;
    return Identity{*device, *inode, *seconds, *nanoseconds};
}

// The note, or nothing for a note that is missing, cut short or not ours.
// The work folder is this user's own (mode 0700): no one else writes one.
std::optional<Note> read_note(FileOps& files, const std::filesystem::path& path) {
    auto fd = files.open(path, O_RDONLY);
    if (!fd)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() <= kMaxNote) {
        auto n = files.read_at(fd->get(), buffer, text.size());
        if (!n && n.error() == std::errc::interrupted)
            continue;
        if (!n)
            return std::nullopt;
        if (*n == 0)
            break;
        text.append(buffer, *n);
    }
    if (text.size() > kMaxNote || !text.ends_with('\n'))
        return std::nullopt;
    std::string_view rest(text);
    rest.remove_suffix(1);
    Note note;
    if (rest.starts_with(kHeaderNamed)) {
        rest.remove_prefix(kHeaderNamed.size());
    } else if (rest.starts_with(kHeaderIdentified)) {
        rest.remove_prefix(kHeaderIdentified.size());
        const auto end = rest.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;
        note.identity = parse_identity(rest.substr(0, end));
        if (!note.identity)
            return std::nullopt;
        rest.remove_prefix(end + 1);
    } else {
        return std::nullopt;
    }
    if (rest.empty())
        return std::nullopt;
    note.reserved = std::filesystem::path(std::string(rest));
    return note;
}

// Writes the note as a new file `path` and syncs its bytes.
Status<std::error_code> write_note(FileOps& files, const std::filesystem::path& path,
                                   const Note& note) {
    auto fd = files.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd)
        return fail(fd.error());
    if (auto written = write_all_at(files, fd->get(), note_text(note), 0); !written)
        return written;
    return files.sync(fd->get());
}

// The note written again, with the identity, as a new file: the first one
// goes before, so that a cut-off run leaves the one note or none (which
// takes nothing back). A file cut back to nothing and written again can
// lose its blocks on fusefat.
Status<std::error_code> rewrite_note(FileOps& files, const std::filesystem::path& path,
                                     const Note& note) {
    if (auto removed = files.remove(path); !removed)
        return removed;
    return write_note(files, path, note);
}

}  // namespace

std::filesystem::path reservation_note(const std::filesystem::path& folder) {
    return folder / ".reserved-name";
}

Status<std::error_code> rename_by_reservation(FileOps& files, const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
    const std::filesystem::path folder = from.parent_path();
    const std::filesystem::path note = reservation_note(folder);
    // Undoes the steps so far: the reservation when `made`, and the note.
    auto undo = [&](std::error_code error, bool made) -> Status<std::error_code> {
        if (made)
            (void)files.remove(to);
        (void)files.remove(note);
        return fail(error);
    };

    if (auto noted = write_note(files, note, {to, std::nullopt}); !noted)
        return undo(noted.error(), false);
    if (auto lasting = sync_folder(files, folder); !lasting)
        return undo(lasting.error(), false);
    auto reserved = files.open(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!reserved)
        return undo(reserved.error(), false);
    struct stat st {};
    if (::fstat(reserved->get(), &st) != 0)
        return undo(std::error_code(errno, std::system_category()), true);
    reserved->reset();
    if (auto noted = rewrite_note(files, note, {to, Identity::of(st)}); !noted)
        return undo(noted.error(), true);
    if (auto replaced = files.rename_replace(from, to); !replaced)
        return undo(replaced.error(), true);
    return {};
}

void settle_reservation(FileOps& files, const std::filesystem::path& folder) {
    const std::filesystem::path note = reservation_note(folder);
    if (const auto noted = read_note(files, note); noted && noted->identity) {
        struct stat st {};
        if (::lstat(noted->reserved.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
            Identity::of(st) == *noted->identity && files.remove(noted->reserved)) {
            (void)sync_folder(files, noted->reserved.parent_path());
        }
    }
    (void)files.remove(note);
}

}  // namespace rurov::download
