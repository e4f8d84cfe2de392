/*
 * Records whether the mini panel is pinned, if its state exists, and tells the "mini" window
 * either way.
 */
#include "rurov/app/shell.hpp"

#include "rurov/app/events.hpp"

namespace rurov::app {

void apply_mini_pinned(Shell& shell, bool pinned) {
    if (auto state = shell.mini_panel_state())
        state->pinned.store(pinned);
    shell.emit_to("mini", events::kMiniPinned,
                  pinned ? R"({"pinned":true})" : R"({"pinned":false})");
}

}  // namespace rurov::app
