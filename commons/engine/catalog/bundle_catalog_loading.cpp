#include "commons/engine/catalog/bundle_catalog_loading.h"

#include <yaml.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/base/os_error.h"
#include "commons/base/owned_fd.h"
#include "commons/base/utf8.h"
#include "commons/engine/catalog/bundle_catalog_reader.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "commons/platform/yaml/yaml_node.h"

namespace installer_commons::engine::catalog {

namespace yaml = platform::yaml;

namespace {

base::Result<std::string> read_file(const std::string& path) {
    base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(base::os_error(errno));
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::os_error(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > max_catalog_file_bytes)
            return base::fail(fmt::format("the catalog file '{}' is larger than {} bytes",
                                          base::sanitize_for_message(path), max_catalog_file_bytes));
    }
    if (!base::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
    return text;
}

// The shared parser reads a text without any document as an empty document;
// the catalog must have one, so a text read as empty is looked at again. Only
// a text the shared parser has read is, so that its bounds (the directives
// among them) hold before libyaml reads a byte.
std::optional<yaml::ReadError> missing_document(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return std::nullopt;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::optional<yaml::ReadError> missing;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) break;
        const yaml_event_type_t type = event.type;
        const yaml::Mark mark{event.start_mark.line + 1, event.start_mark.column + 1};
        yaml_event_delete(&event);
        if (type == YAML_STREAM_START_EVENT) continue;
        if (type == YAML_STREAM_END_EVENT)
            missing = yaml::ReadError("unexpected end of input: the text holds no YAML document", mark);
        break;
    }
    yaml_parser_delete(&parser);
    return missing;
}

}  // namespace

base::Result<Bundle> parse_bundle_catalog(std::string_view text, std::size_t source_bytes) {
    auto document = yaml::parse_yaml(text, yaml::limits_for_text(source_bytes, max_catalog_file_bytes));
    if (!document) return base::fail(document.error().text());
    if (document->root().is_empty_plain())
        if (auto missing = missing_document(text)) return base::fail(missing->text());
    auto catalog = read_bundle_catalog(document->root());
    if (!catalog) return base::fail(catalog.error().text());
    return std::move(*catalog);
}

base::Result<Bundle> parse_bundle_catalog(std::string_view text) { return parse_bundle_catalog(text, text.size()); }

base::Result<Bundle> load_bundle_catalog(const std::optional<std::string>& option_path,
                                         const std::optional<std::string>& environment_path) {
    const std::optional<std::string>& path = option_path ? option_path : environment_path;
    if (!path) return parse_bundle_catalog(embedded_catalog_text());
    auto text = read_file(*path);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_bundle_catalog(*text);
}

std::optional<std::string> chosen_catalog_file(const base::Environment& environment) {
    if (auto option = environment.option(bundle_environment_variable)) return std::string(*option);
    if (auto value = environment.variable(bundle_environment_variable)) return std::string(*value);
    return std::nullopt;
}

base::Result<Bundle> load_bundle_catalog(const base::Environment& environment) {
    return load_bundle_catalog(chosen_catalog_file(environment), std::nullopt);
}

}  // namespace installer_commons::engine::catalog
