/*
 * Checks the constant data the application starts from: window and identity, icon size, embedded
 * page files and the option table. Each test builds its own context or table, so the tests share
 * no state and run in any order.
 */
#include "ui/app_context.h"

#include <gtest/gtest.h>

namespace installer_ui_lib {
namespace {

TEST(AppContext, DescribesTheInstallerWindow) {
    auto context = build_app_context();
    EXPECT_EQ(context.product_name, "Vantorel Installer");
    EXPECT_EQ(context.version, "0.1.0");
    EXPECT_EQ(context.package_name, "installer-ui");
    EXPECT_EQ(context.window.label, "main");
    EXPECT_EQ(context.window.page, "index.html");
    EXPECT_EQ(context.window.title, "Vantorel Installer");
    EXPECT_EQ(context.window.width, 1200);
    EXPECT_EQ(context.window.height, 650);
    EXPECT_TRUE(context.window.resizable);
    EXPECT_EQ(context.icon_size, 32);
    // 32 x 32 pixels at 4 bytes each (red, green, blue, alpha) make 4096.
    EXPECT_EQ(context.icon_rgba.size(), 4096u);
}

TEST(AppContext, EmbedsThePage) {
    auto context = build_app_context();
    auto page = context.assets.get("/index.html");
    // ASSERT rather than EXPECT, as the lines below dereference page.
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<title>Vantorel Installer</title>"), std::string::npos);
    EXPECT_NE(page->find("id=\"root\""), std::string::npos);
    // Keys are unique and sorted, which the lookup relies on.
    auto entries = context.assets.entries();
    // Strictly less, so a duplicate path fails as well as a misplaced one.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].path, entries[i].path);
}

// The program embeds the shipped page, which cannot talk to the test bridge:
// a page that could would answer an address carrying a token over HTTP.
TEST(AppContext, EmbedsNoTraceOfTheTestBridgeTransport) {
    auto context = build_app_context();
    for (const auto& entry : context.assets.entries()) {
        auto bytes = context.assets.get(entry.path);
        ASSERT_TRUE(bytes) << entry.path;
        // Each needle is looked for in the raw bytes of each asset, whatever its type; a hit is
        // reported with the asset's path and the search goes on.
        for (std::string_view needle : {"/__bridge/invoke", "/__bridge/events", "X-Bridge-Token", "bridge-token"})
            EXPECT_EQ(bytes->find(needle), std::string::npos) << entry.path << " holds " << needle;
    }
}

TEST(AppContext, HasTheFiveOptions) {
    auto table = option_table();
    EXPECT_EQ(table.description, "Vantorel Installer");
    std::vector<std::string> names;
    for (const auto& option : table.options) names.push_back(option.long_name);
    // The order counts too: the checks below take bundle at index 0 and ignore-update at index 4.
    EXPECT_EQ(names, (std::vector<std::string>{"bundle", "harbor-host", "harbor-username", "harbor-password",
                                               "ignore-update"}));
    EXPECT_EQ(table.options[0].short_name, "b");
    EXPECT_FALSE(table.options[4].takes_value);
}

}  // namespace
}  // namespace installer_ui_lib
