#pragma once

// The application state of the developer tool's commands: the same
// init_services road as the desktop program, over a data folder that is
// given or temporary (removed at the end). A given folder is locked as the
// desktop program locks it: two schedulers on one database would run the
// same task into one set of part files.

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "rurov/app/state.hpp"
#include "rurov/platform/single_instance.hpp"

namespace rurov::dev {

// The data folder's lock for this tool, or nullopt after saying on the error
// output why the folder cannot be used (a running RUROV holds it).
inline std::optional<platform::DataFolderLock> lock_data_folder(const std::filesystem::path& data) {
    auto lock = platform::lock_data_folder(data);
    if (!lock) {
        std::fprintf(stderr, "rurov-dev: cannot lock the data folder %s: %s\n", data.c_str(),
                     lock.error().message().c_str());
        return std::nullopt;
    }
    if (!lock->has_value()) {
        std::fprintf(stderr, "rurov-dev: RUROV is already running on the data folder %s\n",
                     data.c_str());
        return std::nullopt;
    }
    return std::move(*lock);
}

class DevState {
  public:
    // A temporary data folder when `data` is none. The default download
    // folder is `downloads` when given.
    static std::optional<DevState> open(
        std::optional<std::filesystem::path> data,
        std::optional<std::filesystem::path> downloads = std::nullopt) {
        DevState s;
        if (data) {
            s.data_ = std::filesystem::absolute(*data);
        } else {
            std::string templ =
                (std::filesystem::temp_directory_path() / "rurov-dev-XXXXXX").string();
            if (::mkdtemp(templ.data()) == nullptr) {
                std::fputs("rurov-dev: cannot create a temporary data folder\n", stderr);
                return std::nullopt;
            }
            s.data_ = s.temp_ = templ;
        }
        auto lock = lock_data_folder(s.data_);
        if (!lock)
            return std::nullopt;
        s.lock_ = std::move(*lock);
        auto config = app::config_for_data_dir(s.data_);
        if (downloads)
            config.default_download_folder = *downloads;
        s.state_ = app::AppState::create(std::move(config), nullptr);
        if (auto error = s.state_->startup_error()) {
            std::fprintf(stderr, "rurov-dev: %s\n", error->c_str());
            return std::nullopt;
        }
        return s;
    }

    DevState() = default;
    DevState(DevState&& other) noexcept
        : data_(std::move(other.data_)),
          temp_(std::exchange(other.temp_, {})),
          lock_(std::move(other.lock_)),
          state_(std::move(other.state_)) {}
    DevState& operator=(DevState&&) = delete;
    ~DevState() {
        state_.reset();  // before its files go
        std::error_code ignored;
        if (!temp_.empty())
            std::filesystem::remove_all(temp_, ignored);
    }

    [[nodiscard]] app::AppState& state() const { return *state_; }

  private:
    std::filesystem::path data_;
    std::filesystem::path temp_;
    std::optional<platform::DataFolderLock> lock_;  // let go after the state
    std::shared_ptr<app::AppState> state_;
};

}  // namespace rurov::dev
