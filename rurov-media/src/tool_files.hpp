#pragma once

// The files of one run of FFmpeg or ffprobe, each opened by the program and
// handed to the tool as a descriptor it inherits (platform::descriptor_path):
// the tool never opens a file of ours by its name, so a link or a pipe
// planted at a name, before the run or while it goes on, is neither written
// through nor read, and a file renamed over an input is not read in its
// place. The tool opens /dev/fd/N anew as the same file, with an offset of
// its own; a second pass over its output (MP4's faststart) opens it so too.

#include <sys/stat.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rurov/base/result.hpp"
#include "rurov/media/ffprobe.hpp"
#include "rurov/platform/process.hpp"
#include "rurov/platform/unique_fd.hpp"

namespace rurov::media::detail {

// The muxer FFmpeg would pick for an output named `path` by its extension
// (ASCII case ignored), which a descriptor's name no longer tells it: "mp4",
// "ipod" for m4a and m4v, "matroska" for mkv and mka, and so on; empty for
// an extension it is not told here.
[[nodiscard]] std::string muxer_for(const std::filesystem::path& path);

class ToolFiles {
  public:
    ToolFiles() = default;
    ToolFiles(const ToolFiles&) = delete;
    ToolFiles& operator=(const ToolFiles&) = delete;

    // A file the tool reads, `format` its input format. A descriptor path
    // names a file the caller holds open for the length of the run: passed
    // as it is. Any other path is opened here for reading, never through a
    // symbolic link and never waiting on a pipe, and taken only as a plain
    // file with one name. A list of ours (format "concat") has the
    // descriptor paths it names passed with it, as the record made where it
    // was written says (ListedFiles); the list itself is never read here.
    // Opening one path twice hands over the same descriptor.
    [[nodiscard]] Status<FfmpegError> input(const std::filesystem::path& path,
                                            std::string_view format = {});

    // The file the tool writes: made here, new and readable by this user
    // alone. What stands at the name is removed first (the name alone: a
    // link's target is never touched); a name something is put at again
    // each time is refused, as is a folder.
    [[nodiscard]] Status<FfmpegError> output(const std::filesystem::path& path);

    // The tool's name of `path`, one of the files above; its own
    // path_argument for any other.
    [[nodiscard]] std::string name(const std::filesystem::path& path) const;

    // `text` (the tool's words) with each file above named by its path
    // again where the tool named it by its descriptor.
    [[nodiscard]] std::string in_words(std::string text) const;

    // Whether `path` is the output made here.
    [[nodiscard]] bool is_output(const std::filesystem::path& path) const {
        return made_ && path == output_path_;
    }

    // Hands every descriptor above to `command`.
    void pass_to(platform::Command& command) const { command.passed_fds = passed_; }

    // A descriptor of the output made here (its own, close-on-exec);
    // invalid without one.
    [[nodiscard]] platform::UniqueFd output_descriptor() const;

    // Removes the output's name where it still names the file made here
    // (a failed or stopped run); a name someone put another file at stays.
    void remove_output() const;

  private:
    [[nodiscard]] Status<FfmpegError> pass(int fd, const std::filesystem::path& path);
    [[nodiscard]] Status<FfmpegError> pass_listed(int fd);

    std::vector<platform::UniqueFd> owned_;
    std::vector<int> passed_;
    std::map<std::string, std::string> names_;
    int output_fd_ = -1;
    std::filesystem::path output_path_;
    struct stat output_stat_ {};
    bool made_ = false;
};

// The command that runs the tool at `tool` over `file`, read as
// `input_format`: `args`, then the input's options and name (after "-i"
// where `with_i`), of the file's bytes `span` alone (behind `init`, for
// fMP4) where there is one, else of the whole file. The file is opened into
// `files`, which must outlive the run, and handed over with the command. A
// file that cannot be handed over is one the tool cannot read: Probe.
[[nodiscard]] Result<platform::Command, FfmpegError> reading_command(
    ToolFiles& files, const std::filesystem::path& tool, std::vector<std::string> args,
    const std::filesystem::path& file, std::string_view input_format, bool with_i,
    const std::optional<ByteSpan>& span = {}, const std::optional<ByteSpan>& init = {});

}  // namespace rurov::media::detail
