#pragma once

#include <string>

namespace rurov::platform {

// An operating-system failure: the errno value of the failing call.
struct OsError {
    int code = 0;

    // The system's text for the code followed by " (os error N)", for example
    // "No such file or directory (os error 2)".
    [[nodiscard]] std::string message() const;

    bool operator==(const OsError&) const = default;
};

// The OsError of the calling thread's current errno.
[[nodiscard]] OsError last_os_error();

}  // namespace rurov::platform
