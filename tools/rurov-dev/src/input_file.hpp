#pragma once

// The input of the commands that show what a reader makes of a file given on
// the command line as if it had been fetched from an address.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rurov/base/url.hpp"

namespace rurov::dev {

struct FetchedFile {
    std::string text;  // decoded as a fetched body is: lossy UTF-8, no byte order mark
    url::Url base;     // the address it is read as fetched from
};

// Reads the arguments <file> <base-url>; nullopt after saying on the error
// output what is wrong (the usage line `usage` for a wrong count).
[[nodiscard]] std::optional<FetchedFile> read_fetched_file(std::span<char* const> args,
                                                           std::string_view usage);

}  // namespace rurov::dev
