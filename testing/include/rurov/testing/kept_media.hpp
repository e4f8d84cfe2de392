#pragma once

// A suite's test media kept on disk for one build of its test program.
// ctest starts the program once per test, and every one of those processes
// would make the whole suite's media again with ffmpeg (seconds to minutes
// of work each): the first process that needs it makes it, under a lock
// that the others wait on, and the others read what it kept.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rurov/platform/file_lock.hpp"
#include "rurov/platform/unique_fd.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::testing {

// The folder a suite's media is made in and read from: a temporary one that
// goes with the media, or a kept one that stays.
class MediaFolder {
  public:
    // A fresh temporary folder, removed with the media.
    MediaFolder() : temp_(std::make_shared<TempDir>()), path_(temp_->path()) {}
    // `path`, made where it is missing; left in place when the media goes.
    explicit MediaFolder(std::filesystem::path path) : path_(std::move(path)) {
        std::error_code ec;
        std::filesystem::create_directories(path_, ec);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  private:
    std::shared_ptr<TempDir> temp_;
    std::filesystem::path path_;
};

// What a suite's media holds beyond the files of its folder, written by the
// process that made it and read back in the same order by the others:
// strings, numbers, flags, and the pairs, tuples, vectors and maps of them,
// and structs whose fields() ties their fields. Every value is written as
// its length, a colon and its text.
class MediaRecord {
  public:
    MediaRecord() = default;
    explicit MediaRecord(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }
    // Whether every value taken was read as it was written, and nothing is
    // left after the last.
    bool read_whole() const { return good_ && at_ == text_.size(); }

    template <class T>
    void put(const T& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            text_ += std::to_string(value.size());
            text_ += ':';
            text_ += value;
        } else if constexpr (std::is_same_v<T, bool>) {
            put(std::string(value ? "1" : "0"));
        } else if constexpr (std::is_arithmetic_v<T>) {
            // The shortest text that reads back as the same number.
            char digits[64];
            const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
            put(std::string(digits, written.ptr));
        } else if constexpr (requires { std::tuple_size<T>::value; }) {
            std::apply([&](const auto&... item) { (put(item), ...); }, value);
        } else if constexpr (requires { value.fields(); }) {
            put(value.fields());
        } else {
            put(value.size());
            for (const auto& item : value)
                put(item);
        }
    }

    template <class T>
    void take(T& value) {
        if constexpr (std::is_same_v<T, std::string>) {
            value = next();
        } else if constexpr (std::is_same_v<T, bool>) {
            const std::string text = next();
            good_ = good_ && (text == "0" || text == "1");
            value = text == "1";
        } else if constexpr (std::is_arithmetic_v<T>) {
            const std::string text = next();
            const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
            good_ = good_ && read.ec == std::errc() && read.ptr == text.data() + text.size();
        } else if constexpr (requires { std::tuple_size<T>::value; }) {
            std::apply([&](auto&... item) { (take(item), ...); }, value);
        } else if constexpr (requires { value.fields(); }) {
            take(value.fields());
        } else if constexpr (requires { typename T::mapped_type; }) {
            std::size_t count = 0;
            take(count);
            value.clear();
            for (std::size_t i = 0; good_ && i < count; ++i) {
                typename T::key_type key{};
                typename T::mapped_type item{};
                take(key);
                take(item);
                value.emplace(std::move(key), std::move(item));
            }
        } else {
            std::size_t count = 0;
            take(count);
            value.clear();
            for (std::size_t i = 0; good_ && i < count; ++i) {
                typename T::value_type item{};
                take(item);
                value.push_back(std::move(item));
            }
        }
    }

    // The fields of a struct, as its fields() ties them.
    template <class... T>
    void take(std::tuple<T&...> fields) {
        std::apply([&](auto&... item) { (take(item), ...); }, fields);
    }

  private:
    // The next value's text; none, and the record spoilt, where the text
    // breaks off or is no value.
    std::string next() {
        if (!good_)
            return {};
        const auto colon = text_.find(':', at_);
        std::size_t size = 0;
        const auto read =
            std::from_chars(text_.data() + at_, text_.data() + std::min(colon, text_.size()), size);
        if (colon == std::string::npos || read.ec != std::errc() ||
            read.ptr != text_.data() + colon || size > text_.size() - colon - 1) {
            good_ = false;
            return {};
        }
        at_ = colon + 1 + size;
        return text_.substr(colon + 1, size);
    }

    std::string text_;
    std::size_t at_ = 0;
    bool good_ = true;
};

// Media held whole in its folder: whether all of it was made is what is
// kept beside it. A class that holds more writes it after this in keep()
// and takes it back after this in its reading constructor.
class FolderMedia {
  public:
    // Made into `folder` by the derived class.
    explicit FolderMedia(MediaFolder folder) : dir_(std::move(folder)) {}
    // As it was kept: its folder and, in `record`, what keep() wrote.
    FolderMedia(MediaFolder folder, MediaRecord& record) : dir_(std::move(folder)) {
        record.take(ok_);
    }

    bool ok() const { return ok_; }
    void keep(MediaRecord& record) const { record.put(ok_); }

  protected:
    MediaFolder dir_;
    bool ok_ = false;
};

// An exclusive flock on the lock file `file`, waited for: none where it
// cannot be opened or taken. The kernel lets go of it when its process
// dies, so a process waiting on it never waits on a maker that crashed.
inline std::optional<platform::FileLock> media_lock(const std::filesystem::path& file) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd)
        return std::nullopt;
    auto taken = platform::FileLock::take(std::move(fd), platform::LockWait::yes);
    if (!taken || !*taken)
        return std::nullopt;
    return std::move(**taken);
}

// The identity of this build of the test program: its size and the time it
// was written, so that a program built anew never reads the media of the
// one before. Empty when the program cannot be told.
inline std::string build_key() {
    struct stat self {};
    if (::stat("/proc/self/exe", &self) != 0)
        return {};
    return std::to_string(self.st_size) + "-" + std::to_string(self.st_mtim.tv_sec) + "-" +
           std::to_string(self.st_mtim.tv_nsec);
}

// The file's whole text; none where it cannot be read to its end.
inline std::optional<std::string> whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return out.str();
}

// A suite's media that can be kept: `Media` makes itself in the folder it
// is given (`Media(MediaFolder)`), says whether it all was made
// (`ok()`), writes what it holds beyond that folder into a record
// (`keep(MediaRecord&)`), and is made again from its folder and its record
// (`Media(MediaFolder, MediaRecord&)`).
template <class Media>
concept KeepableMedia = requires(const Media& media, MediaRecord& record, MediaFolder folder) {
    Media(std::move(folder));
    Media(std::move(folder), record);
    { media.ok() } -> std::same_as<bool>;
    media.keep(record);
};

namespace kept_detail {

inline void note(const std::string& suite, const std::string& what) {
    const std::string line = "the media of " + suite + ": " + what + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

// The media of `suite` kept in `folder`; none where none was kept there,
// or where its record cannot be read whole (said, and made anew).
template <KeepableMedia Media>
std::unique_ptr<Media> read_kept(const std::string& suite, const std::filesystem::path& folder) {
    if (!std::filesystem::exists(folder / "record"))
        return nullptr;
    auto text = whole_file(folder / "record");
    MediaRecord record(text.value_or(""));
    auto media = std::make_unique<Media>(MediaFolder(folder / "media"), record);
    if (!text || !record.read_whole() || !media->ok()) {
        note(suite, "the kept record in " + folder.string() + " could not be read");
        return nullptr;
    }
    return media;
}

}  // namespace kept_detail

// The media of the suite `suite`, kept under `root` for this build of the
// test program (`root`/`suite`-`key`: its folder and record): read where
// another process made it, else made here, in a folder of its own that
// becomes the kept one at once and whole when the making succeeded. Kept
// media of other builds of the program is cleared then. Media whose making
// failed is not kept: the next process tries again. Where `root` cannot
// hold a lock, the media is made in a temporary folder, as it was before
// any was kept, and the note says why.
template <KeepableMedia Media>
std::unique_ptr<Media> kept_media(const std::filesystem::path& root, std::string suite) {
    namespace fs = std::filesystem;
    for (char& c : suite) {
        if (c == '/')
            c = '_';
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    const std::string key = build_key();
    const auto lock = media_lock(root / (suite + ".lock"));
    if (key.empty() || !lock) {
        kept_detail::note(suite, "not kept: no lock in " + root.string() + " or no build key");
        return std::make_unique<Media>(MediaFolder());
    }
    const fs::path kept = root / (suite + "-" + key);
    if (auto media = kept_detail::read_kept<Media>(suite, kept))
        return media;

    // Other builds' media, a making cut short and a record unread.
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (entry.path().filename().string().starts_with(suite + "-"))
            fs::remove_all(entry.path(), ec);
    }
    const fs::path making = root / (suite + "-" + key + ".making");
    auto made = std::make_unique<Media>(MediaFolder(making / "media"));
    if (!made->ok())
        return made;
    MediaRecord record;
    made->keep(record);
    {
        std::ofstream out(making / "record", std::ios::binary);
        out << record.text();
        out.close();
        if (!out) {
            kept_detail::note(suite, "not kept: its record could not be written");
            return made;
        }
    }
    fs::rename(making, kept, ec);
    if (ec) {
        kept_detail::note(suite, "not kept: " + ec.message());
        return made;
    }
    made.reset();
    auto media = kept_detail::read_kept<Media>(suite, kept);
    if (!media) {
        ADD_FAILURE() << "the media of " << suite << " was kept but could not be read back";
        return std::make_unique<Media>(MediaFolder());
    }
    return media;
}

}  // namespace rurov::testing
