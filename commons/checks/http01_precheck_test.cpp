// The reachability check: name resolution first, then the probe against
// scripted answers, and against a real node whose sshd runs the listener loop
// with sudo and nc so that the token travels over real HTTP on port 80.

#include "commons/checks/http01_precheck.h"

#include "commons/base/debug_format.h"
#include "commons/base/files.h"
#include "commons/base/log.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/loopback_leases.h"
#include "tests/support/port80_lease.h"
#include "tests/support/requirements.h"
#include "tests/support/sshd_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace installer_commons::checks {

using config::KubernetesProvisioningNodeConfig;
using config::SshConfig;
namespace {

using base::log::CaptureSink;
using base::log::Level;
using installer_tests::make_test_key;
using installer_tests::Port80Lease;
using installer_tests::SshdFixture;
using installer_tests::SshdOptions;
using installer_tests::TestKey;
using installer_tests::TestKeyForm;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using namespace std::chrono_literals;

// The log target that texts_at filters on. The check's log lines are expected under this name, so
// if the two drift apart every expected list of texts comes back empty.
constexpr std::string_view target = "installer_commons::config::cert_manager_input";
constexpr std::string_view dns_failure = "DNS resolution failed: Failed to resolve domain name";
// The failure answer stays this generic whatever went wrong in the probe; the tests read the
// specific reason from the warn records instead.
constexpr std::string_view reach_failure = "HTTP reachability check failed: Failed to reach domain";

// The third field is the node's own user name, left unset here together with the fourth. The SSH
// port matters only to the tests that really connect.
KubernetesProvisioningNodeConfig node(std::string hostname, std::optional<std::uint16_t> port = std::nullopt) {
    return {std::move(hostname), port, std::nullopt, std::nullopt};
}

// The result points into the given vector, so that vector must outlive it and must not grow or be
// reassigned meanwhile. Order is kept, which the start-order test depends on.
Http01Nodes pointers(const std::vector<KubernetesProvisioningNodeConfig>& nodes) {
    Http01Nodes out;
    for (const auto& n : nodes) out.push_back(&n);
    return out;
}

// A failing scripted run with 3 attempts pauses 10 ms to settle plus 3 times 10 ms, 40 ms in all;
// the defaults would pause 500 ms plus 15 times 1 s. The SSH inactivity timeout is not set here
// and keeps its default.
Http01Timings fast_timings(int attempts = 3) {
    Http01Timings t;
    t.listener_lifetime = 3s;
    t.settle_pause = 10ms;
    t.attempts = attempts;
    t.request_timeout = 1000ms;
    t.retry_pause = 10ms;
    t.ssh_connect_timeout = 5s;
    return t;
}

// Keeps the order of logging and drops records of other targets. An ElementsAre on the result
// therefore checks the complete list for one level, and one additional line from the check fails
// the test.
std::vector<std::string> texts_at(const CaptureSink& capture, Level level) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
        if (record.target == target && record.level == level) out.push_back(record.text);
    }
    return out;
}

// Content-Length must equal the token's length: 8+4+4+4+12 digits and 4 hyphens make 36. The
// doubled backslashes keep \r and \n as two characters each in the command, so that the remote
// printf, not this program, turns them into line ends.
TEST(Http01ListenerCommand, IsTheLoopServingTheTokenByteForByte) {
    auto command = http01_listener_command("0f1e2d3c-4b5a-4697-8877-665544332211", 15s);
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(*command,
              "timeout 15 bash -c 'while true; do printf \"HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n"
              "Content-Length: 36\\r\\nConnection: close\\r\\n\\r\\n0f1e2d3c-4b5a-4697-8877-665544332211\" | "
              "sudo nc -l -p 80 -q 1; done'");
}

TEST(Http01ListenerCommand, RefusesValuesThatWouldChangeTheCommand) {
    // The single quote would end the argument of bash -c, and the double quote would end printf's
    // format. The uppercase token means nothing special to a shell but still lies outside the
    // accepted alphabet.
    for (std::string_view token : {"", "0F1E2D3C", "abc'; reboot; '", "abc\" $(id) \"", "abc def", "abc\n"}) {
        EXPECT_FALSE(http01_listener_command(token, 15s)) << base::debug_quote(token);
    }
    // The token is acceptable here, so only the lifetime can cause the refusal. A zero matters
    // because GNU timeout takes 0 as no limit at all, which would leave the remote loop running.
    EXPECT_FALSE(http01_listener_command("abc-123", 0s));
    EXPECT_FALSE(http01_listener_command("abc-123", -5s));
}

// Scripted seams: a resolver, GET answers and listeners that only wait for
// their cancellation and note its order.
class Http01CheckTest : public testing::Test {
protected:
    // Each seam notes its calls in the fixture and answers from it.
    class ScriptedResolver final : public Resolver {
    public:
        explicit ScriptedResolver(Http01CheckTest& test) : test_(test) {}
        // The host is noted before the error is considered, so failing lookups are recorded too. A
        // set resolver_error_ wins over addresses_.
        ResolveResult resolve(const std::string& host) const override {
            base::MutexLock lock(test_.mutex_);
            test_.resolved_.push_back(host);
            if (test_.resolver_error_) return std::unexpected(*test_.resolver_error_);
            return test_.addresses_;
        }

    private:
        Http01CheckTest& test_;
    };

    class ScriptedGetter final : public HttpGetter {
    public:
        explicit ScriptedGetter(Http01CheckTest& test) : test_(test) {}
        // Runs the front answer with the token of the latest listener start, which lets a scripted
        // body contain a token that is drawn only during the check. The answer is called with
        // mutex_ held, so it must not take that lock itself.
        std::expected<Http01Response, Http01GetFailure> get(const std::string& url,
                                                            std::chrono::milliseconds) const override {
            base::MutexLock lock(test_.mutex_);
            test_.urls_.push_back(url);
            auto& answers = test_.answers_;
            // With nothing scripted the body is "x", which cannot contain a token, so every
            // attempt ends in a mismatch. Tests that need just a failing probe leave answers_
            // empty.
            auto answer = answers.empty() ? std::expected<Http01Response, Http01GetFailure>(Http01Response{200, "x"})
                                          : answers.front()(test_.token_);
            // The last answer is never removed and serves all further attempts: three answers over
            // four attempts give the third one twice.
            if (answers.size() > 1) answers.erase(answers.begin());
            return answer;
        }

    private:
        Http01CheckTest& test_;
    };

    // Listeners that only wait for their cancellation and note its order.
    class WaitingListeners final : public Http01ListenerStarter {
    public:
        explicit WaitingListeners(Http01CheckTest& test) : test_(test) {}
        // The host is noted here, on the thread that calls start, and not inside the task. The
        // recorded order is thus the order of starting and does not depend on how the pool
        // schedules the tasks.
        base::TaskHandle<Http01Outcome> start(const SshConfig&, const KubernetesProvisioningNodeConfig& n,
                                              const std::string& token) const override {
            {
                base::MutexLock lock(test_.mutex_);
                test_.started_.push_back(n.hostname);
                test_.token_ = token;
            }
            // The task captures the fixture itself instead of this starter, so it does not depend
            // on how long the starter lives. The host name is copied into the task for the same
            // reason.
            Http01CheckTest& test = test_;
            return test.pool_.submit([&test, host = n.hostname](std::stop_token stop) -> Http01Outcome {
                // Only a stop request ends this wait in reasonable time. A check that awaited a
                // listener without cancelling it first would hang here for the hour.
                base::sleep_for(std::chrono::hours(1), stop);
                // Give a wrongly concurrent clean-up the chance to show itself.
                std::this_thread::sleep_for(20ms);
                // Noted last, so an entry in ended_ means that the listener was cancelled and has
                // finished its pause.
                base::MutexLock lock(test.mutex_);
                test.ended_.push_back(host);
                return std::unexpected(std::string("cancelled"));
            });
        }

    private:
        Http01CheckTest& test_;
    };

    // The pool member stays null because WaitingListeners submits to the fixture's own pool. The
    // known_hosts path is only a filler: no scripted seam opens an SSH connection.
    Http01Environment environment(int attempts = 3) {
        Http01Environment env;
        env.host_key_policy = {"/nonexistent/known_hosts"};
        env.timings = fast_timings(attempts);
        env.resolver = std::make_shared<ScriptedResolver>(*this);
        env.http_getter = std::make_shared<ScriptedGetter>(*this);
        env.listener_starter = std::make_shared<WaitingListeners>(*this);
        return env;
    }

    using Answer = std::function<std::expected<Http01Response, Http01GetFailure>(const std::string& token)>;

    // Guards the recorded calls and token_, which the test's thread and the listener tasks both
    // touch.
    base::Mutex mutex_;
    std::vector<std::string> addresses_{"192.0.2.10"};
    std::optional<std::string> resolver_error_;
    // Consumed from the front by ScriptedGetter, so a test that runs the check more than once with
    // different answers assigns the list anew.
    std::vector<Answer> answers_;
    std::vector<std::string> resolved_, urls_, started_, ended_;
    std::string token_;
    SshConfig ssh_{"ops", {}, {"/keys/id"}, std::nullopt};
    // Declared after the mutex and the vectors its tasks write to, and therefore destroyed before
    // them.
    base::ThreadPool pool_{8};
    CaptureSink capture_;
};

TEST_F(Http01CheckTest, ANodeAtAResolvedAddressPassesWithoutAProbe) {
    // The matching node comes second, so the check has to compare every node and not just the
    // first.
    std::vector nodes{node("10.0.0.1"), node("192.0.2.10")};
    auto outcome = run_http01_check_blocking(pointers(nodes), ssh_, "app.example.com", environment());
    EXPECT_TRUE(outcome);
    EXPECT_THAT(resolved_, ElementsAre("app.example.com"));
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(urls_.empty());
    EXPECT_THAT(texts_at(capture_, Level::info),
                ElementsAre("HTTP-01 validation: resolving domain 'app.example.com'...",
                            "HTTP-01 validation: DNS check passed — 'app.example.com' resolves to a node address."));
}

TEST_F(Http01CheckTest, ANodeNamedAsTheDomainPassesWhateverTheAddresses) {
    // An empty list is still a successful lookup, unlike resolver_error_. With no address to
    // compare, the pass can only come from the host name being equal to the domain.
    addresses_ = {};
    std::vector nodes{node("app.example.com")};
    EXPECT_TRUE(run_http01_check_blocking(pointers(nodes), ssh_, "app.example.com", environment()));
    EXPECT_TRUE(started_.empty());
}

TEST_F(Http01CheckTest, MatchingIsExactByteForByte) {
    // Each name is a near miss: the first differs from the domain only in case, the second from
    // the resolved address only by a trailing space.
    std::vector nodes{node("APP.example.com"), node("192.0.2.10 ")};
    auto outcome = run_http01_check_blocking(pointers(nodes), ssh_, "app.example.com", environment());
    EXPECT_EQ(outcome.error(), reach_failure);
    // Two started listeners prove that neither name matched and that the check went on to the
    // probe.
    EXPECT_EQ(started_.size(), 2u);
}

TEST_F(Http01CheckTest, ResolutionFailureAnswersTheDnsTextWithoutListeners) {
    // The resolver's own text is expected in the warn record only; the outcome carries the fixed
    // DNS text.
    resolver_error_ = "Name or service not known";
    std::vector nodes{node("10.0.0.1")};
    auto outcome = run_http01_check_blocking(pointers(nodes), ssh_, "nowhere.example", environment());
    EXPECT_EQ(outcome.error(), dns_failure);
    EXPECT_TRUE(started_.empty());
    EXPECT_THAT(texts_at(capture_, Level::warn),
                ElementsAre("HTTP-01 validation: DNS check failed: Name or service not known"));
}

TEST_F(Http01CheckTest, AnEmptyNodeListFailsWithTheGenericText) {
    // Resolution succeeds but there is nothing to compare with, so the check falls through to the
    // probe, and the probe itself rejects the empty list. The specific reason appears only in the
    // warn record below.
    auto outcome = run_http01_check_blocking({}, ssh_, "app.example.com", environment());
    EXPECT_EQ(outcome.error(), reach_failure);
    // The 14 spaces after the dash belong to the logged text and are compared like the rest of it.
    EXPECT_THAT(texts_at(capture_, Level::info),
                ElementsAre("HTTP-01 validation: resolving domain 'app.example.com'...",
                            "HTTP-01 validation: 'app.example.com' resolves to none of the node addresses —" +
                                std::string(14, ' ') + "falling back to the reachability probe."));
    EXPECT_THAT(texts_at(capture_, Level::warn),
                ElementsAre("HTTP-01 validation: HTTP reachability check failed: HTTP-01 validation: node list is "
                            "empty"));
}

TEST_F(Http01CheckTest, AnyStatusWithTheTokenInsideTheBodyPasses) {
    for (long status : {404L, 500L}) {
        // The token sits between tags, so a comparison of the whole body would fail. The check has
        // to search for it inside the body, and neither 404 nor 500 may stop it.
        answers_ = {[status](const std::string& token) {
            return Http01Response{status, "<html>" + token + "</html>"};
        }};
        std::vector nodes{node("10.0.0.1")};
        EXPECT_TRUE(run_http01_check_blocking(pointers(nodes), ssh_, "app.example.com", environment())) << status;
    }
    // Two runs make exactly two requests: the first attempt already passes, so nothing is retried.
    // Port 80 is spelled out in the URL.
    EXPECT_THAT(urls_, ElementsAre("http://app.example.com:80/", "http://app.example.com:80/"));
    EXPECT_THAT(texts_at(capture_, Level::info),
                testing::Contains("HTTP-01 validation: HTTP reachability check passed."));
}

TEST_F(Http01CheckTest, EveryFailureKindIsLoggedAndTheLastOneReported) {
    // The three answers cover a failed request, a failed body and a wrong body. The fourth attempt
    // receives the wrong body again.
    answers_ = {
        [](const std::string&) -> std::expected<Http01Response, Http01GetFailure> {
            return std::unexpected(Http01GetFailure{Http01GetFailure::Stage::request, "Connection refused"});
        },
        [](const std::string&) -> std::expected<Http01Response, Http01GetFailure> {
            return std::unexpected(Http01GetFailure{Http01GetFailure::Stage::body, "transfer closed"});
        },
        // Whatever answers on port 80 chose this body: it must not forge records.
        [](const std::string&) -> std::expected<Http01Response, Http01GetFailure> {
            return Http01Response{200, "hello\nFAKE RECORD\x1b[31m"};
        },
    };
    std::vector nodes{node("10.0.0.1")};
    auto outcome = run_http01_check_blocking(pointers(nodes), ssh_, "app.example.com", environment(4));
    EXPECT_EQ(outcome.error(), reach_failure);
    auto warnings = texts_at(capture_, Level::warn);
    // One warning for each of the four attempts, numbered from 0, and a closing one that names the
    // last failure.
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(warnings[0],
              "HTTP-01 validation: GET http://app.example.com:80/ failed on attempt 0: Connection refused");
    EXPECT_EQ(warnings[1], "HTTP-01 validation: failed to read body on attempt 1: transfer closed");
    EXPECT_EQ(warnings[2],
              "HTTP-01 validation: token mismatch on attempt 2 (body: hello\\nFAKE RECORD\\u{1b}[31m), retrying...");
    EXPECT_EQ(warnings[3],
              "HTTP-01 validation: token mismatch on attempt 3 (body: hello\\nFAKE RECORD\\u{1b}[31m), retrying...");
    // token_ still holds the token handed to the listener, so this also shows that the probe
    // looked for the same token that the node was told to serve.
    EXPECT_EQ(warnings[4], "HTTP-01 validation: HTTP reachability check failed: Failed to validated token: expected " +
                               token_ + ", got hello\\nFAKE RECORD\\u{1b}[31m");
    EXPECT_EQ(urls_.size(), 4u);
}

TEST_F(Http01CheckTest, TheLastRequestFailureIsTheFailureText) {
    answers_ = {[](const std::string&) -> std::expected<Http01Response, Http01GetFailure> {
        return std::unexpected(Http01GetFailure{Http01GetFailure::Stage::request, "timed out"});
    }};
    std::vector nodes{node("10.0.0.1")};
    EXPECT_FALSE(run_http01_check_blocking(pointers(nodes), ssh_, "app.example.com", environment(2)));
    // The closing warning words the failure differently from the warnings of the single attempts:
    // it names the GET and its URL but no attempt number.
    EXPECT_THAT(texts_at(capture_, Level::warn).back(),
                EndsWith("check failed: Failed to make GET request to http://app.example.com:80/: timed out"));
}

TEST_F(Http01CheckTest, ListenersStartInNodeOrderAndAreCancelledAndAwaitedInThatOrder) {
    std::vector nodes{node("cp-1"), node("cp-2"), node("w-1"), node("w-2"), node("w-3")};
    // The clean-up has to be the same after a pass on the first attempt and after all attempts
    // have failed.
    for (bool succeed : {true, false}) {
        started_.clear();
        ended_.clear();
        answers_ = {[succeed](const std::string& token) { return Http01Response{200, succeed ? token : "nope"}; }};
        auto outcome = run_http01_check_blocking(pointers(nodes), ssh_, "app.example.com", environment());
        EXPECT_EQ(outcome.has_value(), succeed);
        base::MutexLock lock(mutex_);
        EXPECT_THAT(started_, ElementsAre("cp-1", "cp-2", "w-1", "w-2", "w-3"));
        // Every listener has ended by the time the check answers.
        EXPECT_THAT(ended_, ElementsAre("cp-1", "cp-2", "w-1", "w-2", "w-3"));
    }
}

TEST_F(Http01CheckTest, EachProbeDrawsAFreshVersionFourToken) {
    std::vector nodes{node("10.0.0.1")};
    std::set<std::string> tokens;
    for (int i = 0; i < 2; ++i) {
        // A single attempt against the default body "x" fails, and the outcome is ignored: only
        // the token handed to the listener matters here.
        run_http01_check_blocking(pointers(nodes), ssh_, "app.example.com", environment(1));
        // The fixed 4 opening the third group is the UUID version, and the 8, 9, a or b opening
        // the fourth is the variant.
        EXPECT_THAT(token_,
                    testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        tokens.insert(token_);
    }
    // A set drops duplicates, so a size of 2 means that the runs drew different tokens.
    EXPECT_EQ(tokens.size(), 2u);
}

// Listeners that start nothing; the check starts them on its own thread.
class CountedListeners final : public Http01ListenerStarter {
public:
    base::TaskHandle<Http01Outcome> start(const SshConfig&, const KubernetesProvisioningNodeConfig&,
                                          const std::string&) const override {
        // Reached only when the check falls back to the probe, which the test using this class
        // rules out by expecting a count of 0.
        ++started;
        return base::TaskHandle<Http01Outcome>();
    }
    // Mutable because start is const in the interface.
    mutable int started = 0;
};

TEST(Http01PlatformResolver, LiteralsAndLocalNamesResolveWithoutAProbe) {
    CaptureSink capture;
    // The resolver stays null, so the platform's real name resolution answers. The SSH identity
    // below has no key because no login is expected.
    Http01Environment env;
    env.timings = fast_timings();
    auto listeners = std::make_shared<CountedListeners>();
    env.listener_starter = listeners;
    SshConfig ssh{"ops", {}, {}, std::nullopt};
    std::vector nodes{node("10.0.0.1"), node("127.0.0.1")};
    for (std::string_view domain : {"127.0.0.1", "localhost"}) {
        EXPECT_TRUE(run_http01_check_blocking(pointers(nodes), ssh, domain, env)) << domain;
    }
    // The node is named without brackets and so is not equal to the domain "[::1]". The pass
    // requires the bracketed literal to resolve to the plain address ::1.
    std::vector v6{node("::1")};
    EXPECT_TRUE(run_http01_check_blocking(pointers(v6), ssh, "[::1]", env));
    EXPECT_EQ(listeners->started, 0);
}

// ---- the GET against a loopback server ---------------------------------------

// Accepts one connection on 127.0.0.1, reads the request head, writes the
// scripted bytes and closes; with `hold` it keeps the connection silent instead.
class OneShotHttpServer {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
    // socket already listens before the thread starts, so a client may connect as soon as the
    // constructor returns, even if accept has not run yet.
    explicit OneShotHttpServer(std::string reply, bool hold = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 1);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::jthread([this, reply = std::move(reply), hold](std::stop_token stop) {
            // A stop request does not interrupt accept. If no client ever comes, the destructor's
            // shutdown makes it fail, and the thread returns.
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string head;
            char buffer[1024];
            // The head is read up to its blank line before replying. Closing a socket with unread
            // input can reset the connection, and the client might then lose the reply.
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            // The silence ends after 30 seconds or as soon as the destructor requests a stop, so a
            // test with a short time limit does not wait it out.
            if (hold) base::sleep_for(std::chrono::seconds(30), stop);
            else (void)!::write(client, reply.data(), reply.size());
            ::close(client);
        });
    }
    // The order matters: the stop request ends a held connection, shutdown wakes a blocked accept,
    // and assigning an empty jthread joins the thread. Only then is the descriptor closed, since
    // its number could otherwise be reused while the thread still works with it.
    ~OneShotHttpServer() {
        thread_.request_stop();
        ::shutdown(fd_, SHUT_RDWR);
        thread_ = {};
        ::close(fd_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::jthread thread_;
};

TEST(Http01Get, DecodesTheBodyByMarkThenCharsetThenUtf8) {
    struct Case {
        std::string reply;
        long status;
        std::string body;
    };
    // The length is counted in bytes of the raw body, so it is right for bodies with zero bytes or
    // invalid UTF-8.
    auto response = [](std::string head, std::string body) {
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    // First, byte E9 is é in ISO-8859-1. Second, the mark FF FE means UTF-16 little-endian and
    // overrides the declared charset; the explicit length 6 keeps the zero bytes. Third, the UTF-8
    // mark is dropped from the text. Fourth, FF is invalid in UTF-8 and becomes U+FFFD; the
    // literal is split there because b would otherwise be read as another hex digit of the escape.
    std::vector<Case> cases{
        {response("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n", "caf\xe9!"), 404,
         "caf\u00e9!"},
        {response("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n",
                  std::string("\xFF\xFEh\0i\0", 6)),
         200, "hi"},
        {response("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "\xEF\xBB\xBFtoken"), 200, "token"},
        {response("HTTP/1.1 500 Oops\r\n",
                  "a\xff"
                  "b"),
         500, "a\uFFFDb"},
    };
    for (const auto& c : cases) {
        // The server accepts a single connection, so each case needs its own.
        OneShotHttpServer server(c.reply);
        auto got = http01_get(server.url(), 5s);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->status, c.status);
        EXPECT_EQ(got->body, c.body);
    }
}

TEST(Http01Get, TellsAFailedRequestFromAFailedBody) {
    {
        // The head promises 100 bytes but only 5 follow before the close. A response has therefore
        // begun, and the failure belongs to the body.
        OneShotHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
        auto got = http01_get(server.url(), 5s);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().stage, Http01GetFailure::Stage::body) << got.error().text;
    }
    {
        auto closed = installer_tests::ClosedPort::take();
        ASSERT_TRUE(closed) << closed.error().message();
        auto got = http01_get(fmt::format("http://127.0.0.1:{}/", closed->port()), 5s);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().stage, Http01GetFailure::Stage::request);
        EXPECT_FALSE(got.error().text.empty());
    }
    {
        // The server takes the request and sends nothing, so the 200 ms run out before any
        // response exists. A timeout at this point counts as a request failure.
        OneShotHttpServer server("", /*hold=*/true);
        auto got = http01_get(server.url(), 200ms);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().stage, Http01GetFailure::Stage::request) << got.error().text;
    }
}

// ---- against a real node ----------------------------------------------------

// Open TCP connections from this machine to the address and port, as the
// kernel lists them (IPv4, established).
int established_connections(const std::string& address, std::uint16_t port) {
    in_addr parsed{};
    ::inet_pton(AF_INET, address.c_str(), &parsed);
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", parsed.s_addr, port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // Skips the line of column titles.
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 01 is ESTABLISHED. Comparing the remote column finds the client's end of a
        // connection; the server's end has this address in its local column.
        if (remote == wanted && state == "01") ++count;
    }
    return count;
}

class Http01RealNodeTest : public installer_tests::KeyFolderTest {
protected:
    Http01RealNodeTest() : KeyFolderTest("http01-test-") {}

    void SetUp() override {
        INSTALLER_REQUIRE(::geteuid() == 0, "port 80 and the test user's sudo rule need root");
        KeyFolderTest::SetUp();
    }

    // Resolver, getter, starter and pool stay null, so the real ones run. The host keys go to the
    // test's own folder, which keeps the machine's known_hosts out of it.
    Http01Environment environment(int attempts) const {
        Http01Environment env;
        env.host_key_policy = remote::ssh::HostKeyPolicy::in_state_dir(dir_->path());
        env.timings = fast_timings(attempts);
        // A real login and sudo need longer than the 10 ms of the scripted runs. With 10 attempts
        // the last request goes out no earlier than 300 ms plus 9 times 300 ms, 3 seconds after
        // the start.
        env.timings.settle_pause = 300ms;
        env.timings.retry_pause = 300ms;
        return env;
    }

    // The private key is handed over as a file path, not as its content.
    SshConfig identity(const std::string& user) const { return {user, {}, {key_.private_key.string()}, std::nullopt}; }

    CaptureSink capture_;
};

TEST_F(Http01RealNodeTest, ANodeReachedOnlyOverSshServesTheTokenOverHttp) {
    auto server = start_server();
    auto env = environment(10);
    // Room for a slow sudo start before the remote loop's timeout.
    env.timings.listener_lifetime = 5s;
    // Taken only after the lifetime has its final value, because the lease is given that value.
    Port80Lease lease(env.timings.listener_lifetime);
    // The node's own user is not the one that logs in.
    std::vector nodes{KubernetesProvisioningNodeConfig{server.address(), server.port(), "someone-else", std::nullopt}};

    // The domain must not be the node's own address: the check would then pass by resolution and
    // send no GET, and the info lines expected below would be missing.
    auto outcome = run_http01_check_blocking(pointers(nodes), identity(server.user()), "127.0.0.1", env);

    EXPECT_TRUE(outcome) << outcome.error() << "\n" << server.log();
    EXPECT_THAT(texts_at(capture_, Level::info),
                testing::IsSupersetOf({"HTTP-01 validation: sending GET http://127.0.0.1:80/",
                                       "HTTP-01 validation: HTTP reachability check passed."}));
    // One node means one listener and one login; the retries of the GET must not log in again.
    EXPECT_EQ(server.accepted_logins(), 1);
    // The listener's SSH connection is gone once the check has answered.
    EXPECT_EQ(established_connections(server.address(), server.port()), 0);
    // The host key was recorded on first contact.
    EXPECT_TRUE(std::filesystem::exists(dir_->path() / "known_hosts"));
}

TEST_F(Http01RealNodeTest, WithNoListenerTheRetriesAreLoggedAndTheGenericFailureAnswered) {
    // The node lets the listener in but never serves: its forced command only waits.
    SshdOptions options;
    // sshd runs a forced command in place of the one the client asks for, so the login succeeds
    // while the token loop never starts.
    options.forced_command = "sleep 30";
    auto server = start_server(std::move(options));
    // Three refused attempts take about 300 ms plus 3 times 300 ms, 1.2 seconds, which is well
    // within the 3 seconds of the listener's lifetime. The waiting listener is therefore cancelled
    // and does not time out, and a timeout would log an error.
    auto env = environment(3);
    Port80Lease lease(env.timings.listener_lifetime);
    auto closed = installer_tests::ClosedPort::take();
    ASSERT_TRUE(closed) << closed.error().message();
    // One node accepts the login without serving and the other refuses the connection; neither may
    // change the answer or the number of warnings.
    std::vector nodes{node(server.address(), server.port()), node("127.0.0.3", closed->port())};

    auto outcome = run_http01_check_blocking(pointers(nodes), identity(server.user()), "127.0.0.1", env);

    EXPECT_EQ(outcome.error(), reach_failure);
    auto warnings = texts_at(capture_, Level::warn);
    // Three failed attempts and the closing warning; the listeners add none.
    ASSERT_EQ(warnings.size(), 4u);
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_THAT(warnings[attempt],
                    testing::StartsWith(
                        fmt::format("HTTP-01 validation: GET http://127.0.0.1:80/ failed on attempt {}: ", attempt)));
    }
    EXPECT_THAT(warnings[3], testing::StartsWith("HTTP-01 validation: HTTP reachability check failed: Failed to make "
                                                 "GET request to http://127.0.0.1:80/: "));
    // Neither listener logs a failure of its own: refused and cancelled alike.
    EXPECT_TRUE(texts_at(capture_, Level::error).empty());
    EXPECT_EQ(established_connections(server.address(), server.port()), 0);
}

TEST_F(Http01RealNodeTest, AListenerWhoseCommandOutlivesItsLifetimeTimesOut) {
    SshdOptions options;
    options.forced_command = "sleep 30";
    auto server = start_server(std::move(options));
    auto timings = fast_timings();
    // The forced sleep of 30 seconds ignores the remote timeout in the requested command, so only
    // the local limit can end the wait, after 1 second.
    timings.listener_lifetime = 1s;
    auto n = node(server.address(), server.port());

    auto outcome = serve_http01_token(identity(server.user()), n, "0f1e2d3c-4b5a-4697-8877-665544332211",
                                      remote::ssh::HostKeyPolicy::in_state_dir(dir_->path()), timings);

    // The returned text says "1 seconds" and the log record "1s"; they are two separate wordings,
    // and both are checked.
    EXPECT_EQ(outcome.error(), fmt::format("nc listener on '{}' timed out after 1 seconds", server.address()));
    EXPECT_THAT(texts_at(capture_, Level::error),
                ElementsAre(fmt::format("nc listener on '{}' timed out after 1s", server.address())));
    EXPECT_EQ(established_connections(server.address(), server.port()), 0);
}

TEST_F(Http01RealNodeTest, AListenerThatCannotConnectSaysSoInItsResultOnly) {
    auto closed = installer_tests::ClosedPort::take();
    ASSERT_TRUE(closed) << closed.error().message();
    // Called directly and not through the check, because the probe discards a listener's result
    // and this text would not be visible there.
    auto outcome = serve_http01_token(identity("installer-test"), node("127.0.0.3", closed->port()),
                                      "0f1e2d3c-4b5a-4697-8877-665544332211",
                                      remote::ssh::HostKeyPolicy::in_state_dir(dir_->path()), fast_timings());
    EXPECT_THAT(outcome.error(), testing::StartsWith("nc listener: failed to connect to '127.0.0.3': "));
    // The start is logged before the connection is tried, so this line appears even for a node
    // that cannot be reached.
    EXPECT_THAT(texts_at(capture_, Level::info),
                ElementsAre("HTTP-01 validation: starting nc listener on 127.0.0.3 with token "
                            "'0f1e2d3c-4b5a-4697-8877-665544332211'"));
    EXPECT_TRUE(texts_at(capture_, Level::error).empty());
}

TEST_F(Http01RealNodeTest, AChangedHostKeyIsRefused) {
    SshdOptions options;
    // The command ends at once with status 0, so a listener that gets past the host key check
    // returns success.
    options.forced_command = "true";
    auto server = start_server(std::move(options));
    auto policy = remote::ssh::HostKeyPolicy::in_state_dir(dir_->path());
    auto n = node(server.address(), server.port());
    // First contact records the key.
    ASSERT_TRUE(serve_http01_token(identity(server.user()), n, "abc", policy, fast_timings()));
    // The user, the node entry and the known_hosts file stay the same, so the new host key is what
    // turns the earlier success into a refusal.
    ASSERT_TRUE(server.restart_with_new_host_keys());
    auto outcome = serve_http01_token(identity(server.user()), n, "abc", policy, fast_timings());
    // A refused key is reported with the same opening words as an unreachable node.
    EXPECT_THAT(outcome.error(),
                testing::StartsWith(fmt::format("nc listener: failed to connect to '{}': ", server.address())));
}

}  // namespace
}  // namespace installer_commons::checks
