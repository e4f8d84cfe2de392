// The name-lookup guard for links another program fetches with its own
// resolver, on names every Debian system resolves the same way.

#include "rurov/core/net.hpp"

#include <gtest/gtest.h>

namespace rurov::core {
namespace {

TEST(NameGuard, RefusesNamesWhoseAddressesAreLocal) {
    struct Case {
        const char* link;
        bool refused;
    };
    const Case cases[] = {
        {"http://localhost:8080/v", true},  // 127.0.0.1 and ::1 from /etc/hosts
        {"http://127.0.0.1/v", false},      // literals are is_refused_host's
        {"http://[::1]/v", false},
        {"http://no-such-host.invalid/v", false},  // a failed lookup refuses nothing
    };
    for (const auto& c : cases) {
        auto link = url::Url::parse(c.link);
        ASSERT_TRUE(link) << c.link;
        EXPECT_EQ(name_resolves_to_refused(*link), c.refused) << c.link;
        EXPECT_EQ(check_name_not_local(true, *link).has_value(), true) << c.link;
        const auto checked = check_name_not_local(false, *link);
        EXPECT_EQ(checked.has_value(), !c.refused) << c.link;
        if (!checked) {
            EXPECT_EQ(checked.error().detail,
                      "Адрес сервера указывает на локальную или внутреннюю сеть - подключение "
                      "заблокировано");
            EXPECT_EQ(checked.error().diagnostics.steps,
                      std::vector<std::string>{"«" + link->hostname() +
                                               "» указывает на локальный или внутренний адрес - "
                                               "подключение заблокировано"});
        }
    }
}

}  // namespace
}  // namespace rurov::core
