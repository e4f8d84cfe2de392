#pragma once

// Program start: builds the compiled-in context on a thread of its own with
// an 8 MiB stack, then runs the shell on the main thread.

#include "app.hpp"

namespace rurov::shell {

// Returns the program's exit code: 0 for a normal end (also a start that
// handed over to the running instance), 101 when start-up fails.
int start(int argc, char** argv, TestHooks hooks = {});

}  // namespace rurov::shell
