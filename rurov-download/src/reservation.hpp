#pragma once

// Placing a finished file where the file system has neither the no-replace
// rename nor hard links (FAT through FUSE, many network shares): the final
// name is taken first by an empty file of ours, which an exclusive create
// never takes from anyone else, and a rename then replaces only that. A note
// in the work folder names the reservation, so that a run cut off before
// the rename finds its own empty file again, and only that file.

#include <filesystem>
#include <system_error>

#include "rurov/base/result.hpp"
#include "rurov/download/runner_io.hpp"

namespace rurov::download {

// The note in the work folder `folder` that names the final name a move out
// of it has reserved or is about to.
[[nodiscard]] std::filesystem::path reservation_note(const std::filesystem::path& folder);

// Moves `from`, a file directly in its work folder, to the free name `to`
// through a reservation of `to`, each step through `files`:
//  1. the note names `to`, and it lasts (file and folder synced) before
//  2. `to` is made with an exclusive create (a taken name fails with
//     std::errc::file_exists), then
//  3. the note is made anew with the reserved file's identity (device,
//     inode and change time), then
//  4. `from` is renamed over the reservation.
// A step that fails undoes the ones before it: no reservation and no note
// stay, and `from` stays where it was. On success the note stays until the
// caller has made the move lasting and removes it.
[[nodiscard]] Status<std::error_code> rename_by_reservation(FileOps& files,
                                                            const std::filesystem::path& from,
                                                            const std::filesystem::path& to);

// Before a move out of the work folder `folder`: the name that a cut-off
// move out of it noted is freed when it still holds the reservation itself,
// the same file as noted and still empty; then the note goes. A note
// without the identity (a run cut off before the reservation was made or
// noted) frees nothing, and nor does one cut short.
void settle_reservation(FileOps& files, const std::filesystem::path& folder);

}  // namespace rurov::download
