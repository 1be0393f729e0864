// Reads configuration documents the way the back end reads the page's
// commands, for the front end's test that the documents it builds are ones
// the back end takes, and that what the back end writes back imports to the
// same answers.
//
// Standard input: a JSON array of documents. Standard output: a JSON array
// with one entry per document, {"error": the reader's text} or {"json": the
// document as Config::serialize_json writes it, "yaml": the text
// Config::serialize_yaml writes}.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "commons/config/config.h"

namespace {

// A test's handful of documents is a few kilobytes.
constexpr std::size_t max_input_bytes = 16 * 1024 * 1024;

nlohmann::json check(const nlohmann::json& document) {
    using installer_commons::config::Config;
    auto config = Config::deserialize_json(document, installer_commons::base::Environment::read_process());
    if (!config) return {{"error", config.error().text()}};
    auto json = config->serialize_json();
    if (!json) return {{"error", json.error().chained_text()}};
    auto yaml = config->serialize_yaml();
    if (!yaml) return {{"error", yaml.error().chained_text()}};
    return {{"json", nlohmann::json::parse(*json)}, {"yaml", *yaml}};
}

}  // namespace

int main() {
    std::string input;
    char buffer[65536];
    while (std::size_t read = std::fread(buffer, 1, sizeof buffer, stdin)) {
        input.append(buffer, read);
        if (input.size() > max_input_bytes) {
            std::fprintf(stderr, "input larger than %zu bytes\n", max_input_bytes);
            return 2;
        }
    }
    auto documents = nlohmann::json::parse(input, nullptr, false);
    if (!documents.is_array()) {
        std::fprintf(stderr, "standard input holds no JSON array of documents\n");
        return 2;
    }
    nlohmann::json answers = nlohmann::json::array();
    for (const auto& document : documents) answers.push_back(check(document));
    std::cout << answers.dump() << '\n';
    return 0;
}
