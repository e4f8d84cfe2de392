// The page and the core name commands and events in two languages; these
// tests hold the core's tables against the page's own lists, so a name added
// or renamed on one side only fails here instead of in the window.

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "rurov/app/commands.hpp"
#include "rurov/app/events.hpp"

namespace rurov::app {
namespace {

std::string page_source(const std::string& relative) {
    std::ifstream in(std::string(RUROV_SOURCE_DIR) + "/apps/desktop/web/src/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every double-quoted text in `text` that follows `before` (empty: any).
std::set<std::string> quoted_after(const std::string& text, std::string_view before) {
    std::set<std::string> out;
    std::size_t at = 0;
    while ((at = text.find(before.empty() ? std::string_view("\"") : before, at)) !=
           std::string::npos) {
        const auto open = text.find('"', at);
        const auto close = open == std::string::npos ? open : text.find('"', open + 1);
        if (close == std::string::npos)
            break;
        out.insert(text.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    return out;
}

TEST(PageContract, CommandTableMatchesThePageCommandList) {
    const std::string source = page_source("lib/commands.ts");
    const auto start = source.find("export const COMMAND_NAMES = [");
    ASSERT_NE(start, std::string::npos) << "COMMAND_NAMES not found in commands.ts";
    const auto stop = source.find("] as const", start);
    ASSERT_NE(stop, std::string::npos);
    const auto page = quoted_after(source.substr(start, stop - start), "");

    std::set<std::string> core;
    for (const auto& info : command_table())
        core.emplace(info.name);
    EXPECT_EQ(page, core);
    EXPECT_EQ(core.size(), command_table().size()) << "a command appears twice in the table";
}

TEST(PageContract, EveryEventThePageListensToIsOneTheCoreEmits) {
    // Every "area://event" the page's event layer subscribes to.
    std::set<std::string> page;
    for (auto& text : quoted_after(page_source("lib/events.ts"), ""))
        if (text.find("://") != std::string::npos)
            page.insert(text);
    ASSERT_EQ(page.size(), 8u);
    for (const auto& name : page)
        EXPECT_NE(std::find(events::kAll.begin(), events::kAll.end(), name), events::kAll.end())
            << name << " is listened to by the page but never emitted";
}

}  // namespace
}  // namespace rurov::app
