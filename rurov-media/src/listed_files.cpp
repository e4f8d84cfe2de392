/*
 * Remembers which paths a list file names, so that code holding only a descriptor of that file can
 * get them back. A ListedFiles object adds a record keyed by the file's device and inode, and its
 * destructor removes it; listed_in looks the record up. The records are shared by the whole
 * process under one mutex.
 */
#include "rurov/media/listed_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace rurov::media {
namespace {

struct Record {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t id = 0;
    std::vector<std::filesystem::path> named;
};

// Every living record, oldest first: as many as lists the jobs of the
// moment hold, a few.
struct Records {
    std::mutex lock;
    std::vector<Record> all;
    std::uint64_t last_id = 0;
};

Records& records() {
    static Records kept;
    return kept;
}

void forget(std::uint64_t id) {
    // Ids start at 1, so 0 marks an object that owns no record, such as one moved from.
    if (id == 0)
        return;
    Records& kept = records();
    const std::scoped_lock lock(kept.lock);
    std::erase_if(kept.all, [&](const Record& r) { return r.id == id; });
}

}  // namespace

ListedFiles::ListedFiles(int list_fd, std::vector<std::filesystem::path> named) {
    struct stat st {};
    if (::fstat(list_fd, &st) != 0)
        return;
    Records& kept = records();
    const std::scoped_lock lock(kept.lock);
    id_ = ++kept.last_id;
    kept.all.push_back({st.st_dev, st.st_ino, id_, std::move(named)});
}

ListedFiles::~ListedFiles() {
    forget(id_);
}

ListedFiles::ListedFiles(ListedFiles&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ListedFiles& ListedFiles::operator=(ListedFiles&& other) noexcept {
    // Without this test, self-assignment would erase the object's own record.
    if (this != &other) {
        forget(id_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

std::optional<std::vector<std::filesystem::path>> listed_in(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    Records& kept = records();
    const std::scoped_lock lock(kept.lock);
    // Searched from the back, so the latest record wins when several share a device and inode.
    const auto newest = std::ranges::find_if(
        kept.all.rbegin(), kept.all.rend(),
        [&](const Record& r) { return r.device == st.st_dev && r.inode == st.st_ino; });
    if (newest == kept.all.rend())
        return std::nullopt;
    return newest->named;
}

}  // namespace rurov::media
