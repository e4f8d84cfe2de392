#pragma once

// The engine's refusal printed as the page's commands answer it.

#include <cstdio>
#include <utility>

#include "rurov/app/engine_answer.hpp"
#include "rurov/base/json.hpp"
#include "rurov/core/errors.hpp"

namespace rurov::dev {

// Prints `e` as JSON on the standard output, its texts escaped and cut as
// the page is answered them; returns 1, the exit code of a refusal.
inline int print_engine_error(core::EngineError e) {
    std::puts(json::write(app::engine_error_answer(std::move(e))).c_str());
    return 1;
}

}  // namespace rurov::dev
