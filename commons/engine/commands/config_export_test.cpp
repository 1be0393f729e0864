// The exported configuration: YAML that reads back to the JSON value the page
// sent, and a file that only its owner can read, also when it replaces one.

#include "commons/engine/commands/config_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "commons/base/files.h"
#include "commons/base/utf8.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_to_value.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::commands {
namespace {

using nlohmann::json;

// Goes through the YAML reader and on to a JSON value. A failure comes back as a string beginning
// with "unreadable: ", so the caller's comparison fails and prints the reason.
json read_back(const std::string& yaml) {
    auto document = platform::yaml::parse_yaml(yaml);
    if (!document) return json("unreadable: " + document.error().text());
    auto value = platform::yaml::yaml_to_value(document->root());
    if (!value) return json("unreadable: " + value.error().text());
    return *value;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a result of
// 0600 also means that none of the special bits is set.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ConfigExportYaml, KeysSortedAtEveryLevelAndTextsThatLookLikeOtherTypesQuoted) {
    // The page's order; the file's is the byte order of the keys.
    const json config = json::parse(R"({
        "settings": {"name": "prod", "env": "true", "ssh": {"user": "root", "private_key_password": "null"}},
        "infrastructure": {"type": "k8s_installation", "kuberenetes_cluster": {"worker_nodes": [
            {"hostname": "10.0.0.2", "ssh_port": 2222, "ssh_user": null}]}},
        "cert_manager": {"type": "dns01", "credentials": {"token": "8080", "Zone": "~", "api": "1e3"}}
    })");
    auto yaml = config_export_yaml(config);
    ASSERT_TRUE(yaml) << yaml.error();
    // Zone precedes api because a capital Z is byte 0x5A and a small a is 0x61. The strings
    // "true", "null", "8080", "~" and "1e3" need quotes to stay strings, while the real number
    // 2222 and the real null are written plain.
    EXPECT_EQ(*yaml,
              "cert_manager:\n"
              "  credentials:\n"
              "    Zone: '~'\n"
              "    api: '1e3'\n"
              "    token: '8080'\n"
              "  type: dns01\n"
              "infrastructure:\n"
              "  kuberenetes_cluster:\n"
              "    worker_nodes:\n"
              "    - hostname: 10.0.0.2\n"
              "      ssh_port: 2222\n"
              "      ssh_user: null\n"
              "  type: k8s_installation\n"
              "settings:\n"
              "  env: 'true'\n"
              "  name: prod\n"
              "  ssh:\n"
              "    private_key_password: 'null'\n"
              "    user: root\n");
    EXPECT_EQ(read_back(*yaml), config);
}

TEST(ConfigExportYaml, EveryValueReadsBackTheSame) {
    // Many of these texts would change their meaning if written plain: "- item" would be a
    // sequence entry, "key: value" a mapping and the one with the hash a comment. Others depend on
    // blanks or line breaks at their ends, which a careless block form would lose.
    const std::vector<json> values = {
        nullptr,
        json::object(),
        json::array(),
        "",
        "yes",
        "No",
        "0x1F",
        "007",
        "-.inf",
        ".NaN",
        "- item",
        "key: value",
        "# not a comment",
        "line one\nline two\n",
        "trailing\n\n",
        "  indented",
        "tab\there",
        "quote ' and \" both",
        "Grüße, 設定 ✓",
        json::parse(
            R"({"a": [1, -2, 2.5, 1e300, true, false, null, [], {}], "b": {"": "empty key", "1": "digit key"}})"),
        json::parse(R"([[["deep"]], {"x": {"y": {"z": "w"}}}])"),
    };
    for (const auto& value : values) {
        auto yaml = config_export_yaml(value);
        ASSERT_TRUE(yaml) << value.dump() << ": " << yaml.error();
        EXPECT_EQ(read_back(*yaml), value) << value.dump() << " written as:\n" << *yaml;
    }
    EXPECT_EQ(config_export_yaml(nullptr), std::string("null\n"));
}

// Whatever the page's JSON can hold (any character but a lone surrogate,
// which the JSON reader refuses), as a value and as a key, alone and between
// other characters, and every character there is in runs of a few thousand.
TEST(ConfigExportYaml, EveryCharacterReadsBackTheSame) {
    // The list holds control characters, the Unicode line breaks 0x85, 0x2028 and 0x2029, both
    // neighbours of the surrogate range, the byte order mark 0xFEFF, several noncharacters and the
    // last code point.
    const char32_t edges[] = {0x00,   0x09,   0x0A,   0x0D,    0x1B,    0x1F,    0x7F,     0x80,    0x85,
                              0x9F,   0xA0,   0x2028, 0x2029,  0xD7FF,  0xE000,  0xFDD0,   0xFDEF,  0xFEFF,
                              0xFFFD, 0xFFFE, 0xFFFF, 0x10000, 0x1FFFE, 0x1FFFF, 0x10FFFE, 0x10FFFF};
    json config = json::object();
    for (char32_t c : edges) {
        std::string alone;
        base::append_utf8(alone, c);
        // Each character is tried alone as a key, inside a longer key, inside a value, as a whole
        // value and doubled.
        config[alone] = "x" + alone + "y";
        config["x" + alone + "y"] = json::array({alone, alone + alone});
    }
    // The range divides without a rest: 0x110000 is 272 times 0x1000, so the inner loop never
    // passes 0x10FFFF. The run from 0xD000 loses its upper half to the surrogates and keeps 2048
    // characters.
    constexpr char32_t run = 0x1000;
    for (char32_t first = 0; first <= 0x10FFFF; first += run) {
        std::string text;
        for (char32_t c = first; c < first + run; ++c)
            if (c < 0xD800 || c > 0xDFFF) base::append_utf8(text, c);
        // The first push_back turns the null that the new key starts with into an array.
        if (!text.empty()) config["run"].push_back(text);
    }
    auto yaml = config_export_yaml(config);
    ASSERT_TRUE(yaml) << yaml.error();
    EXPECT_EQ(read_back(*yaml), config);
}

// A JSON value built from a C++ string takes its bytes unchecked, so the bad byte is first met by
// the export, whose prefix the message must carry.
TEST(ConfigExportYaml, TextThatIsNoUtf8IsRefusedBeforeAnythingIsShown) {
    auto yaml = config_export_yaml(json{{"name", "\xff"}});
    ASSERT_FALSE(yaml);
    EXPECT_TRUE(yaml.error().starts_with("Failed to serialize config to YAML: ")) << yaml.error();
}

// A file nested deeper than the YAML reader reads would never read back.
TEST(ConfigExportYaml, NestingTheReaderCannotReadBackIsRefused) {
    // Arrays and objects alternate, so both kinds count towards the depth: two levels give {"k":
    // ["leaf"]}.
    auto nested = [](std::size_t levels) {
        json value = "leaf";
        for (std::size_t i = 0; i < levels; ++i) value = i % 2 == 0 ? json::array({value}) : json{{"k", value}};
        return value;
    };
    // The leaf is a string and adds no level, so 128 containers around it are still accepted and
    // 129 are not.
    auto deepest = config_export_yaml(nested(platform::yaml::max_nesting_depth));
    ASSERT_TRUE(deepest) << deepest.error();
    EXPECT_EQ(read_back(*deepest), nested(platform::yaml::max_nesting_depth));
    EXPECT_EQ(config_export_yaml(nested(platform::yaml::max_nesting_depth + 1)),
              std::unexpected(std::string("Failed to serialize config to YAML: the value is nested deeper than 128 "
                                          "levels")));
}

class WriteConfigExport : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so each starts with its own folder and the count of
    // entries sees only that test's files.
    base::TempDir dir_ = base::TempDir::create("config-export-").value();
};

TEST_F(WriteConfigExport, OwnerOnlyAlsoWhenReplacingAnOpenFile) {
    const auto target = dir_.path() / "config.yaml";
    ASSERT_TRUE(write_config_export(target, "first: 1\n"));
    EXPECT_EQ(installer_tests::read_file(target), "first: 1\n");
    EXPECT_EQ(mode_of(target), 0600);

    // An older export that anyone could read is replaced whole, not rewritten
    // in place: it ends owner-only, shorter content leaves nothing behind.
    installer_tests::write_file(target, "old content that is much longer than the new one\n");
    // A write in place would keep this mode, and the check for 0600 below would then fail.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    ASSERT_TRUE(write_config_export(target, "b: 2\n"));
    EXPECT_EQ(installer_tests::read_file(target), "b: 2\n");
    EXPECT_EQ(mode_of(target), 0600);
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

// The write's answer as an unprivileged user would get it: root writes into
// any folder, so as root the write runs in a child that gave its rights up.
std::string write_as_unprivileged(const std::filesystem::path& target) {
    // The outcome is turned into text so that a child process can send it through a pipe;
    // "written" stands for success.
    auto answer = [&] {
        auto written = write_config_export(target, "a: 1\n");
        return written ? std::string("written") : written.error();
    };
    if (::geteuid() != 0) return answer();
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "no pipe";
    // Giving up root cannot be undone by the process that does it, so a child does it and the test
    // process keeps its rights.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // The group goes first, because after setuid the process may no longer change it. The
        // write is tried only when both calls succeed, or a write by root could pass for an
        // unprivileged one.
        std::string text = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? answer() : "cannot drop rights";
        (void)!::write(pipe_ends[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[512];
    // read returns 0 only once every write end is closed, which is why the parent closed its own
    // copy first; otherwise this loop would wait for ever.
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

TEST_F(WriteConfigExport, AFolderThatCannotBeWrittenAnswersTheSystemsReason) {
    const auto folder = dir_.path() / "read-only";
    std::filesystem::create_directory(folder);
    // Other users must be able to pass through the outer folder, so that the refusal comes from
    // the read-only folder inside it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    EXPECT_EQ(write_as_unprivileged(folder / "config.yaml"),
              "Failed to write config file: Permission denied (os error 13)");
    EXPECT_FALSE(std::filesystem::exists(folder / "config.yaml"));
    ::chmod(folder.c_str(), 0755);

    // A missing folder is reported and not created, and as this holds for root too, no child is
    // needed.
    auto missing = write_config_export(dir_.path() / "gone" / "config.yaml", "a: 1\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to write config file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace installer_commons::engine::commands
