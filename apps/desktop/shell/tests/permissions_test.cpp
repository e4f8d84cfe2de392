/*
 * Pins down which commands a window may call. call_allowed decides from the window's label, the
 * command's key and a flag that is true for the program's own pages. Built-ins carry keys that
 * start with "plugin:" and need a grant, while the program's own commands pass without one. The
 * later tests hold the table of built-ins to the same rules: what the pages call must be both
 * granted and answered by a handler, and no key may appear twice.
 */
#include "permissions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "builtins.hpp"

namespace rurov::shell {
namespace {

// Runs with the page flag true throughout, so a refusal here comes from the label or the key
// alone.
TEST(Permissions, BuiltInCommandsPerWindow) {
    struct Case {
        std::string_view label, key;
        bool allowed;
    };
    // Keys are compared exactly: a capital letter in "plugin:Window|minimize" or a space at the
    // end is enough for a refusal. A grant covers one command and not its neighbours, so a window
    // may toggle_maximize but not maximize, and read the clipboard but not write it.
    const Case cases[] = {
        {"main", "plugin:window|minimize", true},
        {"mini", "plugin:window|minimize", true},
        {"other", "plugin:window|minimize", false},
        {"main", "plugin:window|toggle_maximize", true},
        {"main", "plugin:window|internal_toggle_maximize", true},
        {"main", "plugin:window|start_dragging", true},
        {"mini", "plugin:window|hide", true},
        {"main", "plugin:window|close", true},
        {"main", "plugin:window|is_visible", true},
        {"main", "plugin:window|maximize", false},
        {"mini", "plugin:window|show", false},
        {"main", "plugin:window|set_focus", false},
        {"main", "plugin:window|create", false},
        {"main", "plugin:window|set_title", false},
        {"main", "plugin:clipboard-manager|read_text", true},
        {"main", "plugin:clipboard-manager|write_text", false},
        {"main", "plugin:dialog|open", true},
        {"mini", "plugin:dialog|save", true},
        {"main", "plugin:dialog|message", false},
        {"main", "plugin:notification|notify", false},
        {"main", "plugin:notification|request_permission", false},
        {"main", "plugin:updater|check", false},
        {"main", "plugin:updater|download_and_install", false},
        {"main", "plugin:opener|open_url", true},
        {"main", "plugin:opener|open_path", false},
        {"main", "plugin:event|listen", true},
        {"mini", "plugin:event|unlisten", true},
        {"main", "plugin:page|tasks_listed", true},
        {"mini", "plugin:page|reply_piece", true},
        {"main", "plugin:Window|minimize", false},
        {"main", "plugin:window|minimize ", false},
        // the program's own commands are not gated for its own pages
        {"main", "start_download", true},
        {"mini", "analyze_url", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call_allowed(c.label, c.key, true), c.allowed) << c.label << " " << c.key;
}

// The flag outweighs the label and the key: "main" may call the first two commands from the
// program's own page, and from a foreign one even start_download is refused.
TEST(Permissions, ForeignPagesGetNothing) {
    EXPECT_FALSE(call_allowed("main", "plugin:window|minimize", false));
    EXPECT_FALSE(call_allowed("main", "start_download", false));
    EXPECT_FALSE(call_allowed("main", "app_version", false));
}

// A key may be granted more than once, and the count must not change the answer: two grants allow
// the call just as one does. A count of 0 goes with a refusal, as for maximize in the cases above.
TEST(Permissions, IsMaximizedHoldsTwoGrantsAndBehavesLikeAnyOther) {
    EXPECT_EQ(grant_count("plugin:window|is_maximized"), 2u);
    EXPECT_EQ(grant_count("plugin:window|minimize"), 1u);
    EXPECT_EQ(grant_count("plugin:window|maximize"), 0u);
    EXPECT_TRUE(call_allowed("mini", "plugin:window|is_maximized", true));
}

// The refusal repeats the key whole, prefix included. For the opener the scheme decides: web, mail
// and telephone addresses pass, while file, javascript and ftp ones do not.
TEST(Permissions, RefusalTextAndOpenerScope) {
    EXPECT_EQ(not_allowed_text("plugin:window|set_title"),
              "Command plugin:window|set_title not allowed by ACL");
    EXPECT_TRUE(opener_url_allowed("https://example.com/"));
    EXPECT_TRUE(opener_url_allowed("http://example.com/"));
    EXPECT_TRUE(opener_url_allowed("mailto:a@b.c"));
    EXPECT_TRUE(opener_url_allowed("tel:+100"));
    EXPECT_FALSE(opener_url_allowed("file:///etc/passwd"));
    EXPECT_FALSE(opener_url_allowed("javascript:alert(1)"));
    EXPECT_FALSE(opener_url_allowed("ftp://example.com/"));
}

TEST(Permissions, EveryBuiltInThePagesCallIsGrantedAndAnswered) {
    // This list is kept by hand, so a built-in that the pages start to call is covered only once
    // its key is added here.
    const std::string_view called[] = {
        "plugin:event|listen",
        "plugin:event|unlisten",
        "plugin:dialog|open",
        "plugin:dialog|save",
        "plugin:clipboard-manager|read_text",
        "plugin:window|is_maximized",
        "plugin:window|minimize",
        "plugin:window|toggle_maximize",
        "plugin:window|close",
        "plugin:window|is_visible",
        "plugin:window|hide",
        "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize",
        "plugin:opener|open_url",
        "plugin:page|tasks_listed",
        "plugin:page|reply_piece",
    };
    for (const std::string_view key : called) {
        const Builtin* b = find_builtin(key);
        // Stops the test on an unknown key, since the next line reads through the pointer.
        ASSERT_NE(b, nullptr) << key;
        EXPECT_NE(b->handler, nullptr) << key;
        EXPECT_TRUE(call_allowed("main", key, true)) << key;
    }
}

// Walks the whole table, where the tests above look up single keys.
TEST(Permissions, TheTableHoldsEachKeyOnce) {
    std::set<std::string_view> keys;
    std::size_t grants = 0;
    for (const Builtin& b : builtins()) {
        // insert reports false in second when the key is already in the set, so a duplicate is
        // named where it occurs.
        EXPECT_TRUE(keys.insert(b.key).second) << b.key;
        EXPECT_TRUE(b.key.starts_with("plugin:")) << b.key;
        grants += b.grants;
    }
    // Both totals are written out, so adding or removing a built-in, or giving one another grant,
    // fails here until the numbers are changed as well. That makes a wider set of permissions a
    // deliberate step.
    EXPECT_EQ(keys.size(), 104u);
    EXPECT_EQ(grants, 105u);
}

}  // namespace
}  // namespace rurov::shell
