#include "commons/engine/store/meta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "commons/base/files.h"
#include "tests/support/file_faults.h"

namespace installer_commons::engine::store {
namespace {

using namespace std::chrono_literals;

// 2025-03-14T09:26:53Z
constexpr base::SystemTime at_noon_ish{std::chrono::seconds(1741944413)};

std::string serialized(const Meta& meta) {
    auto text = serialize_meta(meta);
    EXPECT_TRUE(text) << (text ? "" : text.error().chained_text());
    return text.value_or("");
}

std::string read_message(std::string_view text) {
    auto meta = read_meta(text);
    return meta ? "(read)" : meta.error().text();
}

std::string read_meta_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

base::Uuid uuid(std::string_view text) { return base::Uuid::parse(text).value(); }

TEST(Meta, FreshRunWritesEmptyDataAndNoHashes) {
    Meta meta{RunStatus::in_progress, at_noon_ish, State{}, {}, std::nullopt};
    EXPECT_EQ(serialized(meta), "status: in_progress\nmodified_at: 2025-03-14T09:26:53Z\ndata: {}\n");
}

TEST(Meta, ModifiedAtCarriesTheShortestExactFraction) {
    struct Case {
        std::chrono::nanoseconds fraction;
        std::string written;
    };
    const Case cases[] = {
        {0ns, "2025-03-14T09:26:53Z"},
        {500ms, "2025-03-14T09:26:53.500Z"},
        {123us, "2025-03-14T09:26:53.000123Z"},
        {100ns, "2025-03-14T09:26:53.000000100Z"},
        {123456700ns, "2025-03-14T09:26:53.123456700Z"},
    };
    for (const auto& c : cases) {
        Meta meta{RunStatus::completed, at_noon_ish + c.fraction, State{}, {}, std::nullopt};
        const std::string text = serialized(meta);
        EXPECT_NE(text.find("modified_at: " + c.written + "\n"), std::string::npos) << text;
        auto back = read_meta(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->modified_at, meta.modified_at);
    }
}

TEST(Meta, FullStateWritesInDeclaredOrderAndReadsBack) {
    Meta meta;
    meta.status = RunStatus::failed;
    meta.modified_at = at_noon_ish;
    meta.data.vms = std::vector<ProvisionedVM>{{"k8s-master-1", "10.0.0.10", VMRole::master}};
    meta.data.credentials = ClusterCredentials{{{"10.0.0.10", 22, "ubuntu", PrivateKey{"~/.ssh/id"}}}, {}};
    meta.data.preflight = PreflightResults{true, true, {}, 0, 0, 0, 0};
    meta.data.kubernetes_cluster =
        config::KubernetesCluster{"rke2", "https://10.0.0.10:6443", config::KubeconfigFile{"/tmp/kc", std::nullopt}};
    meta.data.kube_api_address = "10.0.0.10";
    meta.data.rke2_cloud_init_enabled = false;
    meta.data.vm_config = config::VMConfig{};
    meta.data.merge_with_existing_kubeconfig = true;
    meta.data.installed_modules = {uuid("6f1c3d2e-7a8b-4c9d-8e0f-123456789abc")};
    meta.completed_steps_hashes = {{"vm", std::string(64, 'a')}, {"k8s", std::string(64, 'b')}};

    const std::string text = serialized(meta);
    std::vector<std::size_t> positions;
    for (const char* key :
         {"status:", "modified_at:", "data:", "\n  vms:", "\n  credentials:", "\n  preflight:",
          "\n  kubernetes_cluster:", "\n  kube_api_address:", "\n  rke2_cloud_init_enabled:", "\n  vm_config:",
          "\n  merge_with_existing_kubeconfig:", "\n  installed_modules:", "\ncompleted_steps_hashes:"}) {
        positions.push_back(text.find(key));
        EXPECT_NE(positions.back(), std::string::npos) << key << " in\n" << text;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
    EXPECT_NE(text.find("auth_method: !KubeconfigFile"), std::string::npos) << text;
    EXPECT_NE(text.find("- 6f1c3d2e-7a8b-4c9d-8e0f-123456789abc"), std::string::npos) << text;

    auto back = read_meta(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, meta);
}

TEST(Meta, ReadingRules) {
    const std::string head = "status: completed\nmodified_at: 2025-03-14T09:26:53Z\n";
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {head, "(read)"},
        {head + "extra: {a: [1]}\ndata:\n  unknown: 1\n", "(read)"},
        {head + "data:\n", "(read)"},
        {head + "completed_steps_hashes:\n", "(read)"},
        {"", "missing field `status` at line 1 column 1"},
        {"modified_at: 2025-03-14T09:26:53Z\n", "missing field `status` at line 1 column 1"},
        {"status: completed\n", "missing field `modified_at` at line 1 column 1"},
        {"- a\n", "invalid type: sequence, expected struct Meta at line 1 column 1"},
        {"status: Completed\nmodified_at: 2025-03-14T09:26:53Z\n",
         "status: unknown variant `Completed`, expected one of `in_progress`, `completed`, `failed` at line 1 "
         "column 9"},
        {head + "status: failed\n", "duplicate field `status` at line 3 column 1"},
        {"status: failed\nmodified_at: yesterday\n",
         "modified_at: input contains invalid characters at line 2 column 14"},
        {head + "data:\n  installed_modules: ~\n",
         "data.installed_modules: invalid type: unit value, expected a sequence at line 4 column 22"},
        {head + "data:\n  vms:\n  - name: a\n    ip_address: b\n    role: master\n",
         "data.vms[0].role: unknown variant `master`, expected `Master` or `Worker` at line 7 column 11"},
        {head + "---\nstatus: failed\n", ""},  // a second document: the parser's own message
    };
    for (const auto& c : cases) {
        const std::string message = read_message(c.text);
        if (c.message.empty()) EXPECT_NE(message, "(read)") << c.text;
        else EXPECT_EQ(message, c.message) << c.text;
    }
}

TEST(Meta, ReadingNormalisesWhatItAccepts) {
    auto meta = read_meta(
        "modified_at: 2025-03-14T11:26:53+02:00\nstatus: in_progress\n"
        "data:\n  vms:\n  kubernetes_cluster: ~\n  installed_modules:\n"
        "  - 6F1C3D2E-7A8B-4C9D-8E0F-123456789ABC\n  - 6f1c3d2e-7a8b-4c9d-8e0f-123456789abc\n"
        "completed_steps_hashes:\n  vm: first\n  vm: second\n");
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->modified_at, at_noon_ish);
    EXPECT_FALSE(meta->data.vms);
    EXPECT_FALSE(meta->data.kubernetes_cluster);
    EXPECT_EQ(meta->data.installed_modules.size(), 1u);
    EXPECT_EQ(meta->completed_steps_hashes, (StepHashes{{"vm", "second"}}));
    EXPECT_FALSE(meta->saved_config);
    EXPECT_NE(serialized(*meta).find("modified_at: 2025-03-14T09:26:53Z\n"), std::string::npos);
}

TEST(Meta, WriteMetaCreatesTheFolderAndKeepsTheOldFileWhenSerialisingFails) {
    auto root = base::TempDir::create("meta-test-").value();
    const auto dir = root.path() / "a" / "b";
    Meta meta{RunStatus::in_progress, at_noon_ish, State{}, {}, std::nullopt};
    ASSERT_TRUE(write_meta(dir, meta));
    const std::string before = read_meta_file(dir / "meta.yaml");
    EXPECT_EQ(before, "status: in_progress\nmodified_at: 2025-03-14T09:26:53Z\ndata: {}\n");

    meta.data.credentials = ClusterCredentials{{{"cp1", 22, "root", Password{base::SecretText("pw")}}}, {}};
    auto failed = write_meta(dir, meta);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(),
              (std::vector<std::string>{"Failed to serialize meta.yaml",
                                        "the enum variant NodeAuthentication::Password cannot be serialized"}));
    EXPECT_EQ(read_meta_file(dir / "meta.yaml"), before);
}

TEST(Meta, WriteMetaReportsTheFileAndKeepsTheOldOneWhenTheWriteIsCutShort) {
    auto root = base::TempDir::create("meta-test-").value();
    Meta meta{RunStatus::in_progress, at_noon_ish, State{}, {{"vm", "abc"}}, std::nullopt};
    ASSERT_TRUE(write_meta(root.path(), meta));
    const std::string before = read_meta_file(root.path() / "meta.yaml");

    meta.status = RunStatus::failed;
    installer_tests::FullDisk full_disk(10);
    auto failed = write_meta(root.path(), meta, full_disk);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(),
              (std::vector<std::string>{"Failed to write meta file '" + (root.path() / "meta.yaml").string() + "'",
                                        "No space left on device (os error 28)"}));
    EXPECT_EQ(read_meta_file(root.path() / "meta.yaml"), before);
}

}  // namespace
}  // namespace installer_commons::engine::store
