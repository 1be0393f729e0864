/*
 * Drives the HTTPS client against scripted servers, then checks the helpers that turn statuses,
 * text and JSON replies into values or errors. The client tests start a server, usually trust its
 * authority through the options, send a request, and compare both the answer and what the server
 * recorded. Servers that are silent, slow or trickling hold a transfer at a known point, so a test
 * can tell which limit or stop ended it. The helper tests mostly work on literal bytes; the last
 * test joins the halves by handing the limits of a real reply to the JSON reader.
 */
#include "commons/platform/http/https_client.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "commons/base/debug_format.h"
#include "commons/platform/http/body_text.h"
#include "commons/platform/http/status.h"
#include "tests/support/https_stand_in.h"
#include "tests/support/loopback_leases.h"

namespace installer_commons::platform::http {
namespace {

using installer_tests::HttpsStandIn;
using installer_tests::SilentListener;
using installer_tests::StandInReply;
using installer_tests::StandInRequest;
using namespace std::chrono_literals;

// The caller owns the server through the returned pointer and must keep it while requests run.
// EXPECT is used because ASSERT returns without a value, which does not compile in a function that
// returns one.
std::unique_ptr<HttpsStandIn> stand_in(installer_tests::StandInHandler handler,
                                       installer_tests::StandInOptions options = {}) {
    auto started = HttpsStandIn::start(std::move(handler), std::move(options));
    EXPECT_TRUE(started) << started.error().chained_text();
    return std::move(*started);
}

// Only the authority is replaced; the time and size limits passed in are kept. The options are
// taken by value, so one set can serve several clients, as `patient` does below.
ClientOptions trusting(const HttpsStandIn& server, ClientOptions options = {}) {
    options.certificate_authority_pem = server.ca_pem();
    return options;
}

TEST(HttpsClient, SendsTheRequestAsGivenAndHandsBackAnyStatusWithHeadersAndBody) {
    auto server = stand_in([](const StandInRequest& request) {
        if (request.method == "POST")
            return StandInReply{.status = 201, .body = "{\"made\":true}", .headers = {{"X-Subject-Token", "tok"}}};
        return StandInReply{.status = 403, .body = "denied", .content_type = "text/plain"};
    });
    Client client(trusting(*server));
    std::string body = R"({"a":1})";
    // The double slash and the query check that the URL's path reaches the server untidied: it
    // must arrive as "/v3//auth/tokens?x=1".
    auto posted = client.send({.method = "POST",
                               .url = server->url() + "/v3//auth/tokens?x=1",
                               // A header without a value is sent as one (the stand-in's
                               // reader drops it, so it is not checked there).
                               .headers = {{"Content-Type", "application/json"}, {"x-empty", ""}},
                               .body = body});
    ASSERT_TRUE(posted) << posted.error().chained_text();
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, "{\"made\":true}");
    // The server spelt the name X-Subject-Token; lower and upper case must both find it.
    EXPECT_EQ(posted->header("x-subject-token"), "tok");
    EXPECT_EQ(posted->header("X-SUBJECT-TOKEN"), "tok");
    EXPECT_EQ(posted->header("absent"), std::nullopt);

    auto got = client.send({.url = server->url() + "/networks", .headers = {{"x-auth-token", "tok"}}});
    ASSERT_TRUE(got) << got.error().chained_text();
    // A 403 is still a successful send: the result holds an error only when no whole reply came
    // back.
    EXPECT_EQ(got->status, 403);
    EXPECT_EQ(got->text(), "denied");

    auto requests = server->requests();
    // The size is asserted first because the lines below index both entries, in the order the
    // requests were sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v3//auth/tokens?x=1");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // libcurl can add "Expect: 100-continue" to a request with a body, which costs a wait before
    // the body goes out.
    EXPECT_FALSE(requests[0].has_header("expect"));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("x-auth-token"), "tok");
    EXPECT_EQ(requests[1].body, "");
}

TEST(HttpsClient, RefusesWhatItMustNotSendBeforeConnecting) {
    auto server = stand_in([](const StandInRequest&) { return StandInReply{}; });
    std::string plain = server->url();
    // Replaces the five characters of "https", so the address differs from the server's own in its
    // scheme alone.
    plain.replace(0, 5, "http");
    struct Case {
        Request request;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{.url = plain + "/x"}, "refused to send to an address that is not https: " + plain + "/x"},
        {{.url = "ftp://127.0.0.1/x"}, "refused to send to an address that is not https: ftp://127.0.0.1/x"},
        {{.url = "/relative/path"}, "not an absolute URL: /relative/path"},
        {{.url = "https://"}, "not an absolute URL: https://"},
        {{.method = "PUT", .url = server->url()}, "unsupported method PUT"},
        {{.url = server->url(), .headers = {{"x-auth-token", "a\r\nX-Injected: 1"}}},
         "refused to send the header x-auth-token: its name or value would break the request"},
        {{.url = server->url(), .headers = {{"bad name", "v"}}},
         "refused to send the header bad name: its name or value would break the request"},
    };
    Client client(trusting(*server));
    for (const auto& c : cases) {
        auto answer = client.send(c.request);
        ASSERT_FALSE(answer) << c.request.url;
        EXPECT_EQ(answer.error().chained_text(), c.error);
    }
    // The method and header cases use the server's real address and a trusted authority, so a
    // request let through would be recorded here.
    EXPECT_TRUE(server->requests().empty());
}

TEST(HttpsClient, RefusesAServerWhoseCertificateDoesNotVerify) {
    auto server = stand_in([](const StandInRequest&) { return StandInReply{}; });
    // The system's store does not know the stand-in's authority.
    auto unknown = Client().send({.url = server->url() + "/"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "the TLS connection could not be verified");
    // The message is fixed wording; the TLS library's or libcurl's own detail varies and is
    // therefore only required to exist as a cause.
    EXPECT_FALSE(unknown.error().causes().empty());

    // A trusted authority, but a certificate for another name.
    auto elsewhere =
        stand_in([](const StandInRequest&) { return StandInReply{}; }, {.alt_names = "DNS:elsewhere.test"});
    // The authority is trusted here, which leaves the name as the one thing that can fail.
    auto misnamed = Client(trusting(*elsewhere)).send({.url = elsewhere->url() + "/"});
    ASSERT_FALSE(misnamed);
    EXPECT_EQ(misnamed.error().message(), "the TLS connection could not be verified");

    // Verification belongs to the handshake, before any request bytes are sent, so neither server
    // may have seen a request.
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(elsewhere->requests().empty());
}

TEST(HttpsClient, TimeLimitsEndTheTransfer) {
    // Connected by the kernel, never answered: the handshake cannot finish.
    auto silent = SilentListener::start();
    ASSERT_TRUE(silent) << silent.error().chained_text();
    auto started = std::chrono::steady_clock::now();
    // The two limits are far apart so that the outcome shows which one fired: 500ms for
    // connecting, 60s for the whole exchange.
    auto unanswered = Client({.connect_timeout = 500ms, .request_timeout = 60s}).send({.url = silent->url() + "/"});
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().message(), "timed out: no connection within 500ms");
    // Half the request limit: loose enough for a slow machine, yet impossible to meet if the 60s
    // limit had ended the transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    // Connected, and the answer comes too late.
    auto slow = stand_in([](const StandInRequest&) { return StandInReply{.body = "late", .delay = 20s}; });
    started = std::chrono::steady_clock::now();
    // The connect limit stays at its default of 10s, so the 1s request limit is the one that runs
    // out.
    auto late = Client(trusting(*slow, {.request_timeout = 1s})).send({.url = slow->url() + "/"});
    ASSERT_FALSE(late);
    // The limit is held in milliseconds but printed in the largest fitting unit: 1000ms reads as
    // 1s, while 500ms above stays as it is.
    EXPECT_EQ(late.error().message(), "timed out: no complete reply within 1s");
    // Below the server's 20s delay, so the client cannot have waited for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

// A stop ends a request wherever it waits: for a handshake that never
// finishes, or for the next byte of a reply that trickles in, far inside the
// time limits; a request stopped before it starts never connects.
TEST(HttpsClient, AStopEndsTheTransferWhereverItWaits) {
    auto silent = SilentListener::start();
    ASSERT_TRUE(silent) << silent.error().chained_text();
    // 120 bytes at a byte every half second: a minute.
    auto trickling =
        stand_in([](const StandInRequest&) { return StandInReply{.body = std::string(120, 'x'), .trickle = 500ms}; });
    // Both limits exceed the minute the trickling reply takes, so neither can be what ends a
    // transfer here.
    const ClientOptions patient{.connect_timeout = 120s, .request_timeout = 120s};
    struct Case {
        const char* name;
        Client client;
        std::string url;
    };
    // The first client needs no trusted authority, as its handshake never gets as far as a
    // certificate.
    Case cases[] = {
        {"connecting", Client(patient), silent->url() + "/"},
        {"reading the reply", Client(trusting(*trickling, patient)), trickling->url() + "/slow"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A stop cannot be taken back, so each case needs a source of its own.
        std::stop_source stop;
        // Declared after `stop`, which it refers to, so it is joined before `stop` is destroyed.
        // At 500ms a byte, 1500ms lets about three of the 120 bytes through, which puts the second
        // case in the middle of its reply.
        std::jthread stopper([&stop] {
            std::this_thread::sleep_for(1500ms);
            stop.request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        auto answer = c.client.send({.url = c.url, .stop = stop.get_token()});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().chained_text(), "the request was stopped");
        // Shows that the answer came after the stop and not from some earlier failure.
        EXPECT_TRUE(stop.stop_requested());
        // Long before the server would have finished, or any limit passed.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
    // One recorded request proves that the second case got past connecting and was stopped while
    // reading.
    EXPECT_EQ(trickling->requests().size(), 1u);

    std::stop_source before;
    before.request_stop();
    EXPECT_EQ(Client(patient).send({.url = silent->url() + "/", .stop = before.get_token()}).error().chained_text(),
              "the request was stopped");
    // The single connection is the one from the "connecting" case; the request stopped beforehand
    // must not add a second.
    EXPECT_EQ(silent->take_connections(), 1u);
}

TEST(HttpsClient, ARefusedConnectionAndAnOversizedReplyAreErrors) {
    auto closed = installer_tests::ClosedPort::take();
    ASSERT_TRUE(closed) << closed.error().message();
    std::string url = fmt::format("https://127.0.0.1:{}", closed->port());
    // No authority is trusted, which does not matter: the connection fails before any certificate
    // is shown.
    auto refused = Client().send({.url = url + "/"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "could not connect");

    auto big = stand_in([](const StandInRequest&) { return StandInReply{.body = std::string(5000, 'x')}; });
    auto answer = Client(trusting(*big, {.max_reply_bytes = 1000})).send({.url = big->url() + "/"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().chained_text(), "the reply is larger than 1000 bytes");
    // The bound is inclusive: 5000 bytes pass a limit of 5000, while the same body fails a limit
    // of 1000.
    EXPECT_TRUE(Client(trusting(*big, {.max_reply_bytes = 5000})).send({.url = big->url() + "/"}));
}

TEST(HttpsClient, RedirectsAreAnswersUnlessFollowedAndThenOnlyToHttps) {
    // Captured by reference because the handler must exist before the server has an address. It is
    // filled in before the first request, and the handler reads it only while answering one.
    std::string self;
    auto server = stand_in([&self](const StandInRequest& request) {
        if (request.target == "/moved") return StandInReply{.status = 302, .headers = {{"Location", "/here"}}};
        if (request.target == "/to-plain") {
            std::string plain = self;
            plain.replace(0, 5, "http");
            return StandInReply{.status = 302, .headers = {{"Location", plain + "/here"}}};
        }
        return StandInReply{.body = "arrived"};
    });
    self = server->url();
    auto kept = Client(trusting(*server)).send({.url = self + "/moved"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 302);
    // The target is handed back as the server wrote it, not resolved to a full address.
    EXPECT_EQ(kept->header("location"), "/here");

    Client following(trusting(*server, {.follow_redirects = true}));
    auto followed = following.send({.url = self + "/moved"});
    ASSERT_TRUE(followed) << followed.error().chained_text();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_EQ(followed->header("location"), std::nullopt);  // the redirect's headers are not the answer's

    // The redirect leads to the same server over plain http, so the scheme alone is the reason for
    // refusal, even with following turned on.
    auto downgraded = following.send({.url = self + "/to-plain"});
    ASSERT_FALSE(downgraded);
    EXPECT_EQ(downgraded.error().message(), "refused to follow a redirect to an address that is not https");
}

TEST(HttpStatus, TextIsTheCodeAndItsReasonPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(201), "201 Created");
    EXPECT_EQ(status_text(403), "403 Forbidden");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    // 599 has no registered phrase, so the code stands alone with no trailing space.
    EXPECT_EQ(status_text(599), "599");
    EXPECT_EQ(status_error(404).chained_text(), "HTTP status 404 Not Found");
}

TEST(HttpBodies, TextFollowsTheByteOrderMarkThenTheCharsetElseUtf8) {
    // Byte E9 is é in ISO-8859-1 and becomes the two UTF-8 bytes C3 A9.
    EXPECT_EQ(decode_text_body("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
    // Without a charset the text is read as UTF-8, where a lone E9 starts a sequence that never
    // finishes; it becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(decode_text_body("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
    // The mark outranks the declared charset and is dropped from the text.
    EXPECT_EQ(decode_text_body("\xEF\xBB\xBFok", "text/plain; charset=ISO-8859-1"), "ok");
    // An unknown charset falls back to UTF-8 and is not an error.
    EXPECT_EQ(decode_text_body("ok", "text/plain; charset=no-such-charset"), "ok");
}

// The reader builds what the JSON library's own parse builds, refuses what
// it refuses with its message, and adds the nesting bound.
TEST(HttpBodies, JsonRepliesReadAsTheLibraryReadsThemWithinTheNestingBound) {
    // These cover the largest unsigned 64-bit number, a repeated key (the library keeps the last
    // value), a bare value at the top, and arrays nested exactly 64 deep, the default bound.
    const std::string texts[] = {
        R"({"a":[1,-2,3.5,18446744073709551615,"t\u00e9\n",true,false,null,{}],"b":{"c":[]}})",
        R"({"k":1,"k":2})",
        R"("top")",
        " 7 ",
        std::string(64, '[') + std::string(64, ']'),
    };
    for (const auto& text : texts) {
        auto read = parse_json_reply(text);
        ASSERT_TRUE(read) << text << ": " << read.error().error.chained_text();
        EXPECT_EQ(*read, nlohmann::json::parse(text)) << text;
    }
    // 1e999 is well formed but too large for a double, and the last entry has a raw control
    // character inside a string.
    const std::string refused[] = {"", "not json", "{\"a\":1} x", "[1,]", "{\"a\" 1}", "1e999", "\"\x01\""};
    for (const auto& text : refused) {
        std::string library;
        try {
            // Should the library accept a text after all, its dump lands here and the comparison
            // below fails.
            library = nlohmann::json::parse(text).dump();
        } catch (const nlohmann::json::exception& error) {
            library = error.what();
        }
        auto read = parse_json_reply(text);
        ASSERT_FALSE(read) << text;
        // False marks a fault in the reply itself; true is kept for a time limit or a stop, which
        // callers can tell apart by it.
        EXPECT_FALSE(read.error().request_ended);
        EXPECT_EQ(read.error().error.chained_text(),
                  "the reply is not valid JSON: " + base::sanitize_for_message(library));
    }

    std::string deep = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(parse_json_reply(deep).error().error.chained_text(), "the reply is nested deeper than 64 levels");
    // The brackets are never closed, so the text is also incomplete; the depth error must win,
    // raised at the 65th bracket before the end is reached.
    EXPECT_EQ(parse_json_reply(std::string(65, '[')).error().error.chained_text(),
              "the reply is nested deeper than 64 levels");
    // A bound of 100 admits a depth of exactly 100.
    EXPECT_TRUE(parse_json_reply(deep, {}, 100));
    // Two objects and the array inside them make three levels, one over the bound of 2.
    EXPECT_EQ(parse_json_reply(R"({"a":{"b":[1]}})", {}, 2).error().error.chained_text(),
              "the reply is nested deeper than 2 levels");
}

// The library's lexer takes a NUL for the end of the input; the reader must
// not, or a reply would be cut short while the rest of it goes unchecked.
TEST(HttpBodies, AJsonReplyHoldingANulByteIsRefusedWhereverTheNulIs) {
    using namespace std::string_literals;
    // Bodies are built with the `s` suffix, since a plain literal converted to a string would end
    // at its first NUL.
    struct Case {
        std::string body;
        std::size_t nul_at;  // 1-based, as the message gives it
    };
    // The NUL appears after a complete value, between elements, in trailing space, at the start
    // and inside a string. In the first entry the 65 brackets behind it would break the nesting
    // bound, yet the NUL is what must be reported. In the last, seven bytes of object and a
    // newline put it at byte 9.
    const Case cases[] = {
        {"1\0"s + std::string(65, '['), 2},
        {"[1,\0 2]"s, 4},
        {"1\0"s, 2},
        {"{}  \0"s, 5},
        {"\0"s, 1},
        {"\0 1"s, 1},
        {"[\"a\0b\"]"s, 4},
        {"{\"a\":1}\n\0{\"b\":2}"s, 9},
    };
    for (const Case& c : cases) {
        // `find` counts from zero, hence the added one; this catches a miscounted table before the
        // reader is blamed.
        ASSERT_EQ(c.body.find('\0') + 1, c.nul_at) << "the table's own position";
        auto read = parse_json_reply(c.body);
        ASSERT_FALSE(read) << base::sanitize_for_message(c.body);
        EXPECT_FALSE(read.error().request_ended);
        EXPECT_EQ(read.error().error.chained_text(),
                  "the reply is not valid JSON: it holds a NUL byte at byte " + std::to_string(c.nul_at));
    }
    // Whitespace after the value is all a reply may end with.
    auto spaced = parse_json_reply("[1]\n\t\r ");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(*spaced, nlohmann::json::array({1}));
    EXPECT_FALSE(parse_json_reply("1 2"));
}

// A long list of small objects, as a cloud's listing or a hostile server
// sends.
std::string many_objects(std::size_t count) {
    std::string text = "[";
    // A comma goes before each object but the first, so the text stays valid for any count; zero
    // gives "[]".
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? R"({"id":"x","n":1})" : R"(,{"id":"x","n":1})";
    return text + "]";
}

TEST(HttpBodies, AReplyStillBeingReadWhenItsRequestEndsFailsWithTheRequestsOwnError) {
    // Each object takes 16 bytes, so with commas and brackets this is 340,001 bytes, long enough
    // for the limits to be consulted while reading is under way.
    const std::string big = many_objects(20'000);
    const auto now = std::chrono::steady_clock::now();
    std::stop_source stopped;
    stopped.request_stop();
    struct Case {
        const char* name;
        RequestLimits limits;
        std::string error;  // empty: the reply reads
    };
    // The deadlines lie an hour ahead or a second behind, so the time the test takes cannot change
    // a result. When both bounds have been reached the stop's error wins, because
    // `RequestLimits::ended` looks at the stop first.
    const Case cases[] = {
        {"within its limits", {.deadline = now + 1h, .timeout_error = "late", .stop_error = "stopped"}, ""},
        {"past its deadline", {.deadline = now - 1s, .timeout_error = "late", .stop_error = "stopped"}, "late"},
        {"stopped",
         {.deadline = now + 1h, .timeout_error = "late", .stop = stopped.get_token(), .stop_error = "stopped"},
         "stopped"},
        {"stopped past its deadline",
         {.deadline = now - 1s, .timeout_error = "late", .stop = stopped.get_token(), .stop_error = "stopped"},
         "stopped"},
    };
    for (const Case& c : cases) {
        auto read = parse_json_reply(big, c.limits);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(read->size(), 20'000u) << c.name;
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_TRUE(read.error().request_ended) << c.name;
        EXPECT_EQ(read.error().error.chained_text(), c.error) << c.name;
    }
}

// The reply's reading is given what is left of the request's time limit,
// and the same error the transfer would have ended with.
TEST(HttpsClient, AReplyCarriesTheRequestsDeadlineIntoItsReading) {
    auto server = stand_in([](const StandInRequest&) { return StandInReply{.body = many_objects(20'000)}; });
    Client client(trusting(*server, {.request_timeout = 20s}));
    const auto before = std::chrono::steady_clock::now();
    auto answer = client.send({.url = server->url() + "/list"});
    const auto after = std::chrono::steady_clock::now();
    ASSERT_TRUE(answer) << answer.error().chained_text();
    // The client sets the deadline from a start it takes itself, somewhere between `before` and
    // `after`; adding 20s to each gives the range it must fall in.
    EXPECT_GE(answer->limits.deadline, before + 20s);
    EXPECT_LE(answer->limits.deadline, after + 20s);
    EXPECT_TRUE(parse_json_reply(answer->body, answer->limits));

    // Moving the deadline into the past imitates a slow read without waiting 20s; the error text
    // still comes from the limits the client filled in.
    answer->limits.deadline = before;
    auto late = parse_json_reply(answer->body, answer->limits);
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().request_ended);
    EXPECT_EQ(late.error().error.chained_text(), "timed out: no complete reply within 20s");
}

}  // namespace
}  // namespace installer_commons::platform::http
