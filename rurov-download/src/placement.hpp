#pragma once

#include <filesystem>
#include <string>

#include "rurov/base/result.hpp"
#include "rurov/download/clock.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner_io.hpp"

namespace rurov::download {

class WorkFolderFiles;

// Moves a finished file out of the work folder to `target` or, when that
// name is taken (by a file or a folder), to "{stem} ({n}){ext}" with the
// first free n from 2 to 9999, else "{stem} ({Unix ms}){ext}". The target's
// folder is created first. A name that is not a plain valid file name
// becomes "video.mp4".
//
// No existing file is ever replaced: the move refuses a taken name, and a
// name taken between the look and the move sends the search on to the next
// candidate. The move never copies. The file's data is synced before the
// move (unless `synced` says its road did) and the folder's entries after
// it, so that the returned name lasts through a power cut. Returns the path the file now has; on
// failure Write and the source stays where it was (but after a failed folder sync, which leaves it
// placed). Runs on the job's thread.
[[nodiscard]] Result<std::filesystem::path, DownloadError> place_output(
    FileOps& files, Clock& clock, const std::filesystem::path& source,
    const std::filesystem::path& target, AlreadySynced synced = AlreadySynced::no);

// The plain file name `target` is placed under: its last component, or
// "video.mp4" when that is not a plain valid file name.
[[nodiscard]] std::string placed_name(const std::filesystem::path& target);

// Whether the file system of the work folder (the target's) accepts the
// name the finished file is to be placed under: a probe file of that name
// is made there and removed, before anything is fetched (WorkFolderFiles::
// probe, which also learns from it how files grow there). A name it
// refuses (fusefat takes no letters outside ASCII, vfat none of some signs)
// fails with a Message that says so; a full disk with the full-disk Write.
// Anything else the probe meets is left to the placement.
[[nodiscard]] Status<DownloadError> check_name_accepted(WorkFolderFiles& folder,
                                                        const std::filesystem::path& target);

}  // namespace rurov::download
