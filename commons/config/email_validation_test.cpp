/*
 * Runs the e-mail rule over one table of accepted and refused addresses, covering the split, both
 * length limits, address literals and international domains.
 */
#include "commons/config/email_validation.h"

#include <gtest/gtest.h>

#include <string>

namespace installer_commons::config {
namespace {

struct EmailCase {
    std::string text;
    bool valid;
};

TEST(IsValidEmail, AcceptsAndRejectsByTheRule) {
    // Both sit exactly on their limit; the cases below add one more character to show the refusal.
    const std::string local64(64, 'a');
    const std::string label63(63, 'b');
    // The domain "b\xC3\xBC" "cher.example" is split into two literals because a hex escape takes
    // in all hex digits that follow, and "c" is one.
    const EmailCase cases[] = {
        {"noreply@example.com", true},
        {"noreply@localhost", true},  // one label is enough
        {"ops@[192.168.0.1]", true},
        {"ops@[IPv6:::1]", false},  // only hex digits, ":" and "." inside the brackets
        {"ops@[::1]", true},
        {"ops@[300.1.1.1]", false},
        {"ops@[]", false},
        {"first.last+tag!#$%&'*/=?^_`{|}~-@example.com", true},
        {"has space@example.com", false},
        {"\"quoted\"@example.com", false},
        {"", false},
        {"no-at-sign", false},
        {"@example.com", false},
        {"user@", false},
        {"a@b@example.com", false},  // split at the last "@": "a@b" is no local part
        {local64 + "@example.com", true},
        {local64 + "a@example.com", false},
        {"user@" + label63 + ".com", true},
        {"user@" + label63 + "b.com", false},
        {"user@-example.com", false},
        {"user@example-.com", false},
        {"user@exa_mple.com", false},
        {"user@example..com", false},
        {"user@example.com.", false},
        // International domains pass through IDNA.
        {"user@b\xC3\xBC"
         "cher.example",
         true},
        {"user@\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", true},
        {"user@xn--bcher-kva.example", true},
        {"user@\xE2\x98\x83\xE2\x98\x83 .com", false},
        {"\xC3\xBC"
         "ser@example.com",
         false},  // the local part stays ASCII
    };
    // EXPECT does not stop the test, so one run reports all wrong cases, each with its address.
    for (const auto& c : cases) EXPECT_EQ(is_valid_email(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace installer_commons::config
