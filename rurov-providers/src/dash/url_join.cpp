/*
 * Joins a reference to a base URL, moving the URL out on success and turning the parser's error
 * code into owned text on failure.
 */
#include "url_join.hpp"

namespace rurov::providers::dash_detail {

Result<url::Url, std::string> join_url(const url::Url& base, std::string_view reference) {
    auto joined = base.join(reference);
    if (!joined)
        return fail(std::string(url::describe_parse_error(joined.error())));
    return std::move(*joined);
}

}  // namespace rurov::providers::dash_detail
