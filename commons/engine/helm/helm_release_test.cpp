#include "commons/engine/helm/helm_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/engine/helm/helm_client.h"
#include "tests/support/test_files.h"
#include "tests/support/tool_stand_in.h"

namespace installer_commons::engine::helm {
namespace {

using catalog::Chart;
using catalog::ChartLocation;
using installer_tests::ToolStandIns;
using installer_tests::without_context;
using nlohmann::json;
using Args = std::vector<std::string>;

platform::url::Url release_url(std::string_view text) { return platform::url::Url::parse(text).value(); }

// Has no values and no timeout, so a release made from it carries "null" and "300s". Its namespace
// "cache" is why the scenarios below use the key "cache/redis".
Chart repository_chart(std::string name = "redis", std::string version = "19.0.1") {
    Chart chart;
    chart.name = std::move(name);
    chart.version = std::move(version);
    chart.location = {ChartLocation::Repository{release_url("https://charts.bitnami.com/bitnami")}};
    chart.namespace_ = "cache";
    return chart;
}

TEST(HelmRelease, TakesTheInstallersDefaultsFromTheChart) {
    Chart chart = repository_chart();
    chart.namespace_ = std::nullopt;
    chart.values = json{{"replicas", 2}};
    auto release = HelmRelease::from_chart(chart).value();
    EXPECT_EQ(release.name, "redis");
    EXPECT_EQ(release.namespace_name, "default");
    EXPECT_EQ(release.version, "19.0.1");
    EXPECT_EQ(release.timeout, "300s");
    EXPECT_EQ(release.values, R"({"replicas":2})");
    EXPECT_TRUE(release.values_files.empty());
    EXPECT_TRUE(release.set_values.empty());
    EXPECT_FALSE(release.repository_name);
    EXPECT_TRUE(release.create_namespace);
    EXPECT_TRUE(release.wait);

    chart.namespace_ = "";
    chart.timeout = "";
    chart.values = std::nullopt;
    release = HelmRelease::from_chart(chart).value();
    EXPECT_EQ(release.namespace_name, "");  // an empty namespace stays empty...
    EXPECT_EQ(release.timeout, "300s");     // ...an empty timeout does not
    EXPECT_EQ(release.values, "null");
    chart.timeout = "15m";
    EXPECT_EQ(HelmRelease::from_chart(chart).value().timeout, "15m");
    // The byte 0xFF cannot occur in UTF-8, so writing the values throws. The expected text is
    // nlohmann's own, prefix included, and would change with the library's wording.
    chart.values = json{{"k", "\xff"}};
    EXPECT_EQ(HelmRelease::from_chart(chart).error(),
              HelmError::parse("[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"));
}

TEST(HelmRelease, NamesItsChartByLocation) {
    auto release = HelmRelease::from_chart(repository_chart()).value();
    // The name is derived from the host, charts.bitnami.com with hyphens for dots; the path
    // /bitnami plays no part.
    EXPECT_EQ(release.chart_reference(), "charts-bitnami-com/redis");
    release.repository_name = "bitnami";
    EXPECT_EQ(release.chart_reference(), "bitnami/redis");
    release.repository_name = "";
    EXPECT_EQ(release.chart_reference(), "/redis");

    // The repository name is still set here and must not show in a URI or folder reference. The
    // URL comes back with its scheme in lower case and the host's capitals kept.
    release.location = {ChartLocation::Uri{release_url("OCI://Registry.Example/charts/redis")}};
    EXPECT_EQ(release.chart_reference(), "oci://Registry.Example/charts/redis");
    release.location = {ChartLocation::Local{"./charts/my chart"}};
    EXPECT_EQ(release.chart_reference(), "./charts/my chart");

    // The name has to be cleared again, or it would be used as it is and the URL without a host
    // would never be looked at.
    release.repository_name = std::nullopt;
    release.location = {ChartLocation::Repository{release_url("file:///charts")}};
    EXPECT_EQ(release.chart_reference().error(),
              HelmError::other("Invalid repository URL: missing host in file:///charts"));
    // A reference that cannot be formed stops the whole argument list, with the kind unchanged.
    EXPECT_EQ(release.helm_args("install", "redis").error().kind(), HelmError::Kind::other);
}

TEST(HelmRelease, ArgumentsComeInHelmsOrder) {
    auto release = HelmRelease::from_chart(repository_chart()).value();
    release.values_files = {"/tmp/a.json", "/tmp/b.json"};
    // Written out of key order on purpose: the map yields auth.enabled before image.tag, while the
    // values files above keep the order they were given in.
    release.set_values = {{"image.tag", "7"}, {"auth.enabled", "false"}};
    // The parentheses around Args keep the preprocessor from splitting the macro's arguments at
    // the commas inside the braces.
    EXPECT_EQ(release.helm_args("upgrade", "cache-redis"),
              (Args{"upgrade", "cache-redis", "charts-bitnami-com/redis", "--namespace", "cache", "--create-namespace",
                    "--version", "19.0.1", "--values", "/tmp/a.json", "--values", "/tmp/b.json", "--wait", "--timeout",
                    "300s", "--set", "auth.enabled=false", "--set", "image.tag=7"}));

    // With every optional part off, only the five fixed arguments remain. The timeout still holds
    // "300s" but is left out because wait is false.
    release.wait = false;
    release.create_namespace = false;
    release.version = std::nullopt;
    release.values_files.clear();
    release.set_values.clear();
    EXPECT_EQ(release.helm_args("install", "r"),
              (Args{"install", "r", "charts-bitnami-com/redis", "--namespace", "cache"}));
}

TEST(ValuesEqual, ComparesAsJsonValuesWithNumbersKeptApartByKind) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Each text is parsed and written again before the comparison, so spacing and member order are
    // gone: both sides of the nested case become {"a":1,"b":{"c":[1,"x",true]}}. The numbers 1 and
    // 1.0 stay apart as "1" and "1.0". The 20-digit number is the largest unsigned 64-bit value,
    // which neither a signed integer nor a double could hold exactly.
    const Case cases[] = {
        {"null", "null", true},
        {"null", "{}", false},
        {"null", "[]", false},
        {"{}", "{}", true},
        {R"({"a": 1, "b": {"c": [1, "x", true]}})", R"({"b": {"c": [1, "x", true]}, "a": 1})", true},
        {R"({"a": 1})", R"({"a": 1, "b": null})", false},
        {"[1, 2]", "[2, 1]", false},
        {"[1]", "[1, 1]", false},
        {"1", "1.0", false},
        {"1.5", "1.5", true},
        {"-3", "-3", true},
        {"-3", "3", false},
        {"18446744073709551615", "18446744073709551615", true},
        {"\"1\"", "1", false},
        {"true", "true", true},
        {"true", "1", false},
        {"\"x\"", "\"x\"", true},
    };
    for (const auto& c : cases) {
        // Both directions are tried because the sides are handled differently: the first is
        // written piece by piece, the second is the finished text it is held against.
        EXPECT_EQ(values_equal(json::parse(c.a), json::parse(c.b).dump()), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(values_equal(json::parse(c.b), json::parse(c.a).dump()), c.equal) << c.b << " vs " << c.a;
    }
    // The same non-negative number held signed or unsigned is one value.
    EXPECT_TRUE(values_equal(json(std::int64_t{5}), json(std::uint64_t{5}).dump()));
    EXPECT_TRUE(values_equal(json(std::uint64_t{5}), json(std::int64_t{5}).dump()));
    // Only the whole text is equal: neither a start of it nor more.
    EXPECT_FALSE(values_equal(json::parse(R"({"a":1})"), R"({"a":1)"));
    // Here every written piece matches, but the position ends at 7 of 8 characters, so only the
    // final length test refuses it.
    EXPECT_FALSE(values_equal(json::parse(R"({"a":1})"), R"({"a":1}})"));
    // The first piece, "null", is compared with an empty rest and fails at once.
    EXPECT_FALSE(values_equal(json::parse("null"), ""));
}

// deploy_chart against the stand-in helm, whose model keeps the releases that
// install and upgrade leave behind.
class DeployChartTest : public ::testing::Test {
protected:
    HelmClient client() { return HelmClient::create({tools.folder() / "kubeconfig", "ctx", nullptr}).value(); }

    // The key is the namespace and the release name joined by a slash. nlohmann reads a braced
    // list of name and value pairs as an object, so this builds one "releases" object with a
    // single member.
    void deployed(const std::string& key, json release) {
        tools.set_scenario({{"releases", {{key, std::move(release)}}}});
    }
    // Install and upgrade runs, without the context flag.
    std::vector<Args> changes() const {
        std::vector<Args> found;
        for (const auto& call : tools.calls()) {
            // The context flag has to go first, so that args[0] is the subcommand. At least one
            // argument must be left after that.
            auto args = without_context(call.args);
            if (args[0] == "install" || args[0] == "upgrade") found.push_back(args);
        }
        return found;
    }
    // The values file of the last install or upgrade, as helm saw it.
    std::string values_file_of(const Args& args) const {
        // Finds the first --values only, and counts on a path following it, as helm_args writes
        // them. A run without the flag gives an empty string.
        auto at = std::find(args.begin(), args.end(), "--values");
        return at == args.end() ? "" : *(at + 1);
    }

    ToolStandIns tools;
};

TEST_F(DeployChartTest, AnAbsentReleaseIsInstalledWithItsValuesInAPrivateFileThatIsThenRemoved) {
    // Must exist before the deploy runs, so that the messages checked at the end are captured.
    base::log::CaptureSink log;
    auto chart = repository_chart();
    chart.values = json{{"z", 1}, {"a", {{"b", true}}}};
    auto release = HelmRelease::from_chart(chart).value();
    release.repository_name = "bitnami";
    auto existed = client().deploy_chart(release);
    ASSERT_TRUE(existed) << existed.error().message();
    // False because there was no such release before; success itself was checked on the line
    // above.
    EXPECT_FALSE(*existed);

    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Compared as a set, so the two queries may come in either order, but both must come before
    // the install in third place.
    std::set<Args> queries = {without_context(calls[0].args), without_context(calls[1].args)};
    EXPECT_EQ(queries, (std::set<Args>{{"get", "values", "redis", "--namespace", "cache", "--output", "json"},
                                       {"get", "metadata", "redis", "--namespace", "cache", "--output", "json"}}));
    auto install = without_context(calls[2].args);
    // The file's name is made up during the deploy, so it is taken from the recorded arguments and
    // put into the expected ones; its folder, name and removal are checked separately.
    auto values_file = values_file_of(install);
    EXPECT_EQ(install, (Args{"install", "redis", "bitnami/redis", "--namespace", "cache", "--create-namespace",
                             "--version", "19.0.1", "--values", values_file, "--wait", "--timeout", "300s"}));
    EXPECT_EQ(std::filesystem::path(values_file).parent_path(), base::system_temp_dir());
    EXPECT_TRUE(std::filesystem::path(values_file).filename().string().starts_with(".tmp"));
    // Ten characters: ".tmp" and six more.
    EXPECT_EQ(std::filesystem::path(values_file).filename().string().size(), 10u);
    EXPECT_FALSE(std::filesystem::exists(values_file));
    EXPECT_EQ(tools.state()["releases"]["cache/redis"]["values"], chart.values);
    // The file is gone by now, so its text and mode are the ones recorded while the install ran.
    // The chart lists z before a, but the text has the members in key order.
    EXPECT_EQ(calls[2].values_file_text, R"({"a":{"b":true},"z":1})");
    // Only the owner may read or write the file, which matters because values can hold passwords.
    EXPECT_EQ(calls[2].values_file_mode, 0600);
    EXPECT_EQ(log.matching("Installing new release 'redis' in namespace 'cache'").size(), 1u);
    EXPECT_EQ(log.matching("Successfully installed Helm chart 'redis' in namespace 'cache'").size(), 1u);
}

TEST_F(DeployChartTest, ADeployedReleaseWithTheSameVersionAndValuesIsLeftAlone) {
    base::log::CaptureSink log;
    // The reported values list b before a and the chart lists them the other way round; both are
    // written as {"a":"x","b":1} and so count as identical.
    deployed(
        "cache/redis",
        {{"status", "deployed"}, {"version", "19.0.1"}, {"values", {{"b", 1}, {"a", "x"}}}, {"chart", "redis-19.0.1"}});
    auto chart = repository_chart();
    chart.values = json{{"a", "x"}, {"b", 1}};
    auto existed = client().deploy_chart(HelmRelease::from_chart(chart).value());
    ASSERT_TRUE(existed) << existed.error().message();
    EXPECT_TRUE(*existed);
    EXPECT_TRUE(changes().empty());
    // Just the two queries ran, so deciding to skip costs no further helm run.
    EXPECT_EQ(tools.calls().size(), 2u);
    EXPECT_EQ(log.matching("Release 'redis' already deployed at version '19.0.1' with identical values in namespace "
                           "'cache', skipping")
                  .size(),
              1u);
}

TEST_F(DeployChartTest, AnyDifferenceLeadsToAnUpgradeThatResetsValues) {
    struct Case {
        const char* what;
        json release;  // as helm knows it
        std::optional<json> chart_values;
    };
    const json same_values = {{"a", 1}};
    // Each case differs from the chart in one respect only, so each shows that this difference
    // alone is enough. The chart is at version 19.0.1; the last two cases hold because "1" and
    // "1.0", and "{}" and "null", are different texts.
    const Case cases[] = {
        {"failed status", {{"status", "failed"}, {"version", "19.0.1"}, {"values", same_values}}, same_values},
        {"other version", {{"status", "deployed"}, {"version", "19.0.0"}, {"values", same_values}}, same_values},
        {"other values", {{"status", "deployed"}, {"version", "19.0.1"}, {"values", {{"a", 2}}}}, same_values},
        {"1 against 1.0", {{"status", "deployed"}, {"version", "19.0.1"}, {"values", {{"a", 1.0}}}}, same_values},
        {"{} against null", {{"status", "deployed"}, {"version", "19.0.1"}, {"values", nullptr}}, json::object()},
    };
    for (const auto& c : cases) {
        json release = c.release;
        release["chart"] = "redis-19.0.1";
        deployed("cache/redis", release);
        // Drops the runs recorded so far, so that the count of changes below belongs to this case
        // alone.
        tools.clear_calls();
        auto chart = repository_chart();
        chart.values = c.chart_values;
        auto existed = client().deploy_chart(HelmRelease::from_chart(chart).value());
        ASSERT_TRUE(existed) << c.what << ": " << existed.error().message();
        // True even for a release in failed status: it is known to helm, so it is upgraded and not
        // installed anew.
        EXPECT_TRUE(*existed) << c.what;
        auto runs = changes();
        ASSERT_EQ(runs.size(), 1u) << c.what;
        // helm_args ends at the timeout here, as there are no set values; the last two flags are
        // added for upgrades. With --reset-values, values from the previous revision are not
        // carried over.
        EXPECT_EQ(runs[0], (Args{"upgrade", "redis", "charts-bitnami-com/redis", "--namespace", "cache",
                                 "--create-namespace", "--version", "19.0.1", "--values", values_file_of(runs[0]),
                                 "--wait", "--timeout", "300s", "--install", "--reset-values"}))
            << c.what;
    }
}

TEST_F(DeployChartTest, NullValuesOnBothSidesAreEqualAndStillPassedAsAFile) {
    deployed("cache/redis", {{"status", "deployed"}, {"version", "19.0.1"}, {"values", nullptr}, {"chart", "c"}});
    // Comparing with true also asserts success, since a result holding an error equals neither
    // true nor false.
    EXPECT_EQ(client().deploy_chart(HelmRelease::from_chart(repository_chart()).value()), true);
    EXPECT_TRUE(changes().empty());

    // An empty scenario has no releases, so the same chart is now installed.
    tools.set_scenario(json::object());
    ASSERT_EQ(client().deploy_chart(HelmRelease::from_chart(repository_chart()).value()), false);
    // The install is the last run, and a chart without values still gets a file, holding the four
    // characters null.
    EXPECT_EQ(tools.calls().back().values_file_text, "null");
}

TEST_F(DeployChartTest, AnUnreadableQueryCountsAsAnAbsentRelease) {
    // The rule answers `get values` with text that is not JSON. The deploy must not fail on that:
    // it goes on to an install and returns false.
    tools.set_scenario({{"rules", json::array({{{"args", {"get", "values"}}, {"stdout", "not json"}}})},
                        {"releases", json::object()}});
    EXPECT_EQ(client().deploy_chart(HelmRelease::from_chart(repository_chart()).value()), false);
    ASSERT_EQ(changes().size(), 1u);
    EXPECT_EQ(changes()[0][0], "install");
}

TEST_F(DeployChartTest, FailedInstallsAndUpgradesNameTheRelease) {
    // No release is in the scenario, so the first deploy takes the install path and meets that
    // rule. The line end after "timed out" is missing from the expected message because closing
    // line ends are dropped from helm's error text.
    tools.set_scenario({{"rules", json::array({{{"args", {"install"}}, {"stderr", "Error: timed out\n"}, {"exit", 1}},
                                               {{"args", {"upgrade"}}, {"stderr", "Error: nope\n"}, {"exit", 1}}})}});
    EXPECT_EQ(client().deploy_chart(HelmRelease::from_chart(repository_chart()).value()).error(),
              HelmError::command_failed("Failed to install Helm chart 'redis': Error: timed out"));
    // A release in failed status forces the upgrade path, so the other message is reached.
    tools.set_scenario(
        {{"rules", json::array({{{"args", {"upgrade"}}, {"stderr", "Error: nope\n"}, {"exit", 1}}})},
         {"releases",
          {{"cache/redis", {{"status", "failed"}, {"version", "1"}, {"values", nullptr}, {"chart", "c"}}}}}});
    EXPECT_EQ(client().deploy_chart(HelmRelease::from_chart(repository_chart()).value()).error(),
              HelmError::command_failed("Failed to upgrade Helm chart 'redis': Error: nope"));
    for (const auto& call : tools.calls()) {
        auto args = without_context(call.args);
        auto file = values_file_of(args);
        // Queries carry no values file and are passed over. For the rest, the file must be gone
        // although the run failed.
        if (!file.empty()) {
            EXPECT_FALSE(std::filesystem::exists(file)) << file;
        }
    }
}

TEST_F(DeployChartTest, ALocalChartGetsItsDependenciesBuiltAfterAStaleLockIsRemoved) {
    base::log::CaptureSink log;
    auto folder = base::TempDir::create_in_system_temp("local-chart-").value();
    // The content does not matter, only that a lock is there before the deploy.
    installer_tests::write_file(folder.path() / "Chart.lock", "stale");
    Chart chart = repository_chart("platform");
    chart.location = {ChartLocation::Local{folder.path().string()}};
    ASSERT_EQ(client().deploy_chart(HelmRelease::from_chart(chart).value()), false);

    auto calls = tools.calls();
    // Two queries, the dependency build, then the install. The build has to precede the install,
    // which needs the chart's dependencies in place.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(without_context(calls[2].args), (Args{"dependency", "build", folder.path().string()}));
    // Third after the subcommand and the release name comes the chart reference, for a local chart
    // the folder itself.
    EXPECT_EQ(without_context(calls[3].args)[2], folder.path().string());
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "Chart.lock"));
    EXPECT_EQ(log.matching("Removing stale Chart.lock at '" + (folder.path() / "Chart.lock").string() + "'").size(),
              1u);

    // Makes the build fail; the error then names the chart's folder and not the release, and the
    // deploy does not return a success.
    tools.set_scenario(
        {{"rules", json::array({{{"args", {"dependency", "build"}}, {"stderr", "Error: x\n"}, {"exit", 1}}})}});
    EXPECT_EQ(client().deploy_chart(HelmRelease::from_chart(chart).value()).error(),
              HelmError::command_failed("Failed to build dependencies for chart at '" + folder.path().string() +
                                        "': Error: x"));
}

TEST_F(DeployChartTest, ReleaseQueriesReadHelmsAnswers) {
    deployed("ns/app", {{"status", "deployed"}, {"version", "2.0"}, {"values", {{"k", "v"}}}, {"chart", "app-2.0"}});
    auto helm = client();
    // Here too the parentheses protect the comma in the braces from the preprocessor. The braces
    // themselves make the object {"k":"v"}.
    EXPECT_EQ(helm.get_release_values("app", "ns"), (json{{"k", "v"}}));
    auto metadata = helm.get_release_metadata("app", "ns");
    ASSERT_TRUE(metadata) << metadata.error().message();
    EXPECT_EQ(metadata->status, "deployed");
    EXPECT_EQ(metadata->version, "2.0");
    EXPECT_EQ(metadata->namespace_name, "ns");
    // The scenario gives no revision, so the 1 comes from the helm model's own bookkeeping.
    EXPECT_EQ(metadata->revision, 1u);

    EXPECT_EQ(helm.get_release_values("gone", "ns").error().message(),
              "Failed to get values for release 'gone' in namespace 'ns': Error: release: not found");
    EXPECT_EQ(helm.get_release_metadata("gone", "ns").error().message(),
              "Failed to get metadata for release 'gone' in namespace 'ns': Error: release: not found");
    // A successful run whose answer is valid JSON but has no revision, so the failure comes from
    // reading the fields.
    tools.set_scenario({{"rules", json::array({{{"args", {"get", "metadata"}},
                                                {"stdout", R"({"name":"a","chart":"a","version":"1","appVersion":"1",
                                                               "namespace":"n","status":"deployed"})"}}})}});
    auto missing = helm.get_release_metadata("a", "n");
    ASSERT_FALSE(missing);
    // Unlike the failed runs above, this error is the reader's own message, without the release
    // and namespace around it.
    EXPECT_EQ(missing.error(), HelmError::parse("missing field `revision`"));
}

}  // namespace
}  // namespace installer_commons::engine::helm
