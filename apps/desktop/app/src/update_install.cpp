// The install of a verified package: every program file staged beside its
// target, the journal, the renames, and the repair of an install that was
// cut off.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "rurov/app/updater.hpp"
#include "rurov/core/file_errors.hpp"
#include "rurov/platform/file_lock.hpp"
#include "rurov/platform/files.hpp"
#include "rurov/platform/process.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::app::update {

namespace {

namespace fs = std::filesystem;

// The largest program file a package may unpack to.
constexpr std::uint64_t kMaxProgramFile = 512ull * 1024 * 1024;

// What is wrong with a package that cannot be read. The archive reader's own
// words are English and stay out of it.
constexpr std::string_view kNotAnArchive = "пакет не является архивом";
constexpr std::string_view kPackageDamaged = "пакет повреждён";

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Makes the renames in `dir` lasting; the reason when they may not be.
Status<std::string> sync_folder(const fs::path& dir) {
    if (auto synced = platform::sync_folder(dir); !synced)
        return fail("не удалось сохранить на диск папку " + dir.string() + ": " +
                    core::file_error_text(synced.error().code));
    return {};
}

// One program file of the package on its way in: written in full to `temp`
// beside `target`; `previous` is a second name of the old file (when there
// was one) that stays until the update is finished or undone.
struct Staged {
    std::string_view name;  // one of `program_files`
    fs::path target;
    fs::path temp;
    fs::path previous;
    bool had_old = false;
};

// The temporary and previous names of the files of one installation, removed
// when it ends before its journal is written. From then on the journal owns
// them: only finishing or undoing the update removes them, so an old file is
// never lost before its replacement is in place.
struct Staging {
    std::vector<Staged> files;
    bool committed = false;

    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() {
        if (committed)
            return;
        for (const auto& f : files) {
            if (!f.temp.empty())
                ::unlink(f.temp.c_str());
            // Before the journal no target has been touched: this is a
            // second name of a file that is still in place.
            if (!f.previous.empty())
                ::unlink(f.previous.c_str());
        }
    }
};

// The program file an archive entry stands for, or nothing for the folder
// entry of the archive's top level.
Result<std::optional<std::string_view>, std::string> entry_program(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    std::string_view name = raw != nullptr ? raw : "";
    while (name.starts_with("./"))
        name.remove_prefix(2);
    if (archive_entry_filetype(entry) == AE_IFDIR && (name.empty() || name == "."))
        return std::optional<std::string_view>{};
    for (std::string_view program : kProgramFiles) {
        if (name != program)
            continue;
        if (archive_entry_filetype(entry) != AE_IFREG)
            return fail("в пакете «" + std::string(program) + "» - не обычный файл");
        return std::optional<std::string_view>{program};
    }
    return fail("в пакете лишний файл «" + std::string(name) + "»");
}

// Copies the current entry's data into a new file beside `target`.
Status<std::string> stage_entry(archive* reader, Staged& staged) {
    const fs::path dir = staged.target.parent_path();
    auto created =
        platform::create_temp_file(dir, "." + staged.target.filename().string() + ".update-", 0600);
    if (!created)
        return fail("не удалось записать в папку " + dir.string() + ": " +
                    core::file_error_text(created.error().code));
    staged.temp = std::move(created->path);
    platform::UniqueFd fd = std::move(created->fd);
    std::uint64_t written = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return fail(std::string(kPackageDamaged));
        // Sparse entries are not written by the packager; holes are refused
        // rather than filled.
        if (offset < 0 || static_cast<std::uint64_t>(offset) != written)
            return fail(std::string(kPackageDamaged));
        written += size;
        if (written > kMaxProgramFile)
            return fail(std::string("файл программы в пакете больше допустимого"));
        if (auto w = platform::write_all(fd.get(), {static_cast<const char*>(block), size}); !w)
            return fail("не удалось записать новую программу: " +
                        core::file_error_text(w.error().code));
    }
    const auto unfinished = [](int code) {
        return fail("не удалось дописать новую программу: " + core::file_error_text(code));
    };
    if (::fchmod(fd.get(), 0755) != 0)
        return unfinished(errno);
    if (auto synced = platform::sync_data(fd.get()); !synced)
        return unfinished(synced.error().code);
    if (::close(fd.release()) != 0)
        return unfinished(errno);
    return {};
}

// Opens the package for the archive reader: ARCHIVE_OK or its failure.
using PackageOpener = std::function<int(archive*)>;

// Unpacks every program file of the package beside its target.
Status<std::string> stage_package(const PackageOpener& open, const fs::path& program,
                                  Staging& staging) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return fail("не удалось прочитать пакет: " + core::file_error_text(ENOMEM));
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    if (open(reader.get()) != ARCHIVE_OK)
        return fail(std::string(kNotAnArchive));
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return fail(std::string(first ? kNotAnArchive : kPackageDamaged));
        auto name = entry_program(entry);
        if (!name)
            return fail(name.error());
        if (!*name)
            continue;
        if (std::ranges::find(staging.files, **name, &Staged::name) != staging.files.end())
            return fail("в пакете дважды файл «" + std::string(**name) + "»");
        const fs::path target =
            **name == kProgramFiles[0] ? program : program.parent_path() / std::string(**name);
        staging.files.push_back(Staged{**name, target, {}, {}, false});
        if (auto st = stage_entry(reader.get(), staging.files.back()); !st)
            return st;
    }
    for (std::string_view name : kProgramFiles) {
        if (std::ranges::find(staging.files, name, &Staged::name) == staging.files.end())
            return fail("в пакете нет файла «" + std::string(name) + "»");
    }
    return {};
}

// The journal of an installation under way, in the install folder: written
// once every new file is complete beside its target, before the first
// rename, and removed when the update is finished or undone. Lines:
//   "rurov-update 1"
//   "forward" (finish the renames) or "back" (undo them)
//   per program file: target name, tab, temporary name, tab, "1" when an old
//   file was kept under ".<target>.previous", else "0"
// A file whose temporary name is gone has been renamed over its target.
constexpr std::string_view kJournalName = ".rurov-update";
constexpr std::string_view kJournalHeader = "rurov-update 1";
// Said after an install that could neither finish nor be undone: the journal
// stays, and the next start's repair carries it out.
constexpr const char* kRetriedAtNextStart = " (следующий запуск попробует снова)";

struct JournalEntry {
    std::string target;
    std::string temp;
    bool had_old = false;
};

struct Journal {
    bool forward = true;
    std::vector<JournalEntry> entries;
};

fs::path previous_name(const fs::path& dir, std::string_view target) {
    return dir / ("." + std::string(target) + ".previous");
}

// A plain name in the install folder, nothing that leads out of it.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string journal_text(const Journal& journal) {
    std::string text(kJournalHeader);
    text += journal.forward ? "\nforward\n" : "\nback\n";
    for (const auto& e : journal.entries)
        text += e.target + "\t" + e.temp + "\t" + (e.had_old ? "1" : "0") + "\n";
    return text;
}

// Nothing when the text is not a whole journal that names each file once.
std::optional<Journal> parse_journal(std::string_view text) {
    auto bad = [] { return std::optional<Journal>{}; };
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos)
            return bad();  // written whole or not at all
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (lines.size() < 3 || lines[0] != kJournalHeader ||
        (lines[1] != "forward" && lines[1] != "back")) {
        return bad();
    }
    Journal journal;
    journal.forward = lines[1] == "forward";
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto tab1 = line.find('\t');
        const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos)
            return bad();
        JournalEntry e{std::string(line.substr(0, tab1)),
                       std::string(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                       line.substr(tab2 + 1) == "1"};
        if (!plain_name(e.target) || !plain_name(e.temp) ||
            !e.temp.starts_with("." + e.target + ".update-") ||
            (line.substr(tab2 + 1) != "0" && line.substr(tab2 + 1) != "1") ||
            std::ranges::find(journal.entries, e.target, &JournalEntry::target) !=
                journal.entries.end()) {
            return bad();
        }
        journal.entries.push_back(std::move(e));
    }
    return journal;
}

Status<std::string> write_journal(const fs::path& dir, const Journal& journal) {
    if (auto written =
            platform::write_file_atomically(dir / kJournalName, journal_text(journal), 0600);
        !written) {
        return fail("не удалось записать журнал обновления: " +
                    core::file_error_text(written.error().code));
    }
    return sync_folder(dir);
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Takes the temporary and previous names of the program files (and the
// journal's own temporary files) out of the install folder. Only called
// when no journal is there: then every previous name is a second name of a
// file in place, or of an old file that has been replaced for good.
void sweep_leftovers(const fs::path& dir, const std::vector<std::string>& targets) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The journal's own unfinished copies: "." + its name + "." + suffix.
        bool ours = name.starts_with("." + std::string(kJournalName) + ".");
        for (const auto& target : targets) {
            ours = ours || name == "." + target + ".previous" ||
                   name.starts_with("." + target + ".update-");
        }
        if (ours)
            ::unlink(it->path().c_str());
    }
}

// Undoes the renames that happened: every old file goes back under its
// name. A file that cannot be put back keeps its second name; the others are
// still undone, and the first failure is the result.
Status<std::string> roll_back(const fs::path& dir, const Journal& journal,
                              const InstallHook& hook) {
    if (hook)
        hook(InstallStep::rolling_back);
    std::optional<std::string> failure;
    // Last first (written without views::reverse, which clang 14 cannot read).
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
        const JournalEntry& e = *it;
        const fs::path target = dir / e.target;
        const fs::path temp = dir / e.temp;
        const bool renamed = !exists_no_follow(temp);
        if (!renamed)
            ::unlink(temp.c_str());
        if (!e.had_old) {
            if (renamed && ::unlink(target.c_str()) != 0 && errno != ENOENT && !failure)
                failure = "не удалось удалить новый " + target.string() + ": " +
                          core::file_error_text(errno);
            continue;
        }
        const fs::path previous = previous_name(dir, e.target);
        struct stat kept {};
        if (::lstat(previous.c_str(), &kept) != 0)
            continue;  // put back already
        struct stat now {};
        if (::lstat(target.c_str(), &now) == 0 && now.st_dev == kept.st_dev &&
            now.st_ino == kept.st_ino) {
            continue;  // the old file is in place; this is its second name
        }
        if (::rename(previous.c_str(), target.c_str()) != 0 && !failure)
            failure = "не удалось вернуть прежний " + target.string() + ": " +
                      core::file_error_text(errno);
    }
    if (failure)
        return fail(std::move(*failure));
    return {};
}

// Carries out `journal` in a folder held under the install lock: finishes
// the renames (undoing them all when one fails), or undoes them. Removes the
// journal and the leftovers once the files are of one version again.
// Returns whether the new version is in place, or the reason why the files
// could not be made one version (the journal then stays for the next start).
Result<bool, std::string> carry_out(const fs::path& dir, Journal journal,
                                    const std::vector<std::string>& targets,
                                    const InstallHook& hook) {
    std::optional<std::string> failure;
    if (journal.forward) {
        for (const auto& e : journal.entries) {
            const fs::path temp = dir / e.temp;
            if (!exists_no_follow(temp))
                continue;  // renamed already
            if (::rename(temp.c_str(), (dir / e.target).c_str()) != 0) {
                failure = "не удалось заменить " + (dir / e.target).string() + ": " +
                          core::file_error_text(errno);
                break;
            }
            if (hook)
                hook(InstallStep::replaced);
        }
        if (failure) {
            journal.forward = false;
            if (auto written = write_journal(dir, journal); !written)
                return fail(*failure + "; " + written.error());
        }
    }
    if (!journal.forward) {
        auto undone = sync_folder(dir);
        if (undone)
            undone = roll_back(dir, journal, hook);
        if (!undone) {
            return fail((failure ? *failure + "; " : std::string()) + undone.error() +
                        kRetriedAtNextStart);
        }
    }
    // The journal goes only once the renames are lasting.
    if (auto synced = sync_folder(dir); !synced) {
        return fail((failure ? *failure + "; " : std::string()) + synced.error() +
                    kRetriedAtNextStart);
    }
    ::unlink((dir / kJournalName).c_str());
    if (auto synced = sync_folder(dir); !synced)
        return fail((failure ? *failure + "; " : std::string()) + synced.error());
    sweep_leftovers(dir, targets);
    if (failure)
        return fail(std::move(*failure));
    return journal.forward;
}

// Every name an install may have put into `dir`: the program files and the
// running program's own name.
std::vector<std::string> target_names(const fs::path& program) {
    std::vector<std::string> names(std::begin(kProgramFiles), std::end(kProgramFiles));
    const std::string own = program.filename().string();
    if (std::ranges::find(names, own) == names.end())
        names.push_back(own);
    return names;
}

// Finishes or undoes what an earlier, cut-off update left in `dir`; the
// caller holds the folder's lock. True when the files changed.
Result<bool, std::string> repair_locked(const fs::path& dir,
                                        const std::vector<std::string>& targets) {
    const fs::path path = dir / kJournalName;
    auto text = platform::read_file_bounded(path, 64 * 1024);
    if (!text) {
        if (text.error().kind == platform::ReadFileError::Kind::os &&
            text.error().os.code == ENOENT) {
            sweep_leftovers(dir, targets);
            return false;
        }
        return fail("не удалось прочитать журнал прошлого обновления " + path.string() + ": " +
                    (text.error().kind == platform::ReadFileError::Kind::os
                         ? core::file_error_text(text.error().os.code)
                         : std::string("это не обычный файл или он слишком велик")));
    }
    // A journal that cannot be read whole says nothing that could be
    // trusted: it is left as it is, for the user to remove.
    auto journal = parse_journal(*text);
    if (!journal)
        return fail(std::string(kTextJournalRefused) + path.string() +
                    " повреждён, и по нему нельзя понять, какие файлы заменять. " +
                    std::string(kTextRemoveJournal));
    // Only the program files are ever replaced: a journal that names any
    // other file (one that someone else put there, or a stray file of the
    // folder) is left as it is, and nothing is renamed or removed.
    for (const auto& e : journal->entries) {
        if (std::ranges::find(targets, e.target) == targets.end())
            return fail(std::string(kTextJournalRefused) + path.string() + " называет файл «" +
                        e.target + "», который не относится к RUROV. Журнал оставлен как есть. " +
                        std::string(kTextRemoveJournal));
    }
    auto done = carry_out(dir, std::move(*journal), targets, {});
    if (!done)
        return fail(done.error());
    return true;
}

Status<std::string> install_from(const PackageOpener& open, const std::filesystem::path& program,
                                 const InstallHook& hook) {
    const fs::path dir = program.parent_path();
    const auto targets = target_names(program);
    // One installation or repair at a time per folder, in any process.
    auto lock = platform::FileLock::take_folder(dir, platform::LockWait::yes);
    if (!lock)
        return fail("не удалось занять папку " + dir.string() + ": " +
                    core::file_error_text(lock.error().code));
    // What an earlier update left half-done is settled first. A journal
    // refused says itself what is wrong and what to remove.
    if (auto repaired = repair_locked(dir, targets); !repaired) {
        if (repaired.error().starts_with(kTextJournalRefused))
            return fail(std::move(repaired.error()));
        return fail("прошлое обновление не доделано: " + repaired.error());
    }

    Staging staging;
    if (auto st = stage_package(open, program, staging); !st)
        return st;
    Journal journal;
    for (auto& f : staging.files) {
        f.previous = previous_name(dir, f.target.filename().string());
        ::unlink(f.previous.c_str());
        if (::link(f.target.c_str(), f.previous.c_str()) == 0) {
            f.had_old = true;
        } else if (errno == ENOENT) {
            f.previous.clear();
        } else {
            const int e = errno;
            f.previous.clear();
            return fail("не удалось сохранить прежний " + f.target.string() + ": " +
                        core::file_error_text(e));
        }
        journal.entries.push_back(
            JournalEntry{f.target.filename().string(), f.temp.filename().string(), f.had_old});
    }
    if (auto synced = sync_folder(dir); !synced)
        return synced;
    if (auto written = write_journal(dir, journal); !written)
        return written;
    // From here on the journal decides what becomes of every file.
    staging.committed = true;
    if (hook)
        hook(InstallStep::committed);
    auto done = carry_out(dir, std::move(journal), targets, hook);
    if (!done)
        return fail(done.error());
    return {};
}

}  // namespace

Status<std::string> install_package(std::string_view data, const std::filesystem::path& program,
                                    const InstallHook& hook) {
    return install_from(
        [data](archive* a) { return archive_read_open_memory(a, data.data(), data.size()); },
        program, hook);
}

Status<std::string> install_package(const PackageFile& package,
                                    const std::filesystem::path& program, const InstallHook& hook) {
    return install_from(
        [&package](archive* a) {
            // Read from its start, a block at a time, whatever the fetch left
            // the offset at.
            if (::lseek(package.fd(), 0, SEEK_SET) != 0)
                return ARCHIVE_FATAL;
            return archive_read_open_fd(a, package.fd(), 64 * 1024);
        },
        program, hook);
}

Result<bool, std::string> repair_install(const std::filesystem::path& program) {
    const fs::path dir = program.parent_path();
    auto lock = platform::FileLock::take_folder(dir, platform::LockWait::no);
    if (!lock || !*lock)
        return false;  // an update is under way right now; it settles itself
    return repair_locked(dir, target_names(program));
}

std::optional<std::string> repair_install_at_start(std::span<const std::string> args) {
    const auto own = platform::own_program();
    if (!own)
        return std::nullopt;
    const fs::path& self = *own;
    struct stat before {};
    const bool known = ::stat(self.c_str(), &before) == 0;
    auto repaired = repair_install(self);
    if (!repaired) {
        std::fprintf(stderr, "rurov-desktop: %s\n", repaired.error().c_str());
        if (repaired.error().starts_with(kTextJournalRefused))
            return std::move(repaired.error());
        return std::nullopt;
    }
    // The repair replaced this very program: the new one takes over, with
    // this start's arguments.
    struct stat after {};
    if (*repaired && known && ::stat(self.c_str(), &after) == 0 &&
        (after.st_ino != before.st_ino || after.st_dev != before.st_dev)) {
        restart(self, args);
    }
    return std::nullopt;
}

}  // namespace rurov::app::update
