/*
 * Tests the four secret providers and the mapping step by resolving them against small
 * configurations built in memory. Helpers make the catalog entry, the configuration and the run,
 * then reduce the outcome to a plain map or an error text, so most checks are a single comparison.
 * The later tests turn to where secrets may travel: one inspects the evaluator's process while it
 * waits for input, and the last searches errors and log records for known secret texts.
 */
#include "commons/engine/catalog/secret_provider.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "commons/config/config_test_support.h"
#include "commons/config/registry_credentials.h"

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/engine/catalog/provider_registry.h"
#include "tests/support/catalog_run.h"

namespace installer_commons::engine::catalog {
namespace {

using installer_tests::CatalogRun;

using ScopedVariable = config::test_support::ScopedEnv;

// The registry account comes from the context's environment in these tests.
base::Environment registry(const char* host, const char* username, const char* password) {
    return base::Environment{{config::harbor_host_variable, host},
                             {config::harbor_username_variable, username},
                             {config::harbor_password_variable, password}};
}

CatalogRun context_with(config::Config config) { return CatalogRun(std::move(config)); }

// Namespace and name are fixed, and a test chooses the mapping alone. SecretMapping later looks
// for the name "secret" in the resolved result.
SecretProviderConfig entry(std::optional<TextMap> mapping = std::nullopt) {
    SecretProviderConfig config;
    config.secret.namespace_ = "platform";
    config.secret.name = "secret";
    config.secret.mapping = std::move(mapping);
    return config;
}

// Takes the texts out of their wrappers, so that a test can compare a whole map at once.
std::map<std::string, std::string> plain(const SecretData& data) {
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : data) values.emplace(key, std::string(value.expose()));
    return values;
}

// The data of a provider that must give data; "(failed: …)" or "(none)" otherwise.
std::map<std::string, std::string> data_of(const SecretProvider& provider, const CatalogRun& context) {
    // A failure or an absent Secret becomes a map entry of its own, so the caller's comparison
    // fails and shows the reason without an extra assertion in each test.
    auto resolved = provider.resolve_for_cel(context);
    if (!resolved) return {{"(failed)", resolved.error().chained_text()}};
    if (!*resolved) return {{"(none)", ""}};
    return plain((*resolved)->data);
}

std::string failure_of(const SecretProvider& provider, const CatalogRun& context) {
    // An empty optional counts as no failure here; data_of is the helper that tells it from real
    // data.
    auto resolved = provider.resolve_for_cel(context);
    return resolved ? "(no failure)" : resolved.error().chained_text();
}

config::Config with_issuer(config::CertManagerIssuer issuer) {
    config::Config config;
    config.cert_manager = config::CertManagerInput{std::move(issuer)};
    return config;
}

config::Config with_smtp(config::SmtpClientValues smtp) {
    config::Config config;
    // The section must exist before the next line, as smtp_client lies inside this optional and
    // reaching into an empty one is undefined.
    config.platform_core = config::PlatformCoreApplicationValues{};
    config.platform_core->smtp_client = std::move(smtp);
    return config;
}

TEST(HarborPullSecretProvider, WritesTheDockerConfigOfTheRegistryAccount) {
    const HarborPullSecretProvider provider(entry());
    CatalogRun context = context_with(config::Config{});
    struct Case {
        const char* name;
        const char* host;
        const char* username;
        const char* password;
        const char* expected;
    };
    // "auth" is the Base64 of user, colon and password. "robot:s3cret" has 12 bytes and needs no
    // fill, while the last account has 8 bytes and ends in one "=". The second case has an account
    // but no host, which still gives the anonymous document.
    const Case cases[] = {
        {"anonymous", "registry.example.org", "", "", R"({"auths":{}})"},
        {"no registry host", "", "robot", "pw", R"({"auths":{}})"},
        {"account", "registry.example.org", "robot", "s3cret",
         R"({"auths":{"registry.example.org":{"auth":"cm9ib3Q6czNjcmV0","password":"s3cret","username":"robot"}}})"},
        {"user without a password", "registry.example.org", "robot", "",
         R"({"auths":{"registry.example.org":{"auth":"cm9ib3Q6","password":"","username":"robot"}}})"},
        {"texts that need escapes", "r.example.org", "a\"b", "c\\d\n",
         R"({"auths":{"r.example.org":{"auth":"YSJiOmNcZAo=","password":"c\\d\n","username":"a\"b"}}})"},
    };
    for (const Case& c : cases) {
        // One provider serves all the cases, because it reads the environment anew at each call
        // and keeps no account.
        context.environment = registry(c.host, c.username, c.password);
        const auto data = data_of(provider, context);
        // Guards the uses of begin() below, which would be undefined on an empty map.
        ASSERT_EQ(data.size(), 1u) << c.name;
        EXPECT_EQ(data.begin()->first, ".dockerconfigjson") << c.name;
        EXPECT_EQ(data.begin()->second, c.expected) << c.name;
        // Parsing and dumping sorts the keys and drops spaces, so equality shows that the
        // hand-written document is valid JSON with its members in key order.
        EXPECT_EQ(nlohmann::json::parse(data.begin()->second).dump(), c.expected) << c.name;
    }
}

// Gives each test a fresh folder with a certificate and a key file. Neither is real key material,
// which is enough because the provider checks size and encoding but does not parse the content.
class ManualTlsSecretProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = base::TempDir::create("manual-tls");
        // A fatal failure in SetUp keeps the test body from running, so the tests can use the
        // folder without checking it.
        ASSERT_TRUE(created);
        folder.emplace(std::move(*created));
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before a provider reads it.
        std::ofstream(folder->path() / "tls.crt") << "-----BEGIN CERTIFICATE-----\nabc\n";
        // The outer spaces and the missing final newline would show any trimming.
        std::ofstream(folder->path() / "tls.key") << "  key text  ";
    }
    std::string path(const char* name) const { return (folder->path() / name).string(); }

    // Optional because the folder is made in SetUp, where a failure can be reported, and not in a
    // constructor.
    std::optional<base::TempDir> folder;
    const ManualTlsSecretProvider provider{entry()};
};

TEST_F(ManualTlsSecretProviderTest, ReadsBothFilesExactly) {
    EXPECT_EQ(data_of(provider, context_with(with_issuer(config::Manual{path("tls.crt"), path("tls.key")}))),
              (std::map<std::string, std::string>{{"tls.crt", "-----BEGIN CERTIFICATE-----\nabc\n"},
                                                  {"tls.key", "  key text  "}}));

    // HOME points at the test folder within this scope, so both "~" paths, one with a slash and
    // one with a backslash, must lead to the files above. A count of 2 is proof enough: data_of
    // gives one entry for a failure or an absent Secret.
    const ScopedVariable home("HOME", folder->path().c_str());
    EXPECT_EQ(data_of(provider, context_with(with_issuer(config::Manual{"~/tls.crt", "~\\tls.key"}))).size(), 2u);
}

// Each case breaks one step of the reading: opening the certificate, opening the key, the encoding
// check and the size check. In the first both files are missing, and the certificate is named
// because it is read first.
TEST_F(ManualTlsSecretProviderTest, FailuresNameTheFile) {
    // The operating system's text is the cause.
    std::string failure =
        failure_of(provider, context_with(with_issuer(config::Manual{path("none.crt"), path("none.key")})));
    EXPECT_TRUE(failure.starts_with("failed to read manual TLS certificate from '" + path("none.crt") +
                                    "': No such file or directory"))
        << failure;
    failure = failure_of(provider, context_with(with_issuer(config::Manual{path("tls.crt"), path("none.key")})));
    EXPECT_TRUE(failure.starts_with("failed to read manual TLS private key from '" + path("none.key") +
                                    "': No such file or directory"))
        << failure;

    // The byte 0xe9 opens a three-byte sequence in UTF-8, and here the file ends right after it,
    // so the text is invalid.
    std::ofstream(folder->path() / "latin1.key") << "caf\xe9";
    EXPECT_EQ(
        failure_of(provider, context_with(with_issuer(config::Manual{path("tls.crt"), path("latin1.key")}))),
        "failed to read manual TLS private key from '" + path("latin1.key") + "': stream did not contain valid UTF-8");

    // One byte over the limit, the smallest size that is refused. The content is valid UTF-8, so
    // the size is the one thing wrong with it.
    std::ofstream(folder->path() / "huge.crt") << std::string(max_secret_file_bytes + 1, 'x');
    EXPECT_EQ(
        failure_of(provider, context_with(with_issuer(config::Manual{path("huge.crt"), path("tls.key")}))),
        "failed to read manual TLS certificate from '" + path("huge.crt") + "': the file is larger than 1048576 bytes");
}

TEST(CertManagerSecretProviders, ApplyOnlyToTheirOwnIssuer) {
    const ManualTlsSecretProvider manual(entry());
    const Dns01SecretProvider dns01(entry());
    // Without a cert_manager section both providers fail, unlike the cases below, where a section
    // with another issuer gives none.
    const CatalogRun none = context_with(config::Config{});
    EXPECT_EQ(failure_of(manual, none), "config.cert_manager is required but was not provided");
    EXPECT_EQ(failure_of(dns01, none), "config.cert_manager is required but was not provided");

    const CatalogRun http01 = context_with(with_issuer(config::Http01{"ops@example.org"}));
    EXPECT_EQ(data_of(manual, http01), (std::map<std::string, std::string>{{"(none)", ""}}));
    EXPECT_EQ(data_of(dns01, http01), (std::map<std::string, std::string>{{"(none)", ""}}));
    EXPECT_EQ(data_of(dns01, context_with(with_issuer(config::Manual{"/a", "/b"}))),
              (std::map<std::string, std::string>{{"(none)", ""}}));

    // A default Dns01 has the right issuer type but no credentials, which is a failure and not an
    // absent Secret.
    config::Dns01 issuer;
    EXPECT_EQ(failure_of(dns01, context_with(with_issuer(issuer))), "config.cert_manager dns01.credentials is empty");
    issuer.credentials = {{"api-token", base::SecretText("tok")}};
    EXPECT_EQ(data_of(dns01, context_with(with_issuer(issuer))),
              (std::map<std::string, std::string>{{"api-token", "tok"}}));
}

TEST(SmtpSecretProvider, CarriesTheMailSettingsAsTexts) {
    const SmtpSecretProvider provider(entry());
    EXPECT_EQ(failure_of(provider, context_with(config::Config{})),
              "config.platform_core.smtpClient is not configured but is required");
    // The section is present and the mail client within it is not. Both gaps give the same
    // message.
    config::Config without_smtp;
    without_smtp.platform_core = config::PlatformCoreApplicationValues{};
    EXPECT_EQ(failure_of(provider, context_with(without_smtp)),
              "config.platform_core.smtpClient is not configured but is required");

    // Password, port and use_ssl keep their defaults, which the expected map shows as "", "587"
    // and "false". existing_secret is set to show that it adds no key.
    config::SmtpClientValues smtp;
    smtp.host = "mail.example.org";
    smtp.from = "noreply@example.org";
    smtp.username = "mailer";
    smtp.existing_secret = "unused";
    EXPECT_EQ(data_of(provider, context_with(with_smtp(smtp))),
              (std::map<std::string, std::string>{{"from", "noreply@example.org"},
                                                  {"host", "mail.example.org"},
                                                  {"password", ""},
                                                  {"port", "587"},
                                                  {"useSsl", "false"},
                                                  {"username", "mailer"}}));
    // Port 0 is written as it stands and is not taken for an unset value.
    smtp.port = 0;
    smtp.use_ssl = true;
    const auto data = data_of(provider, context_with(with_smtp(smtp)));
    EXPECT_EQ(data.at("port"), "0");
    EXPECT_EQ(data.at("useSsl"), "true");
}

TEST(SecretMapping, AddsTargetsToTheProvidersData) {
    config::SmtpClientValues smtp;
    smtp.host = "mail.example.org";
    smtp.use_ssl = true;
    const CatalogRun context = context_with(with_smtp(smtp));
    // "host" overwrites one of the provider's keys, while "tls" and "url" are new.
    const SmtpSecretProvider provider(entry(TextMap{{"host", "'smtp.' + data.host"},
                                                    {"tls", "data.useSsl == 'true' ? 'on' : 'off'"},
                                                    {"url", "data.host + ':' + data.port"}}));
    const auto data = data_of(provider, context);
    EXPECT_EQ(data.at("host"), "smtp.mail.example.org");
    EXPECT_EQ(data.at("tls"), "on");
    // Every expression sees the provider's data, not an earlier target.
    EXPECT_EQ(data.at("url"), "mail.example.org:587");
    // Six keys from the provider and two new ones; the target "host" replaces a value and adds
    // nothing to the count.
    EXPECT_EQ(data.size(), 8u);
    EXPECT_EQ(data.at("useSsl"), "true");

    // The chart-secret step needs the catalog entry beside the data, so the result has to carry it
    // through the mapping.
    auto resolved = provider.resolve_for_cel(context);
    ASSERT_TRUE(resolved && *resolved);
    EXPECT_EQ((*resolved)->config.secret.name, "secret");
}

TEST(SecretMapping, FailuresNameTheTargetAndExpressionOnly) {
    struct Case {
        const char* expression;
        const char* expected;
    };
    // The cases cover the ways an expression can fail after parsing. data.port is the text "587",
    // so adding a number fails in evaluation; size, null, lists, maps and comparisons do evaluate,
    // but not to a string; type(data) gives a CEL type, which has no JSON form.
    const Case cases[] = {
        {"data.port + 1",
         "secret transform target 'x' (expr 'data.port + 1') failed to evaluate (details withheld to "
         "avoid leaking secret material)"},
        {"size(data.password)",
         "secret transform target 'x' (expr 'size(data.password)') must evaluate to a string, "
         "got a number value"},
        {"null", "secret transform target 'x' (expr 'null') must evaluate to a string, got a null value"},
        {"[data.password]",
         "secret transform target 'x' (expr '[data.password]') must evaluate to a string, got a "
         "array value"},
        {"{'k': data.password}",
         "secret transform target 'x' (expr '{'k': data.password}') must evaluate to a string, "
         "got a object value"},
        {"data.useSsl == 'false'",
         "secret transform target 'x' (expr 'data.useSsl == 'false'') must evaluate to a "
         "string, got a boolean value"},
        {"type(data)", "secret transform target 'x' (expr 'type(data)') produced a non-representable value"},
    };
    // Default mail settings will do, as the provider writes all six keys even when their values
    // are empty.
    const CatalogRun context = context_with(with_smtp(config::SmtpClientValues{}));
    for (const Case& c : cases)
        EXPECT_EQ(failure_of(SmtpSecretProvider(entry(TextMap{{"x", c.expression}})), context), c.expected);

    // Just the start is compared, because the parser's own wording follows it.
    const std::string parse_failure = failure_of(SmtpSecretProvider(entry(TextMap{{"x", "data.("}})), context);
    EXPECT_TRUE(parse_failure.starts_with("invalid CEL expression 'data.(': ")) << parse_failure;
}

// Reads to the end of the stream without asking for a size, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty text.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The data reaches the evaluator's process through its input pipe alone,
// never its command line or environment; however that process ends, the
// error says why and names the target, never the data.
TEST(SecretMapping, TheDataCrossesOnlyThePipe) {
    SecretData data;
    data.emplace("password", base::SecretText("Pipe-Secret-3141"));
    // Start values that satisfy neither check below, so the test fails if the callback never runs.
    std::string command_line = "unread";
    std::string environment = "unread";
    EvaluatorWatch watch;
    watch.on_start = [&](int pid) {
        // The wait below is bounded: 2000 tries of 5 ms are about ten seconds, after which the
        // test goes on and its checks decide.
        const std::string proc = "/proc/" + std::to_string(pid);
        // Its request is written only once this returns: once it has started
        // its program, it blocks reading it (system call 0 on descriptor 0).
        for (int tries = 0; tries < 2000 && !read_text(proc + "/syscall").starts_with("0 0x0 "); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Both must be read before the kill, while the process still has a command line and an
        // environment to show.
        command_line = read_text(proc + "/cmdline");
        environment = read_text(proc + "/environ");
        ::kill(pid, SIGKILL);
    };
    base::log::CaptureSink capture;
    auto mapped = apply_secret_mapping({{"x", "data.password + '!'"}}, std::move(data),
                                       TransformCall{.scope = "secret-provider.platform-core-smtp", .watch = &watch});
    ASSERT_FALSE(mapped.has_value());
    // The process ended before it answered, so no answer moved the mapping's iterator past its
    // first entry, and the error can still name 'x'. The scope handed in with the call closes the
    // message.
    EXPECT_EQ(mapped.error().message(),
              "secret transform target 'x' (expr 'data.password + '!'') failed to evaluate: the evaluator was ended "
              "by signal SIGKILL (Killed) (transform 'secret-provider.platform-core-smtp')");
    // The kernel ends each argument in cmdline with a zero byte. It is appended as a counted
    // string because a literal would be cut off at it.
    EXPECT_TRUE(command_line.ends_with("/installer-cel-evaluator" + std::string(1, '\0'))) << command_line;
    EXPECT_EQ(command_line.find("Pipe-Secret"), std::string::npos);
    EXPECT_EQ(environment, "");
    EXPECT_TRUE(capture.matching("Pipe-Secret").empty());
}

// Every provider, with distinctive secrets, through every failing mapping: no
// secret may reach an error or a log record.
TEST(SecretProviders, SecretsReachNeitherErrorsNorLogs) {
    // Used by position below: 0 is the registry password, 1 the DNS token, 2 the mail password, 3
    // the key file's text and 4 the registry user. The odd spellings keep a search from matching
    // ordinary message text.
    const std::vector<std::string> secrets = {"Rg-Pass-7731", "Dns-Token-5520", "Mail-Pass-9043", "Tls-Key-2290",
                                              "Robot-User-4417"};
    auto folder = base::TempDir::create("secrets");
    ASSERT_TRUE(folder);
    std::ofstream(folder->path() / "tls.crt") << "cert";
    std::ofstream(folder->path() / "tls.key") << secrets[3];

    const base::Environment account = registry("registry.example.org", secrets[4].c_str(), secrets[0].c_str());
    config::Config config;
    config::SmtpClientValues smtp;
    smtp.password = base::SecretText(secrets[2]);
    config = with_smtp(smtp);
    config::Dns01 dns01;
    dns01.credentials = {{"token", base::SecretText(secrets[1])}};

    // Each expression has to fail for all four providers, though for different reasons.
    // int(data.token) fails for the mail settings because there is no such key, and for DNS-01
    // because "Dns-Token-5520" is no number. [data.password] evaluates well for the mail settings
    // and is refused afterwards, when the secret is already part of the result.
    const std::vector<std::string> failing = {"int(data[data.keys()[0]])",
                                              "int(data['.dockerconfigjson'])",
                                              "int(data.token)",
                                              "int(data.password)",
                                              "int(data['tls.key'])",
                                              "size(data.password)",
                                              "data.password + 1",
                                              "[data.password]",
                                              "data.password.foo",
                                              "{data.password: 1}",
                                              "data.token > 5",
                                              "data['tls.key'] / 2",
                                              "matches(data['tls.key'], '(')"};

    // Set up before the first run, so that the records of all four runs are captured.
    base::log::CaptureSink capture;
    std::vector<std::string> errors;
    // Resolves one provider under each failing expression and collects the error texts. A fatal
    // assertion leaves this lambda alone and not the test, and a mapping that succeeds adds
    // nothing; both show up in the count below.
    const auto run = [&](std::string_view id, const config::Config& with) {
        CatalogRun context = context_with(with);
        context.environment = account;
        for (const std::string& expression : failing) {
            auto provider = make_secret_provider(id, entry(TextMap{{"x", expression}}));
            ASSERT_TRUE(provider) << id;
            auto resolved = provider->resolve_for_cel(context);
            if (!resolved) errors.push_back(resolved.error().report_text());
        }
    };
    run(harbor_pull_secret_provider_id, config);
    run(smtp_secret_provider_id, config);
    // The configuration holds one issuer at a time, so it is set to DNS-01 for this run and
    // replaced by the manual issuer for the next. The first two runs need no issuer.
    config.cert_manager = config::CertManagerInput{dns01};
    run(dns01_secret_provider_id, config);
    config.cert_manager = config::CertManagerInput{
        config::Manual{(folder->path() / "tls.crt").string(), (folder->path() / "tls.key").string()}};
    run(manual_tls_secret_provider_id, config);

    // Four providers times 13 expressions make 52 errors. Without this check an empty list would
    // pass the searches below with nothing tested.
    EXPECT_EQ(errors.size(), 4 * failing.size());
    // Every secret is sought in every error, including those of providers that do not use it, so
    // the loop needs no table of which secret belongs where.
    for (const std::string& secret : secrets) {
        for (const std::string& error : errors) EXPECT_EQ(error.find(secret), std::string::npos) << error;
        EXPECT_TRUE(capture.matching(secret).empty()) << secret;
    }
    // The Base64 form of the registry account carries the secret too.
    for (const std::string& error : errors) EXPECT_EQ(error.find("Um9ib3QtVXNlci00NDE3"), std::string::npos) << error;
}

}  // namespace
}  // namespace installer_commons::engine::catalog
