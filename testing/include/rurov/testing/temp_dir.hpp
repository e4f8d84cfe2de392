#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace rurov::testing {

// A fresh folder under the system temporary folder, removed with everything in
// it when the object goes away.
class TempDir {
  public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "rurov-test-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr)
            std::abort();
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

  private:
    std::filesystem::path path_;
};

}  // namespace rurov::testing
