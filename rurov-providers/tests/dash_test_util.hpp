#pragma once

// Helpers shared by the DASH tests.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rurov/base/url.hpp"
#include "rurov/core/errors.hpp"

namespace rurov::providers::testing {

inline url::Url test_url(std::string_view text) {
    auto u = url::Url::parse(text);
    EXPECT_TRUE(u.has_value()) << text;
    return u.value_or(url::Url{});
}

// The text of the manifest `name` under tests/data/dash.
inline std::string dash_fixture(const std::string& name) {
    std::ifstream in(std::string(RUROV_TEST_DATA_DIR) + "/dash/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The message of a parse failure; "<not parse>" for any other kind.
inline std::string parse_message(const core::ProviderError& e) {
    if (e.kind != core::ProviderErrorKind::parse)
        return "<not parse: " + e.text() + ">";
    return e.message();
}

inline bool is_unsupported(const core::ProviderError& e, const std::string& reason,
                           const std::vector<std::string>& steps) {
    return e == core::ProviderError::unsupported(reason, steps);
}

}  // namespace rurov::providers::testing
