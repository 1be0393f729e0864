/*
 * Runs fetch_openstack_metadata against a local HTTPS server that plays a small cloud, and tests
 * the two JSON readers on literal input. A CloudShape describes the catalog and the replies,
 * StandInCloud serves them, and a test changes the shape before handing it over. The sign-in reply
 * carries the catalog and the token; the listings go to the addresses found there and must present
 * that token. Most checks compare both the answer or error text and the recorded requests, so they
 * also prove what was not sent.
 */
#include "commons/engine/openstack/openstack_metadata.h"

#include <gtest/gtest.h>

#include <functional>

#include "commons/base/mutex.h"
#include "tests/support/https_stand_in.h"

namespace installer_commons::engine::openstack {
namespace {

using installer_tests::HttpsStandIn;
using installer_tests::SilentListener;
using installer_tests::StandInReply;
using installer_tests::StandInRequest;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view token = "gAAAAABm-token\tvalue";
// Holds a quote and a backslash, so the sign-in body is right only if both are escaped: p"ss\w0rd
// travels as p\"ss\\w0rd.
constexpr std::string_view password = "p\"ss\\w0rd";

// The catalog, listings and sign-in of a small cloud, each of which a test
// may replace; "{base}" in a catalog URL stands for the stand-in's address.
struct CloudShape {
    // Tests reach entries by position, and index 1 must stay the network entry. Its internal
    // endpoint comes first, so taking the first one instead of the public one fails. The trailing
    // slashes on two of the URLs must be gone before a path is appended.
    json catalog = json::array({
        {{"type", "identity"}, {"endpoints", {{{"interface", "public"}, {"url", "{base}/v3/"}}}}},
        {{"type", "network"},
         {"endpoints",
          {{{"interface", "internal"}, {"url", "https://internal.invalid"}},
           {{"interface", "public"}, {"url", "{base}/network//"}}}}},
        {{"type", "compute"}, {"endpoints", {{{"interface", "public"}, {"url", "{base}/compute/v2.1"}}}}},
    });
    // Receives the finished 201 reply and returns what is really sent, so a test can alter one
    // part of it or replace it whole.
    std::function<StandInReply(const StandInReply&)> sign_in = [](const StandInReply& reply) { return reply; };
    StandInReply networks{.body = R"({"networks":[{"id":"n1","name":"public"},{"id":"n2","name":"private"}]})"};
    // p2 has no name and must be missing from the result, without disturbing the order of p1 and
    // p3.
    StandInReply projects{.body = R"({"projects":[{"id":"p1","name":"demo"},{"id":"p2"},{"id":"p3","name":"ops"}]})"};
    // The first id is a number, not a string, so that flavor is skipped; the extra member "x" must
    // do no harm.
    StandInReply flavors{.body = R"({"flavors":[{"id":1,"name":"m1.tiny"},{"id":"f2","name":"m1.small"}],"x":1})"};
};

class StandInCloud {
public:
    // The address is known only once the server runs, yet the handler needs it for the catalog.
    // The handler is therefore installed first and base_ filled in afterwards, under the lock that
    // answer() also takes. The handler keeps this, so the object must stay where it was built.
    explicit StandInCloud(CloudShape shape) : shape_(std::move(shape)) {
        auto started = HttpsStandIn::start([this](const StandInRequest& request) { return answer(request); });
        EXPECT_TRUE(started) << started.error().chained_text();
        server_ = std::move(*started);
        base::MutexLock lock(mutex_);
        base_ = server_->url();
    }

    std::string url() const { return server_->url(); }
    CloudConnection connection() const { return {.certificate_authority_pem = server_->ca_pem()}; }
    // The path can be varied to test how the sign-in address is joined; the default has no
    // trailing slash.
    OpenStackCredentials credentials(std::string auth_path = "/v3") const {
        return {.auth_url = url() + auth_path,
                .username = "demo",
                .password = base::SecretText(password),
                .domain_name = "Default"};
    }
    // Gives each request as "METHOD target", in the order of the server's record, for comparison
    // with a plain list.
    std::vector<std::string> requests() const {
        std::vector<std::string> found;
        for (const auto& request : server_->requests()) found.push_back(request.method + " " + request.target);
        return found;
    }
    std::vector<StandInRequest> raw_requests() const { return server_->requests(); }

private:
    // Sign-in is matched first because it carries no token. Every other request must show the
    // token before its path is even looked at, so a missing token gives 401 and a wrong path 404.
    StandInReply answer(const StandInRequest& request) {
        std::string base;
        {
            // Copies the address and releases the lock at once, so that building the reply does
            // not hold it.
            base::MutexLock lock(mutex_);
            base = base_;
        }
        if (request.method == "POST" && request.target.ends_with("/auth/tokens")) {
            std::string catalog = shape_.catalog.dump();
            // Works on the dumped text, so a placeholder is replaced wherever it stands in the
            // catalog. 6 is the length of "{base}". Each search starts again from the front and
            // ends because the address put in contains no placeholder.
            for (auto at = catalog.find("{base}"); at != std::string::npos; at = catalog.find("{base}"))
                catalog.replace(at, 6, base);
            return shape_.sign_in({.status = 201,
                                   .body = R"({"token":{"catalog":)" + catalog + "}}",
                                   .headers = {{"X-Subject-Token", std::string(token)}}});
        }
        if (request.header("x-auth-token") != token) return {.status = 401, .body = R"({"error":"no token"})"};
        // Matched exactly: "{base}/network//" must lose its slashes and gain "/v2.0/networks". The
        // compute URL already names its version, so only "/flavors" is added to it.
        if (request.target == "/network/v2.0/networks") return shape_.networks;
        if (request.target.ends_with("/projects")) return shape_.projects;
        if (request.target == "/compute/v2.1/flavors") return shape_.flavors;
        return {.status = 404, .body = R"({"error":"not found"})"};
    }

    // Constant after construction, so the handler reads it without the lock.
    const CloudShape shape_;
    std::unique_ptr<HttpsStandIn> server_;
    mutable base::Mutex mutex_;
    std::string base_ INSTALLER_GUARDED_BY(mutex_);
};

// The sign-in address ends in three slashes here, and the request must still go to
// /v3/auth/tokens.
TEST(OpenStackMetadata, SignsInThenListsNetworksProjectsAndFlavorsInOrder) {
    StandInCloud cloud({});
    auto answer = fetch_openstack_metadata(cloud.credentials("/v3///"), cloud.connection());
    ASSERT_TRUE(answer) << answer.error();
    // Entries without a string id and name are skipped; the rest keep their order.
    EXPECT_EQ(to_json(*answer).dump(), R"({"networks":[{"id":"n1","name":"public"},{"id":"n2","name":"private"}],)"
                                       R"("tenants":[{"id":"p1","name":"demo"},{"id":"p3","name":"ops"}],)"
                                       R"("flavors":[{"id":"f2","name":"m1.small"}]})");
    EXPECT_EQ(cloud.requests(), (std::vector<std::string>{"POST /v3/auth/tokens", "GET /network/v2.0/networks",
                                                          "GET /v3/projects", "GET /compute/v2.1/flavors"}));

    const auto requests = cloud.raw_requests();
    // Stops the test on a wrong count, because the lines below index into the list.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // Compared as text, so key order and escaping count too. The user name "demo" appears twice:
    // as the user and as the project the token is scoped to.
    EXPECT_EQ(requests[0].body,
              R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"name":"Default"},)"
              R"("name":"demo","password":"p\"ss\\w0rd"}}},"scope":{"project":{"domain":{"name":"Default"},)"
              R"("name":"demo"}}}})");
    EXPECT_FALSE(requests[0].has_header("x-auth-token"));
    // Starts at 1 to pass over the sign-in, which must not carry a token.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].header("x-auth-token"), token);
        EXPECT_TRUE(requests[i].body.empty());
    }
}

TEST(OpenStackMetadata, CatalogShapesAndFailuresGiveTheirAnswerOrTheirText) {
    // Builds the default shape minus the entries of one type. Reading "type" with at() relies on
    // every default entry having one.
    auto without = [](std::string_view type) {
        CloudShape shape;
        auto& catalog = shape.catalog;
        catalog.erase(std::remove_if(catalog.begin(), catalog.end(),
                                     [&](const json& e) { return e.at("type").get<std::string>() == type; }),
                      catalog.end());
        return shape;
    };
    struct Case {
        std::string name;
        CloudShape shape;
        // The requests made, and the failure's text ("" when it succeeds).
        std::vector<std::string> requests;
        std::string failure{};
    };
    // Indexed by the cases below: 0 is the sign-in, 1 the networks, 2 the projects and 3 the
    // flavors. A case that fails early lists only the requests up to the failure.
    const std::vector<std::string> all = {"POST /v3/auth/tokens", "GET /network/v2.0/networks", "GET /v3/projects",
                                          "GET /compute/v2.1/flavors"};
    std::vector<Case> cases;
    {
        // Without an identity entry the projects come from the sign-in address.
        cases.push_back({"no identity entry", without("identity"), {all[0], all[1], "GET /v3/projects", all[3]}});
    }
    {
        CloudShape shape;
        // Without a public endpoint the first is used whatever its interface, so the usual network
        // request is still made and the admin address is not contacted.
        shape.catalog[1]["endpoints"] = {{{"interface", "internal"}, {"url", "{base}/network"}},
                                         {{"interface", "admin"}, {"url", "https://admin.invalid"}}};
        cases.push_back({"no public network endpoint: the first", shape, all});
    }
    {
        CloudShape shape;
        // Put in front of the usable network entry, which stays in the catalog. The search stops
        // at the first entry of the type, so the call fails although a later one would do.
        shape.catalog.insert(shape.catalog.begin(), json{{"type", "network"}, {"endpoints", json::array()}});
        cases.push_back(
            {"first network entry without endpoints", shape, {all[0]}, "Network service not found in catalog"});
    }
    // Only the sign-in is sent, although networks are listed before flavors: both addresses are
    // looked up before the first listing goes out.
    cases.push_back({"no compute entry", without("compute"), {all[0]}, "Compute service not found in catalog"});
    {
        CloudShape shape;
        // An object in place of the list counts as a catalog without entries, not as a parse
        // failure. Both services are then missing, and the network one is reported because it is
        // looked up first.
        shape.catalog = json::object();
        cases.push_back({"a catalog that is no list", shape, {all[0]}, "Network service not found in catalog"});
    }
    {
        CloudShape shape;
        // For a refused sign-in the error quotes the reply's body after the status, even when it
        // is plain text.
        shape.sign_in = [](const StandInReply&) {
            return StandInReply{.status = 401,
                                .body = "The request you have made requires authentication.",
                                .content_type = "text/plain; charset=iso-8859-1"};
        };
        cases.push_back(
            {"refused credentials",
             shape,
             {all[0]},
             "Keystone auth failed (401 Unauthorized): The request you have made requires authentication."});
    }
    {
        CloudShape shape;
        // Takes the reply by value in order to edit it. Status and body stay good, so the missing
        // header alone causes the failure.
        shape.sign_in = [](StandInReply reply) {
            reply.headers.clear();
            return reply;
        };
        cases.push_back({"no token header", shape, {all[0]}, "Missing X-Subject-Token in Keystone response"});
    }
    {
        CloudShape shape;
        shape.sign_in = [](StandInReply reply) {
            // The literal is in two pieces because a hex escape takes in every hex digit that
            // follows, and the "e" would become part of it. The DEL character makes the token
            // unusable, which is reported like a missing one.
            reply.headers = {{"X-Subject-Token",
                              "tok\x7f"
                              "en"}};
            return reply;
        };
        cases.push_back(
            {"a token that is not visible ASCII", shape, {all[0]}, "Missing X-Subject-Token in Keystone response"});
    }
    {
        CloudShape shape;
        shape.sign_in = [](StandInReply reply) {
            // The text is nine characters long, so the parser meets the end of input at column 10,
            // as the expected message says.
            reply.body = "{\"token\":";
            return reply;
        };
        cases.push_back({"a sign-in reply that is no JSON",
                         shape,
                         {all[0]},
                         "Failed to parse Keystone response: the reply is not valid JSON: "
                         "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while "
                         "parsing value - unexpected end of input; expected '[', '{', or a literal"});
    }
    {
        CloudShape shape;
        // Unlike a refused sign-in, a refused listing reports only the status and leaves out the
        // body. Projects and flavors are then not asked for.
        shape.networks = {.status = 403, .body = R"({"NeutronError":{"message":"forbidden"}})"};
        cases.push_back({"a refused listing", shape, {all[0], all[1]}, "Networks request failed: HTTP 403 Forbidden"});
    }
    {
        CloudShape shape;
        // Flavors come last, so all four requests are made before the parse error ends the call.
        shape.flavors = {.body = "<html>"};
        cases.push_back({"a listing that is no JSON", shape, all,
                         "Failed to parse flavors response: the reply is not valid JSON: "
                         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
                         "parsing value - invalid literal; last read: '<'"});
    }
    {
        CloudShape shape;
        // Valid JSON without the expected member, or not an object at all, does not fail the call,
        // and the remaining listings still go out.
        shape.projects = {.body = R"({"error":{"code":500}})"};
        shape.networks = {.body = "[]"};
        cases.push_back({"replies without their lists", shape, all});
    }
    {
        CloudShape shape;
        // The https rule holds for addresses from the catalog too. It is checked before sending,
        // so the record shows only the sign-in, and the error gives the full address with the path
        // already added.
        shape.catalog[1]["endpoints"] = {{{"interface", "public"}, {"url", "http://127.0.0.1:1/network"}}};
        cases.push_back({"a network endpoint in clear",
                         shape,
                         {all[0]},
                         "Networks request failed: refused to send to an address that is not https: "
                         "http://127.0.0.1:1/network/v2.0/networks"});
    }

    for (const auto& c : cases) {
        // A new server for each case keeps one case's requests out of the next one's record.
        StandInCloud cloud(c.shape);
        auto answer = fetch_openstack_metadata(cloud.credentials(), cloud.connection());
        // Checked for failing cases as well, which shows that nothing is sent after the first
        // failure.
        EXPECT_EQ(cloud.requests(), c.requests) << c.name;
        if (c.failure.empty()) {
            EXPECT_TRUE(answer) << c.name << ": " << answer.error();
        } else {
            EXPECT_EQ(answer, std::unexpected(c.failure)) << c.name;
        }
    }
}

TEST(OpenStackMetadata, NothingIsSentInClearOrToAServerThatDoesNotVerify) {
    StandInCloud cloud({});
    auto credentials = cloud.credentials();
    credentials.auth_url = "http://127.0.0.1:1/v3";
    EXPECT_EQ(fetch_openstack_metadata(credentials, cloud.connection()),
              std::unexpected(std::string("Keystone auth request failed: refused to send to an address that is not "
                                          "https: http://127.0.0.1:1/v3/auth/tokens")));

    auto unverified = fetch_openstack_metadata(cloud.credentials(), {});
    ASSERT_FALSE(unverified);
    EXPECT_TRUE(
        unverified.error().starts_with("Keystone auth request failed: the TLS connection could not be verified"))
        << unverified.error();
    // Covers both attempts: neither the plain address nor the failed handshake let a request, and
    // with it the password, reach the handler.
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(unverified.error().find(password), std::string::npos);
}

TEST(OpenStackMetadata, ASilentCloudEndsTheCallAtTheLimit) {
    auto listener = SilentListener::start();
    ASSERT_TRUE(listener);
    // The connection limit of 1s is the shorter one and runs out first, so the message names it
    // and not the 2s of the request.
    auto silent = fetch_openstack_metadata({.auth_url = listener->url() + "/v3",
                                            .username = "demo",
                                            .password = base::SecretText("x"),
                                            .domain_name = "D"},
                                           {.connect_timeout = 1s, .request_timeout = 2s});
    EXPECT_EQ(silent, std::unexpected(std::string("Keystone auth request failed: timed out: no connection within 1s")));

    CloudShape shape;
    // Only the last listing is slow. The sign-in and the first two listings are answered normally,
    // which shows that the limit also guards later requests.
    shape.flavors.delay = 60s;
    StandInCloud cloud(shape);
    auto connection = cloud.connection();
    connection.request_timeout = 2s;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch_openstack_metadata(cloud.credentials(), connection),
              std::unexpected(std::string("Flavors request failed: timed out: no complete reply within 2s")));
    // 30s lies well between the 2s limit and the 60s delay, so passing means the call did not wait
    // for the reply.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(OpenStackCredentials, ReadsBothFormsAndNamesItsTypeWhenRefused) {
    auto from_object = read_openstack_credentials(json::parse(
        R"({"auth_url":"https://keystone.example.test/v3","username":"u","password":"pw","domain_name":"D","x":1})"));
    ASSERT_TRUE(from_object) << from_object.error();
    EXPECT_EQ(from_object->auth_url, "https://keystone.example.test/v3");
    EXPECT_EQ(from_object->username, "u");
    EXPECT_EQ(from_object->password.expose(), "pw");
    EXPECT_EQ(from_object->domain_name, "D");

    auto from_list = read_openstack_credentials(json::parse(R"(["https://k.example.test","u","pw","D"])"));
    ASSERT_TRUE(from_list) << from_list.error();
    EXPECT_EQ(from_list->password.expose(), "pw");
    EXPECT_EQ(from_list->domain_name, "D");

    // Each pair is the input and its exact message. A wrong outer form names the type; a wrong
    // member or element only says that a string was expected, and an absent member is named by its
    // key.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"("https://k.example.test")",
         R"(invalid type: string "https://k.example.test", expected struct OpenStackCredentials)"},
        {"null", "invalid type: null, expected struct OpenStackCredentials"},
        {R"(["a","b","c"])", "invalid length 3, expected struct OpenStackCredentials with 4 elements"},
        {R"(["a","b",3,"d"])", "invalid type: integer `3`, expected a string"},
        {R"({"auth_url":"a","username":"u","domain_name":"D"})", "missing field `password`"},
        {R"({"auth_url":"a","username":true,"password":"p","domain_name":"D"})",
         "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& [text, message] : refused)
        EXPECT_EQ(read_openstack_credentials(json::parse(text)).error(), message) << text;
}

TEST(OpenStackCatalog, FindsThePublicEndpointOfTheFirstEntryOfItsType) {
    // Mixes entries of the wrong kind with usable ones: a bare string and a numeric type are
    // passed over without ending the search.
    const json catalog = json::parse(R"([
        "junk", {"type": 7}, {"type": "image"},
        {"type": "volume", "endpoints": [{"interface": "admin", "url": "https://a/"},
                                         {"interface": "public", "url": "https://p///"}]},
        {"type": "volume", "endpoints": [{"interface": "public", "url": "https://later"}]},
        {"type": "dns", "endpoints": [{"interface": "internal", "url": "https://first/"}, "x"]},
        {"type": "key-manager", "endpoints": [{"interface": "public", "url": 5}]},
        {"type": "placement", "endpoints": [{"interface": "public", "url": "/"}]}])");
    // The public endpoint wins over the admin one listed before it, all three slashes go, and the
    // second volume entry is ignored.
    EXPECT_EQ(find_public_endpoint(catalog, "volume"), "https://p");
    EXPECT_EQ(find_public_endpoint(catalog, "dns"), "https://first");
    EXPECT_EQ(find_public_endpoint(catalog, "image"), std::nullopt);
    // A public endpoint whose URL is not a string gives no answer.
    EXPECT_EQ(find_public_endpoint(catalog, "key-manager"), std::nullopt);
    // Removing the slash leaves nothing, yet the endpoint was found: the result is an empty text,
    // not nullopt.
    EXPECT_EQ(find_public_endpoint(catalog, "placement"), "");
    // Types are compared with regard to case.
    EXPECT_EQ(find_public_endpoint(catalog, "Volume"), std::nullopt);
    EXPECT_EQ(find_public_endpoint(json::object(), "volume"), std::nullopt);
}

}  // namespace
}  // namespace installer_commons::engine::openstack
