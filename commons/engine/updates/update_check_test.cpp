/*
 * Runs the update check against a local HTTPS server that serves one scripted manifest, then
 * compares the answer, the log records and the requests the server saw. UpdateStore ties these
 * together: source() points the check at that server and supplies its certificate authority, and
 * targets() tells afterwards what was asked for. One test hands a body straight to
 * update_from_manifest instead, which gives it control of the deadline without a server.
 */
#include "commons/engine/updates/update_check.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commons/base/log.h"
#include "tests/support/https_stand_in.h"
#include "tests/support/loopback_leases.h"

namespace installer_commons::engine::updates {
namespace {

using installer_tests::HttpsStandIn;
using installer_tests::SilentListener;
using installer_tests::StandInReply;
using installer_tests::StandInRequest;
using Level = base::log::Level;
using namespace std::chrono_literals;
using Answer = std::expected<std::optional<UpdateInfo>, std::string>;

constexpr std::string_view folder = "/dev-zyr-installer-ui";

// An update store whose manifest is what the test says.
class UpdateStore {
public:
    // The handler captures this, so a store has to stay at the address where it was built; the
    // tests keep each one as a local. A target other than the manifest gets a 404, which makes a
    // wrongly built path show up as a failed check.
    explicit UpdateStore(StandInReply manifest) : manifest_(std::move(manifest)) {
        auto started = HttpsStandIn::start([this](const StandInRequest& request) {
            if (request.target == std::string(folder) + "/latest/manifest.json") return manifest_;
            return StandInReply{.status = 404, .body = "no such key", .content_type = "text/plain"};
        });
        EXPECT_TRUE(started) << started.error().chained_text();
        server_ = std::move(*started);
    }
    // Without an argument the own version is 6.45.6, the baseline from which the expected answers
    // below are worked out. The server's authority goes along as PEM so that the TLS connection
    // can be verified.
    UpdateSource source(std::string own_version = "6.45.6") const {
        return {.location = location(),
                .own_version = std::move(own_version),
                .certificate_authority_pem = server_->ca_pem()};
    }
    std::string location() const { return server_->url() + std::string(folder); }
    std::vector<std::string> targets() const {
        std::vector<std::string> found;
        for (const auto& request : server_->requests()) found.push_back(request.method + " " + request.target);
        return found;
    }

private:
    StandInReply manifest_;
    // Declared after manifest_ and therefore destroyed before it, so the handler's data outlives
    // the server that calls the handler.
    std::unique_ptr<HttpsStandIn> server_;
};

StandInReply manifest(std::string body) { return {.body = std::move(body)}; }

TEST(UpdateCheck, ManifestsGiveTheirAnswerOrTheirRejection) {
    struct Case {
        StandInReply reply;
        // The newer version's text, "" for none, or the rejection.
        std::string newer;
        // When this is empty the check has to succeed, and newer decides between an update and
        // none; otherwise newer is ignored.
        std::string rejection{};
    };
    // The accepted versions fix the comparison rules: a leading lower-case v and surrounding
    // blanks are tolerated, 6.45.6-rc.1 ranks below 6.45.6, and the build suffix in 6.45.6+2 does
    // count as newer. The status is judged before the body, so the 503 fails although its manifest
    // reads well. Quoted outside text stops after 200 characters: "9.0.0-" is 6 long, so 194 of
    // the 60,000 letters follow before the ellipsis.
    const std::vector<Case> cases = {
        {manifest(R"({"version":"v6.45.7"})"), "v6.45.7"},
        {manifest(R"({"version":" 6.45.6 "})"), ""},
        {manifest(R"({"version":"6.46.0-rc.1"})"), "6.46.0-rc.1"},
        {manifest(R"({"version":"6.45.6-rc.1"})"), ""},
        {manifest(R"({"version":"6.45.6+2"})"), "6.45.6+2"},
        {manifest(R"({"version":"6.45.5"})"), ""},
        {manifest(R"({"notes":"x","version":"7.0.0","assets":[1,2]})"), "7.0.0"},
        {{.status = 404, .body = "gone"}, "", "GET {manifest}: HTTP status 404 Not Found"},
        {{.status = 503, .body = R"({"version":"9.9.9"})"}, "", "GET {manifest}: HTTP status 503 Service Unavailable"},
        {manifest(R"({"release":"7.0.0"})"), "", "error decoding response body: missing field `version`"},
        {manifest(R"({"version":7})"), "",
         "error decoding response body: invalid type: integer `7`, expected a string"},
        {manifest(R"(["7.0.0"])"), "",
         "error decoding response body: invalid type: sequence, expected struct Manifest"},
        {manifest("<html>oops</html>"), "",
         "error decoding response body: the reply is not valid JSON: [json.exception.parse_error.101] parse error at "
         "line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
        {manifest(R"({"version":"V7.0.0"})"), "",
         "version from manifest: invalid semver version: V7.0.0: unexpected character 'V' while parsing major version "
         "number"},
        {manifest(R"({"version":"latest"})"), "",
         "version from manifest: invalid semver version: latest: unexpected character 'l' while parsing major version "
         "number"},
        // Outside text reaches the answer only as a bounded prefix.
        {manifest(R"({"version":"9.0.0-)" + std::string(60'000, 'a') + "\"}"), "",
         "version from manifest: invalid semver version: 9.0.0-" + std::string(194, 'a') +
             "…: the version is longer than 256 bytes"},
        {manifest("\"" + std::string(60'000, 'a') + "\""), "",
         "error decoding response body: invalid type: string \"" + std::string(200, 'a') +
             "…\", expected struct Manifest"},
    };
    for (const auto& c : cases) {
        UpdateStore store(c.reply);
        const std::string manifest_url = store.location() + "/latest/manifest.json";
        auto answer = check_updates(false, store.source());
        if (!c.rejection.empty()) {
            std::string expected = "update check failed: " + c.rejection;
            // The server's URL is known only once it runs, so the table writes {manifest}, 10
            // characters long, and the real URL takes its place here.
            if (auto at = expected.find("{manifest}"); at != std::string::npos) expected.replace(at, 10, manifest_url);
            EXPECT_EQ(answer, std::unexpected(expected)) << c.reply.body;
        } else if (c.newer.empty()) {
            EXPECT_EQ(answer, Answer(std::optional<UpdateInfo>())) << c.reply.body;
        } else {
            // The version comes back as the manifest spells it, v6.45.7 with its v, while the
            // download URL is built from the location and a fixed path.
            EXPECT_EQ(answer, Answer(std::optional<UpdateInfo>(UpdateInfo{
                                  c.newer, store.location() + "/latest/windows-x86_64/vantorel-installer.exe"})))
                << c.reply.body;
        }
        // Exactly one request, also after a 404 or 503: a failed check is not retried.
        EXPECT_EQ(store.targets(), std::vector<std::string>{"GET " + std::string(folder) + "/latest/manifest.json"});
    }
}

TEST(UpdateCheck, LogsWhatItFoundButNotItsFailures) {
    base::log::CaptureSink logs;
    UpdateStore newer(manifest(R"({"version":"v6.45.7"})"));
    ASSERT_TRUE(check_updates(false, newer.source()));
    UpdateStore same(manifest(R"({"version":"6.45.6"})"));
    ASSERT_TRUE(check_updates(false, same.source()));
    UpdateStore broken({.status = 404});
    ASSERT_FALSE(check_updates(false, broken.source()));
    // The whole list is compared in order, so the silence of the third, failing check is tested
    // too.
    EXPECT_EQ(
        logs.records(),
        (std::vector<base::log::Record>{
            {Level::info, std::string(check_updates_log_target),
             "new version available: v6.45.7 (" + newer.location() + "/latest/windows-x86_64/vantorel-installer.exe)"},
            {Level::info, std::string(check_updates_log_target), "no new version available"},
        }));
}

// A manifest still being read when the request's time limit runs out or a
// stop comes fails as the request does, not as a manifest that does not read.
TEST(UpdateCheck, AManifestStillBeingReadAtItsRequestsEndFailsAsTheRequest) {
    // 20,000 times "{}," and a last "{}" make an array of 20,001 objects, some 60 KB, which gives
    // the reading a length over which the limit can take effect.
    std::string big = R"({"version":"7.0.0","assets":[)";
    for (int i = 0; i < 20'000; ++i) big += "{},";
    big += "{}]}";
    const UpdateSource source{.location = "https://updates.example/dev-zyr-installer-ui", .own_version = "6.45.6"};
    const auto own = parse_version(source.own_version);
    ASSERT_TRUE(own);
    // The hour ahead lets the first call succeed, which proves the body good; only the deadline
    // changes before the second call, so the failure comes from the limit. The message is a fixed
    // text carried in the limits, hence "within 10s" whatever the deadline says.
    platform::http::RequestLimits limits{.deadline = std::chrono::steady_clock::now() + 1h,
                                         .timeout_error = "timed out: no complete reply within 10s"};
    EXPECT_TRUE(update_from_manifest(big, limits, *own, false, source));
    limits.deadline = std::chrono::steady_clock::now() - 1s;
    auto late = update_from_manifest(big, limits, *own, false, source);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().chained_text(),
              "GET " + source.location + "/latest/manifest.json: timed out: no complete reply within 10s");
}

TEST(UpdateCheck, TheCommandLineEditionGetsItsOwnArtifact) {
    UpdateStore store(manifest(R"({"version":"6.50.0"})"));
    auto found = check_for_update(true, store.source());
    // Two layers: the outer says whether the check worked, the inner whether there is something
    // newer. Both must hold before the dereferences below.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->download_url, store.location() + "/latest/windows-x86_64/vantorel-installer-cli.exe");
    EXPECT_EQ(to_json(**found).dump(), R"({"version":"6.50.0","download_url":")" + (*found)->download_url + "\"}");
}

TEST(UpdateCheck, AnOwnVersionThatDoesNotParseFailsBeforeAnyRequest) {
    UpdateStore store(manifest(R"({"version":"6.50.0"})"));
    // The scripted manifest would offer an update, so this failure and the empty request list show
    // that the own version is parsed first.
    EXPECT_EQ(check_updates(false, store.source("release-6")),
              std::unexpected(std::string("update check failed: version baked from CI_COMMIT_TAG: invalid semver "
                                          "version: release-6: unexpected character 'r' while parsing major version "
                                          "number")));
    EXPECT_TRUE(store.targets().empty());
}

TEST(UpdateCheck, IgnoringUpdatesOpensNoConnection) {
    base::log::CaptureSink logs;
    auto listener = SilentListener::start();
    ASSERT_TRUE(listener);
    UpdateSource source{.location = listener->url() + std::string(folder), .own_version = "6.45.6"};
    // The flag given to check_updates skips the check, whereas the one given to check_for_update
    // above selects the edition's artifact.
    EXPECT_EQ(check_updates(true, source), Answer(std::optional<UpdateInfo>()));
    EXPECT_EQ(listener->take_connections(), 0u);
    EXPECT_EQ(logs.records(), (std::vector<base::log::Record>{{Level::info, std::string(check_updates_log_target),
                                                               "The version check was skipped (--ignore-update)."}}));
}

TEST(UpdateCheck, AServerThatNeverAnswersEndsTheCheckAtItsLimitAndUnreachableOnesAtOnce) {
    // The 60 s delay lies far beyond the 10 s limit. The bounds leave room for timer slack below
    // and a slow machine above, yet 40 s stays under 60 s, so waiting for the reply would fail the
    // test.
    UpdateStore silent({.body = R"({"version":"9.0.0"})", .delay = 60s});
    auto started = std::chrono::steady_clock::now();
    auto answer = check_updates(false, silent.source());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer, std::unexpected("update check failed: GET " + silent.location() +
                                      "/latest/manifest.json: timed out: no complete reply within 10s"));
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 40s);

    auto closed = installer_tests::ClosedPort::take();
    ASSERT_TRUE(closed) << closed.error().message();
    const std::string location = fmt::format("https://127.0.0.1:{}{}", closed->port(), folder);
    auto refused = check_updates(false, {.location = location, .own_version = "6.45.6"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("update check failed: GET " + location +
                                            "/latest/manifest.json: could not connect: "))
        << refused.error();
}

}  // namespace
}  // namespace installer_commons::engine::updates
