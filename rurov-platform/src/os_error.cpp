#include "rurov/platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace rurov::platform {

std::string OsError::message() const {
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    std::string out = text != nullptr ? text : "Unknown error";
    out += " (os error ";
    out += std::to_string(code);
    out += ')';
    return out;
}

OsError last_os_error() {
    return OsError{errno};
}

}  // namespace rurov::platform
