// Regular expressions a catalog writes, over data of a catalog's sizes: each
// answers as it did before the evaluator weighed and charged patterns, and
// within the default budget.

#include "commons/platform/cel/evaluator.h"

#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace installer_commons::platform::cel {
namespace {

// Data of a catalog's sizes: host names, mixed names and labels, e-mail
// addresses, versions, URLs, IPv4 and IPv6 addresses, people's names in many
// scripts and a text of 20 KB.
nlohmann::json catalog_data() {
    // The lists need no setup: operator[] turns the null json into an object and adds a null
    // member, and push_back turns that null into an array. Strings and their order depend only on
    // the loop indexes, so the counts in the case table can be worked out by hand. A change to a
    // loop bound, a modulus or a format here changes those counts.
    nlohmann::json data;
    // 1,300 host names of 30 bytes, all valid DNS-1123 subdomains.
    for (int i = 0; i < 1300; ++i) data["hosts"].push_back(fmt::format("svc-{:05}-{:03}.monitoring.local", i, i % 997));
    // The index i % 6 shares the factor 2 with i % 10 below, so a branch does not meet all six
    // names. Even branches get grafana, harbor and cert-manager; odd ones get keycloak, loki and
    // ingress-nginx.
    const char* const apps[] = {"grafana", "keycloak", "harbor", "loki", "cert-manager", "ingress-nginx"};
    // Ten shapes take turns, so each makes 200 of the 2,000 names, and most expected counts are
    // sums of whole or partial shapes. The unbounded DNS label pattern, for example, takes 200
    // from case 0, 133 from case 3 and 200 each from cases 5, 7 and 8, which makes 933.
    for (int i = 0; i < 2000; ++i) {
        const std::string app = apps[i % 6];
        switch (i % 10) {
            case 0: data["names"].push_back(fmt::format("{}-{}", app, i)); break;
            // Dots make these valid as subdomains but not as single labels, which is the step from
            // 933 to 1,133 between the two unbounded patterns.
            case 1: data["names"].push_back(fmt::format("{}.{}.svc.cluster.local", app, i)); break;
            case 2: data["names"].push_back(fmt::format("{}_{}", app, i)); break;
            // Here loki comes up when i % 30 is 3, which gives 67 names with a capital L.
            // Lower-case patterns refuse them and (?i) takes them back, hence 933 against 1,000.
            case 3: data["names"].push_back(fmt::format("{}-{}", app == "loki" ? "Loki" : app, i)); break;
            // The trailing hyphen breaks patterns that demand an alphanumeric last character,
            // while '^[a-z0-9.-]{1,253}$' still accepts it.
            case 4: data["names"].push_back(fmt::format("{}-", app)); break;
            // In this branch i is odd, so i % 8 is 1, 3, 5 or 7, and with the final digit the
            // names are 62, 64, 66 or 68 characters long, 50 of each. Only the 62 fits a limit of
            // 63, so a pattern with {0,61} counts 150 fewer than its unbounded twin, as in 783
            // against 933.
            case 5: data["names"].push_back(std::string(60 + i % 8, 'a') + std::to_string(i % 10)); break;
            case 6: data["names"].push_back(fmt::format("example.com/{}", app)); break;
            // i % 3 is 0 for 66 of these, the count expected for '^kube-'. They are the ones whose
            // app would have been loki, so loki-system does not occur.
            case 7: data["names"].push_back(fmt::format("{}-system", i % 3 == 0 ? "kube" : app)); break;
            // Half of these, those with i % 20 equal to 8, start with a digit. They separate
            // patterns that open with [a-z0-9] from those that open with [a-z]: 933 against 833.
            case 8: data["names"].push_back(fmt::format("{}{}", i % 4 == 0 ? "9" : "", app)); break;
            default: data["names"].push_back(fmt::format("APP_{}", i)); break;
        }
    }
    // Five shapes give 200 addresses each. The first three are well formed, which makes the 600 of
    // the general e-mail patterns.
    for (int i = 0; i < 1000; ++i) {
        switch (i % 5) {
            case 0: data["emails"].push_back(fmt::format("user{}@example.org", i)); break;
            case 1: data["emails"].push_back(fmt::format("first.last+{}@mail.example.com", i)); break;
            case 2: data["emails"].push_back(fmt::format("Ops{}@Example.COM", i)); break;
            // The doubled @ fails patterns that allow one @ between two runs of other characters,
            // but a plain search such as '@example\\.org$' still finds its match.
            case 3: data["emails"].push_back(fmt::format("user{}@@example.org", i)); break;
            // In the check of nine patterns these match '^no-at-sign', and '[0-9]{3}' too once i
            // reaches 100. The 20 with a smaller i match just one pattern and miss the k >= 2
            // filter, so 980 of 1,000 remain.
            default: data["emails"].push_back(fmt::format("no-at-sign-{}", i)); break;
        }
    }
    // A thousand is not a multiple of six: cases 0 to 3 make 167 versions each, the last two 166.
    for (int i = 0; i < 1000; ++i) {
        switch (i % 6) {
            // i is a multiple of 6 here, so i % 30 is 0, 6, 12, 18 or 24. The 33 versions with 24
            // match '^v?1\\.2[0-9]\\.' beside the 167 of case 1, which gives 200.
            case 0: data["versions"].push_back(fmt::format("1.{}.{}", i % 30, i % 7)); break;
            case 1: data["versions"].push_back(fmt::format("v1.2{}.{}", i % 10, i % 4)); break;
            case 2: data["versions"].push_back(fmt::format("1.2.{}-rc.{}", i % 9, i % 3)); break;
            case 3: data["versions"].push_back(fmt::format("2.{}.0+build.{}", i % 5, i)); break;
            // i % 3 is 1 whenever i % 6 is 4, so this is 01.2.3 each time. The leading zero makes
            // the patterns built on (0|[1-9]\\d*) refuse it.
            case 4: data["versions"].push_back(fmt::format("0{}.2.3", i % 3)); break;
            default: data["versions"].push_back(fmt::format("{}.{}", i % 4, i % 11)); break;
        }
    }
    // Of 500 URLs, cases 0 and 1 make 84 each and the others 83, so '^https?://' forms reach 168.
    for (int i = 0; i < 500; ++i) {
        switch (i % 6) {
            case 0: data["urls"].push_back(fmt::format("https://charts.example.com/repo{}", i)); break;
            case 1: data["urls"].push_back(fmt::format("http://10.0.{}.{}:8080/path?q={}", i % 256, i % 200, i)); break;
            case 2: data["urls"].push_back(fmt::format("oci://registry.example.org/charts/app{}", i)); break;
            case 3: data["urls"].push_back(fmt::format("HTTPS://Git.Example.com/team/repo{}.git", i)); break;
            case 4: data["urls"].push_back(fmt::format("ftp://files.example.net/{}", i)); break;
            default: data["urls"].push_back(fmt::format("not a url {}", i)); break;
        }
    }
    for (int i = 0; i < 1000; ++i) {
        switch (i % 5) {
            case 0: data["ipv4"].push_back(fmt::format("10.{}.{}.{}", i / 256 % 256, i % 256, i % 250 + 1)); break;
            case 1: data["ipv4"].push_back(fmt::format("192.168.{}.0/24", i % 256)); break;
            // i % 10 is 2 or 7 here, so the first octet is 252 or 257, 100 of each. Both have the
            // shape of an address, but only 252 passes the octet range check, hence 600 against
            // 500.
            case 2: data["ipv4"].push_back(fmt::format("{}.1.1.1", 250 + i % 10)); break;
            case 3: data["ipv4"].push_back(fmt::format("172.16.{}.{}", i % 32, i % 256)); break;
            default: data["ipv4"].push_back(fmt::format("1.2.{}", i)); break;
        }
    }
    for (int i = 0; i < 500; ++i) {
        switch (i % 4) {
            case 0: data["ipv6"].push_back(fmt::format("2001:db8:0:0:0:0:0:{:x}", i)); break;
            case 1: data["ipv6"].push_back(fmt::format("fe80::1:{:x}", i)); break;
            case 2: data["ipv6"].push_back(fmt::format("FE80::{:X}", i)); break;
            // The g is no hexadecimal digit, so these 125 fail the address patterns, and
            // '^[0-9a-fA-F:]+$' counts the other 375.
            default: data["ipv6"].push_back(fmt::format("2001:db8::g{}", i)); break;
        }
    }
    // The accented letters must stay single code points. Written as a letter and a combining mark,
    // a name such as Ngũgĩ would no longer match '^\\p{L}{1,20}$', because a mark is not in
    // \\p{L}.
    const char* const people[] = {"Jürgen",        "Zoë",        "Ólafur",     "Søren",    "日本語", "Анна",
                                  "O'Brien Smith", "Jean-Luc",   "name1",      "bad!name", "Łukasz", "محمد",
                                  "Ελένη",         "José María", "Nguyễn Văn", "x1_y.z-w", "李",     "Ngũgĩ"};
    // 54 is three rounds of the 18 names, so a pattern that accepts 14 of them counts 42. Adding a
    // name without raising 54 would leave the rounds uneven.
    for (int i = 0; i < 54; ++i) data["people"].push_back(people[i % std::size(people)]);
    // Too long for the limits up to 64 but within {1,100}, which is why that pattern expects 46:
    // 15 names three times, and this one.
    data["people"].push_back(std::string(70, 'z'));
    std::string text;
    for (int line = 0; text.size() < 20'000; ++line) {
        if (line % 25 == 0) text += "# section " + std::to_string(line) + "\n";
        else if (line % 40 == 7) text += "level=ERROR component=controller msg=\"reconcile failed\"\n";
        else text += "level=info component=controller msg=\"reconciled deployment monitoring/grafana\"\n";
    }
    // No newline follows the address. Without (?m), $ stands for the end of the text, so one more
    // character here would break the patterns that end in '\\.org$'.
    data["text"] = text + "contact: ops@example.org";
    return data;
}

Value answer(bool v) { return Value::boolean(v); }
// size() yields a CEL int, so the expected value must be an int64 for the kind check below to
// hold.
Value count(std::int64_t v) { return Value::int64(v); }

TEST(CelRegularExpressions, CatalogPatternsAnswerOverCatalogSizedData) {
    // The doubled backslashes are for CEL, not C++: the raw literal passes them on and the CEL
    // string literal reduces '\\.' to the '\.' that the pattern sees.
    struct Case {
        const char* expression;
        Value expected;
    };
    // Kubernetes names, labels and DNS-1123 forms; e-mail; versions; URLs;
    // IPv4 and IPv6; Unicode-aware names under counts (programs of 20,000 to
    // 130,000 instructions); case-insensitive ones; a text of 20 KB; and a
    // check of nine distinct patterns on each of a thousand rows.
    const Case cases[] = {
        {R"cel(data.hosts.all(n, n.matches('^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?)*$')))cel",
         answer(true)},
        {R"cel(data.names.filter(n, n.matches('^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?)*$')).size())cel",
         count(983)},
        {R"cel(data.names.filter(n, n.matches('^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$')).size())cel",
         count(1133)},
        {R"cel(data.names.filter(n, n.matches('^[a-z0-9]([-a-z0-9]*[a-z0-9])?$')).size())cel", count(933)},
        {R"cel(data.names.filter(n, n.matches('^[a-z0-9]([-a-z0-9]{0,61}[a-z0-9])?$')).size())cel", count(783)},
        {R"cel(data.names.filter(n, n.matches('^[a-z]([-a-z0-9]*[a-z0-9])?$')).size())cel", count(833)},
        {R"cel(data.names.filter(n, n.matches('^[a-z]([-a-z0-9]{0,61}[a-z0-9])?$')).size())cel", count(683)},
        {R"cel(data.names.filter(n, n.matches('^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$')).size())cel",
         count(1600)},
        {R"cel(data.names.filter(n, n.matches('^([A-Za-z0-9][-A-Za-z0-9_.]{0,61})?[A-Za-z0-9]$')).size())cel",
         count(1450)},
        {R"cel(data.names.filter(n, n.matches('^([a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*/)?[A-Za-z0-9]([-A-Za-z0-9_.]{0,61}[A-Za-z0-9])?$')).size())cel",
         count(1650)},
        {R"cel(data.names.filter(n, n.matches('^kube-')).size())cel", count(66)},
        {R"cel(data.names.filter(n, n.matches('-system$')).size())cel", count(200)},
        {R"cel(data.names.filter(n, n.matches('^[a-z0-9.-]{1,253}$')).size())cel", count(1333)},
        {R"cel(data.names.filter(n, n.matches('^[A-Za-z_][A-Za-z0-9_]*$')).size())cel", count(601)},
        {R"cel(data.names.filter(n, n.matches('^[A-Z_][A-Z0-9_]*$')).size())cel", count(200)},
        {R"cel(data.names.filter(n, n.matches('^[-._a-zA-Z0-9]+$')).size())cel", count(1800)},
        {R"cel(data.names.filter(n, n.matches('^[a-z0-9]([a-z0-9-]*[a-z0-9])?$') && n.matches('[a-z]')).size())cel",
         count(933)},
        {R"cel(data.names.filter(n, n.matches('(?i)^[a-z0-9]([-a-z0-9]*[a-z0-9])?$')).size())cel", count(1000)},
        {R"cel(data.names.filter(n, n.matches('^[a-z0-9]+([._-][a-z0-9]+)*(/[a-z0-9]+([._-][a-z0-9]+)*)*(:[\\w][\\w.-]{0,127})?$')).size())cel",
         count(1533)},
        {R"cel(data.names.filter(n, n.matches('^[\\w][\\w.-]{0,127}$')).size())cel", count(1800)},
        {R"cel(data.names.filter(n, n.matches('\\d{3,}')).size())cel", count(950)},
        {R"cel(data.emails.filter(e, e.matches('^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$')).size())cel", count(600)},
        {R"cel(data.emails.filter(e, e.matches('^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$')).size())cel",
         count(600)},
        {R"cel(data.emails.filter(e, e.matches('(?i)^[a-z0-9._%+-]+@example\\.(com|org)$')).size())cel", count(400)},
        {R"cel(data.emails.filter(e, e.matches('^[a-z0-9]+@example\\.org$')).size())cel", count(200)},
        {R"cel(data.emails.filter(e, e.matches('\\+[0-9]+@')).size())cel", count(200)},
        {R"cel(data.emails.filter(e, e.matches('(?i)^ops[0-9]*@')).size())cel", count(200)},
        {R"cel(data.versions.filter(v, v.matches('^v?(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)$')).size())cel",
         count(334)},
        {R"cel(data.versions.filter(v, v.matches('^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)(?:-((?:0|[1-9]\\d*|\\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\\.(?:0|[1-9]\\d*|\\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\\+([0-9a-zA-Z-]+(?:\\.[0-9a-zA-Z-]+)*))?$')).size())cel",
         count(501)},
        {R"cel(data.versions.filter(v, v.matches('^\\d+\\.\\d+$')).size())cel", count(166)},
        {R"cel(data.versions.filter(v, v.matches('^v?1\\.2[0-9]\\.')).size())cel", count(200)},
        {R"cel(data.versions.filter(v, v.matches('-rc\\.[0-9]+$')).size())cel", count(167)},
        {R"cel(data.versions.filter(v, v.matches('\\+build\\.\\d{1,4}$')).size())cel", count(167)},
        {R"cel(data.urls.filter(u, u.matches('^https?://[^\\s/$.?#].[^\\s]*$')).size())cel", count(168)},
        {R"cel(data.urls.filter(u, u.matches('^https://[a-z0-9.-]+(:[0-9]{1,5})?(/.*)?$')).size())cel", count(84)},
        {R"cel(data.urls.filter(u, u.matches('^(https?|oci)://')).size())cel", count(251)},
        {R"cel(data.urls.filter(u, u.matches('(?i)^https://')).size())cel", count(167)},
        {R"cel(data.urls.filter(u, u.matches('^[a-zA-Z][a-zA-Z0-9+.-]*://[^/]+')).size())cel", count(417)},
        {R"cel(data.urls.filter(u, u.matches('\\.git$')).size())cel", count(83)},
        {R"cel(data.urls.filter(u, u.matches('^http://[0-9.]+:(\\d{2,5})/')).size())cel", count(84)},
        {R"cel(data.ipv4.filter(a, a.matches('^(\\d{1,3}\\.){3}\\d{1,3}$')).size())cel", count(600)},
        {R"cel(data.ipv4.filter(a, a.matches('^((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)$')).size())cel",
         count(500)},
        {R"cel(data.ipv4.filter(a, a.matches('^((25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)\\.){3}(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)/(3[0-2]|[12]?\\d)$')).size())cel",
         count(200)},
        {R"cel(data.ipv4.filter(a, a.matches('^10\\.')).size())cel", count(200)},
        {R"cel(data.ipv4.filter(a, a.matches('^172\\.(1[6-9]|2\\d|3[01])\\.')).size())cel", count(200)},
        {R"cel(data.ipv6.filter(a, a.matches('^([0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}$')).size())cel", count(125)},
        {R"cel(data.ipv6.filter(a, a.matches('^(([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}(:[0-9a-fA-F]{1,4}){1,6}|:(:[0-9a-fA-F]{1,4}){1,7})$')).size())cel",
         count(250)},
        {R"cel(data.ipv6.filter(a, a.matches('(?i)^fe80:')).size())cel", count(250)},
        {R"cel(data.ipv6.filter(a, a.matches('^[0-9a-fA-F:]+$')).size())cel", count(375)},
        {R"cel(data.people.filter(p, p.matches('^[\\p{L}\\p{N}._-]{1,63}$')).size())cel", count(42)},
        {R"cel(data.people.filter(p, p.matches('^\\p{L}{1,20}$')).size())cel", count(33)},
        {R"cel(data.people.filter(p, p.matches("^[\\p{L}\\p{M}' -]{1,100}$")).size())cel", count(46)},
        {R"cel(data.people.filter(p, p.matches('^\\p{Lu}\\p{Ll}{1,30}$')).size())cel", count(24)},
        {R"cel(data.people.filter(p, p.matches('(?i)^[\\p{L}\\d]{2,40}$')).size())cel", count(33)},
        {R"cel(data.people.filter(p, p.matches('^[\\p{L}\\p{N} ]{1,64}$')).size())cel", count(42)},
        {R"cel(data.people.filter(p, p.matches('\\p{Han}')).size())cel", count(6)},
        {R"cel(data.people.filter(p, p.matches('^\\p{Cyrillic}+$')).size())cel", count(3)},
        {R"cel(data.names.filter(n, n.matches('(?i)^(grafana|keycloak|harbor)')).size())cel", count(668)},
        {R"cel(data.names.filter(n, n.matches('(?i)^[a-f0-9]{40}$')).size())cel", count(0)},
        {R"cel(data.names.filter(n, n.matches('(?i)app_\\d+$')).size())cel", count(200)},
        {R"cel(data.text.matches('\\pL+@\\pL+\\.org$'))cel", answer(true)},
        {R"cel(data.text.matches('(?i)\\bERROR\\b'))cel", answer(true)},
        {R"cel(data.text.matches('(?m)^# section 75$'))cel", answer(true)},
        {R"cel(data.text.matches('-----BEGIN CERTIFICATE-----'))cel", answer(false)},
        {R"cel(data.text.matches('msg="[^"]*failed"'))cel", answer(true)},
        {R"cel(data.text.matches('(?s)^# section 0.*contact: [a-z]+@example\\.org$'))cel", answer(true)},
        {R"cel(data.emails.map(e, ['^[a-z0-9]+@', '@example\\.org$', '^first\\.', '\\+[0-9]+@', '(?i)@example\\.com$', '@@', '^no-at-sign', '^[^@]+@[^@]+$', '[0-9]{3}'].filter(p, e.matches(p)).size()).filter(k, k >= 2).size())cel",
         count(980)},
    };
    // Built and converted once; the cases only read it.
    auto data = value_from_json(catalog_data());
    ASSERT_TRUE(data.has_value());
    const Activation activation(*data);
    // A case that fails to parse or evaluate ends the whole test through ASSERT, so later cases do
    // not run. A wrong answer is only recorded and the loop goes on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        auto parsed = Expression::parse(c.expression);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        // No limit is passed, so the default budget applies to each expression by itself.
        auto result = evaluate(*parsed, activation);
        ASSERT_TRUE(result.has_value()) << result.error().message;
        // The kind is compared separately, so that a double 983.0 could not pass for the int 983
        // even if equals treats the two as the same number.
        EXPECT_EQ(result->kind(), c.expected.kind());
        EXPECT_TRUE(equals(*result, c.expected)) << debug_string(*result);
    }
}

// A check of names in any script over thousands of names, within the
// default budget: its pattern compiles once, to 85,000 instructions, and each
// name of 30 or 40 bytes is matched in a few microseconds, charged as the
// text it reads.
TEST(CelRegularExpressions, NameCheckOverThousandsOfNamesAnswers) {
    struct Case {
        const char* what;
        // The first name instead, unless null.
        std::optional<std::string> first;
        bool expected;
    };
    // The refused names each break one rule of the pattern: a character outside the class, or a
    // length outside 1 to 63. One such name among 5,000 is enough to make all() false.
    const Case cases[] = {
        {"5,000 names of 28 characters", std::nullopt, true},
        {"a space", "bad name", false},
        {"a slash", "example.com/app", false},
        {"empty", "", false},
        {"64 characters", std::string(64, 'x'), false},
    };
    // Parsed once and evaluated anew for each case, so the cases differ in nothing but their data.
    auto parsed = Expression::parse(R"cel(data.names.all(n, n.matches('^[\\p{L}\\p{N}._-]{1,63}$')))cel");
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json names = nlohmann::json::array();
        for (int i = 0; i < 5'000; ++i) {
            // Letters of several scripts, digits and the marks the class
            // allows; padded in ASCII or in Cyrillic.
            std::string name = fmt::format("app-{:05}.Zoë_Ølaf", i);
            // The base is 18 characters, with {:05} keeping the number at a fixed width, and ten
            // more make 28. In bytes the base is 20, since ë and Ø take two each; ten x make 30
            // and ten я make 40. The {1,63} limit counts characters, not bytes.
            for (int characters = 18; characters < 28; ++characters) name += i % 2 == 0 ? "x" : "я";
            names.push_back(name);
        }
        // Replaces a name rather than adding one, so the list keeps its 5,000 entries.
        if (c.first) names[0] = *c.first;
        // The inner pair starts with a string, so nlohmann reads the braces as an object with the
        // member names, which the expression reaches as data.names.
        auto data = value_from_json({{"names", names}});
        ASSERT_TRUE(data.has_value());
        auto result = evaluate(*parsed, Activation(*data));
        ASSERT_TRUE(result.has_value()) << result.error().message;
        EXPECT_EQ(result->as_bool(), c.expected);
    }
}

}  // namespace
}  // namespace installer_commons::platform::cel
