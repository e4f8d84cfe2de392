#pragma once

// The application state of the developer tool's commands: the same
// init_services road as the desktop program, over a data folder that is
// given or temporary (removed at the end).

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "rurov/app/state.hpp"

namespace rurov::dev {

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
    std::shared_ptr<app::AppState> state_;
};

}  // namespace rurov::dev
