/*
 * Tests the YAML form of the configuration document: which texts are refused and with what
 * message, what accepted texts turn into, and the exact text written back. Most tests go through
 * the helpers read and write and then read the written text again, expecting an equal Config, so
 * reader and writer are held to each other. The environment is passed in as a value, which keeps
 * the process's own variables out of the results. The settings and the install steps are tested in
 * detail; the other sections appear here only as absent.
 */
#include "commons/config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commons/config/config_test_support.h"

namespace installer_commons::config {

using platform::yaml::YamlValue;
namespace {

// The smallest settings that can be read. It ends inside the settings mapping, so a case appends
// lines indented by two spaces to add a settings key, or unindented lines to add a top-level key.
constexpr const char* labels = "settings:\n  name: a\n  env: b\n";

// Gives the bare message without path and position, so the cases need not track line numbers. A
// text that reads without error yields "(read)", which matches no expected message and so fails
// the comparison.
std::string message_of(std::string_view text) {
    auto config = Config::deserialize_yaml(text, base::Environment{});
    if (config) return "(read)";
    return config.error().message();
}

// Records a failure but still returns a default Config, so the calling test carries on and may
// report follow-up mismatches; the first failure shows the real cause. Without an environment
// argument no variables are set, and the passwords stay empty.
Config read(std::string_view text, const base::Environment& environment = {}) {
    auto config = Config::deserialize_yaml(text, environment);
    EXPECT_TRUE(config) << text << "\n" << (config ? "" : config.error().text());
    return config.value_or(Config{});
}

// Like read, it reports a failure and goes on, here with an empty text.
std::string write(const Config& config) {
    auto text = config.serialize_yaml();
    EXPECT_TRUE(text) << (text ? "" : text.error().chained_text());
    return text.value_or("");
}

// Each case holds one faulty document and its full message. The messages name types and fields as
// the reader declares them, so renaming a record or reordering its required fields changes the
// expectations here.
TEST(ConfigDocument, ReadFailuresCarryTheDocumentsMessages) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The brackets are balanced, so the text is well-formed YAML and the nesting depth of 130 is
    // the only thing wrong with it.
    const std::string deep = std::string(labels) + "  custom_values: " + std::string(130, '[') + std::string(130, ']');
    // Nothing and an explicit null are different. An empty document or `settings:` without a value
    // counts as an empty mapping, so the first required field is reported missing, while `~` is a
    // unit value and gives a type error. When several fields are missing the first in the record's
    // order is named: `settings: {}` reports `name`, not `env`. Repeated keys are refused even
    // when their values are equal. The auth method must be chosen by a YAML tag, so a mapping
    // keyed by the variant name is refused.
    const Case cases[] = {
        {"", "missing field `settings`"},
        {"# nothing\n", "missing field `settings`"},
        {"~", "invalid type: unit value, expected struct Config"},
        {"[]", "invalid type: sequence, expected struct Config"},
        {"just text", "invalid type: string \"just text\", expected struct Config"},
        {"settings: {name: a, env: b}\nsettings: {name: a, env: b}\n", "duplicate field `settings`"},
        {"settings:\n", "missing field `name`"},
        {"settings: {}\n", "missing field `name`"},
        {"settings: {name: a}\n", "missing field `env`"},
        {"settings: {env: a}\n", "missing field `name`"},
        {"settings: 5\n", "invalid type: integer `5`, expected struct Settings"},
        {"settings: ~\n", "invalid type: unit value, expected struct Settings"},
        {"settings: {name: [a], env: b}\n", "invalid type: sequence, expected a string"},
        {"settings: {name: {a: 1}, env: b}\n", "invalid type: map, expected a string"},
        {"settings: {name: a, name: a, env: b}\n", "duplicate field `name`"},
        {"? [k]\n: v\nsettings: {name: a, env: b}\n", "invalid type: sequence, expected field identifier"},
        {std::string(labels) + "  harbor: {username: u}\n", "missing field `url`"},
        {std::string(labels) + "  harbor: {url: u}\n", "missing field `username`"},
        {std::string(labels) + "  harbor: text\n", "invalid type: string \"text\", expected struct HarborConfig"},
        {std::string(labels) + "  ssh: {public_key: {path: p}, private_key: {path: k}}\n", "missing field `user`"},
        {std::string(labels) + "  ssh: {user: u, private_key: {path: k}}\n", "missing field `public_key`"},
        {std::string(labels) + "  ssh: {user: u, public_key: {path: p}}\n", "missing field `private_key`"},
        {std::string(labels) + "  ssh: {user: u, public_key: p, private_key: {path: k}}\n",
         "invalid type: string \"p\", expected struct PublicKeyConfig"},
        {std::string(labels) + "  ssh: {user: u, public_key: {}, private_key: {path: k}}\n", "missing field `path`"},
        // A record that is not optional, given nothing, reads as an empty mapping.
        {std::string(labels) + "  ssh:\n    user: u\n    public_key:\n    private_key: {path: k}\n",
         "missing field `path`"},
        {std::string(labels) + "  ssh: {user: u, user: v, public_key: {path: p}, private_key: {path: k}}\n",
         "duplicate field `user`"},
        {std::string(labels) + "  ssh: [u]\n", "invalid type: sequence, expected struct SshConfig"},
        {std::string(labels) + "  kube_config: {server_url: s, auth_method: !KubeconfigFile {path: p}}\n",
         "missing field `name`"},
        {std::string(labels) + "  kube_config: {name: n, server_url: s}\n", "missing field `auth_method`"},
        {std::string(labels) + "  kube_config: {name: n, server_url: s, auth_method: {KubeconfigFile: {path: p}}}\n",
         "invalid type: map, expected a YAML tag starting with '!'"},
        {std::string(labels) + "  kube_config: {name: n, server_url: s, auth_method: [p]}\n",
         "invalid type: sequence, expected a YAML tag starting with '!'"},
        {std::string(labels) + "  kube_config: {name: n, server_url: s, auth_method: !Token {token: t}}\n",
         "unknown variant `Token`, expected one of `KubeconfigFile`, `ServiceAccountToken`, `ClientCertificate`"},
        {std::string(labels) + "  kube_config: {name: n, server_url: s, auth_method: KubeconfigFile}\n",
         "invalid type: unit variant, expected struct variant KubernetesAuthMethod::KubeconfigFile"},
        {std::string(labels) +
             "  kube_config: {name: n, server_url: s, auth_method: !ServiceAccountToken {token: t}}\n",
         "missing field `server_url`"},
        {std::string(labels) +
             "  kube_config: {name: n, server_url: s, auth_method: !ServiceAccountToken {server_url: s}}\n",
         "missing field `token`"},
        {std::string(labels) + "  kube_config:\n    name: n\n    server_url: s\n    auth_method: !KubeconfigFile\n",
         "missing field `path`"},
        {std::string(labels) +
             "  kube_config: {name: n, server_url: s, auth_method: !ClientCertificate {server_url: s, client_cert: c}}\n",
         "missing field `client_key`"},
        {std::string(labels) +
             "  kube_config: {name: n, server_url: s, auth_method: !KubeconfigFile {path: p, path: q}}\n",
         "duplicate field `path`"},
        {std::string(labels) + "  kube_config: 5\n", "invalid type: integer `5`, expected struct KubernetesCluster"},
        {std::string(labels) + "  global: []\n", "invalid type: sequence, expected struct GlobalApplicationValues"},
        {std::string(labels) + "  global: {hostname: a, hostname: b}\n", "duplicate field `hostname`"},
        {std::string(labels) + "  custom_values: {a: 1, a: 2}\n", "duplicate entry with key \"a\""},
        {std::string(labels) + "  custom_values: ! x\n", "empty YAML tag is not allowed"},
        {deep, "recursion limit exceeded"},
        {std::string(labels) + "install_steps: ~\n", "invalid type: unit value, expected a sequence"},
        {std::string(labels) + "install_steps: k8s\n", "invalid type: string \"k8s\", expected a sequence"},
        {std::string(labels) + "install_steps: 5\n", "invalid type: integer `5`, expected a sequence"},
        {std::string(labels) + "install_steps: {vm: 1}\n", "invalid type: map, expected a sequence"},
        {std::string(labels) + "install_steps: [VM]\n",
         "unknown variant `VM`, expected one of `vm`, `k8s`, `kubeconfig`, `bundle`"},
        {std::string(labels) + "install_steps: [vm, kubernetes]\n",
         "unknown variant `kubernetes`, expected one of `vm`, `k8s`, `kubeconfig`, `bundle`"},
        {std::string(labels) + "---\n" + labels, "the text holds more than one YAML document"},
    };
    // The document is printed with a mismatch, since the table rows have no names.
    for (const Case& c : cases) EXPECT_EQ(message_of(c.text), c.message) << c.text;
}

TEST(ConfigDocument, ErrorTextNamesWhereTheFaultLies) {
    auto config =
        Config::deserialize_yaml("settings:\n  name: a\n  env: b\n  harbor:\n    username: u\n", base::Environment{});
    // Stops the test here if the document was read after all, because error() may not be called on
    // a result that holds a value.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), "settings.harbor: missing field `url` at line 5 column 5");
}

// The six keys are the top-level ones; absent sections are written as null instead of being left
// out. The steps are cut down to one before writing, so the expected text also shows a non-empty
// sequence at the indentation the writer uses.
TEST(ConfigDocument, MinimalDocumentReadsWithEveryStepAndWritesSixKeys) {
    Config config = read(labels);
    // Leaving the key out means all four steps, whereas a default-made Config has none.
    EXPECT_EQ(config.install_steps, default_install_steps());
    EXPECT_FALSE(config.infrastructure || config.products || config.cert_manager || config.platform_core);
    EXPECT_FALSE(config.settings.custom_values || config.settings.harbor || config.settings.ssh ||
                 config.settings.kube_config || config.settings.global);

    config.install_steps = {InstallStep::bundle};
    EXPECT_EQ(write(config),
              "settings:\n"
              "  name: a\n"
              "  env: b\n"
              "  custom_values: null\n"
              "  harbor: null\n"
              "  ssh: null\n"
              "  kube_config: null\n"
              "  global: null\n"
              "install_steps:\n"
              "- bundle\n"
              "infrastructure: null\n"
              "products: null\n"
              "cert_manager: null\n"
              "platform_core: null\n");
}

// The empty set has to be written as `[]`. If the writer left the key out, reading the text again
// would select all four steps and the comparison at the end would fail. Empty texts are written as
// '' because a bare `name:` would look like null to other YAML readers.
TEST(ConfigDocument, DefaultConfigHasNoStepsAndWritesAnEmptySequence) {
    const Config config;
    EXPECT_TRUE(config.install_steps.empty());
    EXPECT_TRUE(config.settings.name.empty());
    const std::string text = write(config);
    EXPECT_EQ(text,
              "settings:\n"
              "  name: ''\n"
              "  env: ''\n"
              "  custom_values: null\n"
              "  harbor: null\n"
              "  ssh: null\n"
              "  kube_config: null\n"
              "  global: null\n"
              "install_steps: []\n"
              "infrastructure: null\n"
              "products: null\n"
              "cert_manager: null\n"
              "platform_core: null\n");
    EXPECT_EQ(read(text), config);
}

// A text field takes the characters of a plain scalar and does not resolve them to a number, a
// boolean or null.
TEST(ConfigDocument, TextsOutsideTheTaggedSectionsAreTakenAsWritten) {
    struct Case {
        const char* written;
        const char* text;
        const char* rewritten;
    };
    // The columns are the YAML source, the text it must give, and the form it is written in. 0123
    // keeps its leading zero and comes back quoted, so that it still reads as a text. Quotes in
    // the source are not part of the value, so '7' gives 7. In the last row YAML's own \t escape
    // becomes a real tab, which the writer puts unescaped between single quotes.
    const Case cases[] = {
        {"0123", "0123", "'0123'"},
        {"true", "true", "'true'"},
        {"~", "~", "'~'"},
        {"null", "null", "'null'"},
        {"", "", "''"},
        {"12.5", "12.5", "'12.5'"},
        {"'7'", "7", "'7'"},
        {"plain", "plain", "plain"},
        {"\"a\\tb\"", "a\tb", "'a\tb'"},
    };
    for (const Case& c : cases) {
        Config config = read(std::string("settings:\n  name: ") + c.written + "\n  env: x\ninstall_steps: []\n");
        EXPECT_EQ(config.settings.name, c.text) << c.written;
        const std::string text = write(config);
        // Searching with the indentation in front and the newline behind matches the complete
        // line, so a value with anything extra after it is not accepted.
        EXPECT_NE(text.find(std::string("  name: ") + c.rewritten + "\n"), std::string::npos) << text;
        EXPECT_EQ(read(text), config) << text;
    }
}

// Ignored keys may hold nested values and may themselves be plain scalars such as 7. A sequence as
// a key is still an error, as the failure cases show. What is ignored is also lost: writing the
// document again drops it.
TEST(ConfigDocument, UnknownKeysAreIgnoredAtEveryLevel) {
    Config config = read(
        "extra: {deep: [1, 2]}\n"
        "7: seven\n"
        "settings:\n"
        "  name: a\n"
        "  other: x\n"
        "  env: b\n"
        "  ssh:\n"
        "    user: u\n"
        "    public_key: {path: '', comment: c}\n"
        "    private_key: {path: k}\n"
        "    agent: yes\n"
        "  global: {hostname: example.com, port: 1}\n");
    // Must hold before the arrow accesses below, since dereferencing an empty optional is
    // undefined.
    ASSERT_TRUE(config.settings.ssh);
    EXPECT_EQ(config.settings.ssh->private_key.path, "k");
    EXPECT_EQ(config.settings.global->hostname, "example.com");
    const std::string text = write(config);
    // This is a plain substring search, so the words are chosen not to occur inside any known key
    // or value of the written text.
    for (const char* gone : {"extra", "seven", "other", "comment", "agent", "port"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

// The `password` key in the document has no effect, whether the variable is set or not: with it
// the value from the environment wins, without it the password is empty.
TEST(ConfigDocument, RegistryPasswordComesFromTheEnvironmentAndIsNeverWritten) {
    const std::string text = std::string(labels) + "  harbor: {url: r.example, username: u, password: in-document}\n";
    {
        Config config = read(text, base::Environment{{"INSTALLER_HARBOR_PASSWORD", "from-env"}});
        ASSERT_TRUE(config.settings.harbor);
        EXPECT_EQ(config.settings.harbor->password.expose(), "from-env");
        // Both candidate values and the key itself are searched for, so neither the password in
        // use nor the ignored one may show up in the written text.
        const std::string written = write(config);
        EXPECT_EQ(written.find("password"), std::string::npos);
        EXPECT_EQ(written.find("from-env"), std::string::npos);
        EXPECT_EQ(written.find("in-document"), std::string::npos);
    }
    EXPECT_TRUE(read(text).settings.harbor->password.empty());
    // These two bytes are not valid UTF-8. Such a value counts like an unset variable: the
    // password stays empty and the read still succeeds.
    EXPECT_TRUE(
        read(text, base::Environment{{"INSTALLER_HARBOR_PASSWORD", "\xff\xfe"}}).settings.harbor->password.empty());
}

// Each text is appended to the minimal settings, checked by its own function and then taken
// through a write and a second read.
TEST(ConfigDocument, OptionalRecordsAndValues) {
    struct Case {
        std::string text;
        std::function<void(const Settings&)> check;
    };
    // For an optional record, no value, `~` and a tagged null all mean absent, while `{}` means
    // present with default contents, as the two `global` rows show. The password 1234 stays a text
    // although it looks like a number, whereas custom_values resolves its scalars, so 0x10 becomes
    // the integer 16.
    const Case cases[] = {
        {"  harbor:\n", [](const Settings& s) { EXPECT_FALSE(s.harbor); }},
        {"  harbor: ~\n", [](const Settings& s) { EXPECT_FALSE(s.harbor); }},
        {"  harbor: !!null null\n", [](const Settings& s) { EXPECT_FALSE(s.harbor); }},
        {"  global: {}\n", [](const Settings& s) { EXPECT_EQ(s.global, GlobalApplicationValues{}); }},
        {"  global:\n", [](const Settings& s) { EXPECT_FALSE(s.global); }},
        {"  ssh: {user: u, public_key: {path: p}, private_key: {path: k}, private_key_password: ~}\n",
         [](const Settings& s) { EXPECT_FALSE(s.ssh->private_key_password); }},
        {"  ssh: {user: u, public_key: {path: p}, private_key: {path: k}, private_key_password: 1234}\n",
         [](const Settings& s) { EXPECT_EQ(s.ssh->private_key_password->expose(), "1234"); }},
        {"  kube_config: {name: n, server_url: s, auth_method: !KubeconfigFile {path: p, context: ~}}\n",
         [](const Settings& s) {
             // std::get throws if another alternative is held, so this checks the chosen variant
             // as well. The parentheses around the expected value keep the comma inside the braces
             // from splitting the macro's arguments.
             EXPECT_EQ(std::get<KubeconfigFile>(s.kube_config->auth_method), (KubeconfigFile{"p", std::nullopt}));
         }},
        {"  defaults: &cluster {name: n, server_url: s, auth_method: !ServiceAccountToken {server_url: u, token: t}}\n"
         "  kube_config: *cluster\n",
         [](const Settings& s) {
             // The anchor sits under `defaults`, a key the reader otherwise ignores, yet the alias
             // must still find it and carry the tag along with the mapping.
             EXPECT_EQ(std::get<ServiceAccountToken>(s.kube_config->auth_method),
                       (ServiceAccountToken{"u", base::SecretText("t")}));
         }},
        {"  custom_values: ~\n", [](const Settings& s) { EXPECT_FALSE(s.custom_values); }},
        {"  custom_values: 0x10\n",
         [](const Settings& s) { EXPECT_EQ(s.custom_values, YamlValue::unsigned_integer(16)); }},
    };
    for (const Case& c : cases) {
        // Calls the reader directly instead of through the helper, so a failed read ends the test
        // before the check function looks into settings that were never filled.
        auto config = Config::deserialize_yaml(std::string(labels) + c.text, base::Environment{});
        ASSERT_TRUE(config) << c.text << config.error().text();
        c.check(config->settings);
        EXPECT_EQ(read(write(*config)), *config) << c.text;
    }
}

// Covers the explicit forms of the key; the meaning of a missing key is tested with the minimal
// document.
TEST(ConfigDocument, InstallSteps) {
    struct Case {
        const char* value;
        InstallSteps steps;
    };
    // A key without a value gives the empty set, though an explicit `~` is refused in the failure
    // cases. The steps form a set, so [bundle, bundle] holds one step, and a quoted name counts
    // the same as a plain one.
    const Case cases[] = {
        {"install_steps:\n", {}},
        {"install_steps: []\n", {}},
        {"install_steps: [bundle, bundle]\n", {InstallStep::bundle}},
        {"install_steps: [kubeconfig, 'bundle']\n", {InstallStep::kubeconfig, InstallStep::bundle}},
        {"install_steps:\n- vm\n- k8s\n- kubeconfig\n- bundle\n", default_install_steps()},
    };
    for (const Case& c : cases) {
        Config config = read(std::string(labels) + c.value);
        EXPECT_EQ(config.install_steps, c.steps) << c.value;
        // For the first two rows this makes sure that an empty selection stays empty and does not
        // come back as the default of all steps.
        EXPECT_EQ(read(write(config)).install_steps, c.steps) << c.value;
    }
}

// Fills every settings field, including empty texts and paths, so the expected text fixes the
// order of the keys and how each kind of value is laid out.
TEST(ConfigDocument, FullSettingsAreWrittenInTheirKeyOrder) {
    Config config;
    config.settings.name = "demo";
    config.settings.env = "0123";
    // The key z is added before a on purpose: custom values keep the order they were given in, and
    // a writer that sorted them would fail here. The tagged text sits inside a mapping inside a
    // sequence to show the tag survives at depth.
    config.settings.custom_values =
        YamlValue()
            .add("z", YamlValue::sequence({YamlValue::integer(1),
                                           YamlValue().add("x", YamlValue::tagged("!tagged", YamlValue::text("v")))}))
            .add("a", YamlValue::null());
    // This password must not appear in the expected text, which goes from `username` straight on
    // to `ssh`.
    config.settings.harbor = HarborConfig{"registry.example", "", base::SecretText("pw")};
    // The key's password, unlike the registry password, is part of the document and is written out
    // with it.
    config.settings.ssh = SshConfig{"root", {""}, {"C:\\keys\\id"}, base::SecretText("secret phrase")};
    config.settings.kube_config = KubernetesCluster{"c", "https://k", KubeconfigFile{"/kube", std::nullopt}};
    config.settings.global = GlobalApplicationValues{""};
    config.install_steps = {InstallStep::kubeconfig};
    const std::string text = write(config);
    EXPECT_EQ(text,
              "settings:\n"
              "  name: demo\n"
              "  env: '0123'\n"
              "  custom_values:\n"
              "    z:\n"
              "    - 1\n"
              "    - x: !tagged v\n"
              "    a: null\n"
              "  harbor:\n"
              "    url: registry.example\n"
              "    username: ''\n"
              "  ssh:\n"
              "    user: root\n"
              "    public_key:\n"
              "      path: ''\n"
              "    private_key:\n"
              "      path: C:\\keys\\id\n"
              "    private_key_password: secret phrase\n"
              "  kube_config:\n"
              "    name: c\n"
              "    server_url: https://k\n"
              "    auth_method: !KubeconfigFile\n"
              "      path: /kube\n"
              "      context: null\n"
              "  global:\n"
              "    hostname: ''\n"
              "install_steps:\n"
              "- kubeconfig\n"
              "infrastructure: null\n"
              "products: null\n"
              "cert_manager: null\n"
              "platform_core: null\n");
    // The written text lacks the registry password, so the environment has to supply the same "pw"
    // again; without it the configs would differ in that one field.
    const base::Environment environment{{"INSTALLER_HARBOR_PASSWORD", "pw"}};
    EXPECT_EQ(read(text, environment), config);

    // An absent key password is left out completely, while an absent `context` or a whole absent
    // section is written as null. The search below depends on that difference.
    config.settings.ssh->private_key_password.reset();
    // Switching the alternative changes both the tag and the set of keys below it. The expected
    // block again fixes their order and indentation.
    config.settings.kube_config->auth_method = ClientCertificate{"https://k", "cert", "key"};
    const std::string second = write(config);
    EXPECT_EQ(second.find("private_key_password"), std::string::npos);
    EXPECT_NE(second.find("    auth_method: !ClientCertificate\n"
                          "      server_url: https://k\n"
                          "      client_cert: cert\n"
                          "      client_key: key\n"),
              std::string::npos)
        << second;
    EXPECT_EQ(read(second, environment), config);
}

// Custom values are free-form, so the sample mixes number kinds, infinities, NaN, null, a boolean,
// nested collections, a numeric key, a block text and local tags. The quoted '010' must stay a
// text although its characters look like a number.
TEST(ConfigDocument, CustomValuesRoundTripWithOrderAndTags) {
    const std::string text = std::string(labels) +
                             "  custom_values:\n"
                             "    zeta: [1, -2, 2.5, .inf, -.inf, .nan, ~, true, '010', {k: v}]\n"
                             "    alpha: !local\n"
                             "      nested: [[a]]\n"
                             "    7: !scalar_tag text\n"
                             "    multi: |\n"
                             "      line one\n"
                             "      line two\n";
    Config config = read(text);
    const std::string written = write(config);
    // Compares positions in the written text to show that the source order is kept and not sorted.
    // If zeta were missing, find would return the largest possible value and the check would fail;
    // a missing alpha is caught by the next check.
    EXPECT_LT(written.find("zeta"), written.find("alpha"));
    EXPECT_NE(written.find("alpha: !local\n"), std::string::npos) << written;
    EXPECT_NE(written.find("7: !scalar_tag text\n"), std::string::npos) << written;
    EXPECT_NE(written.find("- .nan\n"), std::string::npos) << written;
    // The values include NaN, which is not equal to itself as a plain double. This passes only if
    // the comparison of YAML values treats two NaNs as equal.
    EXPECT_EQ(read(written), config);
}

// The byte 0xff occurs in no valid UTF-8 text, so the path cannot be written. The whole write has
// to fail instead of returning a text with a damaged or missing path.
TEST(ConfigDocument, WritingAPathThatIsNotUtf8Fails) {
    Config config;
    config.settings.ssh = SshConfig{"u", {""}, {"/keys/\xff"}, std::nullopt};
    auto text = config.serialize_yaml();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "Failed to serialize config to YAML");
    // The general message stays on top and the reason is kept beneath it as a separate cause, so
    // both are compared on their own.
    EXPECT_EQ(text.error().causes(), std::vector<std::string>{"path contains invalid UTF-8 characters"});
}

// Debug forms may end up in logs, so secrets have to show as a fixed mark while the surrounding
// fields stay readable.
TEST(ConfigDocument, SettingsDebugFormsMaskSecrets) {
    SshConfig ssh{"root", {"/k.pub"}, {"C:\\keys\\id"}, base::SecretText("hunter2")};
    const std::string form = to_debug(ssh);
    // Backslashes are doubled twice: once by the debug quoting and once more by this ordinary C++
    // literal, so four here stand for one in the path.
    EXPECT_EQ(form,
              "SshConfig { user: \"root\", public_key: PublicKeyConfig { path: \"/k.pub\" }, "
              "private_key: PublicKeyConfig { path: \"C:\\\\keys\\\\id\" }, "
              "private_key_password: Some(SecretText([REDACTED])) }");
    EXPECT_EQ(form.find("hunter2"), std::string::npos);
    // An absent password prints as None and a present one as Some with the mark, so the form tells
    // whether a password is set but not what it is.
    ssh.private_key_password.reset();
    EXPECT_NE(to_debug(ssh).find("private_key_password: None }"), std::string::npos);

    const HarborConfig harbor{"r", "u", base::SecretText("registry-pw")};
    // The registry password is not optional, so the mark stands without Some, and an empty
    // password has no separate None form.
    EXPECT_EQ(to_debug(harbor), "HarborConfig { url: \"r\", username: \"u\", password: SecretText([REDACTED]) }");
}

}  // namespace
}  // namespace installer_commons::config
