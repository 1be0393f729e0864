// The three certificate methods and their exact reports.

#include "commons/checks/cert_manager_validation.h"

#include "commons/base/files.h"
#include "commons/config/config_error.h"
#include "tests/support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace installer_commons::checks {

using config::CertManagerInput;
using config::CertManagerIssuer;
using config::ConfigErrorKind;
using config::Dns01;
using config::Dns01Provider;
using config::FieldError;
using config::FullInstall;
using config::Http01;
using config::Infrastructure;
using config::K8sInstallation;
using config::KubernetesProvisioningNodeConfig;
using config::Manual;
using config::SshConfig;
using config::validation_errors_to_config_errors;
using config::ValidationResult;
namespace {

using namespace std::chrono_literals;

// Sets HOME for the test's lifetime.
class ScopedHome : public installer_tests::ScopedEnv {
public:
    explicit ScopedHome(const std::string& home) : ScopedEnv("HOME", home.c_str()) {}
};

// The single error under the field, or a test failure.
FieldError only_error(const ValidationResult& result, std::string_view field) {
    // ADD_FAILURE records the failure and goes on, as ASSERT macros cannot be used in a function
    // that returns a value. The default error returned then lets the caller's comparison run
    // without touching an absent report.
    if (!result) {
        ADD_FAILURE() << "no report";
        return {};
    }
    const auto* errors = result->errors(field);
    // A null list means that nothing was reported under the field. Two errors under one field fail
    // as well, so a duplicate cannot hide behind front().
    if (errors == nullptr || errors->size() != 1) {
        ADD_FAILURE() << "expected one error under " << field;
        return {};
    }
    return errors->front();
}

class CertManagerValidationTest : public testing::Test {
protected:
    void SetUp() override {
        auto dir = base::TempDir::create_in_system_temp("cert-manager-test-");
        // A fatal failure in SetUp skips the test body, so no test runs with an empty dir_.
        ASSERT_TRUE(dir) << dir.error().chained_text();
        dir_.emplace(std::move(*dir));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a test looks at it. The content is never parsed; only the kind of file matters.
        std::ofstream(path("tls.crt")) << "certificate";
        std::ofstream(path("tls.key")) << "key";
        std::filesystem::create_directory(path("folder"));
        std::filesystem::create_symlink(path("tls.crt"), path("link.crt"));
        // A link can be made to a name that does not exist, which gives the dangling case.
        std::filesystem::create_symlink(path("missing.crt"), path("dangling.crt"));
    }

    std::string path(const std::string& name) const { return (dir_->path() / name).string(); }

    class CountingResolver final : public Resolver {
    public:
        explicit CountingResolver(CertManagerValidationTest& test) : test_(test) {}
        ResolveResult resolve(const std::string&) const override {
            // Counted before the error switch, so a failed lookup counts as a use of the network
            // too.
            ++test_.resolutions_;
            if (test_.resolver_error_) return std::unexpected(std::string("no such host"));
            return std::vector<std::string>{"203.0.113.7"};
        }

    private:
        CertManagerValidationTest& test_;
    };

    // Fails at the request stage each time, so a check that gets as far as the probe always ends
    // in the reachability failure.
    class RefusedGetter final : public HttpGetter {
    public:
        std::expected<Http01Response, Http01GetFailure> get(const std::string&,
                                                            std::chrono::milliseconds) const override {
            return std::unexpected(Http01GetFailure{Http01GetFailure::Stage::request, "refused"});
        }
    };

    class NotedListeners final : public Http01ListenerStarter {
    public:
        explicit NotedListeners(CertManagerValidationTest& test) : test_(test) {}
        base::TaskHandle<Http01Outcome> start(const SshConfig&, const KubernetesProvisioningNodeConfig& node,
                                              const std::string&) const override {
            // Only the host name is noted and no work is started. The probe calls start() on the
            // calling thread, one node after another, so the plain vector needs no lock and shows
            // the start order.
            test_.listeners_.push_back(node.hostname);
            return base::TaskHandle<Http01Outcome>();
        }

    private:
        CertManagerValidationTest& test_;
    };

    // An environment whose resolver and listeners count their use; the real
    // ones would reach for the network.
    Http01Environment environment() {
        Http01Environment env;
        // One attempt and pauses of a millisecond keep the failing probe short; with the default
        // timings the tests would wait for real.
        env.timings.settle_pause = 1ms;
        env.timings.attempts = 1;
        env.timings.retry_pause = 1ms;
        env.resolver = std::make_shared<CountingResolver>(*this);
        env.http_getter = std::make_shared<RefusedGetter>();
        env.listener_starter = std::make_shared<NotedListeners>(*this);
        return env;
    }

    // An engaged result is a report, so EXPECT_FALSE on it means that the input passed. The null
    // defaults suit the manual and DNS-01 tests, whose checkers use neither pointer. The
    // environment is a temporary that dies with the call, before the fixture it refers to.
    ValidationResult validate(const CertManagerIssuer& issuer, std::string_view domain = "app.example.com",
                              const Infrastructure* infrastructure = nullptr, const SshConfig* ssh = nullptr) {
        return validate_cert_manager_input(CertManagerInput{issuer}, domain, infrastructure, ssh, environment());
    }

    // Optional because the folder comes from a factory that can fail, so it is filled in SetUp.
    std::optional<base::TempDir> dir_;
    // Zero after a call proves that the check returned before its first network step.
    int resolutions_ = 0;
    bool resolver_error_ = false;
    std::vector<std::string> listeners_;
};

TEST_F(CertManagerValidationTest, ManualPassesWithOrdinaryFilesAndLinksToThem) {
    EXPECT_FALSE(validate(Manual{path("tls.crt"), path("tls.key")}));
    EXPECT_FALSE(validate(Manual{path("link.crt"), path("tls.key")}));
}

// A message left as nullopt means that the field must not be reported. In the last case the path
// up to the NUL names the real tls.crt, so a checker that cut the name there would wrongly pass
// it.
TEST_F(CertManagerValidationTest, ManualReportsEachUnusableFileUnderItsOwnField) {
    struct Case {
        std::string cert, key;
        std::optional<std::string> cert_message, key_message;
    };
    std::vector<Case> cases{
        {path("none.crt"), path("none.key"), "Certificate file not found: " + path("none.crt"),
         "Private key file not found: " + path("none.key")},
        {path("folder"), path("tls.key"), "Certificate file not found: " + path("folder"), std::nullopt},
        {path("dangling.crt"), path("tls.key"), "Certificate file not found: " + path("dangling.crt"), std::nullopt},
        {path("tls.crt"), "", std::nullopt, "Private key file not found: "},
        {"", "", "Certificate file not found: ", "Private key file not found: "},
        {path("tls.crt") + std::string(1, '\0') + "x", path("tls.key"),
         "Certificate file not found: " + path("tls.crt") + std::string(1, '\0') + "x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " / " + c.key);
        auto result = validate(Manual{c.cert, c.key});
        ASSERT_TRUE(result);
        // The size catches errors under an unexpected field, which only_error() would not see. The
        // first case expects 1 + 1 = 2, the folder case 1 + 0 = 1.
        EXPECT_EQ(result->size(), std::size_t(c.cert_message.has_value()) + std::size_t(c.key_message.has_value()));
        if (c.cert_message) {
            EXPECT_EQ(only_error(result, "cert_path"), FieldError("cert_file_missing", c.cert_message));
        }
        if (c.key_message) {
            EXPECT_EQ(only_error(result, "key_path"), FieldError("cert_file_missing", c.key_message));
        }
    }
}

// check_input_file() does no expansion, so the tilde must already be resolved in what cert_file()
// and key_file() return. Both "~/" and "~\" count as the home folder.
TEST_F(CertManagerValidationTest, ManualExpandsALeadingTildeAndShowsTheExpandedPath) {
    ScopedHome home(dir_->path().string());
    EXPECT_FALSE(validate(Manual{"~/tls.crt", "~\\tls.key"}));
    auto result = validate(Manual{"~/none.crt", "~other/tls.key"});
    EXPECT_EQ(only_error(result, "cert_path").message, "Certificate file not found: " + path("none.crt"));
    // "~name" is not the home folder and stays as written.
    EXPECT_EQ(only_error(result, "key_path").message, "Private key file not found: ~other/tls.key");
}

TEST_F(CertManagerValidationTest, Http01NeedsExistingMachines) {
    const std::string fixed = "HTTP01 validation is only supported  when VMs are only provisioned";
    const Infrastructure vms = FullInstall{};
    // SSH settings are supplied so that their absence cannot be what decides the result.
    SshConfig ssh{"ops", {}, {}, std::nullopt};
    // The two entries are no infrastructure at all and a variant holding another kind; both must
    // give the same text without a DNS lookup.
    for (const Infrastructure* infrastructure : {static_cast<const Infrastructure*>(nullptr), &vms}) {
        auto result = validate(Http01{"ops@example.com"}, "app.example.com", infrastructure, &ssh);
        EXPECT_EQ(only_error(result, "http01"), FieldError("http01_validation_failed", fixed));
    }
    EXPECT_EQ(resolutions_, 0);
}

// Without SSH settings the check returns before it resolves anything, so even an empty domain
// passes.
TEST_F(CertManagerValidationTest, Http01WithoutSshSettingsPassesWithoutNetwork) {
    Infrastructure machines = K8sInstallation{{{{"10.0.0.1", std::nullopt, std::nullopt, std::nullopt}}, {}}};
    EXPECT_FALSE(validate(Http01{""}, "", &machines, nullptr));
    EXPECT_EQ(resolutions_, 0);
}

TEST_F(CertManagerValidationTest, Http01RunsThePreCheckOverControlPlaneThenWorkers) {
    // Builds a node from its host name alone; the other settings stay empty.
    auto n = [](std::string host) { return KubernetesProvisioningNodeConfig{std::move(host), std::nullopt, {}, {}}; };
    Infrastructure machines = K8sInstallation{{{n("cp-1"), n("cp-2")}, {n("w-1")}}};
    SshConfig ssh{"ops", {}, {"/keys/id"}, std::nullopt};

    // The resolved address matches none of the three names, so the probe runs and its only GET is
    // refused. The getter's own text goes to the log, while the report carries the fixed sentence.
    auto failed = validate(Http01{"ops@example.com"}, "app.example.com", &machines, &ssh);
    EXPECT_EQ(only_error(failed, "http01"),
              FieldError("http01_validation_failed", "HTTP reachability check failed: Failed to reach domain"));
    EXPECT_THAT(listeners_, testing::ElementsAre("cp-1", "cp-2", "w-1"));

    // With the lookup failing, the check ends before the probe, and the resolver's "no such host"
    // does not appear in the report.
    resolver_error_ = true;
    auto unresolved = validate(Http01{"ops@example.com"}, "app.example.com", &machines, &ssh);
    EXPECT_EQ(only_error(unresolved, "http01").message, "DNS resolution failed: Failed to resolve domain name");

    // A domain resolving to a node passes without a probe.
    resolver_error_ = false;
    // The first round left three names here; without clearing them the last expectation would
    // fail.
    listeners_.clear();
    Infrastructure at_address = K8sInstallation{{{n("203.0.113.7")}, {}}};
    EXPECT_FALSE(validate(Http01{""}, "app.example.com", &at_address, &ssh));
    EXPECT_TRUE(listeners_.empty());
}

// The second half uses an arbitrary name and a default-constructed secret to show that any single
// entry is enough.
TEST_F(CertManagerValidationTest, Dns01NeedsAtLeastOneCredential) {
    Dns01 dns01;
    EXPECT_EQ(only_error(validate(dns01), "credentials"),
              FieldError("dns01_missing_credentials", "DNS01 resolver credentials are required"));
    dns01.provider = Dns01Provider::rfc2136;
    dns01.credentials = {{"anything", base::SecretText()}};
    EXPECT_FALSE(validate(dns01));
}

// The two fields keep separate errors through the conversion, so the count stays 2 instead of
// merging into one.
TEST_F(CertManagerValidationTest, EveryFailingFieldBecomesOneInvalidConfiguration) {
    auto result = validate(Manual{path("none.crt"), path("none.key")});
    ASSERT_TRUE(result);
    auto errors = validation_errors_to_config_errors(*result);
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& error : errors) EXPECT_EQ(error.kind, ConfigErrorKind::invalid_configuration);
}

}  // namespace
}  // namespace installer_commons::checks
