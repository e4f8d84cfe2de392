/*
 * Checks reason_phrase() against a few assigned status codes, and checks that unassigned or
 * out-of-range numbers all give the same placeholder text.
 */
#include "rurov/base/http_status.hpp"

#include <gtest/gtest.h>

namespace rurov::http {
namespace {

TEST(ReasonPhrase, StandardCodesAndTheRest) {
    EXPECT_EQ(reason_phrase(200), "OK");
    EXPECT_EQ(reason_phrase(304), "Not Modified");
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
    for (std::uint16_t code : {0, 99, 299, 419, 599, 999})
        EXPECT_EQ(reason_phrase(code), "<unknown status code>") << code;
}

}  // namespace
}  // namespace rurov::http
