#include "commons/platform/url/url.h"

#include <gtest/gtest.h>

namespace installer_commons::platform::url {
namespace {

TEST(Url, SerialisesAsTheUrlStandardPrescribes) {
    struct Case {
        const char* input;
        const char* href;
    };
    const Case cases[] = {
        {"https://charts.jetstack.io", "https://charts.jetstack.io/"},
        {"HTTPS://Charts.Example.ORG/Path", "https://charts.example.org/Path"},
        {"https://example.org:443/a", "https://example.org/a"},
        {"http://example.org:8080", "http://example.org:8080/"},
        {"https://example.org/a/./b/../c", "https://example.org/a/c"},
        {"https://example.org/a/%2E%2E/b", "https://example.org/b"},
        {"https://example.org/a b?q=1 2#f g", "https://example.org/a%20b?q=1%202#f%20g"},
        {"https:\\\\example.org\\a\\b", "https://example.org/a/b"},
        {"https:example.org", "https://example.org/"},
        {"  https://example.org/\t\n ", "https://example.org/"},
        {"https://user:pa ss@example.org", "https://user:pa%20ss@example.org/"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"http://[2001:DB8:0:0:0:0:0:1]:80/", "http://[2001:db8::1]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"https://b\xC3\xBC\x63her.example/", "https://xn--bcher-kva.example/"},
        {"oci://registry-1.docker.io/bitnamicharts/keycloak", "oci://registry-1.docker.io/bitnamicharts/keycloak"},
        {"OCI://Registry.Example/charts", "oci://Registry.Example/charts"},
        {"oci://registry.example:5000", "oci://registry.example:5000"},
        {"file:///tmp/chart", "file:///tmp/chart"},
        {"file://localhost/tmp", "file:///tmp"},
        {"mailto:ops@example.org", "mailto:ops@example.org"},
        {"git+ssh://git@example.org/repo.git", "git+ssh://git@example.org/repo.git"},
    };
    for (const Case& c : cases) {
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
    for (const char* input :
         {"", "charts.example.org", "/charts/local", "./chart", "1http://x", "https://", "https://exa mple.org",
          "https://example.org:99999", "https://example.org:8a", "https://[::1", "https://1.2.3.4.5",
          "https://256.0.0.1", "https://user@", "oci://ho<st/x"}) {
        EXPECT_FALSE(Url::parse(input).has_value()) << input;
    }
}

TEST(Url, RefusesADecodedHostHoldingAForbiddenCharacter) {
    // Each decodes to a host the text does not show; none may parse as a shorter host.
    for (const char* input : {"http://\xc3\xa9%00.evil.example/x", "http://%00/x", "https://a%2Fb.example/",
                              "https://\xc3\xa9%0a.example/", "https://ex%25ample.org/", "https://a%7F.example/"}) {
        auto url = Url::parse(input);
        ASSERT_FALSE(url.has_value()) << input << " -> " << url->href();
        EXPECT_EQ(url.error(), "forbidden character in host") << input;
    }
}

TEST(Url, ExposesItsParts) {
    auto url = Url::parse("HTTP://Example.org:8080/x");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_EQ(url->host(), "example.org");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(*url, *Url::parse("http://example.org:8080/x"));
}

}  // namespace
}  // namespace installer_commons::platform::url
