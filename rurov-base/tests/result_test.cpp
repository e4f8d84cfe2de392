/*
 * Checks that a Result hands back whichever a function returned, its value or its error.
 */
#include <gtest/gtest.h>

#include "rurov/base/result.hpp"

namespace {

rurov::Result<int, std::string> half(int n) {
    if (n % 2 != 0)
        return rurov::fail(std::string("odd"));
    return n / 2;
}

TEST(Result, CarriesValueOrError) {
    EXPECT_EQ(half(4).value(), 2);
    EXPECT_EQ(half(3).error(), "odd");
}

}  // namespace
