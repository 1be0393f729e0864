#include "commons/engine/helm/helm_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/engine/helm/helm_output.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/flooding_tool.h"
#include "tests/support/hostile_ssh_peer.h"
#include "tests/support/process_groups.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tool_stand_in.h"

namespace installer_commons::engine::helm {
namespace {

using installer_tests::ToolCall;
using installer_tests::ToolStandIns;
using installer_tests::without_context;
using nlohmann::json;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// For URLs known to parse: value() throws on a bad one, which fails the test.
platform::url::Url url(std::string_view text) { return platform::url::Url::parse(text).value(); }

// Drops the value and keeps the error, so operations with different result types fit in one table.
template <typename T>
HelmResult<void> status_of(const HelmResult<T>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

using installer_tests::process_running;

using installer_tests::ScopedEnv;

class HelmClientTest : public ::testing::Test {
protected:
    // Builds the client through the public create(), which must find helm on PATH. No holder is
    // needed, since the fixture owns the folder for the kubeconfig path.
    HelmClient client(HelmClientOptions options = {}) {
        auto made = HelmClient::create({kubeconfig_path, "ops-context", nullptr}, std::move(options));
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
        return std::move(*made);
    }
    std::vector<ToolCall> helm_calls() const { return tools.calls(); }
    // The rule names only the leading words of a call, so {"list"} stands for the whole "list
    // --all-namespaces ..." command.
    void fail_with(const Args& args, std::string stderr_text, int code = 1) {
        tools.set_scenario({{"rules", json::array({{{"args", args}, {"stderr", stderr_text}, {"exit", code}}})}});
    }

    // Must be declared before kubeconfig_path, whose initialiser asks it for the folder.
    ToolStandIns tools;
    std::filesystem::path kubeconfig_path = tools.folder() / "kubeconfig.yaml";
};

TEST_F(HelmClientTest, EveryRunIsPinnedToTheClustersKubeconfigAndContextWithNothingOnStandardInput) {
    // Both passwords are put in the installer's own environment, where an inherited environment
    // would carry them along to helm.
    ScopedEnv registry_password("INSTALLER_HARBOR_PASSWORD", "from-the-environment");
    ScopedEnv cloud_password("VIRTUOZZO_PASSWORD", "cloud-secret");
    tools.set_scenario({{"charts", {"bitnami/redis@19.0.1", "bitnami/nginx"}}});
    auto helm = client();
    EXPECT_EQ(helm.helm_path(), (tools.bin() / "helm").string());

    ASSERT_TRUE(helm.list_repositories());
    ASSERT_TRUE(helm.add_repository("bitnami", "https://charts.bitnami.com/bitnami/"));
    ASSERT_TRUE(helm.chart_exists("bitnami", "redis", "19.0.1"));
    ASSERT_TRUE(helm.chart_exists("bitnami", "nginx", std::nullopt));
    ASSERT_TRUE(helm.list_deployed_charts());

    // Five operations give six calls, because add_repository runs "repo add" and then "repo
    // update".
    const std::vector<Args> expected = {
        {"repo", "list", "--output", "json"},
        {"repo", "add", "bitnami", "https://charts.bitnami.com/bitnami/"},
        {"repo", "update"},
        {"show", "chart", "bitnami/redis", "--version", "19.0.1"},
        {"show", "chart", "bitnami/nginx"},
        {"list", "--all-namespaces", "--deployed", "--max", "1000", "--output", "json"},
    };
    auto calls = helm_calls();
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The context flag and its value come before the subcommand, so they are the first two
        // arguments of each call.
        Args context_flag(calls[i].args.begin(), calls[i].args.begin() + 2);
        EXPECT_EQ(context_flag, (Args{"--kube-context", "ops-context"}));
        EXPECT_EQ(without_context(calls[i].args), expected[i]);
        // The whole map is compared, so one extra recorded variable fails the test just as a wrong
        // path would.
        EXPECT_EQ(calls[i].env, (std::map<std::string, std::string>{{"KUBECONFIG", kubeconfig_path.string()}}));
        EXPECT_EQ(calls[i].standard_input, "");
    }
}

TEST_F(HelmClientTest, RegistryLoginSendsThePasswordOnStandardInputOnly) {
    base::log::CaptureSink log;
    auto helm = client();
    // The space, the quote and the "$" would be changed by a shell. Both values must arrive
    // exactly as given.
    ASSERT_TRUE(helm.registry_login("registry.example", "robot$ci", base::SecretText("pa ss-'word")));

    auto calls = helm_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(without_context(calls[0].args),
              (Args{"registry", "login", "registry.example", "-u", "robot$ci", "--password-stdin"}));
    EXPECT_EQ(calls[0].standard_input, "pa ss-'word");
    // Looks for the start of the password in every captured record, including those logged at
    // debug level.
    for (const auto& record : log.records()) EXPECT_EQ(record.text.find("pa ss"), std::string::npos) << record.text;
    EXPECT_EQ(log.matching("Executing: ").at(0).text, "Executing: " + helm.helm_path() + " with args");
    EXPECT_EQ(log.matching("Logging into OCI registry: registry.example").size(), 1u);
    EXPECT_EQ(log.matching("✓ Successfully logged into OCI registry: registry.example").size(), 1u);
}

TEST_F(HelmClientTest, ALoginThatOverrunsItsLimitFailsAndLeavesNoHelmRunning) {
    tools.set_scenario({{"rules", json::array({{{"args", {"registry", "login"}}, {"hang", true}}})}});
    HelmClientOptions options;
    // Long enough for the stand-in to start and record its call on a loaded machine.
    options.registry_login_limit = 5s;
    auto helm = client(std::move(options));
    auto login = helm.registry_login("registry.example", "robot", base::SecretText("secret"));
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(),
              HelmError::command_failed("Failed to login to OCI registry 'registry.example' after 5 seconds"));
    auto calls = helm_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(process_running(calls[0].pid));
}

// Each row fails one helm command and expects the text of the operation in front of helm's own
// error.
TEST_F(HelmClientTest, FailuresCarryHelmsStandardErrorUnderTheOperationsText) {
    struct Case {
        Args failing;
        std::function<HelmResult<void>(const HelmClient&)> operation;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"registry", "login"},
         [](const HelmClient& h) { return h.registry_login("reg.example", "u", base::SecretText("p")); },
         "Failed to login to OCI registry 'reg.example': Error: unauthorized"},
        {{"repo", "list"},
         [](const HelmClient& h) { return status_of(h.list_repositories()); },
         "Failed to list Helm repositories: Error: unauthorized"},
        {{"repo", "add"},
         [](const HelmClient& h) { return h.add_repository("r", "https://r.example/"); },
         "Failed to add Helm repository 'r' from 'https://r.example/': Error: unauthorized"},
        {{"repo", "update"},
         [](const HelmClient& h) { return h.add_repository("r", "https://r.example/"); },
         "Failed to update Helm repositories: Error: unauthorized"},
        {{"show", "chart"},
         [](const HelmClient& h) { return h.chart_exists("r", "c", "1.0"); },
         "Failed to check if chart 'r/c' exists in repository 'r': Error: unauthorized"},
        {{"list"},
         [](const HelmClient& h) { return status_of(h.list_deployed_charts()); },
         "Failed to list deployed Helm charts: Error: unauthorized"},
    };
    for (const auto& c : cases) {
        // The exit code 3 doesn't show up in the message, and neither does the line end after
        // helm's text.
        fail_with(c.failing, "Error: unauthorized\n", 3);
        auto result = c.operation(client());
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), HelmError::command_failed(c.message));
    }
}

TEST_F(HelmClientTest, AFailedAdditionIsNotFollowedByAnUpdate) {
    fail_with({"repo", "add"}, "Error: looks like it is not a valid chart repository\n");
    ASSERT_FALSE(client().add_repository("r", "https://r.example/"));
    auto calls = helm_calls();
    ASSERT_EQ(calls.size(), 1u);
    // Index 0 is "repo" and index 1 the action, so this shows that the single call was the
    // addition.
    EXPECT_EQ(without_context(calls[0].args)[1], "add");
}

// With nothing on standard error the message simply ends after the colon and space.
TEST_F(HelmClientTest, AnEmptyErrorStreamGivesAnEmptyCause) {
    fail_with({"repo", "list"}, "");
    auto listed = client().list_repositories();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), HelmError::command_failed("Failed to list Helm repositories: "));
}

TEST_F(HelmClientTest, ARunThatCannotStartKeepsTheSystemsReasonUnderTheOperatorsText) {
    // Two layers: the outer text belongs in the message, the system's reason beneath it must
    // survive as a cause.
    const auto spawn_failure = base::Error("No such file or directory (os error 2)").context("Failed to spawn 'helm'");
    // Declared before the client, which keeps only a pointer to it. One answer is queued for each
    // of the two operations below.
    installer_tests::FakeProcessRunner runner;
    runner.answer(std::unexpected(spawn_failure));
    runner.answer(std::unexpected(spawn_failure));
    HelmClientOptions options;
    options.runner = &runner;
    auto helm = client(std::move(options));

    auto listed = helm.list_repositories();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "Failed to list Helm repositories: Failed to execute helm command: Failed to spawn 'helm'");
    // Only the deepest reason is listed as a cause; the spawn text is already part of the message
    // and isn't repeated.
    EXPECT_EQ(to_error(listed.error()).causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

    // Wrapped once more by whoever reports it, the reason is still there.
    auto deployed = helm.list_deployed_charts();
    ASSERT_FALSE(deployed);
    EXPECT_EQ(to_error(deployed.error()).context("Failed to forecast charts").chained_text(),
              "Failed to forecast charts: Failed to list deployed Helm charts: Failed to execute helm command: Failed "
              "to spawn 'helm': No such file or directory (os error 2)");
}

TEST_F(HelmClientTest, OutputThatIsNotUtf8IsDecodedWithReplacements) {
    // stderr: "bad \xff" and an escape sequence that must not reach a console.
    tools.set_scenario({{"rules", json::array({
                                      {{"args", {"show", "chart"}}, {"stdout_hex", "6e616d653a20ff0a"}},
                                      {{"args", {"repo", "list"}}, {"stderr_hex", "62616420ff1b5b326a0a"}, {"exit", 1}},
                                  })}});
    auto helm = client();
    EXPECT_EQ(helm.execute({"show", "chart", "x/y"}), "name: \xEF\xBF\xBD\n");
    auto listed = helm.list_repositories();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "Failed to list Helm repositories: bad \xEF\xBF\xBD\\u{1b}[2j");
}

TEST_F(HelmClientTest, LineEndsInHelmsErrorCannotForgeALogRecord) {
    fail_with({"repo", "list"}, "Error: first\n2026-01-01 INFO forged record\x1b[31m\r\n");
    auto listed = client().list_repositories();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "Failed to list Helm repositories: Error: first\\n2026-01-01 INFO forged record\\u{1b}[31m");
}

// A helm that prints without end costs the installer a bounded capture,
// never its whole output.
TEST_F(HelmClientTest, AFloodingHelmIsCutAtTheBoundsOfItsOutputAndError) {
    // The tool writes 512 MiB, far over the 33554432 bytes (32 MiB) accepted. The client captures
    // one byte more than that, which is enough to tell a too long answer from one that just fits.
    installer_tests::install_flooding_tool(tools.bin(), "helm", {.standard_output_bytes = 512u << 20});
    installer_tests::PeakMemoryGrowth growth;
    auto listed = client().list_repositories();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), HelmError::parse("the output is larger than the 33554432 bytes read"));
    // The bound of 256 MiB leaves room for buffers but is half of what the tool prints, so holding
    // the whole output would fail here.
    EXPECT_LT(growth.bytes(), 256 << 20);

    installer_tests::install_flooding_tool(tools.bin(), "helm", {.standard_error_bytes = 64u << 20, .exit_code = 1});
    listed = client().list_repositories();
    ASSERT_FALSE(listed);
    const std::string prefix = "Failed to list Helm repositories: ";
    // The kept part is exactly max_helm_error_bytes long, and the ellipsis marks that the rest was
    // dropped.
    EXPECT_EQ(listed.error().message(), prefix + std::string(max_helm_error_bytes, 'e') + "…");
}

TEST_F(HelmClientTest, RepositoryListingsAreReadStrictly) {
    struct Case {
        std::string output;
        std::optional<std::vector<HelmRepo>> repositories;  // none: a Parse failure
    };
    // Blanks around the array, extra fields and the order of entries are accepted as they come. An
    // empty answer, text after the array, a lone object, a missing or non-text url, and 300 nested
    // arrays are each refused.
    const Case cases[] = {
        {"[]", std::vector<HelmRepo>{}},
        {" [ ] \r\n\t", std::vector<HelmRepo>{}},
        {R"([{"name":"b","url":"https://b/","extra":1},{"name":"a","url":"oci://a"}])",
         std::vector<HelmRepo>{{"b", "https://b/"}, {"a", "oci://a"}}},
        {"", std::nullopt},
        {"[] trailing", std::nullopt},
        {R"({"name":"a","url":"u"})", std::nullopt},
        {R"([{"name":"a"}])", std::nullopt},
        {R"([{"name":"a","url":5}])", std::nullopt},
        {std::string(300, '[') + std::string(300, ']'), std::nullopt},
    };
    for (const auto& c : cases) {
        tools.set_scenario({{"rules", json::array({{{"args", {"repo", "list"}}, {"stdout", c.output}}})}});
        auto listed = client().list_repositories();
        if (c.repositories) {
            ASSERT_TRUE(listed) << c.output << ": " << listed.error().message();
            EXPECT_EQ(*listed, *c.repositories);
        } else {
            ASSERT_FALSE(listed) << c.output;
            // Helm itself succeeded here, so the failure must be of the parse kind and not
            // command_failed.
            EXPECT_EQ(listed.error().kind(), HelmError::Kind::parse) << c.output;
        }
    }
    tools.set_scenario({{"rules", json::array({{{"args", {"repo", "list"}}, {"stdout", R"([{"name":"a"}])"}}})}});
    // The message names the missing field, without the "Failed to list" text that a failing
    // command gets.
    EXPECT_EQ(client().list_repositories().error().message(), "missing field `url`");
}

TEST_F(HelmClientTest, DeployedChartsAreOnePerNamespaceAndChart) {
    tools.set_scenario(
        {{"rules", json::array({{{"args", {"list"}},
                                 {"stdout", json::array({
                                                            {{"name", "a"}, {"namespace", "x"}, {"chart", "redis-1"}},
                                                            {{"name", "b"}, {"namespace", "x"}, {"chart", "redis-1"}},
                                                            {{"name", "a"}, {"namespace", "y"}, {"chart", "redis-1"}},
                                                        })
                                                .dump()}}})}});
    auto charts = client().list_deployed_charts();
    ASSERT_TRUE(charts) << charts.error().message();
    ASSERT_EQ(charts->size(), 2u);
    // The set sorts by namespace first, so begin() is the entry of x. Releases a and b share
    // namespace and chart there, and a was listed first.
    EXPECT_EQ(charts->begin()->name, "a");  // the first of the two in namespace x
}

TEST_F(HelmClientTest, WithoutHelmOnThePathNoClientIsMadeAndTheKubeconfigHolderIsReleased) {
    // The folder above bin holds no helm, so the search on PATH finds nothing.
    ScopedEnv path("PATH", tools.folder().c_str());
    auto released = std::make_shared<bool>(false);
    // The deleter raises a flag, which makes the moment of release visible. The test moves its
    // only reference into create(), so a true flag shows that the failed call kept none.
    std::shared_ptr<const void> holder(new int(0), [released](const void* p) {
        *released = true;
        delete static_cast<const int*>(p);
    });
    auto made = HelmClient::create({kubeconfig_path, "ctx", std::move(holder)});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), HelmError::not_found("Helm binary not found in PATH"));
    EXPECT_TRUE(*released);
}

TEST_F(HelmClientTest, AStopRequestEndsARunningHelm) {
    tools.set_scenario({{"rules", json::array({{{"args", {"repo", "list"}}, {"hang", true}}})}});
    std::stop_source stop;
    HelmClientOptions options;
    options.stop = stop.get_token();
    auto helm = client(std::move(options));
    std::jthread stopper([&] {
        for (int i = 0; i < 1000 && helm_calls().empty(); ++i) std::this_thread::sleep_for(10ms);
        stop.request_stop();
    });
    auto listed = helm.list_repositories();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), HelmError::Kind::command_failed);
    // The child must be gone once the call has returned, not merely told to end.
    EXPECT_FALSE(process_running(helm_calls().at(0).pid));
}

TEST(RepositoryName, IsTheHostWithDotsAndColonsAsHyphens) {
    struct Case {
        const char* url;
        const char* name;
    };
    // The port is left out, upper-case letters in a host come back in lower case, and the brackets
    // of an IPv6 host are kept, with each of its colons turned into a hyphen.
    const Case cases[] = {
        {"https://10.1.2.3:8443/charts", "10-1-2-3"},
        {"https://Charts.Bitnami.com/bitnami", "charts-bitnami-com"},
        {"http://[2001:db8::1]:8080/", "[2001-db8--1]"},
        {"oci://registry.example/charts", "registry-example"},
    };
    for (const auto& c : cases) EXPECT_EQ(repository_name_from_url(url(c.url)), c.name) << c.url;
    // A file URL has no host to derive a name from, so the result is an error that quotes the URL.
    auto hostless = repository_name_from_url(url("file:///tmp/chart"));
    ASSERT_FALSE(hostless);
    EXPECT_EQ(hostless.error().message(), "Invalid repository URL: missing host in file:///tmp/chart");
}

TEST(RegisteredRepositories, FindsAUrlUnderAnyNameAndNeverReusesANameForAnotherUrl) {
    // The names are chosen to clash: "charts-example-org" is what the host charts.example.org
    // would give, while "mine" hides another URL of that host. The last two entries share a URL,
    // so the later one wins the lookup.
    RegisteredRepositories registered({{"mine", "https://charts.example.org/stable/"},
                                       {"charts-example-org", "https://charts.example.org/incubator/"},
                                       {"old", "https://other.example/"},
                                       {"new", "https://other.example/"}});
    EXPECT_EQ(registered.find("https://charts.example.org/stable/")->name, "mine");
    EXPECT_EQ(registered.find("https://other.example/")->name, "new");
    EXPECT_EQ(registered.find("https://charts.example.org/stable"), nullptr);  // compared exactly

    // Nothing uses the derived name: it is taken as it is.
    EXPECT_EQ(registered.free_name_for(url("https://fresh.example/x")), "fresh-example");
    // Same host, another path: the next free suffix, then the one after.
    EXPECT_EQ(registered.free_name_for(url("https://charts.example.org/edge")), "charts-example-org-2");
    // Once the suffixed name is registered, the search has to go on to "-3"; asking for a free
    // name alone doesn't take it.
    registered.add({"charts-example-org-2", "https://charts.example.org/edge/"});
    EXPECT_EQ(registered.free_name_for(url("https://charts.example.org/beta")), "charts-example-org-3");
    // A name replaced in the URL map is still in use in helm.
    RegisteredRepositories shadowed({{"other-example", "https://a.example/"}, {"x", "https://a.example/"}});
    // The lookup by URL now gives "x", yet "other-example" still counts as taken, so the suffix is
    // needed.
    EXPECT_EQ(shadowed.free_name_for(url("https://other.example/")), "other-example-2");
    EXPECT_FALSE(registered.free_name_for(url("file:///charts")));
}

}  // namespace
}  // namespace installer_commons::engine::helm
