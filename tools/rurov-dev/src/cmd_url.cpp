// rurov-dev url <input> [<base>]: the URL parser's reading of <input>
// (against <base> when given) as the web API's accessors, or
// {"failure":true} when either does not parse. Exit 0 in both cases.
//
// rurov-dev url --batch: the same for many cases, one JSON object
// {"input":"...","base":"..."|null} per line on standard input, one answer
// line per case on standard output. A line that is no such object gives
// {"error":"<reader message>"} and the run goes on.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "command.hpp"
#include "rurov/base/json.hpp"
#include "rurov/base/url.hpp"

namespace rurov::dev {
namespace {

std::string describe(std::string_view input, const std::optional<std::string_view>& base_text) {
    std::optional<url::Url> base;
    std::optional<url::Url> parsed;
    if (base_text) {
        if (auto b = url::Url::parse(*base_text))
            base = std::move(*b);
    }
    if (!base_text || base) {
        if (auto p = url::Url::parse(input, base ? &*base : nullptr))
            parsed = std::move(*p);
    }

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
    return std::move(w).take();
}

struct BatchCase {
    std::string input;
    std::optional<std::string> base;
};

json::Result<BatchCase> read_case(const json::Value& v, const json::Context& cx) {
    BatchCase c;
    auto st = json::read_struct(v, cx, "struct Case",
                                {json::field("input", c.input), json::field("base", c.base)});
    if (!st)
        return fail(std::move(st.error()));
    return c;
}

int run_batch() {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto c = json::read_text<BatchCase>(line, read_case);
        if (!c) {
            json::Writer w;
            w.begin_object().key("error").string(c.error().message).end_object();
            std::puts(w.text().c_str());
            continue;
        }
        std::optional<std::string_view> base;
        if (c->base)
            base = *c->base;
        std::puts(describe(c->input, base).c_str());
    }
    return 0;
}

int run_url(std::span<char* const> args) {
    if (args.size() == 1 && std::string_view(args[0]) == "--batch")
        return run_batch();
    if (args.empty() || args.size() > 2) {
        std::fputs("usage: rurov-dev url <input> [<base>] | url --batch\n", stderr);
        return 2;
    }
    std::optional<std::string_view> base;
    if (args.size() == 2)
        base = args[1];
    std::puts(describe(args[0], base).c_str());
    return 0;
}

}  // namespace

RUROV_DEV_COMMAND("url", "url <input> [<base>] | url --batch  URL parser accessors as JSON",
                  run_url);

}  // namespace rurov::dev
