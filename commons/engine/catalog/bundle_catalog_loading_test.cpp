/*
 * Exercises the catalog loader with real files and checks the content of the embedded catalog. The
 * fixture gives a test its own directory; `write` puts a file there and returns the path to load,
 * and the outcome is compared by the first module's name or by the exact error message. Several
 * tests push one limit at a time: file size, expanded aliases, directives and nodes. The last test
 * parses the embedded text directly and walks its whole module tree.
 */
#include "commons/engine/catalog/bundle_catalog_loading.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "commons/base/files.h"
#include "commons/engine/catalog/catalog_renderer_protocol.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "tests/support/ordinary_documents.h"

namespace installer_commons::engine::catalog {
namespace {

// The module name tells which source was read. The text is exactly two lines long, which the
// expected position in the two-document case below relies on.
constexpr std::string_view option_catalog =
    "bundles:\n  - {id: 00000000-0000-0000-0000-00000000000a, name: from-option, version: '1', namespace: o, "
    "description: d}\n";
constexpr std::string_view environment_catalog =
    "bundles:\n  - {id: 00000000-0000-0000-0000-00000000000b, name: from-environment, version: '1', namespace: e, "
    "description: d}\n";

// GoogleTest makes a new fixture object for each test, so files written by one test are not in
// another's directory. The directory is optional because it is created only in SetUp, where a
// failure can be reported and keeps the test body from running.
class CatalogLoading : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = base::TempDir::create_in_system_temp("catalog-loading-");
        ASSERT_TRUE(dir.has_value());
        dir_.emplace(std::move(*dir));
    }
    // An existing file of the same name is replaced. Binary mode keeps the bytes exact, and the
    // temporary stream is closed at the end of its statement, so the file is complete before
    // anyone loads it.
    std::string write(const std::string& name, std::string_view text) {
        std::string path = (dir_->path() / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::optional<base::TempDir> dir_;
};

// Turns either outcome into one string, so that a test expecting a name shows the error message
// when the load fails.
std::string first_name(const base::Result<Bundle>& catalog) {
    if (!catalog) return "error: " + catalog.error().message();
    return catalog->bundles.empty() ? "" : catalog->bundles[0].name;
}

TEST_F(CatalogLoading, TakesTheFirstSourceThatIsSet) {
    std::string option = write("option.yaml", option_catalog);
    std::string environment = write("environment.yaml", environment_catalog);
    EXPECT_EQ(first_name(load_bundle_catalog(option, environment)), "from-option");
    EXPECT_EQ(first_name(load_bundle_catalog(std::nullopt, environment)), "from-environment");
    // The expected name is taken from the embedded catalog itself, so editing that catalog does
    // not break this test.
    EXPECT_EQ(first_name(load_bundle_catalog(std::nullopt, std::nullopt)),
              parse_bundle_catalog(embedded_catalog_text())->bundles[0].name);
}

TEST_F(CatalogLoading, NeverFallsBackFromAChosenFile) {
    // Where this valid file stands as the second source, a loader that fell back to it would
    // succeed and so fail the test.
    std::string good = write("good.yaml", environment_catalog);
    std::string missing = (dir_->path() / "missing.yaml").string();
    struct Case {
        std::optional<std::string> option, environment;
        std::string error;
    };
    const Case cases[] = {
        {missing, good, "No such file or directory (os error 2)"},
        {std::nullopt, missing, "No such file or directory (os error 2)"},
        {std::string(), good, "No such file or directory (os error 2)"},
        {std::nullopt, std::string(), "No such file or directory (os error 2)"},
        {dir_->path().string(), std::nullopt, "Is a directory (os error 21)"},
        {write("empty.yaml", ""), good, "unexpected end of input: the text holds no YAML document at line 1 column 1"},
        {write("two.yaml", std::string(option_catalog) + "---\n" + std::string(option_catalog)), good,
         "the text holds more than one YAML document at line 3 column 1"},
        {write("latin1.yaml", "bundles: []\nvalues: {name: caf\xe9}\n"), good, "stream did not contain valid UTF-8"},
        {write("bad.yaml", "values: {}\n"), good, "missing field `bundles` at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto catalog = load_bundle_catalog(c.option, c.environment);
        ASSERT_FALSE(catalog.has_value()) << c.error;
        EXPECT_EQ(catalog.error().message(), c.error);
    }
}

TEST_F(CatalogLoading, ReadsTheFileAfreshOnEveryCall) {
    std::string path = write("catalog.yaml", option_catalog);
    EXPECT_EQ(first_name(load_bundle_catalog(path, std::nullopt)), "from-option");
    // Same name, new content: a loader that remembered the path's earlier result would still
    // answer "from-option".
    write("catalog.yaml", environment_catalog);
    EXPECT_EQ(first_name(load_bundle_catalog(path, std::nullopt)), "from-environment");
}

TEST_F(CatalogLoading, ReadsTheOptionThenTheEnvironmentVariable) {
    std::string path = write("environment.yaml", environment_catalog);
    base::Environment environment{{bundle_environment_variable, path}};
    EXPECT_EQ(first_name(load_bundle_catalog(environment)), "from-environment");
    // Setting the variable to an empty text and removing it are different: the first is a path
    // that fails to open, the second leads to the embedded catalog.
    environment.set_variable(bundle_environment_variable, "");
    EXPECT_EQ(first_name(load_bundle_catalog(environment)), "error: No such file or directory (os error 2)");
    environment.unset_variable(bundle_environment_variable);
    EXPECT_TRUE(load_bundle_catalog(environment).has_value());

    // The option stands above the variable, and an empty one is still a path.
    environment.set_variable(bundle_environment_variable, path);
    environment.set_option(bundle_environment_variable, "");
    EXPECT_EQ(first_name(load_bundle_catalog(environment)), "error: No such file or directory (os error 2)");
}

// A file of a few kilobytes whose aliases stand for gigabytes of text is
// refused as it is read, at the alias that passes the byte bound.
TEST_F(CatalogLoading, RefusesAnAliasBombAsItReadsIt) {
    // Gives a flow list of 99 aliases to one anchor, such as "[*s, *s, ...]".
    const auto aliases = [](std::string_view name) {
        std::string list = "[";
        for (int i = 0; i < 99; ++i) list += (i ? ", *" : "*") + std::string(name);
        return list + "]";
    };
    const std::string text = "bundles: []\nvalues:\n  s: &s '" + std::string(3000, 'x') + "'\n  a: &a " + aliases("s") +
                             "\n  b: &b " + aliases("a") + "\n  c: " + aliases("b") + "\n";
    // Shows that the text is far below the file bound, so only the expansion can be what is
    // refused.
    ASSERT_LT(text.size(), 4500u);
    auto catalog = load_bundle_catalog(write("bomb.yaml", text), std::nullopt);
    ASSERT_FALSE(catalog);
    // 99 texts of 3,000 bytes in a; b passes the 8 MiB a catalog's text
    // may take at its 28th alias.
    EXPECT_EQ(catalog.error().message(),
              "the document stands for more than 8388608 bytes of text once its aliases are expanded at line 5 "
              "column 118");
}

// The file is read with a bound, not whole: a file of endless bytes is
// refused once it passes the bound, naming the file.
TEST_F(CatalogLoading, ReadsAFileOfAtMostTheBound) {
    // The resize fills the text up to exactly the bound, and the added characters only lengthen
    // the trailing comment. The parser therefore sees an empty module list, and size is the only
    // thing tested.
    std::string at_bound = "bundles: []\n#";
    at_bound.resize(max_catalog_file_bytes, 'x');
    EXPECT_TRUE(load_bundle_catalog(write("at-bound.yaml", at_bound), std::nullopt).has_value());
    const std::string over = write("over.yaml", at_bound + "x");
    // One file is a single byte too long. The device never ends and is not a regular file, so only
    // the count of bytes read can stop it.
    for (const std::string& path : {over, std::string("/dev/zero")}) {
        auto catalog = load_bundle_catalog(path, std::nullopt);
        ASSERT_FALSE(catalog) << path;
        EXPECT_EQ(catalog.error().message(), "the catalog file '" + path + "' is larger than 4194304 bytes");
    }
}

// The file bound admits a catalog of 4 MiB; its node bound admits every
// ordinary catalog of that size: here the embedded catalog's modules again
// and again, without comments, some 260,000 nodes.
TEST_F(CatalogLoading, ReadsAnOrdinaryCatalogAsLargeAsTheFileBound) {
    const std::string text =
        installer_tests::ordinary_catalog(embedded_catalog_text(), max_catalog_file_bytes - 20'000);
    ASSERT_LE(text.size(), max_catalog_file_bytes);
    auto catalog = load_bundle_catalog(write("large.yaml", text), std::nullopt);
    ASSERT_TRUE(catalog) << catalog.error().message();
    auto embedded = parse_bundle_catalog(embedded_catalog_text());
    ASSERT_TRUE(embedded);
    // Makes sure the text really repeated the modules, so that the load was a large one.
    EXPECT_GT(catalog->bundles.size(), 200 * embedded->bundles.size());
}

// Directives are counted before libyaml reads them, on the file's path and
// on a rendering's; a rendering holds no more nodes than an answer may hold
// values, however few its template held.
TEST_F(CatalogLoading, RefusesMoreDirectivesThanADocumentHas) {
    // The handles are numbered, !0!, !1! and so on, because YAML forbids declaring the same handle
    // twice in a document and that error could hide the one wanted here.
    std::string directives;
    for (int i = 0; directives.size() < 1'040'000; ++i) directives += "%TAG !" + std::to_string(i) + "! !\n";
    const std::string text = directives + "---\nbundles: []\n";
    auto loaded = load_bundle_catalog(write("directives.yaml", text), std::nullopt);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "the document holds more than 16 directives at line 17 column 1");
    auto rendered = parse_rendered_bundle_catalog("bundles: []\n...\n" + directives + "---\nbundles: []\n");
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().message(), "the document holds more than 16 directives at line 19 column 1");

    // The list begins with one item and gains as many as the bound allows, so its items alone
    // exceed the bound by one, before the nodes around them are counted.
    std::string list = "bundles: []\nvalues:\n  y: [a";
    for (std::size_t i = 0; i < max_rendered_catalog_values; ++i) list += ",a";
    list += "]\n";
    auto rendering = parse_rendered_bundle_catalog(list);
    ASSERT_FALSE(rendering);
    EXPECT_TRUE(rendering.error().message().starts_with(
        fmt::format("the document holds more than {} nodes", max_rendered_catalog_values)))
        << rendering.error().message();
}

// Visits every module, children included.
template <typename Visit>
void for_each_module(const std::vector<BundleDeployer>& modules, Visit&& visit) {
    for (const BundleDeployer& module : modules) {
        visit(module);
        // The visitor is passed on as the same object, not a copy, so what it gathers covers all
        // levels. A parent is visited before its children.
        for_each_module(module.children, visit);
    }
}

TEST(EmbeddedCatalog, HasTheShapeThePlatformReliesOn) {
    auto catalog = parse_bundle_catalog(embedded_catalog_text());
    ASSERT_TRUE(catalog.has_value()) << catalog.error().message();

    int system_modules = 0;
    std::set<base::Uuid> ids;
    int charts = 0, templated = 0;
    for_each_module(catalog->bundles, [&](const BundleDeployer& module) {
        // The insert reports false for an id already present, so ids must be unique over the whole
        // tree, not just among siblings.
        EXPECT_TRUE(ids.insert(module.id).second) << module.name;
        EXPECT_FALSE(module.resources.empty()) << module.name;
        if (module.system) {
            ++system_modules;
            // A forecast goes with the system module and with no other; the count after the walk
            // makes sure there is exactly one such module.
            EXPECT_EQ(module.id, embedded_system_module_id);
            EXPECT_TRUE(module.forecast.has_value());
        } else {
            EXPECT_FALSE(module.forecast.has_value()) << module.name;
        }
        for (const Chart& chart : module.charts) {
            ++charts;
            EXPECT_NE(chart.location.key(), "local") << chart.name;
            EXPECT_FALSE(chart.version.empty()) << chart.name;
            // Dumping the values to text finds the expression however deeply it is nested.
            if (chart.values && chart.values->dump().find("[[ values.global.hostname ]]") != std::string::npos)
                ++templated;
        }
    });
    EXPECT_EQ(system_modules, 1);
    EXPECT_GT(charts, 5);
    EXPECT_GT(templated, 3);
    // This needs a second walk, because a module may depend on one that comes later in the list;
    // only after the first walk does `ids` hold every module.
    for_each_module(catalog->bundles, [&](const BundleDeployer& module) {
        for (const base::Uuid& dependency : module.dependencies) EXPECT_TRUE(ids.contains(dependency)) << module.name;
    });

    EXPECT_EQ(catalog->values.at("global"), nlohmann::json::parse(R"({"hostname": ""})"));
    std::set<std::string> secret_ids;
    // Comparing whole sets catches an unexpected provider as well as a missing one.
    for (const auto& [id, provider] : catalog->secret_providers) secret_ids.insert(id);
    EXPECT_EQ(secret_ids, (std::set<std::string>{"cluster-issuer-dns01", "cluster-issuer-manual-tls",
                                                 "harbor-pull-secret", "platform-core-smtp"}));
    EXPECT_EQ(catalog->secret_providers.at("platform-core-smtp").secret.mapping,
              (TextMap{{"useSsl", "string(data.useSsl)"}}));
    ASSERT_EQ(catalog->value_providers.size(), 1u);
    EXPECT_FALSE(catalog->value_providers.at("cluster-issuer").mapping.has_value());

    // The only template expression in the text is the deployment domain.
    std::string_view text = embedded_catalog_text();
    // 28 is the length of the expected expression. Near the end of the text substr returns what is
    // left, so a cut-off expression fails the comparison.
    for (std::size_t at = text.find("[["); at != std::string_view::npos; at = text.find("[[", at + 1))
        EXPECT_EQ(text.substr(at, 28), "[[ values.global.hostname ]]");
    EXPECT_EQ(text.find("[%"), std::string_view::npos);
    EXPECT_EQ(text.find("[#"), std::string_view::npos);
}

}  // namespace
}  // namespace installer_commons::engine::catalog
