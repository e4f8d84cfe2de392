#pragma once

// Our own Russian words for the HTTP failures that reach the user. libcurl
// and the HTTP layer word theirs in English.

#include <cstdint>
#include <string>

#include "rurov/base/http.hpp"

namespace rurov::core {

// The Russian text, in lower case and without a full stop, for a failed
// request: what failed (the name lookup, the connection, TLS, the time, the
// redirects, the answer) and the server's host where it is known. A hook's
// refusal keeps its own text; a failure without words of ours ends in
// libcurl's code.
[[nodiscard]] std::string transport_error_text(const http::Error& error);

// "сервер ответил ошибкой HTTP " and the status in decimal.
[[nodiscard]] std::string http_status_text(std::uint16_t status);

}  // namespace rurov::core
