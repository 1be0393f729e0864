#pragma once
// Helpers for the configuration document's tests: reading a document with one
// section under test over an environment record (none by default).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "commons/config/config.h"
#include "tests/support/scoped_env.h"

namespace installer_commons::config::test_support {

using installer_tests::ScopedEnv;

// A document holding the two required labels, no steps, and `section`
// (top-level keys) after them.
inline std::string document_with(std::string_view section) {
    return "settings:\n  name: a\n  env: b\ninstall_steps: []\n" + std::string(section);
}

// The read's message, or "(read)" when the document reads.
inline std::string read_message(std::string_view section, const base::Environment& environment = {}) {
    auto config = Config::deserialize_yaml(document_with(section), environment);
    return config ? "(read)" : config.error().message();
}

inline Config read_document(std::string_view text, const base::Environment& environment = {}) {
    auto config = Config::deserialize_yaml(text, environment);
    EXPECT_TRUE(config) << text << "\n" << (config ? "" : config.error().text());
    return config.value_or(Config{});
}

inline Config read_section(std::string_view section, const base::Environment& environment = {}) {
    return read_document(document_with(section), environment);
}

inline std::string write_document(const Config& config) {
    auto text = config.serialize_yaml();
    EXPECT_TRUE(text) << (text ? "" : text.error().chained_text());
    return text.value_or("");
}

// The written text from the key `key` at the start of a line to the end.
inline std::string written_from(const std::string& text, std::string_view key) {
    auto at = text.find("\n" + std::string(key) + ":");
    return at == std::string::npos ? "" : text.substr(at + 1);
}

}  // namespace installer_commons::config::test_support
