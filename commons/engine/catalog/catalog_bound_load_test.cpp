// Catalog files at their bound through the start-up load and the real
// renderer: what the program starts with renders at install. Each rendering
// holds a million values or tens of megabytes, which the sanitizers'
// quarantine and shadow would push past the renderer's memory cap: CI runs
// this in its g++ tree, with the other load tests.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/base/files.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_renderer_protocol.h"
#include "commons/engine/catalog/catalog_rendering.h"
#include "commons/platform/yaml/yaml_node.h"

namespace installer_commons::engine::catalog {
namespace {

class CatalogAtTheFileBound : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = base::TempDir::create_in_system_temp("catalog-bound-");
        ASSERT_TRUE(dir.has_value());
        dir_.emplace(std::move(*dir));
    }
    std::string write(const std::string& text) {
        const std::string path = (dir_->path() / "catalog.yaml").string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::optional<base::TempDir> dir_;
};

// The catalog's text filled to the file bound with a comment: the reader's
// node bound grows with the file, so that its nodes may be as many as a file
// at the bound may hold.
std::string at_bound(std::string text) {
    if (text.size() + 2 < max_catalog_file_bytes) {
        text += '#';
        text.resize(max_catalog_file_bytes - 1, 'x');
        text += '\n';
    }
    return text;
}

std::string flow_list(std::string_view item, std::size_t count) {
    std::string list = "[";
    list.reserve(count * (item.size() + 1) + 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) list += ',';
        list += item;
    }
    return list + "]";
}

// As many of `item` as a file at the bound may hold, with a few lines of
// its own: the nodes the reader allows it, or the bytes.
std::size_t fill_count(std::string_view item) {
    return std::min(max_catalog_file_bytes / platform::yaml::min_ordinary_node_bytes - 16,
                    (max_catalog_file_bytes - 200) / (item.size() + 1));
}

std::string values_list(std::string_view item) {
    return "bundles: []\nvalues:\n  a: " + flow_list(item, fill_count(item)) + "\n";
}

// A file at the bound that the program starts with renders at install when
// its templates add nothing, whichever way it grows on the way: a million
// values, nulls (whose template takes three times the file), lists, texts
// whose escapes double them, the text its aliases may stand for. One that
// would grow past a bound of the rendering is refused where it is read,
// naming the bound, and the renderer, which reads it the same way, refuses it
// in its first phase with the same words.
TEST_F(CatalogAtTheFileBound, RendersOrIsRefusedWhereItIsRead) {
    std::string bare_charts =
        "bundles:\n- {id: 6f1c2d3e4b5a4c6d8e7f901a2b3c4d5e, name: a, version: a, namespace: a, "
        "description: a, charts: [";
    for (std::size_t i = 0; bare_charts.size() < max_catalog_file_bytes - 100; ++i)
        bare_charts += (i ? "," : "") + std::string("{name: a, version: a, local: a}");
    bare_charts += "]}\n";
    const std::string deep =
        "bundles: []\nvalues:\n  a: " + std::string(120, '[') + flow_list("0", 200'000) + std::string(120, ']') + "\n";
    std::string controls = "\"";
    for (int i = 0; i < 4000; ++i) controls += "\\x01";
    controls += "\"";
    const std::size_t aliases = (max_catalog_text_bytes - 8000) / 4000;
    struct Case {
        std::string what;
        std::string text;
        // The refusal's beginning and its end, which names the bound.
        std::optional<std::pair<std::string, std::string>> refused;
    };
    const std::vector<Case> cases{
        {"numbers", values_list("0"), std::nullopt},
        {"nulls", values_list("~"), std::nullopt},
        {"empty lists", values_list("[]"), std::nullopt},
        {"a text of tabs",
         "bundles: []\nvalues:\n  a: |\n    x" + std::string(max_catalog_file_bytes - 100, '\t') + "\n", std::nullopt},
        {"texts of quotes", values_list("'\"\"'"), std::nullopt},
        {"aliases of a text",
         "bundles: []\nvalues:\n  s: &s '" + std::string(4000, 'x') + "'\n  a: " + flow_list("*s", aliases) + "\n",
         std::nullopt},
        {"bare charts", bare_charts,
         std::pair{"the catalog's JSON form holds ",
                   fmt::format(" values, more than the {} a rendered catalog may hold", max_rendered_catalog_values)}},
        {"a list nested 120 deep", deep,
         std::pair{"the catalog's template may take ",
                   fmt::format(" bytes, more than the {} a catalog's template may take", max_catalog_template_bytes)}},
        {"aliases of control characters",
         "bundles: []\nvalues:\n  s: &s " + controls + "\n  a: " + flow_list("*s", aliases) + "\n",
         std::pair{"the catalog's JSON form takes ",
                   fmt::format(" bytes, more than the {} a rendered catalog may take", max_rendered_catalog_bytes)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = at_bound(c.text);
        ASSERT_LE(text.size(), max_catalog_file_bytes);
        auto loaded = load_bundle_catalog(write(text), std::nullopt);
        if (c.refused) {
            ASSERT_FALSE(loaded.has_value());
            const std::string& message = loaded.error().message();
            EXPECT_TRUE(message.starts_with(c.refused->first) && message.ends_with(c.refused->second)) << message;
            Bundle apart;
            apart.source_text = std::make_shared<const std::string>(text);
            auto rendered = render_bundle_catalog(apart, std::string("example.org"));
            ASSERT_FALSE(rendered.has_value());
            EXPECT_EQ(to_string(rendered.error()),
                      "the catalog renderer failed in its phase 'load': the catalog cannot be read: " + message);
            continue;
        }
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        auto rendered = render_bundle_catalog(*loaded, std::string("example.org"));
        ASSERT_TRUE(rendered.has_value()) << to_string(rendered.error());
        EXPECT_EQ(rendered->values.at("a"), loaded->values.at("a"));
    }
}

}  // namespace
}  // namespace installer_commons::engine::catalog
