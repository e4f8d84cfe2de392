// rurov-dev parse-link <text>: what link parsing makes of user input, with
// the local-address guard lifted only when RUROV_ALLOW_LOCAL is "1".
// Prints {"url": href} (exit 0) or the refusal as the page sees it,
// {"reason": ...} plus "detail" for a refused scheme, keys sorted (exit 1).
#include <cstdio>

#include "command.hpp"
#include "rurov/base/json.hpp"
#include "rurov/core/link.hpp"

namespace rurov::dev {
namespace {

int run_parse_link(std::span<char* const> args) {
    if (args.size() != 1) {
        std::fputs("usage: rurov-dev parse-link <text>\n", stderr);
        return 2;
    }
    auto result = core::parse_input(args[0], core::allow_local_from_env());
    json::Writer w;
    w.begin_object();
    if (result) {
        w.key("url").string(result->href());
    } else {
        if (result.error().kind == core::InputErrorKind::unsupported_scheme) {
            w.key("detail").string(result.error().detail);
        }
        w.key("reason").string(result.error().name());
    }
    w.end_object();
    std::puts(w.text().c_str());
    return result ? 0 : 1;
}

}  // namespace

RUROV_DEV_COMMAND("parse-link",
                  "parse-link <text>          link parsing and the local-address guard",
                  run_parse_link);

}  // namespace rurov::dev
