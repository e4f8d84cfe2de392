#pragma once
// The plain real file operations, for a stand-in that changes only some of
// them.

#include <cstdint>
#include <span>
#include <system_error>

#include "rurov/download/runner_io.hpp"

namespace rurov::download::testing {

class RealFileOps : public FileOps {
  public:
    Result<std::size_t, std::error_code> write_at(int fd, std::span<const char> data,
                                                  std::uint64_t offset) override {
        return system_file_ops()->write_at(fd, data, offset);
    }
    Status<std::error_code> set_length(int fd, std::uint64_t length) override {
        return system_file_ops()->set_length(fd, length);
    }
};

}  // namespace rurov::download::testing
