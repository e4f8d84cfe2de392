#pragma once

#include <filesystem>

#include "rurov/base/result.hpp"
#include "rurov/download/clock.hpp"
#include "rurov/download/error.hpp"
#include "rurov/download/runner_io.hpp"

namespace rurov::download {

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

}  // namespace rurov::download
