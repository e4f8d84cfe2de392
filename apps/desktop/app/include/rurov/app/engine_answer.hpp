#pragma once

// The engine's refusal as the page's commands answer it, for whatever else
// shows it (rurov-dev) to show it the same.

#include "rurov/base/json.hpp"
#include "rurov/core/errors.hpp"

namespace rurov::app {

// `e` as a command's rejection: each of its texts escaped and cut as
// text::bounded does (they may carry outside text of any length: a
// manifest's value, a server's or a tool's answer, the typed link), all of
// them together within text::kMessageBytes; steps past that are left out.
[[nodiscard]] json::Value engine_error_answer(core::EngineError e);

}  // namespace rurov::app
