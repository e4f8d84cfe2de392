// rurov-dev url <input> [<base>]: the URL parser's reading of <input>
// (against <base> when given) as the web API's accessors, or
// {"failure":true} when either does not parse. Exit 0 in both cases.
#include <cstdio>
#include <optional>
#include <string>

#include "command.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/url.hpp"

namespace rurov::dev {
namespace {

int run_url(std::span<char* const> args) {
    if (args.empty() || args.size() > 2) {
        std::fputs("usage: rurov-dev url <input> [<base>]\n", stderr);
        return 2;
    }
    std::optional<url::Url> base;
    std::optional<url::Url> parsed;
    if (args.size() == 2)
        base = url::Url::parse(args[1]);
    if (args.size() == 1 || base)
        parsed = url::Url::parse(args[0], base ? &*base : nullptr);

    json::Writer w;
    w.begin_object();
    if (!parsed) {
        w.key("failure").boolean(true);
    } else {
        w.key("href").string(parsed->href());
        w.key("protocol").string(parsed->protocol());
        w.key("username").string(parsed->username());
        w.key("password").string(parsed->password());
        w.key("host").string(parsed->host());
        w.key("hostname").string(parsed->hostname());
        w.key("port").string(parsed->port());
        w.key("pathname").string(parsed->pathname());
        w.key("search").string(parsed->search());
        w.key("hash").string(parsed->hash());
    }
    w.end_object();
    std::puts(w.text().c_str());
    return 0;
}

}  // namespace

RUROV_DEV_COMMAND("url", "url <input> [<base>]       URL parser accessors as JSON", run_url);

}  // namespace rurov::dev
