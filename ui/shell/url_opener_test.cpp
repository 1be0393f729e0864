/*
 * Tests the address filter on a table and the opener's refusal, without launching a handler.
 */
#include "ui/shell/url_opener.h"

#include <gtest/gtest.h>

namespace installer_ui_lib::shell {
namespace {

TEST(UrlOpener, OpensOnlyWebMailAndPhoneAddresses) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.invalid/download", true},
        {"http://example.invalid", true},
        {"HTTPS://example.invalid", true},
        {"mailto:ops@example.invalid", true},
        {"tel:+4930123", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"vantorel://app/index.html", false},
        {"ftp://example.invalid", false},
        {"https:", false},
        {"https://", false},
        {"http:example.invalid", false},
        {"https://example.invalid/a b", false},
        {"https://example.invalid/\n--flag", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.allowed) << c.url;
}

TEST(UrlOpener, RefusesOtherSchemesWithoutOpening) {
    SystemUrlOpener opener;
    // The filter runs before GIO is called, so this needs no desktop; the message repeats the
    // address unchanged.
    auto refused = opener.open_url("file:///etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "URL not allowed: file:///etc/passwd");
}

}  // namespace
}  // namespace installer_ui_lib::shell
