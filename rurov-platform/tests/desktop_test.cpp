#include "rurov/platform/desktop.hpp"

#include <gtest/gtest.h>

namespace rurov::platform {
namespace {

TEST(DesktopNotify, BodiesAreEscapedForNotificationMarkup) {
    EXPECT_EQ(escape_markup("Видео <b>1</b> & \"2\""),
              "Видео &lt;b&gt;1&lt;/b&gt; &amp; &quot;2&quot;");
    EXPECT_EQ(escape_markup("plain"), "plain");
}

}  // namespace
}  // namespace rurov::platform
